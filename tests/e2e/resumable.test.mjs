// Resumable uploads (tus 1.0.0) end to end: tus-js-client in Node and raw
// requests against the service on the project's fake S3, which records what
// reached the store, and on a real store. (s3rver 3.7.1 serves neither ListParts
// nor AbortMultipartUpload, which resumable uploads are built on.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import * as tus from 'tus-js-client';
import { startService } from './lib/service.mjs';
import { GetObjectCommand, HeadObjectCommand, ListMultipartUploadsCommand } from '@aws-sdk/client-s3';
import { BUCKET, fakeEnv, onFakeS3, onStore, request } from './lib/suites.mjs';
import { trickleAppends } from './lib/trickle.mjs';

const MiB = 1024 * 1024;
const PART = 8 * MiB;
const FRONTEND = 'http://page.example';
const release = path.basename(process.env.BUCKETDESK_BUILD ?? 'release') === 'release';

const meta = (o) => Object.entries(o).map(([k, v]) => `${k} ${Buffer.from(v).toString('base64')}`).join(',');
const TUS = { 'Tus-Resumable': '1.0.0' };

async function create(svc, { length, metadata = { filename: 'a.bin' }, headers = {} } = {}) {
  return request(`${svc.url}/api/uploads`, {
    method: 'POST',
    headers: { ...TUS, 'Upload-Length': String(length), 'Upload-Metadata': meta(metadata), ...headers },
  });
}

function patch(svc, location, offset, body, headers = {}) {
  return request(`${svc.url}${location}`, {
    method: 'PATCH',
    headers: { ...TUS, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset), ...headers },
    body,
  });
}

// tus-js-client to the end; resolves with the upload's URL.
function tusUpload(endpoint, data, { name = 'f.bin', onProgress, retryDelays = [0, 100, 200, 500, 1000, 1000, 2000, 2000, 3000, 5000], ...opts } = {}) {
  return new Promise((resolve, reject) => {
    const up = new tus.Upload(data, {
      endpoint, retryDelays, metadata: { filename: name }, removeFingerprintOnSuccess: true,
      onError: reject, onProgress, onSuccess: () => resolve(up.url), ...opts,
    });
    up.start();
  });
}

async function until(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A TCP relay that cuts every connection through it when the bytes sent
// upstream (all connections together) pass each of `cuts` in turn.
async function cuttingRelay(port, cuts) {
  let sent = 0;
  const pending = [...cuts].sort((a, b) => a - b);
  const server = net.createServer((down) => {
    const up = net.connect(port, '127.0.0.1');
    const cut = () => { down.destroy(); up.destroy(); };
    down.on('data', (chunk) => {
      sent += chunk.length;
      if (pending.length && sent >= pending[0]) {
        while (pending.length && sent >= pending[0]) pending.shift();
        cut();
        return;
      }
      up.write(chunk);
    });
    up.on('data', (c) => down.write(c));
    down.on('error', cut);
    up.on('error', cut);
    down.on('close', () => up.destroy());
    up.on('close', () => down.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, left: () => pending.length, close: () => server.close() };
}

// tus-js-client sends `data` through a relay that cuts the connection at three random
// points; resolves with the cut points once every cut happened and the upload ended.
async function uploadThroughCuts(svc, data, name) {
  const cuts = [1, 2, 3].map(() => Math.floor(Math.random() * (data.length - 1024)) + 512);
  const relay = await cuttingRelay(svc.port, cuts);
  try {
    await tusUpload(`${relay.url}/api/uploads`, data, { name });
  } finally {
    relay.close();
  }
  assert.equal(relay.left(), 0, `every cut happened (${cuts})`);
  return cuts;
}

describe('resumable uploads against the fake S3', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'team', FRONTEND_ORIGIN: FRONTEND } } });

  test('protocol table: statuses and headers', async () => {
    const opt = await request(`${svc.url}/api/uploads`, { method: 'OPTIONS' });
    assert.equal(opt.status, 204);
    assert.equal(opt.headers['tus-version'], '1.0.0');
    assert.equal(opt.headers['tus-resumable'], '1.0.0');
    assert.equal(opt.headers['tus-extension'], 'creation,creation-with-upload,termination,expiration');
    assert.equal(opt.headers['tus-max-size'], String(5 * 1024 ** 4));

    const big = 'x'.repeat(5000);
    const cases = [
      { name: 'no Tus-Resumable', headers: { 'Tus-Resumable': '' }, status: 412, check: (r) => assert.equal(r.headers['tus-version'], '1.0.0') },
      { name: 'other version', headers: { 'Tus-Resumable': '0.2.2' }, status: 412 },
      { name: 'no length', length: '', status: 400 },
      { name: 'negative length', length: '-1', status: 400 },
      { name: 'length over 5 TiB', length: String(5 * 1024 ** 4 + 1), status: 413 },
      { name: 'deferred length', headers: { 'Upload-Defer-Length': '1' }, status: 400 },
      { name: 'metadata not base64', headers: { 'Upload-Metadata': 'filename ***' }, status: 400 },
      { name: 'metadata too long', metadata: { filename: big }, status: 400 },
      { name: 'no key and no file name', metadata: { filetype: 'text/plain' }, status: 400, error: 'validate upload key: file key is required' },
      { name: 'key of dots only', metadata: { key: '../..', filename: '/' }, status: 400 },
      { name: 'key too long', metadata: { key: 'k'.repeat(1100) }, status: 400 },
    ];
    for (const c of cases) {
      const r = await create(svc, { length: c.length ?? 10, metadata: c.metadata, headers: c.headers ?? {} });
      assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
      assert.equal(r.headers['tus-resumable'], '1.0.0', c.name);
      if (c.error) assert.equal(r.json.error, c.error, c.name);
      c.check?.(r);
    }
    const withBody = await request(`${svc.url}/api/uploads`, {
      method: 'POST', headers: { ...TUS, 'Upload-Length': '3', 'Upload-Metadata': meta({ filename: 'b' }), 'Content-Type': 'text/plain' }, body: 'abc',
    });
    assert.equal(withBody.status, 415);
    assert.deepEqual(s3.pendingUploads(), [], 'nothing refused reached the store');

    const before = Date.now();
    const c = await create(svc, { length: 20 * MiB, metadata: { filename: 'ignored.bin', key: 'docs/../r.bin', filetype: 'text/plain' } });
    assert.equal(c.status, 201, c.text);
    assert.deepEqual(c.json, { key: 'docs/r.bin' });
    assert.match(c.headers.location, /^\/api\/uploads\/[A-Za-z0-9_-]+$/);
    assert.equal(c.headers['upload-offset'], '0');
    const expires = Date.parse(c.headers['upload-expires']);
    assert.ok(Math.abs(expires - (before + 24 * 3600e3)) < 5000, c.headers['upload-expires']);
    const id = c.headers.location;
    const pend = s3.pendingUploads();
    assert.equal(pend.length, 1);
    assert.equal(pend[0].key, 'team/docs/r.bin');
    assert.equal(s3.requests.find((q) => q.op === 'CreateMultipartUpload').headers['content-type'], 'text/plain');

    const head = await request(`${svc.url}${id}`, { method: 'HEAD', headers: TUS });
    assert.equal(head.status, 200);
    assert.equal(head.headers['upload-offset'], '0');
    assert.equal(head.headers['upload-length'], String(20 * MiB));
    assert.equal(head.headers['cache-control'], 'no-store');

    const data = crypto.randomBytes(20 * MiB);
    const rows = [
      { name: 'wrong offset', offset: 5, body: data.subarray(5, 10), status: 409, offsetHeader: '0' },
      { name: 'wrong type', offset: 0, body: data.subarray(0, 5), headers: { 'Content-Type': 'application/octet-stream' }, status: 415 },
      { name: 'no Tus-Resumable', offset: 0, body: data.subarray(0, 5), headers: { 'Tus-Resumable': '' }, status: 412 },
      { name: 'bad offset', offset: 'x', body: data.subarray(0, 5), status: 400 },
    ];
    for (const r of rows) {
      const got = await patch(svc, id, r.offset, r.body, r.headers);
      assert.equal(got.status, r.status, `${r.name}: ${got.text}`);
      if (r.offsetHeader) assert.equal(got.headers['upload-offset'], r.offsetHeader, r.name);
    }
    const tiny = await create(svc, { length: 10, metadata: { filename: 'tiny.bin' } });
    const past = await patch(svc, tiny.headers.location, 0, Buffer.alloc(11));
    assert.equal(past.status, 413, past.text);
    assert.equal(s3.requests.filter((q) => q.op === 'UploadPart').length, 0, 'refused bodies send no part');
    assert.equal((await request(`${svc.url}${tiny.headers.location}`, { method: 'DELETE', headers: TUS })).status, 204);

    // A body that ends inside a part keeps the whole parts only.
    const p1 = await patch(svc, id, 0, data.subarray(0, 10 * MiB));
    assert.equal(p1.status, 204, p1.text);
    assert.equal(p1.headers['upload-offset'], String(PART));
    const h2 = await request(`${svc.url}${id}`, { method: 'HEAD', headers: TUS });
    assert.equal(h2.headers['upload-offset'], String(PART));
    const p2 = await patch(svc, id, PART, data.subarray(PART));
    assert.equal(p2.status, 204, p2.text);
    assert.equal(p2.headers['upload-offset'], String(20 * MiB));
    assert.ok(s3.getObject(BUCKET, 'team/docs/r.bin').body.equals(data));
    assert.deepEqual(s3.pendingUploads(), []);
    const sent = s3.requests.filter((q) => q.op === 'UploadPart').sort((a, b) => a.query.partNumber - b.query.partNumber);
    assert.deepEqual(sent.map((q) => q.bodyLength), [PART, PART, 4 * MiB]);
    assert.ok(sent.every((q) => q.headers['x-amz-checksum-crc32']), 'each part carries its CRC32');

    // Ended: 404 on every method.
    for (const method of ['HEAD', 'DELETE']) {
      assert.equal((await request(`${svc.url}${id}`, { method, headers: TUS })).status, 404, method);
    }
    assert.equal((await patch(svc, id, 20 * MiB, Buffer.alloc(0))).status, 404);
  });

  test('a tampered, truncated or overlong id is 404 and reaches no store', async () => {
    const c = await create(svc, { length: 100 });
    const id = c.headers.location.slice('/api/uploads/'.length);
    s3.requests.length = 0;
    const flip = (s, i) => s.slice(0, i) + (s[i] === 'A' ? 'B' : 'A') + s.slice(i + 1);
    const bad = [flip(id, 3), flip(id, id.length - 2), id.slice(0, -4), id + 'AAAA', 'x'.repeat(5000), 'not-an-id', ''];
    for (const b of bad) {
      const h = await request(`${svc.url}/api/uploads/${b}`, { method: 'HEAD', headers: TUS });
      assert.equal(h.status, 404, b.slice(0, 20));
      const p = await patch(svc, `/api/uploads/${b}`, 0, 'abc');
      assert.equal(p.status, 404, b.slice(0, 20));
      const d = await request(`${svc.url}/api/uploads/${b}`, { method: 'DELETE', headers: TUS });
      assert.equal(d.status, 404, b.slice(0, 20));
    }
    assert.deepEqual(s3.requests, []);
  });

  test('termination leaves nothing stored', async () => {
    const data = crypto.randomBytes(12 * MiB);
    const c = await create(svc, { length: data.length, metadata: { filename: 'gone.bin' } });
    const p = await patch(svc, c.headers.location, 0, data);
    assert.equal(p.status, 204);
    assert.equal(p.headers['upload-offset'], String(12 * MiB));
    const c2 = await create(svc, { length: data.length, metadata: { filename: 'gone2.bin' } });
    await patch(svc, c2.headers.location, 0, data.subarray(0, PART));
    assert.equal(s3.pendingUploads().length, 1);
    const d = await request(`${svc.url}${c2.headers.location}`, { method: 'DELETE', headers: TUS });
    assert.equal(d.status, 204);
    assert.deepEqual(s3.pendingUploads(), []);
    assert.equal(s3.getObject(BUCKET, 'team/gone2.bin'), undefined);
    assert.equal((await request(`${svc.url}${c2.headers.location}`, { method: 'HEAD', headers: TUS })).status, 404);

    // tus-js-client's own termination.
    const up = new tus.Upload(data, { endpoint: `${svc.url}/api/uploads`, metadata: { filename: 'gone3.bin' }, chunkSize: PART });
    await new Promise((resolve, reject) => {
      up.options.onChunkComplete = () => resolve();
      up.options.onError = reject;
      up.start();
    });
    await up.abort(true);
    assert.deepEqual(s3.pendingUploads(), []);
    assert.equal(s3.getObject(BUCKET, 'team/gone3.bin'), undefined);
  });

  test('tus-js-client: 0 bytes, creation with upload, and a small file', async () => {
    await tusUpload(`${svc.url}/api/uploads`, Buffer.alloc(0), { name: 'empty.txt' });
    const empty = s3.getObject(BUCKET, 'team/empty.txt');
    assert.equal(empty.body.length, 0);
    assert.equal(empty.contentType, 'text/plain; charset=utf-8');
    const small = crypto.randomBytes(1000);
    await tusUpload(`${svc.url}/api/uploads`, small, { name: 'small.bin', uploadDataDuringCreation: true });
    assert.ok(s3.getObject(BUCKET, 'team/small.bin').body.equals(small));
    assert.equal(s3.requests.filter((q) => q.op === 'UploadPart').length, 1);
  });

  test('the same file cut three times at random points resumes to identical bytes', async () => {
    const size = 40 * MiB + 12345;
    const data = crypto.randomBytes(size);
    const clean = await tusUpload(`${svc.url}/api/uploads`, data, { name: 'clean.bin' });
    assert.ok(clean);
    const heads = () => svc.stderr().split('\n').filter((l) => / HEAD \/api\/uploads\//.test(l)).length;
    const headsBefore = heads();
    const cuts = await uploadThroughCuts(svc, data, 'cut.bin');
    assert.ok(heads() - headsBefore >= 3, 'after each cut the client asked for the offset');
    const a = s3.getObject(BUCKET, 'team/clean.bin').body;
    const b = s3.getObject(BUCKET, 'team/cut.bin').body;
    assert.ok(a.equals(data) && b.equals(data), `cuts at ${cuts}`);
    assert.ok(s3.requests.filter((q) => q.op === 'ListParts').length >= 3, 'each resumption asked the store');
    assert.deepEqual(s3.pendingUploads(), []);
  });

  test('an ended upload is 404 also when the store calls it NoSuchKey, as Ceph RGW does', async () => {
    const data = crypto.randomBytes(1000);
    const done = (await create(svc, { length: data.length, metadata: { filename: 'ended.bin' } })).headers.location;
    assert.equal((await patch(svc, done, 0, data)).status, 204);
    const aborted = (await create(svc, { length: data.length, metadata: { filename: 'aborted.bin' } })).headers.location;
    assert.equal((await request(`${svc.url}${aborted}`, { method: 'DELETE', headers: TUS })).status, 204);
    s3.inject({ op: 'ListParts', status: 404, code: 'NoSuchKey', times: Infinity });
    for (const id of [done, aborted]) {
      const h = await request(`${svc.url}${id}`, { method: 'HEAD', headers: TUS });
      assert.equal(h.status, 404, id);
      const p = await patch(svc, id, 0, data);
      assert.equal(p.status, 404, p.text);
    }
    // tus-js-client given the finished upload's URL learns at once that it is
    // gone: a 502 would have it ask again and again.
    const seen = s3.requests.length;
    const err = await new Promise((resolve) => {
      new tus.Upload(data, { uploadUrl: `${svc.url}${done}`, retryDelays: [0, 50, 100], onError: resolve, onSuccess: () => resolve(null) }).start();
    });
    assert.equal(err?.originalResponse?.getStatus(), 404, String(err));
    assert.deepEqual(s3.requests.slice(seen).map((q) => q.op), ['ListParts'], 'one HEAD, nothing sent again');
  });

  test('the cross-origin rule refuses a foreign page', async () => {
    const foreign = { Origin: 'http://evil.example', 'Sec-Fetch-Site': 'cross-site' };
    const c = await create(svc, { length: 10, headers: foreign });
    assert.equal(c.status, 403);
    const ok = await create(svc, { length: 10, headers: { Origin: FRONTEND, 'Sec-Fetch-Site': 'cross-site' } });
    assert.equal(ok.status, 201);
    assert.equal(ok.headers['access-control-allow-origin'], FRONTEND);
    assert.match(ok.headers['access-control-expose-headers'], /(^|,)Location(,|$)/);
    assert.equal(s3.pendingUploads().length, 1);
    const p = await patch(svc, ok.headers.location, 0, 'abc', foreign);
    assert.equal(p.status, 403);
    const d = await request(`${svc.url}${ok.headers.location}`, { method: 'DELETE', headers: { ...TUS, ...foreign } });
    assert.equal(d.status, 403);
    assert.equal(s3.pendingUploads().length, 1, 'the refused DELETE ended nothing');

    // The preflight of the upload routes allows the tus headers; other routes answer as before.
    const pre = await request(`${svc.url}/api/uploads/x`, { method: 'OPTIONS', headers: { Origin: FRONTEND } });
    assert.equal(pre.status, 204);
    for (const h of ['Tus-Resumable', 'Upload-Length', 'Upload-Metadata', 'Upload-Offset', 'Content-Type'])
      assert.ok(pre.headers['access-control-allow-headers'].split(',').includes(h), h);
    assert.ok(pre.headers['access-control-allow-methods'].split(',').includes('PATCH'));
    for (const h of ['Location', 'Upload-Offset', 'Upload-Length', 'Tus-Resumable', 'Upload-Expires'])
      assert.ok(pre.headers['access-control-expose-headers'].split(',').includes(h), h);
    const files = await request(`${svc.url}/api/files`, { method: 'OPTIONS', headers: { Origin: FRONTEND } });
    assert.equal(files.headers['access-control-allow-headers'], 'Content-Type');
    assert.equal(files.headers['access-control-allow-methods'], 'GET,POST,DELETE,OPTIONS');
    assert.equal(files.headers['access-control-expose-headers'], undefined);
    assert.equal(files.headers['tus-version'], undefined);
  });

  test('a restart of the service in the middle: the upload resumes against the new process', async () => {
    const size = 48 * MiB + 7;
    const data = crypto.randomBytes(size);
    s3.inject({ op: 'UploadPart', delayMs: 400, times: Infinity });
    // Both processes must seal ids under one secret: set here, not left to the harness.
    const env = fakeEnv(s3, { S3_PREFIX: 'team', BUCKETDESK_UPLOAD_SECRET: 'restart-test-upload-secret-0123' });
    let first = await startService({ env });
    const port = first.port;
    let second;
    let restarted;
    let log = '';
    try {
      await tusUpload(`${first.url}/api/uploads`, data, {
        name: 'restart.bin',
        retryDelays: [200, 500, 1000, 1000, 2000, 2000, 3000, 3000, 5000, 5000],
        onProgress: (sent) => {
          if (!restarted && sent > 20 * MiB) {
            restarted = (async () => {
              await first.stop();
              second = await startService({ env, port });
            })();
          }
        },
      });
      await restarted;
      log = second.stderr();
    } finally {
      await first.stop();
      await second?.stop();
    }
    assert.ok(second, 'the service was restarted');
    assert.match(log, / HEAD \/api\/uploads\/[A-Za-z0-9_-]+ /, 'the new process was asked for the offset');
    assert.match(log, / PATCH \/api\/uploads\/[A-Za-z0-9_-]+ /, 'and took the rest');
    assert.ok(s3.getObject(BUCKET, 'team/restart.bin').body.equals(data));
  });

  test('300 MiB in one go', { skip: !release && 'moves 300 MiB: release build only' }, async () => {
    const data = crypto.randomBytes(300 * MiB);
    await tusUpload(`${svc.url}/api/uploads`, data, { name: 'big.bin' });
    const stored = s3.getObject(BUCKET, 'team/big.bin').body;
    assert.equal(stored.length, data.length);
    assert.ok(stored.equals(data));
    assert.equal(s3.requests.filter((q) => q.op === 'UploadPart').length, 38);
  });
});

describe('upload ids are bound to the service that made them', () => {
  // Set here, not left to the harness: the point is one secret in three services.
  const SECRET = 'one-secret-shared-by-three-services';
  let s3, a, b, c;
  onFakeS3((got) => ({ s3, a, b, c } = got), {
    services: {
      a: { S3_PREFIX: 'tenantA', BUCKETDESK_UPLOAD_SECRET: SECRET },
      b: { S3_PREFIX: 'tenantB', BUCKETDESK_UPLOAD_SECRET: SECRET },
      c: { S3_PREFIX: 'tenantA', S3_BUCKET: 'other-bucket', BUCKETDESK_UPLOAD_SECRET: SECRET },
    },
  });

  test('another prefix or bucket under the same secret: 404 on HEAD, PATCH and DELETE, nothing written', async () => {
    const data = crypto.randomBytes(1000);
    const fromA = (await create(a, { length: data.length, metadata: { filename: 'cross.txt' } })).headers.location;
    const fromB = (await create(b, { length: data.length, metadata: { filename: 'cross.txt' } })).headers.location;
    assert.ok(fromA && fromB);
    s3.requests.length = 0;
    for (const [name, svc, id] of [['A to B', b, fromA], ['A to C', c, fromA], ['B to A', a, fromB]]) {
      assert.equal((await request(`${svc.url}${id}`, { method: 'HEAD', headers: TUS })).status, 404, `${name} HEAD`);
      const p = await patch(svc, id, 0, data);
      assert.equal(p.status, 404, `${name} PATCH: ${p.text}`);
      assert.equal((await request(`${svc.url}${id}`, { method: 'DELETE', headers: TUS })).status, 404, `${name} DELETE`);
    }
    assert.deepEqual(s3.requests.map((q) => q.op), [], 'no refused id reached the store');
    assert.deepEqual(s3.listKeys(BUCKET), []);
    assert.equal(s3.pendingUploads().length, 2, 'both uploads still open');

    for (const [svc, id, key] of [[a, fromA, 'tenantA/cross.txt'], [b, fromB, 'tenantB/cross.txt']]) {
      const h = await request(`${svc.url}${id}`, { method: 'HEAD', headers: TUS });
      assert.equal(h.status, 200, key);
      assert.equal(h.headers['upload-offset'], '0');
      assert.equal((await patch(svc, id, 0, data)).status, 204, key);
      assert.ok(s3.getObject(BUCKET, key).body.equals(data), key);
    }
    assert.deepEqual(s3.listKeys(BUCKET), ['tenantA/cross.txt', 'tenantB/cross.txt']);
    assert.deepEqual(s3.pendingUploads(), []);
  });
});

describe('appends and the memory budget', () => {
  let s3, svc, tight;
  onFakeS3((got) => ({ s3, svc, tight } = got), { services: { svc: {}, tight: { BUCKETDESK_FORM_MEMORY: '15MiB' } } });

  test('64 appends that trickle a byte at a time leave room for a 20 MiB upload', async () => {
    const ids = [];
    for (let i = 0; i < 64; i++) ids.push((await create(svc, { length: 10 * MiB, metadata: { filename: `slow${i}.bin` } })).headers.location);
    const slow = trickleAppends(svc.port, ids, { length: 10 * MiB });
    try {
      // Each has asked the store for its offset and sent a first byte of its body.
      await until(() => s3.requests.filter((q) => q.op === 'ListParts' && q.status === 200).length === 64 && slow.sent() >= 64,
                  '64 appends under way');
      const data = crypto.randomBytes(20 * MiB);
      const t0 = Date.now();
      const c = await create(svc, { length: data.length, metadata: { filename: 'fast.bin' } });
      const p = await patch(svc, c.headers.location, 0, data);
      const ms = Date.now() - t0;
      assert.equal(p.status, 204, p.text);
      assert.equal(p.headers['upload-offset'], String(data.length));
      assert.ok(ms < 30000, `${ms} ms`);
      assert.ok(s3.getObject(BUCKET, 'fast.bin').body.equals(data));
    } finally {
      slow.close();
    }
  });

  test('bytes that arrive are charged: past the budget an append is refused with 503, then goes through', async () => {
    // The first append's part stays with the store, holding its 8 MiB of the 15.
    let release;
    s3.inject({ op: 'UploadPart', holdUntil: new Promise((r) => { release = r; }) });
    const held = crypto.randomBytes(8 * MiB);
    const first = (await create(tight, { length: held.length, metadata: { filename: 'held.bin' } })).headers.location;
    const firstDone = patch(tight, first, 0, held);
    await until(() => s3.requests.some((q) => q.op === 'UploadPart'), 'the held part at the store');

    const data = crypto.randomBytes(20 * MiB);
    const second = (await create(tight, { length: data.length, metadata: { filename: 'second.bin' } })).headers.location;
    const refused = await patch(tight, second, 0, data);
    assert.equal(refused.status, 503, refused.text);
    assert.equal(refused.headers['retry-after'], '1');
    assert.equal(refused.headers['upload-offset'], '0');
    assert.equal(s3.requests.filter((q) => q.op === 'UploadPart').length, 1, 'the refused append sent no part');

    release();
    assert.equal((await firstDone).status, 204);
    const again = await patch(tight, second, 0, data);
    assert.equal(again.status, 204, again.text);
    assert.ok(s3.getObject(BUCKET, 'second.bin').body.equals(data));
    assert.ok(s3.getObject(BUCKET, 'held.bin').body.equals(held));
  });
});

describe('resumable uploads against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team', FRONTEND_ORIGIN: FRONTEND } });
  const pending = async () => (await s.client.send(new ListMultipartUploadsCommand({ Bucket: s.bucket }))).Uploads ?? [];

  test('a file cut three times at random points resumes to identical bytes', async (t) => {
    if (s.kind === 's3rver') return t.skip('s3rver serves no ListParts');
    const size = 20 * MiB + 12345;
    const data = crypto.randomBytes(size);
    const cuts = await uploadThroughCuts(svc, data, 'cut.bin');
    const got = await s.client.send(new GetObjectCommand({ Bucket: s.bucket, Key: 'team/cut.bin' }));
    assert.ok(Buffer.from(await got.Body.transformToByteArray()).equals(data), `cuts at ${cuts}`);
    assert.deepEqual(await pending(), []);
  });

  test('termination leaves nothing stored', async (t) => {
    if (s.kind === 's3rver') return t.skip('s3rver serves no AbortMultipartUpload');
    const data = crypto.randomBytes(12 * MiB);
    const c = await create(svc, { length: data.length, metadata: { filename: 'gone.bin' } });
    assert.equal((await patch(svc, c.headers.location, 0, data.subarray(0, PART))).status, 204);
    assert.equal((await pending()).length, 1);
    assert.equal((await request(`${svc.url}${c.headers.location}`, { method: 'DELETE', headers: TUS })).status, 204);
    assert.deepEqual(await pending(), []);
    await assert.rejects(s.client.send(new HeadObjectCommand({ Bucket: s.bucket, Key: 'team/gone.bin' })), { name: 'NotFound' });
  });
});
