// DELETE /api/files/{key} end to end against the project's fake S3 and a real store.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { PutObjectCommand, HeadObjectCommand } from '@aws-sdk/client-s3';
import { BUCKET, onFakeS3, onStore } from './lib/suites.mjs';

async function del(svc, path) {
  const res = await fetch(svc.url + path, { method: 'DELETE' });
  return { status: res.status, type: res.headers.get('content-type'), json: await res.json() };
}

describe('delete against the fake S3', () => {
  let s3, team, bare;
  onFakeS3((got) => ({ s3, team, bare } = got), { services: { team: { S3_PREFIX: 'team' }, bare: {} } });

  test('with and without a prefix: the stored key goes, the relative key comes back', async () => {
    for (const [svc, stored] of [[team, 'team/notes.txt'], [bare, 'notes.txt']]) {
      s3.reset();
      s3.putObject(BUCKET, stored, 'x');
      s3.putObject(BUCKET, 'keep.txt', 'y');
      const r = await del(svc, '/api/files/notes.txt');
      assert.equal(r.status, 200, stored);
      assert.equal(r.type, 'application/json');
      assert.deepEqual(r.json, { deleted: 'notes.txt' });
      assert.deepEqual(s3.listKeys(BUCKET), ['keep.txt']);
      const [q] = s3.requests.filter((x) => x.op === 'DeleteObject');
      assert.equal(q.key, stored);
      assert.deepEqual(q.query, {});  // no version id or other parameters
      assert.ok(q.signatureOk);
    }
  });

  test('the key is cleaned, and reported in its clean form', async () => {
    s3.putObject(BUCKET, 'team/a/b/c.txt', 'x');
    // The client sent dots and slashes encoded twice, so only the key rules see them.
    const r = await del(team, '/api/files/%20a%20/%252E/b//%252E%252E/c.txt%2520');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { deleted: 'a/b/c.txt' });
    assert.deepEqual(s3.listKeys(BUCKET), []);
  });

  test('a key that does not exist still answers 200', async () => {
    const r = await del(team, '/api/files/nope.txt');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { deleted: 'nope.txt' });
    assert.equal(s3.requests.filter((x) => x.op === 'DeleteObject').length, 1);
  });

  test('no key: 400 before any store request', async () => {
    for (const path of ['/api/files/', '/api/files/%252E%252E', '/api/files/%20/%20', '/api/files/a%25zz']) {
      const r = await del(team, path);
      assert.equal(r.status, 400, path);
      assert.deepEqual(r.json, { error: 'read delete key: file key is required' }, path);
    }
    assert.equal(s3.requests.length, 0);
  });

  test('a store failure is 502 with the storage text', async () => {
    s3.putObject(BUCKET, 'team/locked.txt', 'x');
    s3.inject({ op: 'DeleteObject', status: 403, code: 'AccessDenied', message: 'Access Denied' });
    const r = await del(team, '/api/files/locked.txt');
    assert.equal(r.status, 502);
    assert.match(r.json.error, /^delete file: .*AccessDenied/);
    assert.deepEqual(s3.listKeys(BUCKET), ['team/locked.txt']);
  });
});

describe('delete against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team' } });

  test('the object is gone from the bucket', async () => {
    await s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key: 'team/d/x y.txt', Body: 'x' }));
    const r = await del(svc, '/api/files/d/x%20y.txt');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { deleted: 'd/x y.txt' });
    await assert.rejects(s.client.send(new HeadObjectCommand({ Bucket: s.bucket, Key: 'team/d/x y.txt' })));
  });
});

describe('delete deadline (slow)', { skip: process.env.BUCKETDESK_SLOW_TESTS !== '1' }, () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got));

  test('a store slower than 30 s gives 502', async () => {
    s3.inject({ op: 'DeleteObject', hangMs: 40000, times: Infinity });
    const t0 = Date.now();
    const r = await del(svc, '/api/files/a.txt');
    const took = Date.now() - t0;
    assert.equal(r.status, 502);
    assert.match(r.json.error, /^delete file: .*context deadline exceeded/);
    assert.ok(took >= 29000 && took < 39000, `${took} ms`);
  });
});
