// Forms that never finish: N connections each send M MiB of one value field, of one
// header line, of folded header lines (7.6 KiB each, so that 72 MiB stay inside
// a form's 10,000-line allowance), or of a file part's name (then 256 KiB of its
// content), and then keep the body open. The service's VmRSS is
// polled every 20 ms while they hold; the target is BUCKETDESK_FORM_MEMORY + 64 MiB.
// Each mode runs once per budget, on a fresh service.
//   node bench/form_stall.mjs [value|header|folded|name|all] [N=20] [MiB=72] [holdSeconds=5] [budgets MiB=64,128,512]
// BENCH_SERVICE_ENV adds settings to the service's environment ("A=1 B=2").
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { defaultEnv, startService } from '../tests/e2e/lib/service.mjs';
import { stalledForm } from '../tests/e2e/lib/stalled-form.mjs';
import { residentMiB as rssMiB } from './lib/proc.mjs';

const modes = process.argv[2] && process.argv[2] !== 'all' ? [process.argv[2]] : ['value', 'header', 'folded', 'name'];
const count = Number(process.argv[3] ?? 20);
const mib = Number(process.argv[4] ?? 72);
const holdMs = Number(process.argv[5] ?? 5) * 1000;
const budgets = (process.argv[6] ?? '64,128,512').split(',').map(Number);
const extraEnv = Object.fromEntries((process.env.BENCH_SERVICE_ENV ?? '').split(/\s+/).filter(Boolean)
  .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));

// A file part's name counts twice against the form's 74 MiB (as a name and in its
// header): 30 MiB at most, so that the form stays inside it.
const mibOf = (mode) => (mode === 'name' ? Math.min(mib, 30) : mib);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-stall-'));
let failed = false;
try {
  for (const budget of budgets) {
    for (const mode of modes) {
      const env = { ...defaultEnv, TMPDIR: tmp, BUCKETDESK_FORM_MEMORY: `${budget}MiB`, ...extraEnv };
      const svc = await startService({ env });
      try {
        const idle = rssMiB(svc.pid);
        let peak = idle;
        const poll = setInterval(() => { peak = Math.max(peak, rssMiB(svc.pid)); }, 20);
        const t0 = performance.now();
        const conns = Array.from({ length: count }, () => stalledForm(svc.port, mode, mibOf(mode)));
        await Promise.all(conns.map((c) => c.done));
        await sleep(holdMs);
        clearInterval(poll);
        peak = Math.max(peak, rssMiB(svc.pid), rssMiB(svc.pid, 'VmHWM'));
        const held = rssMiB(svc.pid);
        const secs = (performance.now() - t0) / 1000;
        const statuses = {};
        for (const c of conns) {
          const st = c.status() || '(no reply: held)';
          statuses[st] = (statuses[st] ?? 0) + 1;
        }
        for (const c of conns) c.sock.destroy();
        await sleep(2000);
        const after = rssMiB(svc.pid);
        const target = budget + 64;
        if (peak >= target) failed = true;
        console.log(`form stall (${mode}): ${count} connections x ${mibOf(mode)} MiB, BUCKETDESK_FORM_MEMORY=${budget}MiB: ` +
                    `RSS idle ${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB (target < ${target} MiB` +
                    `${peak >= target ? ': MISSED' : ''}), held ${held.toFixed(1)} MiB after ${secs.toFixed(1)} s, ` +
                    `${after.toFixed(1)} MiB 2 s after the close; replies: ${JSON.stringify(statuses)}`);
      } finally {
        await svc.stop();
      }
    }
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
