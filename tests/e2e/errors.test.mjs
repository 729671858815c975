// Error replies end to end: the routes beside the file routes name the kind of
// failure in a stable `code`; the file routes (/api/files and below) answer with
// `error` alone, byte for byte as before.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { BUCKET, formBody, onFakeS3 } from './lib/suites.mjs';

async function send(svc, method, path, { body, type } = {}) {
  const headers = type ? { 'Content-Type': type } : {};
  const res = await fetch(svc.url + path, { method, headers, body });
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

const json = (v) => ({ body: JSON.stringify(v), type: 'application/json' });
const form = (parts) => {
  const f = formBody(parts);
  return { body: f.body, type: f.contentType };
};

describe('error replies', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'p' } } });

  // One case on a store holding p/a.txt, with its fault if it has one: a JSON reply of its status.
  async function answer(c) {
    s3.reset();
    s3.putObject(BUCKET, 'p/a.txt', 'a');
    if (c.fault) s3.inject(c.fault);
    const [method, path, opts] = c.req;
    const r = await send(svc, method, path, opts);
    assert.equal(r.status, c.status, `${c.what}: ${r.text}`);
    assert.equal(r.type, 'application/json', c.what);
    return { r, body: JSON.parse(r.text) };
  }

  test('the new routes: each kind of failure has its code beside the error', async () => {
    const cases = [
      { what: 'a missing file', req: ['GET', '/api/content/nope.txt'], status: 404,
        error: 'read content: file not found', code: 'not_found' },
      { what: 'a folder path without its slash', req: ['GET', '/api/browse?path=docs'], status: 400,
        error: 'read browse request: path must be empty or end with "/"', code: 'bad_request' },
      { what: 'a body that is not JSON', req: ['POST', '/api/folders', { body: '{', type: 'application/json' }], status: 400,
        code: 'bad_request' },
      { what: 'a body over the limit', req: ['POST', '/api/folders', json({ path: 'x'.repeat(70000) })], status: 413,
        error: 'read folder request: request body too large', code: 'too_large' },
      { what: 'more JSON values than allowed', req: ['POST', '/api/deletions', json({ keys: Array.from({ length: 10001 }, (_, i) => `k${i}`) })],
        status: 413, code: 'too_large' },
      // Within the count of JSON values, over the count of items.
      { what: 'more moves than allowed', req: ['POST', '/api/moves', json({ items: Array.from({ length: 10001 }, () => ({})) })],
        status: 413, error: 'read moves: more than 10000 items', code: 'too_large' },
      { what: 'the store refuses', fault: { op: 'ListObjectsV2', status: 403, code: 'AccessDenied' },
        req: ['GET', '/api/browse?path='], status: 502, code: 'store_refused', match: /^browse folder: .*AccessDenied/ },
      { what: 'the store has no bucket', fault: { op: 'ListObjectsV2', status: 404, code: 'NoSuchBucket' },
        req: ['POST', '/api/folders', json({ path: 'new' })], status: 502, code: 'store_refused', match: /^create folder: .*NoSuchBucket/ },
      { what: 'the store fails on every attempt', fault: { op: 'GetObject', status: 500, code: 'InternalError', times: Infinity },
        req: ['GET', '/api/content/a.txt'], status: 502, code: 'store_unavailable', match: /^read content: .*InternalError/ },
      { what: 'the store drops the connection', fault: { op: 'ListObjectsV2', resetConnection: true, times: Infinity },
        req: ['GET', '/api/browse?path='], status: 502, code: 'store_unavailable', match: /^browse folder: / },
    ];
    for (const c of cases) {
      const { r, body } = await answer(c);
      assert.deepEqual(Object.keys(body), ['error', 'code'], c.what);
      assert.equal(body.code, c.code, c.what);
      if (c.error) assert.equal(r.text, JSON.stringify({ error: c.error, code: c.code }) + '\n', c.what);
      if (c.match) assert.match(body.error, c.match, c.what);
    }
  });

  test('the file routes: the one member error, whatever the store said', async () => {
    const cases = [
      { what: 'download of a missing file', req: ['GET', '/api/files/nope.txt'], status: 404,
        text: '{"error":"download file: file not found"}\n' },
      { what: 'deletion without a key', req: ['DELETE', '/api/files/'], status: 400,
        text: '{"error":"read delete key: file key is required"}\n' },
      { what: 'upload without a file', req: ['POST', '/api/files', form([{ name: 'key', data: 'k' }])],
        status: 400, text: '{"error":"read upload file: missing form field \'file\'"}\n' },
      { what: 'listing the store refuses', fault: { op: 'ListObjectsV2', status: 403, code: 'AccessDenied' },
        req: ['GET', '/api/files'], status: 502, match: /^list files: .*AccessDenied/ },
      { what: 'download the store refuses', fault: { op: 'GetObject', status: 403, code: 'AccessDenied' },
        req: ['GET', '/api/files/a.txt'], status: 502, match: /^download file: .*AccessDenied/ },
      // A store failure is 502 on these routes even when the store calls it a missing key.
      { what: 'deletion the store answers with NoSuchKey', fault: { op: 'DeleteObject', status: 404, code: 'NoSuchKey' },
        req: ['DELETE', '/api/files/a.txt'], status: 502, match: /^delete file: .*NoSuchKey/ },
      { what: 'upload the store refuses', fault: { op: 'PutObject', status: 403, code: 'AccessDenied' },
        req: ['POST', '/api/files', form([{ name: 'file', filename: 'u.txt', data: 'u' }])],
        status: 502, match: /^upload file: .*AccessDenied/ },
    ];
    for (const c of cases) {
      const { r, body } = await answer(c);
      if (c.text) assert.equal(r.text, c.text, c.what);
      assert.deepEqual(Object.keys(body), ['error'], c.what);
      if (c.match) assert.match(body.error, c.match, c.what);
    }
    // The refused upload stored nothing.
    assert.deepEqual(s3.listKeys(BUCKET), ['p/a.txt']);
  });
});
