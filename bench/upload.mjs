// Upload benchmark against the project's fake S3 on loopback:
//  (a) peak VmRSS of the service while it takes a large upload (default 1 GiB);
//  (b) time from the last byte of a 256 MiB request body to the 201, against a
//      plain 5-way parallel multipart upload of the same bytes (kept-alive node:http).
//   node bench/upload.mjs [MiB for (a)=1024] [MiB for (b)=256]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { sendStreamed, uploadForm } from './lib/form.mjs';
import { residentMiB } from './lib/proc.mjs';

const bigMiB = Number(process.argv[2] ?? 1024);
const timedMiB = Number(process.argv[3] ?? 256);
const MiB = 1024 * 1024;
const BUCKET = 'bench-bucket';
const block = crypto.randomBytes(MiB);

// Streams a form with one file part of `mib` MiB (the same random MiB repeated).
// Resolves with the times of the last body byte handed to the socket and of the reply.
function upload(url, key, mib) {
  const f = uploadForm({ key });
  return sendStreamed(`${url}/api/files`, { headers: { 'Content-Type': f.contentType }, head: f.head, block, times: mib, tail: f.tail });
}

// SigV4 from the SDK packages the e2e tests already install.
const e2eRequire = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { SignatureV4 } = e2eRequire('@smithy/signature-v4');
const { Sha256 } = e2eRequire('@aws-crypto/sha256-js');
const signer = new SignatureV4({
  credentials: { accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret' },
  region: 'us-east-1', service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: false,
});
const sha256Hex = (b) => crypto.createHash('sha256').update(b).digest('hex');

// One signed request over `agent`; `body` is sent as is (a Buffer view, never copied).
async function s3Request(agent, endpoint, method, path, query, headers, body, payloadHash) {
  const u = new URL(endpoint);
  const signed = await signer.sign({
    method, protocol: 'http:', hostname: u.hostname, port: Number(u.port), path, query,
    headers: { host: u.host, 'content-length': String(body ? body.length : 0), 'x-amz-content-sha256': payloadHash, ...headers },
  });
  const qs = Object.entries(query).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
  return new Promise((resolve, reject) => {
    const req = http.request({ agent, host: u.hostname, port: u.port, method, path: `${path}?${qs}`, headers: signed.headers }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        if (res.statusCode !== 200) reject(new Error(`reference ${method} ${qs}: ${res.statusCode} ${text}`));
        else resolve({ headers: res.headers, text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The reference: CreateMultipartUpload with CRC32 (as the service does), 5 MiB parts sent
// 5 at a time over kept-alive connections from one in-memory buffer, each with its CRC32
// header (computed beforehand, as the service does while the body streams in), Complete.
async function referenceUpload(endpoint, size) {
  const data = Buffer.allocUnsafe(size);
  for (let off = 0; off < size; off += MiB) block.copy(data, off, 0, Math.min(MiB, size - off));
  const partSize = 5 * MiB;
  const count = Math.ceil(size / partSize);
  const parts = Array.from({ length: count }, (_, i) => data.subarray(i * partSize, Math.min(size, (i + 1) * partSize)));
  const crcs = parts.map((p) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(zlib.crc32(p) >>> 0);
    return b.toString('base64');
  });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 5 });
  const objPath = `/${BUCKET}/reference.bin`;
  const EMPTY = sha256Hex(Buffer.alloc(0));
  try {
    const t0 = performance.now();
    const created = await s3Request(agent, endpoint, 'POST', objPath, { uploads: '' },
      { 'x-amz-checksum-algorithm': 'CRC32', 'content-type': 'application/octet-stream' }, null, EMPTY);
    const uploadId = created.text.match(/<UploadId>([^<]+)<\/UploadId>/)[1];
    const done = new Array(count);
    let next = 0;
    const worker = async () => {
      while (next < count) {
        const i = next++;
        const r = await s3Request(agent, endpoint, 'PUT', objPath, { partNumber: String(i + 1), uploadId },
          { 'x-amz-checksum-crc32': crcs[i] }, parts[i], 'UNSIGNED-PAYLOAD');
        done[i] = { etag: r.headers.etag, crc: r.headers['x-amz-checksum-crc32'] };
      }
    };
    const t1 = performance.now();
    await Promise.all(Array.from({ length: 5 }, worker));
    const t2 = performance.now();
    const xml = Buffer.from('<CompleteMultipartUpload>' +
      done.map((p, i) => `<Part><PartNumber>${i + 1}</PartNumber><ETag>${p.etag}</ETag><ChecksumCRC32>${p.crc}</ChecksumCRC32></Part>`).join('') +
      '</CompleteMultipartUpload>');
    const completed = await s3Request(agent, endpoint, 'POST', objPath, { uploadId }, { 'content-type': 'application/xml' }, xml, sha256Hex(xml));
    const ms = performance.now() - t0;
    if (process.env.BENCH_DEBUG) console.log(`reference: create ${(t1 - t0).toFixed(0)} ms, parts ${(t2 - t1).toFixed(0)} ms, complete ${(performance.now() - t2).toFixed(0)} ms`);
    if (!completed.text.includes('CompleteMultipartUploadResult')) throw new Error(`reference complete failed: ${completed.text}`);
    return ms;
  } finally {
    agent.destroy();
  }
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
  let peak = residentMiB(svc.pid);
  const poll = setInterval(() => { peak = Math.max(peak, residentMiB(svc.pid)); }, 20);
  const big = await upload(svc.url, 'big.bin', bigMiB);
  clearInterval(poll);
  peak = Math.max(peak, residentMiB(svc.pid), residentMiB(svc.pid, 'VmHWM'));
  const stored = s3.getObject(BUCKET, 'big.bin');
  const ok = big.status === 201 && stored?.body.length === bigMiB * MiB;
  failed ||= !ok || peak >= 164;
  console.log(`(a) ${bigMiB} MiB upload: status ${big.status}, service peak RSS ${peak.toFixed(1)} MiB ` +
              `(target < 164 MiB)${ok ? '' : ' FAILED: ' + big.text}`);
  s3.reset();

  // (b) from the last body byte to the 201, against a plain 5-way multipart upload
  const timed = await upload(svc.url, 'timed.bin', timedMiB);
  const serviceMs = timed.repliedAt - timed.sentAt;
  if (timed.status !== 201) throw new Error(`timed upload: ${timed.status} ${timed.text}`);
  s3.reset();
  const refMs = await referenceUpload(s3.endpoint, timedMiB * MiB);
  const ref = s3.getObject(BUCKET, 'reference.bin');
  if (ref?.body.length !== timedMiB * MiB) throw new Error(`reference upload stored ${ref?.body.length} bytes`);
  const ratio = serviceMs / refMs;
  failed ||= ratio > 1.5;
  console.log(`(b) ${timedMiB} MiB: last body byte to 201 ${serviceMs.toFixed(0)} ms; node 5-way multipart ` +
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
