// Memory of large listings: the service lists N keys (300,000 by default) from a
// synthetic store on loopback that serves ListObjectsV2 pages of 1,000 keys in
// byte order (no signature check, no stored objects: only the listing counts).
//   (a) one client reads the whole reply: the service's peak RSS above idle;
//   (b) four clients send the request and never read: peak RSS above idle while
//       they hold their replies, and how long until the service closes them.
//   node bench/list_memory.mjs [keys=300000] [hold seconds=90] [sorted|shuffled]
// shuffled: the store lists the keys out of byte order (as s3rver does), so the
// service sorts them, in pieces on disk past 4 MiB.
// Targets: (a) and (b) each under 32 MiB above idle; (b) closed in bounded time.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startService } from '../tests/e2e/lib/service.mjs';
import { resetPeak, statusKiB } from './lib/proc.mjs';

const total = Number(process.argv[2] ?? 300000);
const holdSecs = Number(process.argv[3] ?? 90);
const shuffled = process.argv[4] === 'shuffled';
// The i-th key listed: in byte order, or a fixed permutation (7919 is prime to the default count).
const listed = (i) => (shuffled ? (i * 7919) % total : i);
const PER_PAGE = 1000;
const MiB = 1024 * 1024;

// Keys in byte order by index: "projects/0001234/quarterly report 34.pdf".
const keyOf = (i) => `projects/${String(i).padStart(7, '0')}/quarterly report ${i % 100}.pdf`;
let pagesServed = 0;
const pageCache = new Map();
function pageXml(from) {
  const to = Math.min(total, from + PER_PAGE);
  let xml = '<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
    `<Name>bench-bucket</Name><Prefix></Prefix><KeyCount>${to - from}</KeyCount><MaxKeys>1000</MaxKeys>` +
    `<IsTruncated>${to < total}</IsTruncated>` + (to < total ? `<NextContinuationToken>${to}</NextContinuationToken>` : '');
  for (let i = from; i < to; i++) {
    xml += `<Contents><Key>${keyOf(listed(i))}</Key><LastModified>2024-05-01T12:34:${String(i % 60).padStart(2, '0')}.${i % 1000}Z</LastModified>` +
      `<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>${i * 7}</Size><StorageClass>STANDARD</StorageClass></Contents>`;
  }
  return Buffer.from(xml + '</ListBucketResult>');
}
const store = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.searchParams.get('list-type') !== '2') {
    res.writeHead(404).end();
    return;
  }
  const from = Number(url.searchParams.get('continuation-token') ?? 0);
  // Built once per page and kept, so that the store's own time hardly counts.
  let xml = pageCache.get(from);
  if (xml === undefined) {
    xml = pageXml(from);
    pageCache.set(from, xml);
  }
  pagesServed++;
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': xml.length });
  res.end(xml);
});
await new Promise((r) => store.listen(0, '127.0.0.1', r));
for (let from = 0; from < total; from += PER_PAGE) pageCache.set(from, pageXml(from));

const mib = (kib) => (kib / 1024).toFixed(1);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-list-'));
const env = {
  S3_BUCKET: 'bench-bucket', AWS_ENDPOINT_URL: `http://127.0.0.1:${store.address().port}`, AWS_USE_PATH_STYLE: 'true', TMPDIR: tmp,
};
// BENCH_GLIBC_TUNABLES: the service's GLIBC_TUNABLES (to see what the heap's trimming costs).
if (process.env.BENCH_GLIBC_TUNABLES) env.GLIBC_TUNABLES = process.env.BENCH_GLIBC_TUNABLES;
const svc = await startService({ env });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failed = false;
try {
  await fetch(`${svc.url}/api/health`).then((r) => r.text());
  const idle = statusKiB(svc.pid, 'VmRSS');

  // (a) one listing, read whole.
  resetPeak(svc.pid);
  let t0 = performance.now();
  const res = await fetch(`${svc.url}/api/files`);
  const body = Buffer.from(await res.arrayBuffer());
  const secs = ((performance.now() - t0) / 1000).toFixed(2);
  const peakA = statusKiB(svc.pid, 'VmHWM') - idle;
  const entries = (body.toString('latin1').match(/"key":/g) ?? []).length;
  console.log(`(a) one listing of ${total} keys: status ${res.status}, ${entries} entries, ${(body.length / MiB).toFixed(1)} MiB ` +
    `of JSON in ${secs} s; idle RSS ${mib(idle)} MiB, peak ${mib(peakA)} MiB above idle (target < 32)`);
  failed ||= res.status !== 200 || entries !== total || peakA >= 32 * 1024;

  // (b) four clients that never read.
  const idleB = statusKiB(svc.pid, 'VmRSS');
  resetPeak(svc.pid);
  const served0 = pagesServed;
  const pages = Math.ceil(total / PER_PAGE);
  const socks = [];
  t0 = performance.now();
  for (let i = 0; i < 4; i++) {
    const s = net.connect(svc.port, '127.0.0.1');
    s.pause();  // reads nothing
    s.on('error', () => {});
    s.on('end', () => {});
    s.write('GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    socks.push(s);
  }
  let peakB = 0;
  const until = performance.now() + holdSecs * 1000;
  const logFrom = svc.stderr().length;
  const outcome = () => {
    const log = svc.stderr().slice(logFrom);
    return { cut: (log.match(/write json: [^\n]*in time/g) ?? []).length, failed: (log.match(/error list files: [^\n]*/g) ?? []) };
  };
  // Sampled until the service has cut off all four (or failed them), or the time is up.
  while (performance.now() < until) {
    peakB = Math.max(peakB, statusKiB(svc.pid, 'VmRSS') - idleB);
    const o = outcome();
    if (o.cut + o.failed.length >= 4) break;
    await sleep(100);
  }
  const heldSecs = ((performance.now() - t0) / 1000).toFixed(1);
  const hwmB = statusKiB(svc.pid, 'VmHWM') - idleB;
  const { cut, failed: errors } = outcome();
  console.log(`(b) 4 clients that never read: store pages served ${pagesServed - served0}/${4 * pages}; ` +
    `peak RSS ${mib(Math.max(peakB, hwmB))} MiB above idle (target < 32) over ${heldSecs} s; ` +
    `replies cut off by the service: ${cut}/4${errors.length ? `; failed: ${errors.join(' | ')}` : ''}; ` +
    `RSS then ${mib(statusKiB(svc.pid, 'VmRSS') - idleB)} MiB above idle`);
  failed ||= Math.max(peakB, hwmB) >= 32 * 1024 || cut !== 4;
  for (const s of socks) s.destroy();
} finally {
  await svc.stop();
  store.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
