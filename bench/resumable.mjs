// Resumable upload benchmark against the project's fake S3 on loopback: the same
// N MiB (default 1 GiB) sent (1) as one form upload to POST /api/files and (2) as
// a resumable upload (POST /api/uploads, then one streamed PATCH), each timed
// from the first request byte to the last reply, with the service's peak VmRSS
// (polled every 20 ms, and VmHWM) during each. A fresh service for each, so the
// peaks do not mix. Then (3) a 20 MiB resumable upload while TRICKLE (64) other
// PATCHes each send a byte every 200 ms: its time (target under 30 s) and the
// service's peak RSS.
//   node bench/resumable.mjs [MiB=1024] [TRICKLE=64]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { trickleAppends } from '../tests/e2e/lib/trickle.mjs';
import { sendStreamed, uploadForm } from './lib/form.mjs';
import { residentMiB as rss } from './lib/proc.mjs';

const mib = Number(process.argv[2] ?? 1024);
const trickling = Number(process.argv[3] ?? 64);
const MiB = 1024 * 1024;
const BUCKET = 'bench-bucket';
const block = crypto.randomBytes(MiB);

async function form(url) {
  const f = uploadForm({ filename: 'form.bin' });
  const r = await sendStreamed(`${url}/api/files`, { headers: { 'Content-Type': f.contentType }, head: f.head, block, times: mib, tail: f.tail });
  if (r.status !== 201) throw new Error(`form upload: ${r.status} ${r.text}`);
}

async function createUpload(url, length, name) {
  const created = await new Promise((resolve, reject) => {
    const req = http.request(`${url}/api/uploads`, {
      method: 'POST',
      headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(length), 'Upload-Metadata': `filename ${Buffer.from(name).toString('base64')}` },
    }, (res) => { res.resume(); res.on('end', () => resolve(res)); });
    req.on('error', reject);
    req.end();
  });
  if (created.statusCode !== 201) throw new Error(`create: ${created.statusCode}`);
  return created.headers.location;
}

async function resumable(url, size = mib, name = 'tus.bin') {
  const location = await createUpload(url, size * MiB, name);
  const r = await sendStreamed(`${url}${location}`, {
    method: 'PATCH', headers: { 'Tus-Resumable': '1.0.0', 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': '0' },
    block, times: size,
  });
  if (r.status !== 204 || r.headers['upload-offset'] !== String(size * MiB)) throw new Error(`patch: ${r.status} ${r.text}`);
}

// 20 MiB while `trickling` PATCHes hold their connections, each under way
// (its offset asked of the store, a first byte sent) before the upload starts.
async function amidTrickles(url, port) {
  const ids = [];
  for (let i = 0; i < trickling; i++) ids.push(await createUpload(url, 10 * MiB, `slow${i}.bin`));
  const slow = trickleAppends(port, ids, { length: 10 * MiB });
  try {
    const started = performance.now();
    while (s3.requests.filter((q) => q.op === 'ListParts' && q.status === 200).length < trickling || slow.sent() < trickling) {
      if (performance.now() - started > 60000) throw new Error('the trickling PATCHes did not get under way');
      await new Promise((r) => setTimeout(r, 20));
    }
    const t0 = performance.now();
    await resumable(url, 20, 'amid.bin');
    return performance.now() - t0;
  } finally {
    slow.close();
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-tus-'));
const s3 = await startFakeS3({ buckets: [BUCKET] });
const env = {
  AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
  AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret', TMPDIR: tmp,
};
let failed = false;
try {
  const results = {};
  for (const [name, run, key] of [['form', form, 'form.bin'], ['resumable', resumable, 'tus.bin']]) {
    const svc = await startService({ env });
    try {
      const base = rss(svc.pid, 'VmRSS');
      let peak = base;
      const poll = setInterval(() => { peak = Math.max(peak, rss(svc.pid, 'VmRSS')); }, 20);
      const t0 = performance.now();
      await run(svc.url);
      const ms = performance.now() - t0;
      clearInterval(poll);
      peak = Math.max(peak, rss(svc.pid, 'VmHWM'));
      const stored = s3.getObject(BUCKET, key);
      if (stored?.body.length !== mib * MiB) throw new Error(`${name}: stored ${stored?.body.length} bytes`);
      results[name] = { ms, peak, base };
      console.log(`${name}: ${mib} MiB in ${(ms / 1000).toFixed(2)} s (${(mib / (ms / 1000)).toFixed(0)} MiB/s), ` +
                  `service RSS at start ${base.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB`);
    } finally {
      await svc.stop();
      s3.reset();
    }
  }
  // 64 MiB plus the parts one request holds at once (4 of 8 MiB).
  const target = 64 + 4 * 8;
  failed = results.resumable.peak >= target;
  console.log(`resumable/form time ${(results.resumable.ms / results.form.ms).toFixed(2)}; ` +
              `resumable peak RSS ${results.resumable.peak.toFixed(1)} MiB (target < ${target} MiB)`);

  const svc = await startService({ env });
  try {
    const base = rss(svc.pid, 'VmRSS');
    let peak = base;
    const poll = setInterval(() => { peak = Math.max(peak, rss(svc.pid, 'VmRSS')); }, 20);
    const ms = await amidTrickles(svc.url, svc.port);
    clearInterval(poll);
    if (s3.getObject(BUCKET, 'amid.bin')?.body.length !== 20 * MiB) throw new Error('amid: not stored whole');
    failed ||= ms >= 30000;
    console.log(`20 MiB resumable while ${trickling} PATCHes trickle: ${(ms / 1000).toFixed(2)} s (target < 30 s), ` +
                `service RSS at start ${base.toFixed(1)} MiB, peak ${Math.max(peak, rss(svc.pid, 'VmHWM')).toFixed(1)} MiB`);
  } finally {
    await svc.stop();
  }
} finally {
  await s3.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
