// The set-ups the end-to-end suites share: inside a describe(), the service
// against the project's fake S3 or against a real store (lib/store.mjs), started
// before the first test and stopped after the last.
//
//   describe('...', () => {
//     let s3, svc;
//     onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'p' } } });
//     test(...);
//   });
//
//   onFakeS3(set, { services = { svc: {} }, tmp = false, reset = true, bucket = BUCKET, s3 = {} })
//       a fake S3 holding `bucket` (`s3`: more of its options), then one service per entry of `services` (name ->
//       settings added to fakeEnv's), in that order; with `tmp`, a fresh folder as
//       every service's TMPDIR; with `reset`, the fake is emptied before each test.
//       set({ s3, tmp, ...services }) runs once all are up.
//   onStore(set, { env = {}, tmp = false })
//       a fresh bucket of the real store and the service on it (settings `env`
//       added); set({ s, svc, tmp }), s.bucket naming the bucket, s.client a client.
//   fakeEnv(s3, extra)   the service's settings for the fake S3 (path style, its keys).
//   formBody(parts)      a multipart/form-data body: { body, contentType }.
//   request(url, { method, headers, body })   raw HTTP, every header the caller's choice:
//                        { status, headers, text, json (undefined when the body is not JSON) }.
import { after, before, beforeEach } from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startService } from './service.mjs';
import { startFakeS3 } from './fake-s3.mjs';
import { startServiceOnStore } from './store.mjs';

export const BUCKET = 'test-bucket';

export function fakeEnv(s3, extra = {}) {
  return {
    AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret', ...extra,
  };
}

// A folder for the services' temporary files, or none.
async function makeTmp(wanted) {
  return wanted ? fs.mkdtemp(path.join(os.tmpdir(), 'bd-e2e-')) : undefined;
}

async function removeTmp(dir) {
  if (dir) await fs.rm(dir, { recursive: true, force: true });
}

export function onFakeS3(set, { services = { svc: {} }, tmp = false, reset = true, bucket = BUCKET, s3: s3Options = {} } = {}) {
  let s3, dir;
  const started = [];
  before(async () => {
    s3 = await startFakeS3({ ...s3Options, buckets: [bucket] });
    dir = await makeTmp(tmp);
    const got = { s3, tmp: dir };
    for (const [name, extra] of Object.entries(services)) {
      const env = fakeEnv(s3, { S3_BUCKET: bucket, ...(dir ? { TMPDIR: dir } : {}), ...extra });
      const svc = await startService({ env });
      started.push(svc);
      got[name] = svc;
    }
    set(got);
  });
  after(async () => {
    for (const svc of started) await svc.stop();
    await s3?.stop();
    await removeTmp(dir);
  });
  if (reset) beforeEach(() => s3.reset());
}

export function onStore(set, { env = {}, tmp = false } = {}) {
  let both, dir;
  before(async () => {
    dir = await makeTmp(tmp);
    both = await startServiceOnStore({ env: { ...(dir ? { TMPDIR: dir } : {}), ...env } });
    set({ s: both.s3, svc: both.svc, tmp: dir });
  });
  after(async () => {
    await both?.stop();
    await removeTmp(dir);
  });
}

// parts: [{name, filename?, disposition?, contentType?, headers?, data}]
export function formBody(parts, boundary = 'bd' + crypto.randomBytes(8).toString('hex')) {
  const chunks = [];
  for (const p of parts) {
    let disposition = p.disposition ?? `form-data; name="${p.name}"`;
    if (!p.disposition && p.filename !== undefined) disposition += `; filename="${p.filename}"`;
    let head = `--${boundary}\r\nContent-Disposition: ${disposition}\r\n`;
    if (p.contentType) head += `Content-Type: ${p.contentType}\r\n`;
    for (const h of p.headers ?? []) head += h + '\r\n';
    chunks.push(Buffer.from(head + '\r\n', 'utf8'), Buffer.from(p.data ?? ''), Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), contentType: `multipart/form-data; boundary=${boundary}` };
}

// Raw HTTP, so that every header (and its absence) is the test's choice.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}
