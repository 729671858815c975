// GET /api/files/{key} end to end against the project's fake S3 (headers, error
// replies, faults while streaming, a client that goes away) and a real store.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { PutObjectCommand } from '@aws-sdk/client-s3';
import { rawRequest, parseReply } from './lib/service.mjs';
import { BUCKET, onFakeS3, onStore } from './lib/suites.mjs';

const KiB = 1024;

const encodePath = (key) => key.split('/').map(encodeURIComponent).join('/');

async function get(svc, key, headers = {}) {
  const res = await fetch(`${svc.url}/api/files/${encodePath(key)}`, { headers });
  return { status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer()) };
}

// Header values arrive as latin1 strings; the service sends UTF-8 bytes.
const utf8Header = (v) => (v === null ? null : Buffer.from(v, 'latin1').toString('utf8'));

// Everything the server sends on one connection until it closes it (or goes idle).
async function rawGet(svc, path, { idleMs = 1500 } = {}) {
  const buf = await rawRequest(svc.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, { idleMs, timeoutMs: 10000 });
  const end = buf.indexOf('\r\n\r\n');
  return { ...parseReply(buf.subarray(0, end + 4)), bodyBytes: buf.subarray(end + 4) };
}

// Decodes a chunked body; `complete` tells whether the final chunk arrived.
function unchunk(buf) {
  const parts = [];
  let i = 0;
  for (;;) {
    const eol = buf.indexOf('\r\n', i);
    if (eol < 0) return { body: Buffer.concat(parts), complete: false };
    const size = parseInt(buf.subarray(i, eol).toString('latin1'), 16);
    if (size === 0) return { body: Buffer.concat(parts), complete: true };
    parts.push(buf.subarray(eol + 2, Math.min(eol + 2 + size, buf.length)));
    if (eol + 2 + size + 2 > buf.length) return { body: Buffer.concat(parts), complete: false };
    i = eol + 2 + size + 2;
  }
}

describe('download against the fake S3', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'p' } } });

  test('streams the object under the prefix with its headers', async () => {
    const data = crypto.randomBytes(300 * KiB + 7);
    s3.putObject(BUCKET, 'p/docs/annual report.pdf', data, { contentType: 'application/pdf' });
    const r = await get(svc, 'docs/annual report.pdf');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-disposition'), 'attachment; filename="annual report.pdf"');
    assert.equal(r.headers.get('content-type'), 'application/pdf');
    assert.equal(r.headers.get('content-length'), String(data.length));
    assert.ok(r.body.equals(data));
    const gets = s3.requests.filter((q) => q.op === 'GetObject');
    assert.equal(gets.length, 1);
    assert.equal(gets[0].key, 'p/docs/annual report.pdf');
    assert.ok(gets[0].signatureOk);
    assert.doesNotMatch(svc.stderr(), /stream download/);
  });

  test('file names in the quoted form', async () => {
    const cases = [
      ['d/say "hi".txt', 'attachment; filename="say \\"hi\\".txt"'],
      ['back\\slash.txt', 'attachment; filename="back\\\\slash.txt"'],
      ['tab\there\u0001.txt', 'attachment; filename="tab\\there\\x01.txt"'],
      ['résumé.pdf', 'attachment; filename="résumé.pdf"'],
      ['nb\u00a0sp\u200b.txt', 'attachment; filename="nb\\u00a0sp\\u200b.txt"'],
    ];
    for (const [key, want] of cases) {
      s3.putObject(BUCKET, `p/${key}`, 'x', { contentType: 'text/plain' });
      const r = await get(svc, key);
      assert.equal(r.status, 200, key);
      assert.equal(utf8Header(r.headers.get('content-disposition')), want, key);
    }
  });

  test('content type: absent, empty, and a zero-length object', async () => {
    s3.putObject(BUCKET, 'p/none', 'abc', { contentType: undefined });
    s3.putObject(BUCKET, 'p/empty-type', 'abc', { contentType: '' });
    s3.putObject(BUCKET, 'p/zero', '', { contentType: 'text/plain' });
    const none = await get(svc, 'none');
    assert.equal(none.headers.get('content-type'), 'application/octet-stream');
    assert.equal(none.body.toString(), 'abc');

    const empty = await rawGet(svc, '/api/files/empty-type');
    assert.equal(empty.status, 200);
    assert.equal(empty.headers['content-type'], '');
    assert.equal(empty.bodyBytes.toString(), 'abc');

    const zero = await rawGet(svc, '/api/files/zero');
    assert.equal(zero.status, 200);
    assert.equal(zero.headers['content-length'], '0');
    assert.equal(zero.headers['content-type'], 'text/plain');
    assert.equal(zero.bodyBytes.length, 0);
    assert.doesNotMatch(svc.stderr(), /stream download/);
  });

  test('missing key: 400 before any store request', async () => {
    for (const path of ['/api/files/', '/api/files/%252E%252E', '/api/files/100%25', '/api/files/%2520']) {
      const res = await fetch(svc.url + path);
      assert.equal(res.status, 400, path);
      assert.deepEqual(await res.json(), { error: 'read download key: file key is required' }, path);
    }
    assert.equal(s3.requests.length, 0);
  });

  test('NoSuchKey is 404, other store failures 502', async () => {
    const missing = await get(svc, 'nope.txt');
    assert.equal(missing.status, 404);
    assert.deepEqual(JSON.parse(missing.body), { error: 'download file: file not found' });

    s3.inject({ op: 'GetObject', status: 404, code: 'NoSuchBucket', message: 'The specified bucket does not exist' });
    const bucket = await get(svc, 'nope.txt');
    assert.equal(bucket.status, 502);
    assert.match(JSON.parse(bucket.body).error, /^download file: .*NoSuchBucket/);

    s3.inject({ op: 'GetObject', status: 403, code: 'AccessDenied' });
    const denied = await get(svc, 'nope.txt');
    assert.equal(denied.status, 502);
    assert.match(JSON.parse(denied.body).error, /^download file: .*AccessDenied/);
  });

  test('Range is ignored; HEAD is refused', async () => {
    const data = crypto.randomBytes(5000);
    s3.putObject(BUCKET, 'p/r.bin', data);
    const r = await get(svc, 'r.bin', { Range: 'bytes=0-9', 'If-None-Match': '*' });
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(data));
    const [q] = s3.requests.filter((x) => x.op === 'GetObject');
    assert.equal(q.headers.range, undefined);
    assert.equal(q.headers['if-none-match'], undefined);

    const head = await fetch(`${svc.url}/api/files/r.bin`, { method: 'HEAD' });
    assert.equal(head.status, 405);
    assert.equal(s3.requests.filter((x) => x.op === 'GetObject' || x.op === 'HeadObject').length, 1);
  });

  test('no content length from the store: the full body, chunked', async () => {
    const data = crypto.randomBytes(200 * KiB);
    s3.putObject(BUCKET, 'p/nolen.bin', data);
    s3.inject({ op: 'GetObject', noContentLength: true });
    const r = await rawGet(svc, '/api/files/nolen.bin');
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-length'], undefined);
    assert.equal(r.headers['transfer-encoding'], 'chunked');
    const { body, complete } = unchunk(r.bodyBytes);
    assert.ok(complete);
    assert.ok(body.equals(data));

    // A short one gets an exact length from the server.
    s3.putObject(BUCKET, 'p/small', 'tiny');
    s3.inject({ op: 'GetObject', noContentLength: true });
    const small = await rawGet(svc, '/api/files/small');
    assert.equal(small.headers['content-length'], '4');
    assert.equal(small.bodyBytes.toString(), 'tiny');
  });

  test('a body cut mid-stream or failing its checksum reaches the client short', async () => {
    const size = 256 * KiB;
    const cases = [
      { name: 'cut', fault: { cutBodyAfter: 100 * KiB }, log: /stream download "cut\.bin": / },
      { name: 'checksum', fault: { badChecksum: true }, log: /stream download "checksum\.bin": .*checksum did not match/ },
    ];
    for (const c of cases) {
      s3.putObject(BUCKET, `p/${c.name}.bin`, { size, pattern: c.name });
      s3.inject({ op: 'GetObject', ...c.fault });
      const r = await rawGet(svc, `/api/files/${c.name}.bin`);
      assert.equal(r.status, 200, c.name);
      assert.equal(r.headers['content-length'], String(size), c.name);
      assert.ok(r.bodyBytes.length < size, `${c.name}: got ${r.bodyBytes.length} of ${size}`);
      await svc.waitForLog(c.log);
    }
  });

  test('no content length and a failing body: the chunked reply has no final chunk', async () => {
    const size = 256 * KiB;
    s3.putObject(BUCKET, 'p/both.bin', { size, pattern: 'both' });
    s3.inject({ op: 'GetObject', noContentLength: true, badChecksum: true });
    const r = await rawGet(svc, '/api/files/both.bin');
    assert.equal(r.status, 200);
    assert.equal(r.headers['transfer-encoding'], 'chunked');
    const { body, complete } = unchunk(r.bodyBytes);
    assert.equal(complete, false);
    assert.ok(body.length < size);
    await svc.waitForLog(/stream download "both\.bin": .*checksum did not match/);

    // Short enough to sit in the server's buffer: still no made-up length.
    s3.putObject(BUCKET, 'p/tiny.bin', 'abc');
    s3.inject({ op: 'GetObject', noContentLength: true, badChecksum: true });
    const t = await rawGet(svc, '/api/files/tiny.bin');
    assert.equal(t.status, 200);
    assert.equal(t.headers['content-length'], undefined);
    assert.equal(unchunk(t.bodyBytes).complete, false);
  });

  test('a client that goes away mid-stream closes the store connection', async () => {
    s3.putObject(BUCKET, 'p/slow.bin', { size: 4 * 1024 * KiB });
    s3.inject({ op: 'GetObject', streamChunkBytes: 16 * KiB, streamIntervalMs: 20 });
    await new Promise((resolve, reject) => {
      const sock = net.connect(svc.port, '127.0.0.1');
      let got = 0;
      sock.on('connect', () => sock.write('GET /api/files/slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      sock.on('data', (d) => {
        got += d.length;
        if (got > 64 * KiB) {
          sock.destroy();
          resolve();
        }
      });
      sock.on('error', reject);
      setTimeout(() => reject(new Error('no data')), 10000);
    });
    const [q] = s3.requests.filter((x) => x.op === 'GetObject');
    for (let i = 0; i < 100 && !q.closedEarly; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(q.closedEarly, true);
    assert.ok(Date.now() - q.startedAt < 4000, 'ended long before the slow body would have');
    await svc.waitForLog(/stream download "slow\.bin": /);
  });
});

describe('download against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team' } });

  test('a key with a blank under the prefix, and a missing one', async () => {
    const data = crypto.randomBytes(100 * KiB);
    await s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key: 'team/docs/a b.bin', Body: data, ContentType: 'application/x-test' }));
    const r = await get(svc, 'docs/a b.bin');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/x-test');
    assert.equal(r.headers.get('content-disposition'), 'attachment; filename="a b.bin"');
    assert.ok(r.body.equals(data));

    const missing = await get(svc, 'docs/none.bin');
    assert.equal(missing.status, 404);
    assert.deepEqual(JSON.parse(missing.body), { error: 'download file: file not found' });
  });
});
