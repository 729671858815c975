// The soak's verdict: the checks on what the run saw, printed with the totals.
//   const pass = verdict({ crashed, exited, log, intervals, quiet, idle, end, open, store, figures, verified });
import { fmtMap } from './levels.mjs';
import { EXPECTED_STATUSES, MiB } from './model.mjs';

export function verdict({ crashed, exited, log, intervals, quiet, idle, end, open, store, figures, verified }) {
  const { failures, totals, faultTotals, statusesSeen } = figures;
  const checks = [];
  const check = (ok, what) => checks.push({ ok, what });
  const panics = log.split('\n').filter((l) => /panic serving|Sanitizer|terminate called|Assertion/.test(l));
  check(!crashed, crashed ? `the service ended during the run (${exited})` : 'no crash: the service ran to the end');
  check(panics.length === 0, `no panic or sanitizer line in the service log (${panics.length}${panics.length ? `: ${panics[0].slice(0, 200)}` : ''})`);
  const first = intervals[0];
  const last = intervals[intervals.length - 1];
  if (quiet.first && quiet.end) {
    // Under load the resident size follows the uploads in flight (tens of MiB each), so
    // it is compared without load. The glibc heap's top moves by a few MiB from one quiet
    // reading to the next with nothing leaked, hence the floor; the bound per request shows
    // how small a leak still fails the check.
    const allowed = Math.max(quiet.first.rssMiB * 0.10, 5);
    const requests = [...totals].reduce((n, [k, v]) => n + (/ \d{3}$/.test(k) ? v : 0), 0);
    check(quiet.end.rssMiB - quiet.first.rssMiB <= allowed,
      `resident size without load: ${quiet.end.rssMiB.toFixed(1)} MiB at the end against ${quiet.first.rssMiB.toFixed(1)} MiB after the first interval (allowed +${allowed.toFixed(1)} MiB: 10%, at least 5 MiB; ${Math.round(allowed * MiB / Math.max(1, requests))} bytes per request over ${requests} requests); under load, median ${first.rssMedian.toFixed(1)} MiB in the first interval and ${last.rssMedian.toFixed(1)} MiB in the last`);
  } else {
    check(false, 'resident size: the run was too short for a quiet point after its first interval');
  }
  check(end.fds <= idle.fds, `descriptors back to idle: ${end.fds} after the run, ${idle.fds} before`);
  check(end.tmp === 0 && idle.tmp === 0, `temporary files back to idle: ${end.tmp} after the run (names in TMPDIR and descriptors into it), ${idle.tmp} before`);
  const describe = (u) => `${u.key} ${u.uploadId} parts ${u.parts.join(',')}${store.stalledUploads.has(u.uploadId) ? ', a part stalled past the deadline' : ''}`;
  check(open.length === 0, `no multipart upload left open: ${open.length}${open.length ? ` (${open.slice(0, 3).map(describe).join('; ')})` : ''}${store.stalledUploads.size ? `; ${store.stalledUploads.size} had a part stalled past the 5 min deadline` : ''}`);
  const okUploads = totals.get('upload 201') ?? 0;
  check(failures.length === 0, `every answer as expected; ${okUploads} uploads with 201 matched the stored object, ${verified} objects still stored downloaded byte-identical at the end (${failures.length} failures)`);
  const unexpected = [...statusesSeen.keys()].filter((s) => !EXPECTED_STATUSES.has(s));
  check(unexpected.length === 0, `statuses seen: ${[...statusesSeen].sort(([a], [b]) => a - b).map(([s, n]) => `${s}=${n}`).join(' ')} (outside those the service answers on these routes: ${unexpected.join(',') || 'none'})`);

  console.log(`\nsoak totals: ${fmtMap(totals)}`);
  console.log(`soak faults: ${fmtMap(faultTotals)}`);
  for (const f of failures.slice(0, 40)) console.log(`  failure: ${f}`);
  for (const c of checks) console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.what}`);
  const pass = checks.every((c) => c.ok);
  console.log(`soak verdict: ${pass ? 'PASS' : 'FAIL'}`);
  return pass;
}
