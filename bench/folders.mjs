// The folder routes on s3rver: (a) POST /api/deletions of a folder of N files
// (5,200 by default; target under 5 s); (b) POST /api/moves of a folder of M small
// files (1,000); (c) GET /api/browse of a folder of B files (100,000): the time to
// the first reply, the time to read every page, and the service's VmRSS polled
// every 20 ms while it pages (it must not grow with the folder).
//   node --openssl-legacy-provider bench/folders.mjs [N=5200] [M=1000] [B=100000]
// The folders are written straight into s3rver's data folder in its own layout,
// so that seeding 100,000 objects takes seconds rather than minutes of PUTs.
import fs from 'node:fs';
import path from 'node:path';
import { startS3rver } from '../tests/e2e/lib/s3rver.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';

const nDelete = Number(process.argv[2] ?? 5200);
const nMove = Number(process.argv[3] ?? 1000);
const nBrowse = Number(process.argv[4] ?? 100000);
const BUCKET = 'bench-bucket';

function rssMiB(pid, field = 'VmRSS') {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// s3rver keeps <bucket>/<key>._S3rver_object (its metadata file is optional).
function seed(dir, folder, count, body = 'x') {
  const at = path.join(dir, BUCKET, folder);
  fs.mkdirSync(at, { recursive: true });
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(at, `f${String(i).padStart(6, '0')}.txt._S3rver_object`), body);
}

async function ndjson(url, body) {
  const t0 = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  const secs = (performance.now() - t0) / 1000;
  const lines = text.trimEnd().split('\n').map((l) => JSON.parse(l));
  return { status: res.status, secs, last: lines.at(-1), progressLines: lines.length - 1 };
}

const s3 = await startS3rver({ buckets: [BUCKET] });
const svc = await startService({
  env: {
    AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER',
  },
});
let failed = false;
try {
  seed(s3.dir, 'del', nDelete);
  const d = await ndjson(`${svc.url}/api/deletions`, { folders: ['del/'] });
  const dOk = d.status === 200 && d.last.deleted === nDelete && d.last.failed.length === 0;
  console.log(`delete a folder of ${nDelete} files: ${d.secs.toFixed(2)} s (${Math.round(nDelete / d.secs)} files/s, ` +
              `${d.progressLines} progress lines; target < 5 s)${dOk ? '' : ' FAILED ' + JSON.stringify(d.last).slice(0, 200)}`);

  seed(s3.dir, 'mv', nMove, 'small file');
  const m = await ndjson(`${svc.url}/api/moves`, { items: [{ from: 'mv/', to: 'moved/' }] });
  const mOk = m.status === 200 && m.last.moved === nMove;
  console.log(`move a folder of ${nMove} small files: ${m.secs.toFixed(2)} s (${Math.round(nMove / m.secs)} files/s, ` +
              `${m.progressLines} progress lines)${mOk ? '' : ' FAILED ' + JSON.stringify(m.last).slice(0, 200)}`);

  seed(s3.dir, 'wide', nBrowse);
  const idle = rssMiB(svc.pid);
  let peak = idle;
  const poll = setInterval(() => { peak = Math.max(peak, rssMiB(svc.pid)); }, 20);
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
    if (pages % 25 === 0) rssAt.push(rssMiB(svc.pid).toFixed(1));
  } while (cursor && pages < 1000);
  const all = (performance.now() - t0) / 1000;
  clearInterval(poll);
  const bOk = files === nBrowse;
  console.log(`browse a folder of ${nBrowse} files: first reply in ${first.toFixed(0)} ms; all ${pages} pages in ` +
              `${all.toFixed(1)} s; service VmRSS idle ${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB, ` +
              `every 25 pages: ${rssAt.join(', ')} MiB${bOk ? '' : ` FAILED: ${files} files listed`}`);
  failed = !dOk || !mOk || !bOk;
} finally {
  await svc.stop();
  await s3.stop();
}
if (failed) process.exitCode = 1;
