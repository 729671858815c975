// POST /api/files end to end: the built service against the project's fake S3
// (which requests reached the store, refusals) and against a real store (the bytes
// that land in the bucket, read back with an independent client). Every service
// gets a TMPDIR of its own, and no "multipart-" file may stay in it.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import { GetObjectCommand } from '@aws-sdk/client-s3';
import { startService, startExpectExit, defaultEnv, sanitizedBuild } from './lib/service.mjs';
import { BUCKET, fakeEnv, formBody, onFakeS3, onStore } from './lib/suites.mjs';
import { stalledForm } from './lib/stalled-form.mjs';
import { startFakeS3 } from './lib/fake-s3.mjs';

const MiB = 1024 * 1024;
const PART = 5 * MiB;

async function post(svc, form, { query = '', contentType } = {}) {
  const res = await fetch(`${svc.url}/api/files${query ? '?' + query : ''}`, {
    method: 'POST',
    headers: { 'Content-Type': contentType ?? form.contentType },
    body: form.body,
  });
  return { status: res.status, json: await res.json() };
}

async function leftoverTempFiles(dir) {
  // The file is removed when the handler is done; give the reply a moment to overtake it.
  for (let i = 0; i < 50; i++) {
    const left = (await fs.readdir(dir)).filter((n) => n.startsWith('multipart-'));
    if (left.length === 0) return [];
    await new Promise((r) => setTimeout(r, 20));
  }
  return (await fs.readdir(dir)).filter((n) => n.startsWith('multipart-'));
}

describe('upload against the fake S3', () => {
  let s3, svc, tmp;
  onFakeS3((got) => ({ s3, svc, tmp } = got), { services: { svc: { S3_PREFIX: 'team' } }, tmp: true });

  test('sizes around the part size: which requests reached the store, and the stored bytes', async () => {
    const cases = [
      { size: 0, ops: ['PutObject'] },
      { size: PART, ops: ['PutObject'] },
      { size: PART + 1, ops: ['CreateMultipartUpload', 'UploadPart', 'UploadPart', 'CompleteMultipartUpload'], parts: [PART, 1] },
      { size: 2 * PART, ops: ['CreateMultipartUpload', 'UploadPart', 'UploadPart', 'CompleteMultipartUpload'], parts: [PART, PART] },
    ];
    for (const c of cases) {
      s3.reset();
      const data = crypto.randomBytes(c.size);
      const r = await post(svc, formBody([{ name: 'file', filename: `blob-${c.size}.bin`, data }]));
      assert.equal(r.status, 201, `${c.size}: ${JSON.stringify(r.json)}`);
      assert.deepEqual(r.json, { key: `blob-${c.size}.bin` });
      assert.deepEqual(s3.requests.map((q) => q.op), c.ops, `${c.size}`);
      assert.ok(s3.requests.every((q) => q.signatureOk), `${c.size}: every request is signed`);
      // This store echoes the checksums it checked: nothing more is sent.
      assert.ok(s3.requests.every((q) => q.headers['content-md5'] === undefined), `${c.size}: no Content-MD5`);
      if (c.parts) {
        const sent = s3.requests.filter((q) => q.op === 'UploadPart')
          .sort((a, b) => Number(a.query.partNumber) - Number(b.query.partNumber));
        assert.deepEqual(sent.map((q) => q.bodyLength), c.parts, `${c.size}`);
      }
      const obj = s3.getObject(BUCKET, `team/blob-${c.size}.bin`);
      assert.ok(obj, `${c.size}: stored under the prefix`);
      assert.ok(obj.body.equals(data), `${c.size}: stored bytes equal the sent bytes`);
      assert.deepEqual(await leftoverTempFiles(tmp), []);
    }
  });

  test('a refused part aborts the upload and answers 502 with the multipart text', async () => {
    s3.inject({ op: 'UploadPart', partNumber: 2, status: 403, code: 'AccessDenied', message: 'part refused' });
    const data = crypto.randomBytes(3 * PART);
    const r = await post(svc, formBody([{ name: 'file', filename: 'refused.bin', data }]));
    assert.equal(r.status, 502);
    const create = s3.requests.find((q) => q.op === 'CreateMultipartUpload');
    const part = s3.requests.find((q) => q.op === 'UploadPart' && q.query.partNumber === '2');
    const uploadId = part.query.uploadId;
    assert.ok(create && uploadId);
    const prefix = `upload file: upload multipart failed, upload id: ${uploadId}, cause: ` +
      'operation error S3: UploadPart, https response error StatusCode: 403, RequestID: ';
    assert.ok(r.json.error.startsWith(prefix), r.json.error);
    assert.ok(r.json.error.endsWith('api error AccessDenied: part refused'), r.json.error);
    const abort = s3.requests.filter((q) => q.op === 'AbortMultipartUpload');
    assert.equal(abort.length, 1);
    assert.equal(abort[0].query.uploadId, uploadId);
    assert.equal(abort[0].key, 'team/refused.bin');
    assert.equal(s3.requests.filter((q) => q.op === 'CompleteMultipartUpload').length, 0);
    assert.deepEqual(s3.pendingUploads(), []);
    assert.equal(s3.getObject(BUCKET, 'team/refused.bin'), undefined);
    assert.deepEqual(await leftoverTempFiles(tmp), []);
  });

  test('key choice', async () => {
    const cases = [
      { what: 'key field wins over the file name', parts: [{ name: 'key', data: 'docs/2024/report.pdf' }, { name: 'file', filename: 'scan.pdf', data: 'x' }], key: 'docs/2024/report.pdf' },
      { what: 'blank or dot keys fall back to the file name', parts: [{ name: 'key', data: ' .. / . ' }, { name: 'file', filename: 'scan.pdf', data: 'x' }], key: 'scan.pdf' },
      { what: 'the file name is reduced to its last element', parts: [{ name: 'file', filename: '../../etc/passwd', data: 'x' }], key: 'passwd' },
      { what: 'the query key comes first', query: 'key=a.txt', parts: [{ name: 'key', data: 'b.txt' }, { name: 'file', filename: 'f.txt', data: 'x' }], key: 'a.txt' },
      { what: 'an empty query key still wins over the body field', query: 'key=', parts: [{ name: 'key', data: 'b.txt' }, { name: 'file', filename: 'f.txt', data: 'x' }], key: 'f.txt' },
      { what: 'backslashes stay', parts: [{ name: 'file', filename: 'C:\\Users\\ann\\photo.jpg', data: 'x' }], key: 'C:\\Users\\ann\\photo.jpg' },
      { what: 'the first of two file parts', parts: [{ name: 'file', filename: 'one.txt', data: '1' }, { name: 'file', filename: 'two.txt', data: '2' }], key: 'one.txt', data: '1' },
      { what: 'an extended file name wins', parts: [{ name: 'file', disposition: `form-data; name="file"; filename="plain.txt"; filename*=UTF-8''%E2%82%AC.txt`, data: 'x' }], key: '\u20ac.txt' },
    ];
    for (const c of cases) {
      s3.reset();
      const form = formBody(c.parts);
      const r = await post(svc, form, { query: c.query });
      assert.equal(r.status, 201, `${c.what}: ${JSON.stringify(r.json)}`);
      assert.deepEqual(r.json, { key: c.key }, c.what);
      assert.deepEqual(s3.listKeys(BUCKET), [`team/${c.key}`], c.what);
      if (c.data) assert.equal(s3.getObject(BUCKET, `team/${c.key}`).body.toString(), c.data, c.what);
    }
  });

  test('content types', async () => {
    const cases = [
      { filename: 'shot.png', contentType: 'application/octet-stream', want: 'application/octet-stream' },
      { filename: 'x.bin', key: 'photos/IMG_0001.JPG', want: 'image/jpeg' },
      { filename: 'archive.tar.gz', want: 'application/gzip' },
      { filename: 'notes.txt', want: 'text/plain; charset=utf-8' },
      { filename: 'x', key: 'backup.old/README', want: 'application/octet-stream' },
      { filename: 'report.qqq', want: 'application/octet-stream' },
    ];
    for (const c of cases) {
      s3.reset();
      const parts = [{ name: 'file', filename: c.filename, contentType: c.contentType, data: 'abc' }];
      if (c.key) parts.unshift({ name: 'key', data: c.key });
      const r = await post(svc, formBody(parts));
      assert.equal(r.status, 201, JSON.stringify(r.json));
      const put = s3.requests.find((q) => q.op === 'PutObject');
      assert.equal(put.headers['content-type'], c.want, c.filename);
    }
  });

  test('refusals before the store is contacted', async () => {
    const file = { name: 'file', filename: 'f.txt', data: 'x' };
    const cases = [
      { what: 'not multipart', form: { body: Buffer.from('key=a'), contentType: 'application/x-www-form-urlencoded' },
        error: "parse upload payload: request Content-Type isn't multipart/form-data" },
      { what: 'no boundary', form: { body: Buffer.from('x'), contentType: 'multipart/form-data' },
        error: 'parse upload payload: no multipart boundary param in Content-Type' },
      { what: 'query fault after the whole body', query: 'a;b=1', form: formBody([{ ...file, data: crypto.randomBytes(2 * MiB) }]),
        error: 'parse upload payload: invalid semicolon separator in query' },
      { what: 'cut body', form: (() => { const f = formBody([file]); return { ...f, body: f.body.subarray(0, f.body.length - 12) }; })(),
        error: 'parse upload payload: unexpected EOF' },
      { what: 'wrong field name', form: formBody([{ ...file, name: 'upload' }]),
        error: "read upload file: missing form field 'file'" },
      { what: 'empty file name', form: formBody([{ ...file, filename: '' }]),
        error: "read upload file: missing form field 'file'" },
      { what: 'name made of slashes', form: formBody([{ ...file, filename: '/' }]),
        error: 'validate upload key: file key is required' },
      { what: 'part header line without a colon', form: formBody([{ ...file, headers: ['No "colon" here'] }]),
        error: 'parse upload payload: malformed MIME header: missing colon: No "colon" here' },
      { what: 'spilled file, then a query fault', query: '%zz', form: formBody([{ ...file, data: crypto.randomBytes(65 * MiB) }]),
        error: 'parse upload payload: invalid URL escape "%zz"' },
    ];
    for (const c of cases) {
      s3.reset();
      const r = await post(svc, c.form, { query: c.query });
      assert.equal(r.status, 400, c.what);
      assert.deepEqual(r.json, { error: c.error }, c.what);
      assert.deepEqual(s3.requests, [], `${c.what}: nothing reaches the store`);
      assert.deepEqual(await leftoverTempFiles(tmp), [], c.what);
    }
  });
});

describe('a store that ignores flexible checksums', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: {} }, s3: { ignoreChecksums: true } });
  const md5 = (b) => crypto.createHash('md5').update(b).digest('base64');

  // Each service learns from its first write; the tests share one, so each writes first.
  const firstWrite = async () => {
    assert.equal((await post(svc, formBody([{ name: 'file', filename: 'first.bin', data: 'first' }]))).status, 201);
  };

  test('after the first write without an echo, every write carries a correct Content-MD5', async () => {
    await firstWrite();
    assert.deepEqual(s3.requests.map((q) => [q.op, q.headers['content-md5']]), [['PutObject', undefined]]);
    assert.ok(s3.requests[0].headers['x-amz-checksum-crc32'], 'the first write offers its CRC32');

    for (const size of [0, 1000, PART + 1]) {
      s3.reset();
      const data = crypto.randomBytes(size);
      const r = await post(svc, formBody([{ name: 'file', filename: `f${size}.bin`, data }]));
      assert.equal(r.status, 201, JSON.stringify(r.json));
      const writes = s3.requests.filter((q) => q.op === 'PutObject' || q.op === 'UploadPart');
      assert.equal(writes.length, size > PART ? 2 : 1, `${size}`);
      const parts = size > PART ? [data.subarray(0, PART), data.subarray(PART)] : [data];
      const byPart = writes.sort((a, b) => Number(a.query.partNumber ?? 0) - Number(b.query.partNumber ?? 0));
      assert.deepEqual(byPart.map((q) => q.headers['content-md5']), parts.map(md5), `${size}`);
      assert.ok(s3.getObject(BUCKET, `f${size}.bin`).body.equals(data), `${size}: stored bytes`);
    }
  });

  test('a read that carries no checksum is warned about once, not on every read', async () => {
    await firstWrite();
    s3.putObject(BUCKET, 'plain.txt', 'plain');
    for (let i = 0; i < 3; i++) {
      const r = await fetch(`${svc.url}/api/files/plain.txt`);
      assert.equal(r.status, 200);
      assert.equal(await r.text(), 'plain');
    }
    const warnings = svc.stderr().match(/^SDK .* WARN Response has no supported checksum\. Not validating response payload\.$/gm);
    assert.equal(warnings?.length, 1, svc.stderr());
  });
});

describe('upload against a real store', () => {
  let s, svc, tmp;
  onStore((got) => ({ s, svc, tmp } = got), { tmp: true });

  test('the bytes in the bucket equal the bytes sent (memory, multipart, spilled)', async () => {
    for (const size of [1000, PART + 1, 70 * MiB]) {
      const data = crypto.randomBytes(size);
      const r = await post(svc, formBody([{ name: 'key', data: `dir/${size}.bin` }, { name: 'file', filename: 'x.bin', data }]));
      assert.equal(r.status, 201, JSON.stringify(r.json));
      const got = await s.client.send(new GetObjectCommand({ Bucket: s.bucket, Key: `dir/${size}.bin` }));
      const back = Buffer.from(await got.Body.transformToByteArray());
      assert.equal(back.length, size);
      assert.ok(back.equals(data), `${size}: bytes differ`);
      assert.equal(got.ContentType, 'application/octet-stream');
      assert.deepEqual(await leftoverTempFiles(tmp), []);
    }
  });
});

// Sends a form with one file part of `size` bytes in 64 KiB writes, pausing
// after `pauseAt` bytes of content until resume() is called.
function streamedUpload(svc, data, pauseAt) {
  const boundary = 'bd' + crypto.randomBytes(8).toString('hex');
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="streamed.bin"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  let resume;
  const resumed = new Promise((r) => { resume = r; });
  let paused;
  const pausedAt = new Promise((r) => { paused = r; });
  const reply = new Promise((resolve, reject) => {
    const req = http.request(`${svc.url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + data.length + tail.length },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    (async () => {
      req.write(head);
      for (let off = 0; off < data.length; off += 64 * 1024) {
        if (off >= pauseAt && pauseAt >= 0) {
          paused();
          await resumed;
          pauseAt = -1;
        }
        if (!req.write(data.subarray(off, off + 64 * 1024))) await new Promise((r) => req.once('drain', r));
      }
      req.end(tail);
    })().catch(reject);
  });
  reply.catch(() => {});
  return { pausedAt, resume, reply };
}

// The files of `pid` open in `dir`, as /proc shows them.
// The reply to a form sent with node's http client: the service may answer and
// close before it has read the whole body, and the answer counts.
function answerOf(svc, form) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${svc.url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': form.contentType, 'Content-Length': form.body.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', (e) => setTimeout(() => reject(e), 1000));
    req.end(form.body);
  });
}

async function openFilesIn(pid, dir) {
  const out = [];
  for (const fd of await fs.readdir(`/proc/${pid}/fd`).catch(() => [])) {
    const target = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    if (target.startsWith(dir + '/')) out.push(target);
  }
  return out;
}

async function waitForOpenFileIn(pid, dir, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const open = await openFilesIn(pid, dir);
    if (open.length || Date.now() > deadline) return open;
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('spill files and the process-wide form memory budget', () => {
  let s3, tmp;
  const started = [];
  after(async () => {
    for (const svc of started) await svc.stop();
  });
  onFakeS3((got) => ({ s3, tmp } = got), { services: {}, tmp: true, reset: false });
  const start = async (formMemory, extra = {}) => {
    const env = fakeEnv(s3, { TMPDIR: tmp, ...extra });
    if (formMemory !== undefined) env.BUCKETDESK_FORM_MEMORY = formMemory;
    const svc = await startService({ env });
    started.push(svc);
    return svc;
  };

  test('over the budget a part goes to a temporary file that has no name; the client cannot tell', async () => {
    const small = await start('1MiB');
    const data = crypto.randomBytes(3 * MiB);
    const up = streamedUpload(small, data, 2 * MiB);
    await up.pausedAt;
    const open = await waitForOpenFileIn(small.pid, tmp);
    assert.equal(open.length, 1, 'the 3 MiB part spilled under a 1 MiB budget');
    assert.match(open[0], / \(deleted\)$/, open[0]);
    assert.deepEqual(await fs.readdir(tmp), [], 'no name in TMPDIR while the upload is in progress');
    up.resume();
    const r = await up.reply;
    assert.equal(r.status, 201, JSON.stringify(r.json));
    assert.ok(s3.getObject(BUCKET, 'streamed.bin').body.equals(data));

    // The default budget keeps the same part in memory.
    const dflt = await start();
    const again = streamedUpload(dflt, data, 2 * MiB);
    await again.pausedAt;
    await new Promise((res) => setTimeout(res, 300));
    assert.deepEqual(await openFilesIn(dflt.pid, tmp), []);
    again.resume();
    assert.equal((await again.reply).status, 201);
  });

  test('a service killed during a spilled upload leaves nothing in TMPDIR', async () => {
    const svc = await start('0');
    const up = streamedUpload(svc, crypto.randomBytes(2 * MiB), MiB);
    await up.pausedAt;
    assert.equal((await waitForOpenFileIn(svc.pid, tmp)).length, 1);
    await svc.stop();  // SIGKILL: no destructor runs
    await assert.rejects(up.reply);
    assert.deepEqual(await fs.readdir(tmp), []);
  });

  test('past the process budgets an upload is refused at once: 413 for form data in memory, 507 for disk', async () => {
    const svc = await start('1MiB', { BUCKETDESK_SPILL_LIMIT: '2MiB' });
    const storeRequests = s3.requests.length;
    const small = { name: 'file', filename: 'a.txt', data: 'a' };
    // Each well inside the form's own allowance, each past the service's 1 MiB.
    const overMemory = {
      'a long value': [{ name: 'note', data: 'n'.repeat(4 * MiB) }, small],
      'a long header line': [{ ...small, headers: ['X-Long: ' + 'h'.repeat(4 * MiB)] }],
      'endless folded lines': [{ ...small, headers: ['X-Fold: a' + '\r\n '.concat('f'.repeat(600)).repeat(8000)] }],
    };
    for (const [what, parts] of Object.entries(overMemory)) {
      const r = await answerOf(svc, formBody(parts));
      assert.equal(r.status, 413, `${what}: ${r.text}`);
      assert.deepEqual(JSON.parse(r.text),
        { error: 'parse upload payload: multipart: the service has no memory left for this form; try again later' }, what);
    }
    // 3 MiB of file: past the memory budget it spills, and past the 2 MiB spill budget it is refused.
    const r = await answerOf(svc, formBody([{ name: 'file', filename: 'big.bin', data: crypto.randomBytes(3 * MiB) }]));
    assert.equal(r.status, 507, r.text);
    assert.deepEqual(JSON.parse(r.text),
      { error: 'parse upload payload: multipart: no space left on device for this upload; try again later' });
    assert.equal(s3.requests.length, storeRequests, 'the store is not contacted');
    assert.deepEqual(await leftoverTempFiles(tmp), []);
    // What fits goes through, spilled or not.
    for (const size of [512 * 1024, 1.5 * MiB]) {
      const ok = await answerOf(svc, formBody([{ name: 'file', filename: `f${size}.bin`, data: crypto.randomBytes(size) }]));
      assert.equal(ok.status, 201, `${size}: ${ok.text}`);
    }
  });

  const statusKiB = async (pid, field) => Number(/(\d+) kB/.exec(
    (await fs.readFile(`/proc/${pid}/status`, 'utf8')).split('\n').find((l) => l.startsWith(field + ':')))[1]);

  test('forms that never end hold the service within its form memory budget', {
    skip: sanitizedBuild && 'a sanitizer\'s allocator and shadow memory are not the service\'s own',
  }, async () => {
    // What the strings of values and header lines left behind as they grew used
    // to stay resident, charged to nothing: twice the budget and more.
    const budgetMiB = 32;
    for (const mode of ['value', 'header', 'folded']) {
      const svc = await start(`${budgetMiB}MiB`);
      const idle = await statusKiB(svc.pid, 'VmRSS');
      const conns = Array.from({ length: 24 }, () => stalledForm(svc.port, mode, 40));
      const statuses = await Promise.all(conns.map((c) => c.done));
      const peakMiB = ((await statusKiB(svc.pid, 'VmHWM')) - idle) / 1024;
      for (const c of conns) c.sock.destroy();
      await svc.stop();
      assert.ok(statuses.includes('HTTP/1.1 413 Payload Too Large'), `${mode}: the budget was reached: ${statuses}`);
      assert.ok(peakMiB < budgetMiB + 16, `${mode}: ${peakMiB.toFixed(1)} MiB above idle with a budget of ${budgetMiB} MiB`);
    }
  });

  test('an unusable BUCKETDESK_FORM_MEMORY stops the start', async () => {
    const { code, stderr } = await startExpectExit({ env: { ...defaultEnv, BUCKETDESK_FORM_MEMORY: '512 megabytes' } });
    assert.equal(code, 1, stderr);
    assert.match(stderr, /BUCKETDESK_FORM_MEMORY "512 megabytes": not a byte count/);
  });
});
