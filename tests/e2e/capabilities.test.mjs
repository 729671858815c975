// GET /api/capabilities and resumable uploads on a store that lacks ListParts:
// s3rver (which lacks ListParts and AbortMultipartUpload), the project's fake S3
// (which serves both, and refuses them on demand) and the real store.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServiceOnS3rver } from './lib/s3rver.mjs';
import { onFakeS3, onStore, request } from './lib/suites.mjs';

const MiB = 1024 * 1024;
const FRONTEND = 'http://page.example';
const TUS = { 'Tus-Resumable': '1.0.0' };

const capabilities = (svc, headers = {}) => request(`${svc.url}/api/capabilities`, { headers });
const create = (svc, length) => request(`${svc.url}/api/uploads`, {
  method: 'POST',
  headers: { ...TUS, 'Upload-Length': String(length), 'Upload-Metadata': `filename ${Buffer.from('big.bin').toString('base64')}` },
});
const patch = (svc, location, offset, body) => request(`${svc.url}${location}`, {
  method: 'PATCH',
  headers: { ...TUS, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset) },
  body,
});

// s3rver with every request it receives noted as "METHOD url".
async function onS3rver() {
  const both = await startServiceOnS3rver();
  const seen = [];
  both.s3.server.httpServer.on('request', (req) => seen.push(`${req.method} ${req.url}`));
  return { ...both, seen };
}

const CANNOT = /this store cannot resume uploads/;

describe('a store without ListParts (s3rver)', () => {
  test('the first request that needs ListParts learns it; then every resumable route answers 501 at once, asking the store nothing', async () => {
    const { svc, seen, stop } = await onS3rver();
    try {
      const c = await create(svc, 20 * MiB);
      assert.equal(c.status, 201, c.text); // nothing needed ListParts yet
      const learnt = await patch(svc, c.headers.location, 0, crypto.randomBytes(8 * MiB));
      assert.equal(learnt.status, 501, learnt.text);
      assert.equal(learnt.headers['tus-resumable'], '1.0.0');
      assert.match(learnt.json.error, /^append upload: this store cannot resume uploads/);
      assert.equal(learnt.json.code, 'not_implemented');
      // The upload can never finish: it was aborted, which s3rver refuses too, and the reply says so.
      assert.match(learnt.json.error, /could not be ended either/);
      assert.ok(seen.some((l) => /^GET .*uploadId=/.test(l)), seen.join('\n'));
      assert.ok(seen.some((l) => /^DELETE .*uploadId=/.test(l)), seen.join('\n'));

      const before = seen.length;
      const again = [
        await create(svc, 20 * MiB),
        await request(`${svc.url}${c.headers.location}`, { method: 'HEAD', headers: TUS }),
        await patch(svc, c.headers.location, 0, crypto.randomBytes(MiB)),
        await request(`${svc.url}${c.headers.location}`, { method: 'DELETE', headers: TUS }),
      ];
      assert.deepEqual(again.map((r) => r.status), [501, 501, 501, 501]);
      assert.match(again[0].json.error, /^create upload: this store cannot resume uploads.*POST \/api\/files/);
      for (const r of [again[2], again[3]]) {
        assert.match(r.json.error, CANNOT);
        assert.equal(r.json.code, 'not_implemented');
      }
      const caps = await capabilities(svc);
      assert.equal(caps.status, 200);
      assert.equal(caps.json.resumableUploads, 'unsupported');
      assert.deepEqual(seen.slice(before), [], 'no request reached the store');

      // The specified health reply is untouched.
      const h = await request(`${svc.url}/api/health`);
      assert.equal(h.text, '{"status":"ok"}\n');
    } finally {
      await stop();
    }
  });

  test('capabilities finds it out before any upload is made, so none is left on the store', async () => {
    const { svc, seen, stop } = await onS3rver();
    try {
      const caps = await capabilities(svc);
      assert.equal(caps.json.resumableUploads, 'unsupported', caps.text);
      assert.equal(seen.length, 1, seen.join('\n'));
      assert.match(seen[0], /^GET .*uploadId=/);
      const c = await create(svc, 100 * MiB);
      assert.equal(c.status, 501, c.text);
      assert.equal(seen.length, 1, 'no multipart upload was created');
      await svc.waitForLog(/GET \/api\/capabilities \d/);
    } finally {
      await stop();
    }
  });
});

describe('capabilities on the fake S3', () => {
  let s3, svc, denied, refused;
  onFakeS3((got) => ({ s3, svc, denied, refused } = got), {
    services: { svc: { FRONTEND_ORIGIN: FRONTEND }, denied: {}, refused: {} },
  });
  const ops = () => s3.requests.map((q) => `${q.op} ${q.status}`);

  test('the reply: resumable learnt by one probe, ranges, versioning unknown, the upload settings; through the chain', async () => {
    const first = await capabilities(svc, { Origin: FRONTEND });
    assert.equal(first.status, 200, first.text);
    assert.equal(first.headers['content-type'], 'application/json');
    assert.equal(first.headers['access-control-allow-origin'], FRONTEND);
    assert.deepEqual(first.json, {
      ranges: 'supported',
      resumableUploads: 'supported',
      uploads: { maxResumableSize: 5 * 1024 * 1024 * MiB, partSize: 8 * MiB, resumableAbove: 64 * MiB },
      versioning: 'unknown',
    });
    assert.deepEqual(ops(), ['ListParts 404'], 'one probe, answered as for any unknown upload');
    assert.equal((await capabilities(svc)).json.resumableUploads, 'supported');
    assert.equal(s3.requests.length, 1, 'learnt once');
    assert.equal((await capabilities(svc, { Host: 'elsewhere.example' })).status, 421);
    assert.equal((await request(`${svc.url}/api/capabilities`, { method: 'POST' })).status, 405);
    await svc.waitForLog(/GET \/api\/capabilities \d/);
  });

  test('a probe the store refuses for another reason teaches nothing: unknown, and asked again', async () => {
    s3.inject({ op: 'ListParts', status: 403, code: 'AccessDenied' });
    assert.equal((await capabilities(denied)).json.resumableUploads, 'unknown');
    assert.equal((await capabilities(denied)).json.resumableUploads, 'supported');
    assert.deepEqual(ops(), ['ListParts 403', 'ListParts 404']);
  });

  test('a ListParts refused as NotImplemented mid-upload: the upload is aborted, then 501 at once', async () => {
    const c = await create(refused, 20 * MiB);
    assert.equal(c.status, 201, c.text);
    s3.inject({ op: 'ListParts', status: 501, code: 'NotImplemented' });
    const learnt = await request(`${refused.url}${c.headers.location}`, { method: 'HEAD', headers: TUS });
    assert.equal(learnt.status, 501);
    assert.deepEqual(ops(), ['CreateMultipartUpload 200', 'ListParts 501', 'AbortMultipartUpload 204']);
    await refused.waitForLog(/error resume upload: this store cannot resume uploads .*; the upload was ended/);
    const seen = s3.requests.length;
    assert.equal((await create(refused, 20 * MiB)).status, 501);
    assert.equal((await capabilities(refused)).json.resumableUploads, 'unsupported');
    assert.equal(s3.requests.length, seen);
  });
});

describe('capabilities on the real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team' } });

  test('resumable uploads are supported', async (t) => {
    if (s.kind === 's3rver') return t.skip('no gateway here: s3rver stands in');
    const caps = await capabilities(svc);
    assert.equal(caps.json.resumableUploads, 'supported', caps.text);
    assert.equal(caps.json.ranges, 'supported');
  });
});
