// Forms that never finish: N connections each send M MiB of one value field, of one
// header line, or of folded header lines (7.6 KiB each, so that 72 MiB stay inside
// a form's 10,000-line allowance), and then keep the body open. The service's VmRSS is
// polled every 20 ms while they hold; the target is BUCKETDESK_FORM_MEMORY + 64 MiB.
// Each mode runs once per budget, on a fresh service.
//   node bench/form_stall.mjs [value|header|folded|all] [N=20] [MiB=72] [holdSeconds=5] [budgets MiB=64,128,512]
// BENCH_SERVICE_ENV adds settings to the service's environment ("A=1 B=2").
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { defaultEnv, startService } from '../tests/e2e/lib/service.mjs';
import { residentMiB as rssMiB } from './lib/proc.mjs';

const modes = process.argv[2] && process.argv[2] !== 'all' ? [process.argv[2]] : ['value', 'header', 'folded'];
const count = Number(process.argv[3] ?? 20);
const mib = Number(process.argv[4] ?? 72);
const holdMs = Number(process.argv[5] ?? 5) * 1000;
const budgets = (process.argv[6] ?? '64,128,512').split(',').map(Number);
const extraEnv = Object.fromEntries((process.env.BENCH_SERVICE_ENV ?? '').split(/\s+/).filter(Boolean)
  .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
const MiB = 1024 * 1024;
const BOUNDARY = 'stallboundary7MA4YWxkTrZu0gW';

// The start of the form and the block repeated after it, per mode.
function shape(mode) {
  const disp = 'Content-Disposition: form-data; name="note"';
  if (mode === 'value') return { head: `--${BOUNDARY}\r\n${disp}\r\n\r\n`, block: Buffer.alloc(MiB, 'v') };
  if (mode === 'header') return { head: `--${BOUNDARY}\r\n${disp}\r\nX-Long: `, block: Buffer.alloc(MiB, 'h') };
  // Lines of 7.6 KiB, 135 of them per block (about 1 MiB): 72 MiB stay under 10,000 lines.
  const line = '\r\n ' + 'f'.repeat(7782 - 3);
  return { head: `--${BOUNDARY}\r\n${disp}\r\nX-Fold: a`, block: Buffer.from(line.repeat(135)) };
}

// One connection: the request head with a body far longer than what is sent, the
// form head, then `mib` MiB of the field. Resolves once all is written or the
// service answered; the socket stays open.
function stall(port, mode) {
  const { head, block } = shape(mode);
  const sock = net.connect(port, '127.0.0.1');
  let reply = '';
  sock.on('data', (d) => { reply += d.toString('latin1'); });
  sock.on('error', () => {});
  const done = (async () => {
    await new Promise((r, j) => { sock.once('connect', r); sock.once('error', j); });
    // A refused connection is closed by the service: stop writing then.
    const write = (b) => (sock.write(b) ? Promise.resolve()
      : new Promise((r) => {
        const on = () => { sock.off('drain', on); sock.off('close', on); r(); };
        sock.on('drain', on);
        sock.on('close', on);
      }));
    await write(`POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
                `Content-Length: ${1024 * MiB}\r\n\r\n${head}`);
    for (let sent = 0; sent < mib * MiB && !reply && !sock.destroyed; sent += block.length) await write(block);
  })().catch(() => {});
  return { sock, done, status: () => reply.split('\r\n')[0] || '(no reply: held)' };
}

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
        const conns = Array.from({ length: count }, () => stall(svc.port, mode));
        await Promise.all(conns.map((c) => c.done));
        await sleep(holdMs);
        clearInterval(poll);
        peak = Math.max(peak, rssMiB(svc.pid), rssMiB(svc.pid, 'VmHWM'));
        const held = rssMiB(svc.pid);
        const secs = (performance.now() - t0) / 1000;
        const statuses = {};
        for (const c of conns) statuses[c.status()] = (statuses[c.status()] ?? 0) + 1;
        for (const c of conns) c.sock.destroy();
        await sleep(2000);
        const after = rssMiB(svc.pid);
        const target = budget + 64;
        if (peak >= target) failed = true;
        console.log(`form stall (${mode}): ${count} connections x ${mib} MiB, BUCKETDESK_FORM_MEMORY=${budget}MiB: ` +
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
