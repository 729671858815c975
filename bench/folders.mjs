// The folder routes on s3rver: (a) POST /api/deletions of a folder of N files
// (5,200 by default; target under 5 s); (b) POST /api/moves of a folder of M small
// files (1,000); (c) GET /api/browse of a folder of B files (100,000): the time to
// the first reply, the time to read every page, and the service's VmRSS polled
// every 20 ms while it pages (it must not grow with the folder).
//   node --openssl-legacy-provider bench/folders.mjs [N=5200] [M=1000] [B=100000]
// The folders are written straight into s3rver's data folder in its own layout,
// so that seeding 100,000 objects takes seconds rather than minutes of PUTs;
// seeding is outside every timing.
//
// To tell the store's cost from the service's, the service talks to s3rver
// through a pass-through proxy that times every request by kind, and (d) the
// same store requests are timed without the service: one DeleteObjects of 1,000
// keys, a listing of N keys, and N keys in batches of 1,000 four at a time.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startS3rver } from '../tests/e2e/lib/s3rver.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { residentMiB } from './lib/proc.mjs';
import { startTimingProxy } from './lib/timing_proxy.mjs';

// The SDK is installed with the end-to-end tests.
const { DeleteObjectsCommand, ListObjectsV2Command } =
  createRequire(new URL('../tests/e2e/package.json', import.meta.url))('@aws-sdk/client-s3');

const nDelete = Number(process.argv[2] ?? 5200);
const nMove = Number(process.argv[3] ?? 1000);
const nBrowse = Number(process.argv[4] ?? 100000);
const BUCKET = 'bench-bucket';

// s3rver keeps <bucket>/<key>._S3rver_object beside ._S3rver_object.md5 and
// ._S3rver_metadata.json. It makes up a missing .md5 when it reads the object
// (listing included, so a first listing would pay for hashing every file), and
// CopyObject copies both side files and fails with 500 when one is missing.
function seed(dir, folder, count, body = 'x', perFolder = count) {
  const md5 = crypto.createHash('md5').update(body).digest('hex');
  const meta = JSON.stringify({ 'content-type': 'text/plain' });
  for (const key of keysOf(folder, count, perFolder)) {
    const base = path.join(dir, BUCKET, `${key}._S3rver_`);
    fs.mkdirSync(path.dirname(base), { recursive: true });
    fs.writeFileSync(`${base}object`, body);
    fs.writeFileSync(`${base}object.md5`, md5);
    fs.writeFileSync(`${base}metadata.json`, meta);
  }
}

// `perFolder` spreads the files over subfolders s000/, s001/, ... of that many each.
function keysOf(folder, count, perFolder = count) {
  const sub = (i) => (perFolder < count ? `s${String(Math.floor(i / perFolder)).padStart(3, '0')}/` : '');
  return Array.from({ length: count }, (_, i) => `${folder}${sub(i)}f${String(i).padStart(6, '0')}.txt`);
}

async function ndjson(url, body) {
  const t0 = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  const secs = (performance.now() - t0) / 1000;
  const lines = text.trimEnd().split('\n').map((l) => JSON.parse(l));
  return { status: res.status, secs, last: lines.at(-1), progressLines: lines.length - 1 };
}

async function timed(fn) {
  const t0 = performance.now();
  const value = await fn();
  return { ms: performance.now() - t0, value };
}

// The store's own cost for what the delete asks of it, without the service.
async function storeAlone(s3, count) {
  const client = s3.client;
  seed(s3.dir, 'raw1/', 1000);
  // The SDK retries a 500 by itself: its attempts are counted, so that a figure that
  // includes a retry says so.
  let attempts = 0;
  const deleteBatch = async (b) => {
    const r = await client.send(new DeleteObjectsCommand({ Bucket: BUCKET, Delete: { Objects: b.map((Key) => ({ Key })), Quiet: true } }));
    attempts += r.$metadata.attempts ?? 1;
  };
  const one = await timed(() => deleteBatch(keysOf('raw1/', 1000)));
  const oneAttempts = attempts;
  seed(s3.dir, 'rawn/', count);
  seed(s3.dir, 'raws/', count, 'x', 200);
  seed(s3.dir, 'raws1/', count, 'x', 200);
  const list = await timed(async () => {
    let token, pages = 0;
    do {
      const p = await client.send(new ListObjectsV2Command({ Bucket: BUCKET, Prefix: 'rawn/', ContinuationToken: token }));
      token = p.IsTruncated ? p.NextContinuationToken : undefined;
      pages++;
    } while (token && pages < 1000);
    return pages;
  });
  const inBatches = async (keys, inFlight) => {
    attempts = 0;
    const queue = [];
    for (let i = 0; i < keys.length; i += 1000) queue.push(keys.slice(i, i + 1000));
    const requests = queue.length;
    const t = await timed(() => Promise.all(Array.from({ length: inFlight }, async () => {
      for (let b; (b = queue.shift());) await deleteBatch(b);
    })));
    return `${t.ms.toFixed(0)} ms (${requests} requests, ${attempts} attempts)`;
  };
  const flat = await inBatches(keysOf('rawn/', count), 4);
  const nested = await inBatches(keysOf('raws/', count, 200), 4);
  const nestedOne = await inBatches(keysOf('raws1/', count, 200), 1);
  console.log(`store alone: DeleteObjects of 1,000 keys (a folder of 1,000) ${one.ms.toFixed(0)} ms (${oneAttempts} attempts); ` +
              `listing ${count} keys (${list.value} pages) ${list.ms.toFixed(0)} ms; ${count} keys in DeleteObjects of 1,000: ` +
              `from one folder 4 at a time ${flat}; from subfolders of 200 4 at a time ${nested}, one at a time ${nestedOne}`);
}

const s3 = await startS3rver({ buckets: [BUCKET] });
const proxy = await startTimingProxy(s3.port);
const svc = await startService({
  env: {
    AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: proxy.endpoint, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER',
  },
});
let failed = false;
try {
  // s3rver reads the whole directory after each key it deletes (to remove it once
  // empty), so its DeleteObjects slows down with the files beside the key: the same
  // count is measured in one flat folder and spread over subfolders of 200.
  let dOk = true;
  for (const [label, perFolder] of [['', nDelete], [' in subfolders of 200', 200]]) {
    const folder = perFolder < nDelete ? 'delsub/' : 'del/';
    seed(s3.dir, folder, nDelete, 'x', perFolder);
    proxy.reset();
    const d = await ndjson(`${svc.url}/api/deletions`, { folders: [folder] });
    const ok = d.status === 200 && d.last.deleted === nDelete && d.last.failed.length === 0;
    dOk &&= ok;
    console.log(`delete a folder of ${nDelete} files${label}: ${d.secs.toFixed(2)} s (${Math.round(nDelete / d.secs)} files/s, ` +
                `${d.progressLines} progress lines; target < 5 s)${ok ? '' : ' FAILED ' + JSON.stringify(d.last).slice(0, 200)}`);
    console.log(`  store requests during the delete: ${proxy.summary()}`);
    if (process.env.BENCH_TRACE) console.log(proxy.timeline());
  }
  await storeAlone(s3, nDelete);

  seed(s3.dir, 'mv/', nMove, 'small file');
  proxy.reset();
  const m = await ndjson(`${svc.url}/api/moves`, { items: [{ from: 'mv/', to: 'moved/' }] });
  const mOk = m.status === 200 && m.last.moved === nMove && m.last.failed.length === 0;
  console.log(`move a folder of ${nMove} small files: ${m.secs.toFixed(2)} s (${Math.round(nMove / m.secs)} files/s, ` +
              `${m.progressLines} progress lines)${mOk ? '' : ' FAILED ' + JSON.stringify(m.last).slice(0, 200)}`);
  console.log(`  store requests during the move: ${proxy.summary()}`);

  seed(s3.dir, 'wide/', nBrowse);
  const idle = residentMiB(svc.pid);
  let peak = idle;
  const poll = setInterval(() => { peak = Math.max(peak, residentMiB(svc.pid)); }, 20);
  proxy.reset();
  const t0 = performance.now();
  let first = 0, pages = 0, files = 0, cursor = null;
  const rssAt = [];
  do {
    const q = `path=wide/` + (cursor ? `&cursor=${encodeURIComponent(cursor)}` : '');
    const res = await fetch(`${svc.url}/api/browse?${q}`);
    const page = await res.json();
    if (res.status !== 200) throw new Error(`browse: ${res.status} ${JSON.stringify(page)}`);
    if (pages === 0) first = performance.now() - t0;
    pages++;
    files += page.files.length;
    cursor = page.cursor;
    if (pages % 10 === 0) rssAt.push(residentMiB(svc.pid).toFixed(1));
  } while (cursor && pages < 1000);
  const all = (performance.now() - t0) / 1000;
  clearInterval(poll);
  const bOk = files === nBrowse;
  console.log(`browse a folder of ${nBrowse} files: first reply in ${first.toFixed(0)} ms; all ${pages} pages in ` +
              `${all.toFixed(1)} s; service VmRSS idle ${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB, ` +
              `every 10 pages: ${rssAt.join(', ')} MiB${bOk ? '' : ` FAILED: ${files} files listed`}`);
  console.log(`  store requests during the browse: ${proxy.summary()}`);
  failed = !dOk || !mOk || !bOk;
} finally {
  await svc.stop();
  await proxy.stop();
  await s3.stop();
}
if (failed) process.exitCode = 1;
