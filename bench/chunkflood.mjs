// Client of bench/chunkflood.sh: keeps CONNS connections sending one chunked
// POST /api/health whose chunk-size line never ends (mode "ext": "1;a=" then
// endless "a") or whose trailers never end (mode "trailers": "0\r\n" then endless
// trailer lines), each as fast as the socket takes it, for SECONDS; a connection
// that the service closes is replaced at once. Samples the service's VmRSS every
// 100 ms and prints the figures.
//   node bench/chunkflood.mjs PORT PID [SECONDS] [CONNS] [MODE] [CAP_MiB]
// CAP_MiB (0: none) stops a connection's sending after that much, so that a
// service without the limits can be measured without taking the machine's memory.
import net from 'node:net';
import { statusKiB } from './lib/proc.mjs';

const [port, pid] = [Number(process.argv[2]), Number(process.argv[3])];
const seconds = Number(process.argv[4] ?? 20);
const conns = Number(process.argv[5] ?? 64);
const mode = process.argv[6] ?? 'ext';
const cap = Number(process.argv[7] ?? 0) * 1048576;

const head = 'POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n' +
  (mode === 'trailers' ? '0\r\n' : '1;a=');
const piece = mode === 'trailers' ? Buffer.from('X-Flood: v\r\n'.repeat(5462)) : Buffer.alloc(65536, 'a');

const rssKiB = () => statusKiB(pid, 'VmRSS', NaN);  // NaN: the service is gone
const stats = { opened: 0, closed400: 0, closedOther: 0, sentBytes: 0, peakRssKiB: rssKiB(), startRssKiB: rssKiB() };
const open = new Set();
let stopping = false;

function connect() {
  stats.opened++;
  const sock = net.connect(port, '127.0.0.1');
  const c = { sock, reply: '', ended: false };
  open.add(c);
  const pump = () => {
    while (!c.ended && (cap === 0 || sock.bytesWritten < cap)) {
      stats.sentBytes += piece.length;
      if (!sock.write(piece)) return sock.once('drain', pump);
    }
  };
  const end = () => {
    if (c.ended) return;
    c.ended = true;
    open.delete(c);
    sock.destroy();
    if (c.reply.startsWith('HTTP/1.1 400 ')) stats.closed400++;
    else stats.closedOther++;
    if (!stopping) connect();
  };
  sock.on('connect', () => { sock.write(head); pump(); });
  sock.on('data', (d) => { if (c.reply.length < 256) c.reply += d.toString('latin1'); });
  sock.on('end', end);
  sock.on('close', end);
  sock.on('error', end);
}

const sampler = setInterval(() => { stats.peakRssKiB = Math.max(stats.peakRssKiB, rssKiB() || 0); }, 100);
for (let i = 0; i < conns; i++) connect();
await new Promise((r) => setTimeout(r, seconds * 1000));
stopping = true;
// Connections still sending get 3 s to be answered and closed; after that they
// count as left open.
for (let i = 0; i < 30 && open.size > 0; i++) await new Promise((r) => setTimeout(r, 100));
clearInterval(sampler);
stats.peakRssKiB = Math.max(stats.peakRssKiB, rssKiB() || 0);
const leftOpen = open.size;
for (const c of open) c.sock.destroy();
console.log(`chunkflood mode=${mode} conns=${conns} seconds=${seconds}: connections=${stats.opened} ` +
  `closed_with_400=${stats.closed400} closed_otherwise=${stats.closedOther} left_open=${leftOpen} ` +
  `sent=${(stats.sentBytes / 1048576).toFixed(0)}MiB`);
console.log(`chunkflood VmRSS start=${(stats.startRssKiB / 1024).toFixed(1)}MiB peak=${(stats.peakRssKiB / 1024).toFixed(1)}MiB`);
process.exit(0);
