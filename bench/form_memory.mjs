// Memory of many uploads at once: N concurrent form uploads of M MiB each (64 x 60 MiB by
// default) against the service on s3rver, polling the service's VmRSS every 20 ms. Each file
// fits the form's own 64 MiB budget, so only the process-wide form budget
// (BUCKETDESK_FORM_MEMORY, 512 MiB by default) keeps them from all staying in memory.
//   node --openssl-legacy-provider bench/form_memory.mjs [N=64] [MiB=60]
// BENCH_FORM_MEMORY sets BUCKETDESK_FORM_MEMORY for the service (unset: the default).
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startS3rver } from '../tests/e2e/lib/s3rver.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { sendStreamed, uploadForm } from './lib/form.mjs';
import { residentMiB as rssMiB } from './lib/proc.mjs';

const count = Number(process.argv[2] ?? 64);
const mib = Number(process.argv[3] ?? 60);
const MiB = 1024 * 1024;
const BUCKET = 'bench-bucket';
const block = crypto.randomBytes(MiB);

// One form with a file part of `mib` MiB (the same random MiB repeated), streamed.
function upload(url, key) {
  const f = uploadForm({ key });
  return sendStreamed(`${url}/api/files`, {
    agent: false, headers: { 'Content-Type': f.contentType }, head: f.head, block, times: mib, tail: f.tail,
  });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-formmem-'));
const s3 = await startS3rver({ buckets: [BUCKET] });
const env = {
  AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
  AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER', TMPDIR: tmp,
};
if (process.env.BENCH_FORM_MEMORY) env.BUCKETDESK_FORM_MEMORY = process.env.BENCH_FORM_MEMORY;
const svc = await startService({ env });
let failed = false;
try {
  const idle = rssMiB(svc.pid, 'VmRSS');
  let peak = idle;
  const poll = setInterval(() => { peak = Math.max(peak, rssMiB(svc.pid, 'VmRSS')); }, 20);
  const t0 = performance.now();
  // Every upload writes the same key, so the store holds one object at the end.
  const results = await Promise.all(Array.from({ length: count }, () => upload(svc.url, 'same.bin')));
  const secs = (performance.now() - t0) / 1000;
  clearInterval(poll);
  peak = Math.max(peak, rssMiB(svc.pid, 'VmRSS'), rssMiB(svc.pid, 'VmHWM'));
  const bad = results.filter((r) => r.status !== 201);
  const left = fs.readdirSync(tmp);
  failed = bad.length > 0 || left.length > 0 || peak >= 700;
  console.log(`form memory: ${count} concurrent uploads of ${mib} MiB, BUCKETDESK_FORM_MEMORY=` +
              `${env.BUCKETDESK_FORM_MEMORY ?? 'default (512 MiB)'}: service RSS idle ${idle.toFixed(1)} MiB, ` +
              `peak ${peak.toFixed(1)} MiB (target < 700 MiB); ${count - bad.length}/${count} answered 201 ` +
              `in ${secs.toFixed(1)} s${left.length ? `; left in TMPDIR: ${left.join(', ')}` : ''}`);
  if (bad.length) console.log(`first failure: ${bad[0].status} ${bad[0].text}`);
} finally {
  await svc.stop();
  await s3.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
