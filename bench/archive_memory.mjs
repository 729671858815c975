// Archives at the budgets (see bench/archive-memory.sh): (a) N concurrent archives of
// a folder of 16,000 folder markers with long names (a central directory of about
// 16 MiB each), (b) M concurrent selection archives of 40 files of 1 MiB from a
// store 1 s slow per read: it waits 1 s before each GetObject's reply and 1 s
// between the 256 KiB pieces of its body. Polls the service's VmRSS and its
// temporary bytes (the sizes of the files it holds open in TMPDIR) every 20 ms, then
// VmRSS each second for 30 s after the clients are done.
//   node --openssl-legacy-provider bench/archive_memory.mjs [N=48] [M=24]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { BUCKET, fakeEnv } from '../tests/e2e/lib/suites.mjs';
import { residentMiB } from './lib/proc.mjs';

const folderArchives = Number(process.argv[2] ?? 48);
const selectionArchives = Number(process.argv[3] ?? 24);
const phases = (process.env.BENCH_PHASES ?? 'folder,selection').split(',');
const formMemory = process.env.BENCH_FORM_MEMORY ?? '64MiB';
const spillLimit = process.env.BENCH_SPILL_LIMIT ?? '256MiB';
const MiB = 1024 * 1024;
const bytesOf = (s) => Number(/^\d+/.exec(s)[0]) * ({ K: 1024, KiB: 1024, M: MiB, MiB, G: 1024 * MiB, GiB: 1024 * MiB }[s.replace(/^\d+/, '')] ?? 1);

// Bytes of the temporary files the process holds open in `dir` (spill files have no name).
function tempBytes(pid, dir) {
  let total = 0;
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return 0; }
  for (const fd of fds) {
    try {
      if (!fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(dir + '/')) continue;
      total += fs.statSync(`/proc/${pid}/fd/${fd}`).size;
    } catch { /* closed meanwhile */ }
  }
  return total;
}

// One archive request read to its end: {status, bytes, complete}.
function fetchArchive(url, body) {
  return new Promise((resolve) => {
    const req = http.request(url, {
      method: body ? 'POST' : 'GET',
      agent: false,
      headers: body ? { 'content-type': 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(body) } : {},
    }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes, complete: true }));
      res.on('error', () => resolve({ status: res.statusCode, bytes, complete: false }));
      res.on('aborted', () => resolve({ status: res.statusCode, bytes, complete: false }));
    });
    req.on('error', () => resolve({ status: 0, bytes: 0, complete: false }));
    req.end(body);
  });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-archive-'));
const s3 = await startFakeS3({ buckets: [BUCKET] });
const svc = await startService({
  env: fakeEnv(s3, {
    TMPDIR: tmp, BUCKETDESK_FORM_MEMORY: formMemory, BUCKETDESK_SPILL_LIMIT: spillLimit,
    ...(process.env.BENCH_GLIBC_TUNABLES ? { GLIBC_TUNABLES: process.env.BENCH_GLIBC_TUNABLES } : {}),
  }),
});
let failed = false;
try {
  const long = 'm'.repeat(1000);
  for (let i = 0; i < 16000; i++) s3.putObject(BUCKET, `markers/${String(i).padStart(5, '0')}-${long}/`, '');
  const file = Buffer.alloc(1024 * 1024, 'bucketdesk archive bench ');
  const keys = [];
  for (let i = 0; i < 40; i++) {
    keys.push(`sel/${String(i).padStart(2, '0')}.bin`);
    s3.putObject(BUCKET, keys[i], file);
  }
  await new Promise((r) => setTimeout(r, 1000));
  const idle = residentMiB(svc.pid);
  const rssTarget = bytesOf(formMemory) / MiB + 64;
  const spillTarget = bytesOf(spillLimit);

  async function phase(name, count, start) {
    let peak = residentMiB(svc.pid);
    let tempPeak = 0;
    const poll = setInterval(() => {
      peak = Math.max(peak, residentMiB(svc.pid));
      tempPeak = Math.max(tempPeak, tempBytes(svc.pid, tmp));
    }, 20);
    const t0 = performance.now();
    const replies = await Promise.all(Array.from({ length: count }, start));
    const secs = (performance.now() - t0) / 1000;
    clearInterval(poll);
    peak = Math.max(peak, residentMiB(svc.pid));
    const statuses = {};
    for (const r of replies) {
      const k = `${r.status}${r.complete ? '' : ' (cut)'}`;
      statuses[k] = (statuses[k] ?? 0) + 1;
    }
    // Back to idle: VmRSS each second for 30 s once every client is done.
    let backAt = null;
    const after = [];
    for (let s = 1; s <= 30; s++) {
      await new Promise((r) => setTimeout(r, 1000));
      const rss = residentMiB(svc.pid);
      after.push(rss.toFixed(1));
      if (backAt === null && rss < idle + 64) backAt = s;
    }
    const ok = peak < rssTarget && backAt !== null && tempPeak <= spillTarget;
    if (!ok) failed = true;
    console.log(`${name}: ${count} archives in ${secs.toFixed(1)} s, replies ${JSON.stringify(statuses)}; ` +
                `VmRSS idle ${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB (target < ${rssTarget}), ` +
                `${backAt === null ? 'not' : `${backAt} s`} back under idle + 64 MiB (${after[0]} after 1 s, ${after.at(-1)} after 30 s); ` +
                `temporary bytes peak ${(tempPeak / MiB).toFixed(1)} MiB (limit ${spillLimit}) ${ok ? 'PASS' : 'FAIL'}`);
  }

  console.log(`BUCKETDESK_FORM_MEMORY=${formMemory} BUCKETDESK_SPILL_LIMIT=${spillLimit}`);
  if (phases.includes('folder')) await phase('folder of 16,000 markers', folderArchives, () => fetchArchive(`${svc.url}/api/archive?path=markers`));
  s3.inject({ op: 'GetObject', delayMs: 1000, streamChunkBytes: 256 * 1024, streamIntervalMs: 1000, times: Infinity });
  const form = new URLSearchParams(keys.map((k) => ['keys', k])).toString();
  if (phases.includes('selection')) await phase('selection from a store 1 s slow per read', selectionArchives, () => fetchArchive(`${svc.url}/api/archive`, form));
} finally {
  await svc.stop();
  await s3.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
