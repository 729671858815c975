// Archive benchmark against s3rver: a folder of many small files as one zip
// (files/s) against one plain download request per file from the same client,
// and one large object as a zip (MiB/s) against its plain download; the
// service's VmRSS (peak, polled every 20 ms) during each.
//   node --openssl-legacy-provider bench/archive.mjs [files=10000] [KiB=4] [MiB=1024]
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServiceOnS3rver } from '../tests/e2e/lib/s3rver.mjs';
import { statusKiB as rssKiB } from './lib/proc.mjs';

const { PutObjectCommand } = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('@aws-sdk/client-s3');

const files = Number(process.argv[2] ?? 10000);
const kib = Number(process.argv[3] ?? 4);
const mib = Number(process.argv[4] ?? 1024);
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => (res.statusCode === 200 ? resolve(n) : reject(new Error(`${url}: ${res.statusCode}`))));
      res.on('error', reject);
    }).on('error', reject);
  });
}

// Runs fn while polling the service's resident size; {secs, peakMiB, result}.
async function measure(pid, fn) {
  let peak = rssKiB(pid);
  const poll = setInterval(() => { peak = Math.max(peak, rssKiB(pid)); }, 20);
  const t0 = process.hrtime.bigint();
  const result = await fn();
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  clearInterval(poll);
  return { secs, peakMiB: Math.max(peak, rssKiB(pid)) / 1024, result };
}

async function pool(n, concurrency, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < n) await fn(next++);
  }));
}

const { s3, svc, stop } = await (async () => {
  const both = await startServiceOnS3rver({ bucket: 'bench-bucket' });
  return { s3: both.s3, svc: both.svc, stop: () => both.stop() };
})();
const put = (Key, Body) => s3.client.send(new PutObjectCommand({ Bucket: 'bench-bucket', Key, Body }));
try {
  const small = Buffer.alloc(kib * 1024, 'bucketdesk bench');
  await pool(files, 32, (i) => put(`many/${String(i).padStart(6, '0')}.bin`, small));
  const bigFile = path.join(await fsp.mkdtemp(path.join(os.tmpdir(), 'bd-bench-')), 'big.bin');
  {
    const chunk = Buffer.alloc(1024 * 1024, 'bucketdesk bench');
    const fd = fs.openSync(bigFile, 'w');
    for (let i = 0; i < mib; i++) fs.writeSync(fd, chunk);
    fs.closeSync(fd);
  }
  await s3.client.send(new PutObjectCommand({
    Bucket: 'bench-bucket', Key: 'huge/big.bin', Body: fs.createReadStream(bigFile), ContentLength: mib * 1024 * 1024,
  }));
  await fsp.rm(path.dirname(bigFile), { recursive: true });
  const idle = rssKiB(svc.pid) / 1024;
  const names = Array.from({ length: files }, (_, i) => `many/${String(i).padStart(6, '0')}.bin`);

  const one = await measure(svc.pid, () => pool(files, 1, (i) => get(`${svc.url}/api/content/${names[i]}`)));
  const six = await measure(svc.pid, () => pool(files, 6, (i) => get(`${svc.url}/api/content/${names[i]}`)));
  const zip = await measure(svc.pid, () => get(`${svc.url}/api/archive?path=many`));
  console.log(`${files} files of ${kib} KiB (service VmRSS idle ${idle.toFixed(1)} MiB):`);
  console.log(`  one request per file, one at a time: ${(files / one.secs).toFixed(0)} files/s, peak ${one.peakMiB.toFixed(1)} MiB`);
  console.log(`  one request per file, 6 at a time:   ${(files / six.secs).toFixed(0)} files/s, peak ${six.peakMiB.toFixed(1)} MiB`);
  console.log(`  one archive:                         ${(files / zip.secs).toFixed(0)} files/s, peak ${zip.peakMiB.toFixed(1)} MiB` +
              ` (${(zip.result / 1048576).toFixed(1)} MiB)`);

  const plain = await measure(svc.pid, () => get(`${svc.url}/api/content/huge/big.bin`));
  const bigZip = await measure(svc.pid, () => get(`${svc.url}/api/archive?path=huge`));
  console.log(`one object of ${mib} MiB:`);
  console.log(`  plain download: ${(mib / plain.secs).toFixed(0)} MiB/s, peak ${plain.peakMiB.toFixed(1)} MiB`);
  console.log(`  as an archive:  ${(mib / bigZip.secs).toFixed(0)} MiB/s, peak ${bigZip.peakMiB.toFixed(1)} MiB`);
} finally {
  agent.destroy();
  await stop();
}
