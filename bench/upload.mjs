// Upload benchmark against the project's fake S3 on loopback:
//  (a) peak VmRSS of the service while it takes a large upload (default 1 GiB);
//  (b) time from the last byte of a 256 MiB request body to the 201, against a
//      plain 5-way parallel multipart upload of the same bytes by curl.
//   node bench/upload.mjs [MiB for (a)=1024] [MiB for (b)=256]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';

const bigMiB = Number(process.argv[2] ?? 1024);
const timedMiB = Number(process.argv[3] ?? 256);
const MiB = 1024 * 1024;
const BUCKET = 'bench-bucket';
const BOUNDARY = 'benchboundary7MA4YWxkTrZu0gW';
const block = crypto.randomBytes(MiB);

function procStatus(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// Streams a form with one file part of `mib` MiB (the same random MiB repeated).
// Resolves with the times of the last body byte handed to the socket and of the reply.
function upload(url, key, mib) {
  const head = Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
    `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="bench.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n');
  const tail = Buffer.from(`\r\n--${BOUNDARY}--\r\n`);
  return new Promise((resolve, reject) => {
    let sentAt = 0;
    const req = http.request(`${url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${BOUNDARY}`, 'Content-Length': head.length + mib * MiB + tail.length },
    }, (res) => {
      const repliedAt = performance.now();
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text, sentAt, repliedAt }));
    });
    req.on('error', reject);
    req.on('finish', () => { sentAt = performance.now(); });
    (async () => {
      req.write(head);
      for (let i = 0; i < mib; i++) {
        if (!req.write(block)) await new Promise((r) => req.once('drain', r));
      }
      req.end(tail);
    })().catch(reject);
  });
}

function curl(args, input) {
  return new Promise((resolve, reject) => {
    const c = spawn('curl', ['-s', '-S', '--aws-sigv4', 'aws:amz:us-east-1:s3', '-u', 'AKIDFAKE:fake-secret',
      '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '--expect100-timeout', '0', ...args], { stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`curl ${code}: ${err}`))));
    if (input) c.stdin.end(input);
  });
}

// The reference: CreateMultipartUpload, 5 MiB parts (files prepared beforehand)
// sent 5 at a time by curl, Complete.
async function referenceUpload(endpoint, dir, size) {
  const base = `${endpoint}/${BUCKET}/reference.bin`;
  const partSize = 5 * MiB;
  const count = Math.ceil(size / partSize);
  for (let i = 0; i < count; i++) {
    const len = Math.min(partSize, size - i * partSize);
    const buf = Buffer.alloc(len);
    for (let off = 0; off < len; off += MiB) block.copy(buf, off, 0, Math.min(MiB, len - off));
    fs.writeFileSync(path.join(dir, `part-${i + 1}`), buf);
  }
  const t0 = performance.now();
  const created = await curl(['-X', 'POST', `${base}?uploads=`]);
  const uploadId = created.match(/<UploadId>([^<]+)<\/UploadId>/)[1];
  const etags = new Array(count);
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      const headers = await curl(['-D', '-', '-o', '/dev/null', '-T', path.join(dir, `part-${i + 1}`),
        '-H', 'Content-Type: application/octet-stream', `${base}?partNumber=${i + 1}&uploadId=${encodeURIComponent(uploadId)}`]);
      etags[i] = headers.match(/etag:\s*(\S+)/i)[1];
    }
  };
  const t1 = performance.now();
  await Promise.all(Array.from({ length: 5 }, worker));
  const t2 = performance.now();
  const xml = '<CompleteMultipartUpload>' +
    etags.map((e, i) => `<Part><PartNumber>${i + 1}</PartNumber><ETag>${e}</ETag></Part>`).join('') +
    '</CompleteMultipartUpload>';
  const done = await curl(['-X', 'POST', '--data-binary', '@-', `${base}?uploadId=${encodeURIComponent(uploadId)}`], Buffer.from(xml));
  const ms = performance.now() - t0;
  if (process.env.BENCH_DEBUG) console.log(`reference: create ${(t1 - t0).toFixed(0)} ms, parts ${(t2 - t1).toFixed(0)} ms, complete ${(performance.now() - t2).toFixed(0)} ms`);
  if (!done.includes('CompleteMultipartUploadResult')) throw new Error(`reference complete failed: ${done}`);
  for (let i = 0; i < count; i++) fs.rmSync(path.join(dir, `part-${i + 1}`));
  return ms;
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-upload-'));
const s3 = await startFakeS3({ buckets: [BUCKET] });
const svc = await startService({
  env: {
    AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret', TMPDIR: tmp,
  },
});
let failed = false;
try {
  // (a) peak memory during a large upload
  let peak = procStatus(svc.pid, 'VmRSS');
  const poll = setInterval(() => { peak = Math.max(peak, procStatus(svc.pid, 'VmRSS')); }, 20);
  const big = await upload(svc.url, 'big.bin', bigMiB);
  clearInterval(poll);
  peak = Math.max(peak, procStatus(svc.pid, 'VmRSS'), procStatus(svc.pid, 'VmHWM'));
  const stored = s3.getObject(BUCKET, 'big.bin');
  const ok = big.status === 201 && stored?.body.length === bigMiB * MiB;
  failed ||= !ok || peak >= 164;
  console.log(`(a) ${bigMiB} MiB upload: status ${big.status}, service peak RSS ${peak.toFixed(1)} MiB ` +
              `(target < 164 MiB)${ok ? '' : ' FAILED: ' + big.text}`);
  s3.reset();

  // (b) from the last body byte to the 201, against a plain 5-way upload by curl
  const timed = await upload(svc.url, 'timed.bin', timedMiB);
  const serviceMs = timed.repliedAt - timed.sentAt;
  if (timed.status !== 201) throw new Error(`timed upload: ${timed.status} ${timed.text}`);
  const refDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-parts-'));
  let refMs;
  try {
    refMs = await referenceUpload(s3.endpoint, refDir, timedMiB * MiB);
  } finally {
    fs.rmSync(refDir, { recursive: true, force: true });
  }
  const ratio = serviceMs / refMs;
  failed ||= ratio > 1.5;
  console.log(`(b) ${timedMiB} MiB: last body byte to 201 ${serviceMs.toFixed(0)} ms; curl 5-way multipart ` +
              `${refMs.toFixed(0)} ms; ratio ${ratio.toFixed(2)} (target <= 1.5)`);
  const left = fs.readdirSync(tmp).filter((n) => n.startsWith('multipart-'));
  if (left.length) {
    failed = true;
    console.log(`temporary files left: ${left.join(', ')}`);
  }
} finally {
  await svc.stop();
  await s3.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
