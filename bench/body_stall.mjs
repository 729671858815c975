// Deletion and move bodies that never finish: N connections, half to POST /api/deletions and
// half to POST /api/moves, each announce 8 MiB, send 8 MiB - 1 of a JSON body and keep the
// socket open for a few seconds. The service's VmRSS is polled every 20 ms while they
// hold (and VmHWM read at the end); the target is BUCKETDESK_FORM_MEMORY + 64 MiB. Then they
// close, and the RSS is read again after a short wait: what the bodies held goes back.
//   node bench/body_stall.mjs [N=128] [form memory...=512MiB]
import net from 'node:net';
import { defaultEnv, startService } from '../tests/e2e/lib/service.mjs';
import { residentMiB } from './lib/proc.mjs';

const count = Number(process.argv[2] ?? 128);
const budgets = process.argv.length > 3 ? process.argv.slice(3) : ['512MiB'];
const MiB = 1024 * 1024;
const holdMs = 5000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A deletion whose one member is never closed: 8 MiB - 1 of it fits under the limit.
const block = Buffer.alloc(MiB, 'k');

function mibOf(text) {
  const m = /^(\d+)MiB$/.exec(text);
  if (!m) throw new Error(`give the form memory as <n>MiB: ${text}`);
  return Number(m[1]);
}

// One connection: the head, then 8 MiB - 1 of the body; resolves once all is
// written or the service answered. The socket stays open.
function stall(port, path) {
  const sock = net.connect(port, '127.0.0.1');
  let reply = '';
  sock.on('data', (d) => { reply += d.toString('latin1'); });
  sock.on('error', () => {});
  const write = (b) => (sock.write(b) ? Promise.resolve() : new Promise((r) => {
    const on = () => { sock.off('drain', on); sock.off('close', on); r(); };
    sock.on('drain', on);
    sock.on('close', on);
  }));
  const done = (async () => {
    await new Promise((r, j) => { sock.once('connect', r); sock.once('error', j); });
    const head = '{"keys":["';
    await write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
                `Content-Length: ${8 * MiB}\r\n\r\n${head}`);
    let sent = head.length;
    while (sent < 8 * MiB - 1 && !reply && !sock.destroyed) {
      const n = Math.min(block.length, 8 * MiB - 1 - sent);
      await write(block.subarray(0, n));
      sent += n;
    }
  })().catch(() => {});
  return { sock, done, status: () => reply.split('\r\n')[0] || '(no reply: held)' };
}

let failed = false;
for (const budget of budgets) {
  const svc = await startService({ env: { ...defaultEnv, BUCKETDESK_FORM_MEMORY: budget } });
  try {
    await fetch(`${svc.url}/api/health`).then((r) => r.text());
    const idle = residentMiB(svc.pid);
    let peak = idle;
    const poll = setInterval(() => { peak = Math.max(peak, residentMiB(svc.pid)); }, 20);
    const t0 = performance.now();
    const conns = Array.from({ length: count }, (_, i) => stall(svc.port, i % 2 ? '/api/moves' : '/api/deletions'));
    await Promise.all(conns.map((c) => c.done));
    await sleep(holdMs);
    clearInterval(poll);
    peak = Math.max(peak, residentMiB(svc.pid), residentMiB(svc.pid, 'VmHWM'));
    const held = residentMiB(svc.pid);
    const statuses = {};
    for (const c of conns) statuses[c.status()] = (statuses[c.status()] ?? 0) + 1;
    for (const c of conns) c.sock.destroy();
    // The service sees each close at its next read; give it a moment.
    let after = residentMiB(svc.pid);
    for (let i = 0; i < 50 && after > idle + 16; i++) {
      await sleep(100);
      after = residentMiB(svc.pid);
    }
    const target = mibOf(budget) + 64;
    failed ||= peak >= target || after >= idle + 64;
    console.log(`body stall: ${count} connections x 8 MiB - 1, BUCKETDESK_FORM_MEMORY=${budget}: RSS idle ` +
                `${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB (target < ${target}), held ${held.toFixed(1)} MiB, ` +
                `after close ${after.toFixed(1)} MiB, after ${((performance.now() - t0) / 1000).toFixed(1)} s; ` +
                `replies: ${JSON.stringify(statuses)}`);
  } finally {
    await svc.stop();
  }
}
if (failed) process.exitCode = 1;
