// What the soak reads of the service: the idle level, the level without load between
// intervals, and one row per interval under load.
//   const lv = makeLevels({ svc, tmpdir, s3, load, newAgent });
//   await lv.idle()  await lv.quiet()  lv.fmtQuiet(q)  lv.sample()  lv.row(t, samples, tally)
import { exchange } from '../exchange.mjs';
import { fdFigures, procStatus } from '../proc.mjs';
import { sleep } from './model.mjs';

export function fmtMap(m) {
  return [...m].sort(([a], [b]) => a.localeCompare(b)).map(([k, v]) => `${k}=${v}`).join('  ');
}
export const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

export const HEADER = ' time   rss MiB (median)   fds (max)   thr   tmp (max)   open MPU   requests by status / faults';

export function makeLevels({ svc, tmpdir, s3, load, newAgent }) {
  const sample = () => ({ ...procStatus(svc.pid), ...fdFigures(svc.pid, tmpdir) });

  // The idle level, read the same way before, during and after the load: with no client
  // connected, wait until the fake S3 has closed every idle store connection (after 5 s),
  // then send listings on fresh connections, which clear the dead connections from each
  // thread's pool and leave one live one there (the service hands connections to its
  // threads in turn, so two per thread reach every one); then read the service (the
  // resident size as the median of three readings a second apart).
  async function idle() {
    await sleep(6000);
    const probes = Math.max(8, 2 * (procStatus(svc.pid).threads || 0));
    for (let i = 0; i < probes; i++) {
      await exchange(svc.port, { method: 'GET', path: '/api/files', agent: false, timeoutMs: 60_000, headers: { Connection: 'close' } });
    }
    const rss = [];
    for (let i = 0; i < 3; i++) {
      await sleep(1000);
      rss.push(procStatus(svc.pid).rssMiB);
    }
    return { ...sample(), rssMiB: median(rss) };
  }

  // Memory kept without load: the clients stop taking work (load.pause is set by the
  // caller), those in flight finish, then the idle level is read.
  async function quiet() {
    const t0 = Date.now();
    while (load.active > 0 && Date.now() - t0 < 60_000) await sleep(100);
    const drained = Date.now() - t0;
    const busy = load.active;
    load.agent.destroy();
    load.agent = newAgent();
    return { ...(await idle()), drained, took: Date.now() - t0, busy };
  }

  const fmtQuiet = (q) => `rss ${q.rssMiB.toFixed(1)} MiB, fds ${q.fds}, tmp ${q.tmp}, open MPU ${s3.pendingUploads().length}` +
    ` (clients finished in ${(q.drained / 1000).toFixed(1)} s${q.busy ? `, ${q.busy} still busy` : ''})`;

  // One interval's figures: now, and the median or maximum of the samples taken in it.
  function row(t, samples) {
    const now = sample();
    return {
      t,
      rss: now.rssMiB, rssMedian: median(samples.map((s) => s.rssMiB)),
      fds: now.fds, fdsMax: Math.max(now.fds, ...samples.map((s) => s.fds)),
      threads: now.threads, tmp: now.tmp, tmpMax: Math.max(now.tmp, ...samples.map((s) => s.tmp)),
      open: s3.pendingUploads().length,
    };
  }

  return { idle, quiet, fmtQuiet, sample, row };
}

export function printRow(row, tally, faultTally) {
  const t = `${Math.floor(row.t / 60)}:${String(row.t % 60).padStart(2, '0')}`;
  console.log(`${t.padStart(5)}   ${row.rss.toFixed(1).padStart(7)} (${row.rssMedian.toFixed(1).padStart(6)})   ${String(row.fds).padStart(4)} (${String(row.fdsMax).padStart(4)})   ${String(row.threads).padStart(3)}   ${String(row.tmp).padStart(3)} (${String(row.tmpMax).padStart(3)})   ${String(row.open).padStart(8)}   ${fmtMap(tally)}`);
  console.log(`${' '.repeat(68)}faults: ${fmtMap(faultTally) || 'none'}`);
}
