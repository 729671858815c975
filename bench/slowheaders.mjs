// Client of bench/slowheaders.sh: opens CONNS connections that each send the
// start of a GET /api/health whose header never ends (one X-Pad line of
// PAD_KiB), holds them for HOLD seconds while sampling the service's VmRSS every
// 100 ms, then closes those still open and samples VmRSS each second for
// AFTER seconds. Prints how the connections ended, the peak, and how long the
// service took to get back under 64 MiB.
//   node bench/slowheaders.mjs PORT PID [CONNS] [PAD_KiB] [HOLD] [AFTER]
import net from 'node:net';
import { statusKiB } from './lib/proc.mjs';

const [port, pid] = [Number(process.argv[2]), Number(process.argv[3])];
const conns = Number(process.argv[4] ?? 1000);
const padKiB = Number(process.argv[5] ?? 1000);
const hold = Number(process.argv[6] ?? 15);
const after = Number(process.argv[7] ?? 30);

const rssKiB = () => statusKiB(pid, 'VmRSS', NaN);  // NaN: the service is gone
const MiB = (k) => (k / 1024).toFixed(1);
// One buffer shared by every connection: the client's own memory stays small.
const head = Buffer.from('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ');
const pad = Buffer.alloc(padKiB * 1024, 'a');
const stats = { opened: 0, refused: 0, answered408: 0, answeredOther: 0, closedSilently: 0 };
const startRss = rssKiB();
let peak = startRss;
const open = new Set();

function connect() {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const c = { sock, reply: '', ended: false };
    sock.on('connect', () => {
      stats.opened++;
      open.add(c);
      sock.write(head);
      sock.write(pad);
      resolve();
    });
    sock.on('data', (d) => { if (c.reply.length < 64) c.reply += d.toString('latin1'); });
    const end = () => {
      if (c.ended) return;
      c.ended = true;
      if (!open.delete(c)) {
        stats.refused++;
        resolve();
        return;
      }
      if (c.reply.startsWith('HTTP/1.1 408 ')) stats.answered408++;
      else if (c.reply) stats.answeredOther++;
      else stats.closedSilently++;
      sock.destroy();
    };
    sock.on('end', end);
    sock.on('close', end);
    sock.on('error', end);
  });
}

const sampler = setInterval(() => { peak = Math.max(peak, rssKiB() || 0); }, 100);
for (let i = 0; i < conns; i++) await connect();
await new Promise((r) => setTimeout(r, hold * 1000));
clearInterval(sampler);
peak = Math.max(peak, rssKiB() || 0);
const stillOpen = open.size;
for (const c of open) { c.ended = true; c.sock.destroy(); }
const closedAt = Date.now();
let backUnder64 = null;
const trail = [];
for (let s = 1; s <= after; s++) {
  await new Promise((r) => setTimeout(r, 1000));
  const k = rssKiB();
  trail.push(MiB(k));
  if (backUnder64 === null && k < 64 * 1024) backUnder64 = (Date.now() - closedAt) / 1000;
}
console.log(`slowheaders conns=${conns} pad=${padKiB}KiB hold=${hold}s: opened=${stats.opened} ` +
  `answered_408=${stats.answered408} answered_otherwise=${stats.answeredOther} ` +
  `closed_silently=${stats.closedSilently} refused=${stats.refused} open_at_end=${stillOpen}`);
console.log(`slowheaders VmRSS start=${MiB(startRss)}MiB peak=${MiB(peak)}MiB ` +
  `after_close=[${trail.join(' ')}]MiB back_under_64MiB=${backUnder64 === null ? 'never' : backUnder64.toFixed(0) + 's'}`);
process.exit(0);
