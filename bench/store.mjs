// The real store (scripts/store) under load: a 1 GiB form upload through the service into a
// fresh bucket, after a small one (so the service has learnt that this store wants Content-MD5),
// its time from the last body byte to the 201, and the peak resident size of the store's
// daemons (mon, OSD, gateway) and of the service meanwhile.
//   node bench/store.mjs [MiB=1024] [ROUNDS=3]     (BUCKETDESK_TEST_STORE: as the e2e tests)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startServiceOnStore } from '../tests/e2e/lib/store.mjs';
import { sendStreamed, uploadForm } from './lib/form.mjs';
import { residentMiB } from './lib/proc.mjs';

const mib = Number(process.argv[2] ?? 1024);
const rounds = Number(process.argv[3] ?? 3);
const block = crypto.randomBytes(1024 * 1024);
const tmp = fs.mkdtempSync('/tmp/bd-bench-store-');
const both = await startServiceOnStore({ env: { TMPDIR: tmp } });
const daemons = () => {
  const dir = process.env.BUCKETDESK_TEST_STORE ? path.dirname(process.env.BUCKETDESK_TEST_STORE)
    : path.resolve(new URL('../build/test-store', import.meta.url).pathname);
  return fs.readdirSync(path.join(dir, 'run')).filter((f) => f.endsWith('.pid'))
    .map((f) => Number(fs.readFileSync(path.join(dir, 'run', f), 'utf8')));
};
try {
  console.log(`store: ${both.s3.kind}`);
  const upload = (key, times) => {
    const f = uploadForm({ key });
    return sendStreamed(`${both.svc.url}/api/files`, { headers: { 'Content-Type': f.contentType }, head: f.head, block, times, tail: f.tail });
  };
  const small = await upload('warm.bin', 1);
  if (small.status !== 201) throw new Error(`warm-up upload: ${small.status} ${small.text}`);
  const pids = both.s3.kind === 'ceph' ? daemons() : [];
  let storePeak = 0;
  let svcPeak = 0;
  const sampler = setInterval(() => {
    storePeak = Math.max(storePeak, pids.reduce((n, p) => n + residentMiB(p), 0));
    svcPeak = Math.max(svcPeak, residentMiB(both.svc.pid));
  }, 100);
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const r = await upload(`big-${i}.bin`, mib);
    if (r.status !== 201) throw new Error(`upload: ${r.status} ${r.text}`);
    times.push((r.repliedAt - r.sentAt) / 1000);
  }
  clearInterval(sampler);
  console.log(`upload ${mib} MiB: last byte to 201 ${times.map((t) => t.toFixed(2)).join(' / ')} s (best ${Math.min(...times).toFixed(2)} s)`);
  console.log(`peak resident: store ${storePeak.toFixed(0)} MiB (mon + OSD + gateway), service ${svcPeak.toFixed(0)} MiB`);
} finally {
  await both.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
