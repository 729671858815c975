// GET and HEAD /api/content/{key} end to end against the project's fake S3 and a real store:
// ranges read from the store as ranges, validators and conditional requests,
// the exact file name in Content-Disposition, and inline display of safe types.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { HeadObjectCommand, PutObjectCommand } from '@aws-sdk/client-s3';
import { BUCKET, onFakeS3, onStore } from './lib/suites.mjs';

// Item URLs are decoded twice: a "%" of a key travels as %2525.
const encodePath = (key) => key.split('/').map((s) => encodeURIComponent(s.replaceAll('%', '%25'))).join('/');
const utf8Header = (v) => (v === null ? null : Buffer.from(v, 'latin1').toString('utf8'));

async function content(svc, key, { method = 'GET', headers = {}, query = '' } = {}) {
  const res = await fetch(`${svc.url}/api/content/${encodePath(key)}${query}`, { method, headers });
  return { status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer()) };
}

// A 1,000-byte object read with each Range form.
const RANGES = [
  // [Range, status, Content-Range, [start, end) of the body, Range sent to the store]
  [undefined, 200, null, [0, 1000], undefined],
  ['bytes=0-9', 206, 'bytes 0-9/1000', [0, 10], 'bytes=0-9'],
  ['bytes=990-', 206, 'bytes 990-999/1000', [990, 1000], 'bytes=990-'],
  ['bytes=-5', 206, 'bytes 995-999/1000', [995, 1000], 'bytes=-5'],
  ['bytes=-5000', 206, 'bytes 0-999/1000', [0, 1000], 'bytes=-5000'],
  ['bytes=995-2000', 206, 'bytes 995-999/1000', [995, 1000], 'bytes=995-2000'],
  ['bytes=0-1,5-6', 200, null, [0, 1000], undefined],
  ['bytes=5-2', 200, null, [0, 1000], undefined],
  ['items=0-1', 200, null, [0, 1000], undefined],
  ['bytes=abc', 200, null, [0, 1000], undefined],
  ['bytes=1000-', 416, 'bytes */1000', null, 'bytes=1000-'],
  ['bytes=-0', 416, 'bytes */1000', null, undefined],
];

describe('content route against the fake S3', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'p' } } });
  const data = crypto.randomBytes(1000);
  const KEY = 'v/clip.bin';
  const storeGets = () => s3.requests.filter((q) => q.op === 'GetObject');

  test('ranges: each form, several, malformed and unsatisfiable', async () => {
    s3.putObject(BUCKET, `p/${KEY}`, data, { contentType: 'video/mp4' });
    for (const [range, status, contentRange, slice, sent] of RANGES) {
      s3.requests.length = 0;
      const r = await content(svc, KEY, { headers: range ? { range } : {} });
      assert.equal(r.status, status, range);
      assert.equal(r.headers.get('content-range'), contentRange, range);
      assert.equal(r.headers.get('accept-ranges'), 'bytes', range);
      assert.equal(r.headers.get('etag'), s3.getObject(BUCKET, `p/${KEY}`).etag, range);
      assert.ok(r.headers.get('last-modified'), range);
      if (slice) {
        assert.ok(r.body.equals(data.subarray(...slice)), range);
        assert.equal(r.headers.get('content-length'), String(slice[1] - slice[0]), range);
      }
      assert.equal(storeGets()[0].headers.range, sent, range);
    }
  });

  test('validators: If-Range both ways, If-None-Match, If-Modified-Since, HEAD', async () => {
    const lastModified = new Date('2026-03-04T05:06:07Z');
    s3.putObject(BUCKET, `p/${KEY}`, data, { contentType: 'video/mp4', lastModified });
    const etag = s3.getObject(BUCKET, `p/${KEY}`).etag;
    const date = lastModified.toUTCString();
    const cases = [
      // [headers, method, status, body [start, end) or null]
      [{ range: 'bytes=10-19', 'if-range': etag }, 'GET', 206, [10, 20]],
      [{ range: 'bytes=10-19', 'if-range': '"0123"' }, 'GET', 200, [0, 1000]],
      [{ range: 'bytes=10-19', 'if-range': `W/${etag}` }, 'GET', 200, [0, 1000]],
      [{ range: 'bytes=10-19', 'if-range': date }, 'GET', 206, [10, 20]],
      [{ range: 'bytes=10-19', 'if-range': new Date(lastModified - 1000).toUTCString() }, 'GET', 200, [0, 1000]],
      [{ 'if-none-match': etag }, 'GET', 304, null],
      [{ 'if-none-match': '"other"' }, 'GET', 200, [0, 1000]],
      [{ 'if-modified-since': date }, 'GET', 304, null],
      [{ 'if-modified-since': new Date(lastModified - 60000).toUTCString() }, 'GET', 200, [0, 1000]],
      [{}, 'HEAD', 200, null],
      [{ range: 'bytes=0-3' }, 'HEAD', 206, null],
    ];
    for (const [headers, method, status, slice] of cases) {
      const what = `${method} ${JSON.stringify(headers)}`;
      const r = await content(svc, KEY, { method, headers });
      assert.equal(r.status, status, what);
      assert.equal(r.headers.get('etag'), etag, what);
      assert.equal(r.headers.get('last-modified'), date, what);
      if (slice) assert.ok(r.body.equals(data.subarray(...slice)), what);
      else assert.equal(r.body.length, 0, what);
      if (method === 'HEAD') assert.equal(r.headers.get('content-length'), status === 206 ? '4' : '1000', what);
    }
    // A strong If-Range reaches the store as If-Match on the range read.
    s3.requests.length = 0;
    await content(svc, KEY, { headers: { range: 'bytes=1-2', 'if-range': etag } });
    assert.equal(storeGets()[0].headers['if-match'], etag);
  });

  test('an object replaced between validation and read comes whole and new, never mixed', async () => {
    s3.putObject(BUCKET, `p/${KEY}`, data);
    const first = await content(svc, KEY, { headers: { range: 'bytes=0-99' } });
    assert.equal(first.status, 206);
    const replaced = crypto.randomBytes(1500);
    s3.putObject(BUCKET, `p/${KEY}`, replaced);
    // The resumed read names what the client validated.
    const r = await content(svc, KEY, { headers: { range: 'bytes=100-', 'if-range': first.headers.get('etag') } });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-range'), null);
    assert.ok(r.body.equals(replaced));
    assert.equal(r.headers.get('etag'), s3.getObject(BUCKET, `p/${KEY}`).etag);
    const gets = storeGets().slice(-2);
    assert.deepEqual(gets.map((g) => [g.status, g.headers['if-match']]), [[412, first.headers.get('etag')], [200, undefined]]);
  });

  test('file names survive: filename and filename*', async () => {
    const cases = [
      ['docs/50%20off.txt', `attachment; filename="50%20off.txt"; filename*=UTF-8''50%2520off.txt`],
      ['résumé 2024.pdf', `attachment; filename="résumé 2024.pdf"; filename*=UTF-8''r%C3%A9sum%C3%A9%202024.pdf`],
      ['q/say "hi"\\.txt', `attachment; filename="say \\"hi\\"\\\\.txt"; filename*=UTF-8''say%20%22hi%22%5C.txt`],
      ['report\u202Efdp.exe', `attachment; filename="report_fdp.exe"; filename*=UTF-8''report%E2%80%AEfdp.exe`],
      ['\u2067x\u2069.txt', `attachment; filename="_x_.txt"; filename*=UTF-8''%E2%81%A7x%E2%81%A9.txt`],
    ];
    for (const [key, want] of cases) {
      s3.putObject(BUCKET, `p/${key}`, 'x');
      const r = await content(svc, key);
      assert.equal(r.status, 200, key);
      assert.equal(utf8Header(r.headers.get('content-disposition')), want, key);
    }
  });

  test('inline only for types a browser shows safely, always sandboxed and nosniff', async () => {
    const cases = [
      ['image/png', true], ['image/svg+xml', false], ['video/mp4', true], ['audio/mpeg', true],
      ['application/pdf', true], ['text/plain; charset=utf-8', true], ['text/html', false],
      ['application/octet-stream', false], [undefined, false],
      // one type only, well formed: a list or stray bytes go as an attachment
      ['image/png, text/html', false], ['text/plain, text/html', false], ['image/png text/html', false],
      ['image/png;charset=utf-8;text/html', false], ['video/mp4; codecs="avc1.42E01E"', true],
    ];
    for (const [type, shown] of cases) {
      s3.putObject(BUCKET, 'p/f', 'x', { contentType: type });
      for (const query of ['?inline=1', '']) {
        const r = await content(svc, 'f', { query });
        const what = `${type} ${query}`;
        const inline = shown && query !== '';
        assert.equal(r.headers.get('content-disposition'), `${inline ? 'inline' : 'attachment'}; filename="f"; filename*=UTF-8''f`, what);
        assert.equal(r.headers.get('x-content-type-options'), 'nosniff', what);
        assert.equal(r.headers.get('content-security-policy'), 'sandbox', what);
      }
    }
  });

  test('errors: no key, a missing object, a failing store; whole reads keep their checksum check', async () => {
    assert.equal((await content(svc, '')).status, 400);
    const missing = await content(svc, 'nope');
    assert.equal(missing.status, 404);
    assert.deepEqual(JSON.parse(missing.body), { error: 'read content: file not found', code: 'not_found' });
    s3.putObject(BUCKET, 'p/a', data);
    s3.inject({ op: 'GetObject', status: 403, times: 1 });
    assert.equal((await content(svc, 'a')).status, 502);
    // A checksum that does not match cuts the whole read short.
    s3.inject({ op: 'GetObject', badChecksum: true });
    const res = await fetch(`${svc.url}/api/content/a`);
    await assert.rejects(res.arrayBuffer());
    // The specified download route is untouched by Range.
    const d = await fetch(`${svc.url}/api/files/a`, { headers: { range: 'bytes=0-1' } });
    assert.equal(d.status, 200);
    assert.equal(d.headers.get('accept-ranges'), null);
    assert.equal(Buffer.from(await d.arrayBuffer()).length, 1000);
  });
});

describe('content route against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'p' } });
  const data = crypto.randomBytes(1000);
  const KEY = 'v/clip.bin';
  const put = (Body) => s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key: `p/${KEY}`, Body, ContentType: 'video/mp4' }));

  test('ranges: each form, several, malformed and unsatisfiable', async (t) => {
    if (s.kind === 's3rver') return t.skip('s3rver misreads bytes=-n');
    await put(data);
    const { ETag } = await s.client.send(new HeadObjectCommand({ Bucket: s.bucket, Key: `p/${KEY}` }));
    for (const [range, status, contentRange, slice] of RANGES) {
      const r = await content(svc, KEY, { headers: range ? { range } : {} });
      assert.equal(r.status, status, range);
      assert.equal(r.headers.get('content-range'), contentRange, range);
      assert.equal(r.headers.get('etag'), ETag, range);
      if (slice) assert.ok(r.body.equals(data.subarray(...slice)), range);
    }
  });

  test('validators, and an object replaced between validation and read comes whole and new', async (t) => {
    if (s.kind === 's3rver') return t.skip('s3rver ignores If-Match');
    await put(data);
    const first = await content(svc, KEY, { headers: { range: 'bytes=0-99' } });
    assert.equal(first.status, 206);
    const etag = first.headers.get('etag');
    assert.equal((await content(svc, KEY, { headers: { range: 'bytes=10-19', 'if-range': etag } })).status, 206);
    assert.equal((await content(svc, KEY, { headers: { 'if-none-match': etag } })).status, 304);
    const replaced = crypto.randomBytes(1500);
    await put(replaced);
    const r = await content(svc, KEY, { headers: { range: 'bytes=100-', 'if-range': etag } });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-range'), null);
    assert.ok(r.body.equals(replaced));
    assert.notEqual(r.headers.get('etag'), etag);
  });
});
