// Soak: the service under a steady mixed load while the store misbehaves, for a
// bounded time, then a verdict.
//   node bench/soak.mjs [SECONDS=600]
//   SOAK_CONNECTIONS=64  SOAK_INTERVAL=<report every N s; 60, or a quarter of shorter runs>
//   SOAK_SEED=<n>        the random choices (timing still differs from run to run)
//   SOAK_QUIET_EVERY=1   read the idle level after every interval, not only the first
//   BUCKETDESK_BUILD     the build whose bucketdesk binary runs (default build/release)
//
// Layout: clients -> service -> fault proxy -> fake S3, all on 127.0.0.1. The fake S3
// injects error replies, stalls, resets and bad checksums; the proxy resets a
// connection in the middle of a request or reply body, which the fake cannot do.
// Every fault that can shorten a download is tied to one key, so a short body is
// either explained by a fault on that key or counted as a failure.
//
// The verdict: the service is alive and logged no panic; every answer is one the
// operation may give (201 uploads match the stored bytes, 200 downloads match the
// upload or are cut by a fault on that key, 404 only for keys being deleted); no
// status outside the documented set; no multipart upload left open (also after a part
// stalled past the 5 min deadline: the abort has a time limit of its own); descriptors and temporary files back to their idle level; the resident size without
// load at the end close to its level after the first interval; every object still
// stored downloads byte-identical with the faults off, and a listing shows them all.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import events from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { binary, freePort } from '../tests/e2e/lib/service.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;
const PART = 5 * MiB; // the upload manager's part size: larger files go multipart
const BUCKET = 'soak-bucket';
const PREFIX = 'space';
const DOCUMENTED = new Set([200, 201, 204, 307, 400, 403, 404, 405, 431, 502, 503]);
const LIST_DEADLINE = 30_000; // listing and deletion
const LONG_DEADLINE = 300_000; // upload (after the last body byte) and download

const seconds = Number(process.argv[2] ?? process.env.SOAK_SECONDS ?? 600);
const connections = Number(process.env.SOAK_CONNECTIONS ?? 64);
const interval = Number(process.env.SOAK_INTERVAL ?? (seconds >= 240 ? 60 : Math.max(5, Math.round(seconds / 4))));
const seed = Number(process.env.SOAK_SEED ?? crypto.randomInt(1, 2 ** 31));
if (!(seconds > 0) || !(connections > 0) || !(interval > 0)) {
  console.error('usage: node bench/soak.mjs [SECONDS]  (SOAK_CONNECTIONS, SOAK_INTERVAL > 0)');
  process.exit(2);
}

// ---- random choices and content ------------------------------------------------------------

let rs = seed >>> 0;
function rnd() { // mulberry32
  rs = (rs + 0x6d2b79f5) >>> 0;
  let t = rs;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const between = (lo, hi) => lo + Math.floor(rnd() * (hi - lo + 1));
const pick = (arr) => arr[Math.floor(rnd() * arr.length)];
function weighted(table) {
  let total = 0;
  for (const [, w] of table) total += w;
  let r = rnd() * total;
  for (const [v, w] of table) if ((r -= w) < 0) return v;
  return table[table.length - 1][0];
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A file's content is a window of this pool (wrapping at its end), so any file can be
// sent, and any byte received checked, without keeping files around.
const POOL = 16 * MiB;
const pool = crypto.randomBytes(POOL);
function* slices(c, from = 0, to = c.size, step = MiB) {
  for (let p = from; p < to;) {
    const at = (c.off + p) % POOL;
    const n = Math.min(step, to - p, POOL - at);
    yield pool.subarray(at, at + n);
    p += n;
  }
}
function sameAs(c, at, buf) {
  let o = 0;
  for (const s of slices(c, at, Math.min(c.size, at + buf.length))) {
    if (!s.equals(buf.subarray(o, o + s.length))) return false;
    o += s.length;
  }
  return o === buf.length;
}

// ---- figures -------------------------------------------------------------------------------

const failures = [];
function fail(what) {
  if (failures.length < 200) failures.push(`${new Date().toISOString().slice(11, 19)} ${what}`);
  else if (failures.length === 200) failures.push('(more failures not listed)');
}
let tally = new Map(); // 'op status' -> count, this interval
const totals = new Map();
function count(label) {
  tally.set(label, (tally.get(label) ?? 0) + 1);
  totals.set(label, (totals.get(label) ?? 0) + 1);
}
let faultTally = new Map();
const faultTotals = new Map();
function countFault(kind) {
  faultTally.set(kind, (faultTally.get(kind) ?? 0) + 1);
  faultTotals.set(kind, (faultTotals.get(kind) ?? 0) + 1);
}
const statusesSeen = new Map();
function sawStatus(op, status, detail) {
  statusesSeen.set(status, (statusesSeen.get(status) ?? 0) + 1);
  if (!DOCUMENTED.has(status)) fail(`${op}: status ${status} is not one the API documents ${detail ?? ''}`);
}

// ---- the fault proxy -----------------------------------------------------------------------

// Forwards TCP to the fake S3. When armed, resets both sides of the next connection
// that is more than 256 KiB into a request body ('up') or a reply body ('down'), and
// notes the object key of that request.
function startFaultProxy(targetPort) {
  const armed = { up: 0, down: 0 };
  const cutKeys = new Set();
  const socks = new Set();
  const HEAD = /^(GET|PUT|POST|DELETE|HEAD) (\S+) HTTP\/1\.1\r\n/;
  const server = net.createServer((down) => {
    const up = net.connect(targetPort, '127.0.0.1');
    socks.add(down);
    socks.add(up);
    let sentSinceHead = 0;
    let recvSinceHead = 0;
    let method = '';
    let key = '';
    const resetBoth = (dir) => {
      armed[dir]--;
      countFault(`proxy reset ${dir === 'up' ? 'mid request body' : 'mid reply body'}`);
      if (key) cutKeys.add(key);
      down.resetAndDestroy();
      up.resetAndDestroy();
    };
    down.on('data', (chunk) => {
      const m = HEAD.exec(chunk.toString('latin1', 0, Math.min(chunk.length, 2048)));
      if (m) {
        method = m[1];
        const p = decodeURIComponent(m[2].split('?')[0]);
        key = p.startsWith(`/${BUCKET}/`) ? p.slice(BUCKET.length + 2) : '';
        sentSinceHead = 0;
        recvSinceHead = 0;
      }
      sentSinceHead += chunk.length;
      if (armed.up > 0 && !m && sentSinceHead > 256 * KiB) return resetBoth('up');
      if (!up.write(chunk)) down.pause();
    });
    up.on('drain', () => down.resume());
    up.on('data', (chunk) => {
      recvSinceHead += chunk.length;
      if (armed.down > 0 && method === 'GET' && key && recvSinceHead > 256 * KiB) return resetBoth('down');
      if (!down.write(chunk)) up.pause();
    });
    down.on('drain', () => up.resume());
    const close = () => { down.destroy(); up.destroy(); socks.delete(down); socks.delete(up); };
    for (const s of [down, up]) {
      s.on('error', close);
      s.on('end', () => { down.end(); up.end(); });
      s.on('close', close);
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      endpoint: `http://127.0.0.1:${server.address().port}`,
      arm(dir) { armed[dir]++; },
      disarm() { armed.up = 0; armed.down = 0; },
      cutKeys,
      close() { for (const s of socks) s.destroy(); return new Promise((r) => server.close(r)); },
    }));
  });
}

// ---- the service ---------------------------------------------------------------------------

function procStatus(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const num = (f) => Number(new RegExp(`${f}:\\s+(\\d+)`).exec(s)?.[1] ?? NaN);
    return { rssMiB: num('VmRSS') / 1024, threads: num('Threads') };
  } catch {
    return { rssMiB: NaN, threads: NaN };
  }
}
// Open descriptors, and temporary files: names in TMPDIR plus descriptors that point
// into it (a file opened with O_TMPFILE, or removed while open, has no name there).
function fdFigures(pid, tmpdir) {
  let fds = 0;
  let tmpFds = 0;
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      fds++;
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(tmpdir + '/')) tmpFds++;
      } catch { /* closed meanwhile */ }
    }
  } catch {
    return { fds: NaN, tmp: NaN };
  }
  let names = 0;
  try { names = fs.readdirSync(tmpdir).length; } catch { /* gone */ }
  return { fds, tmp: names + tmpFds };
}

async function launchService(work, tmpdir, endpoint) {
  const port = await freePort();
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: work,
    AWS_CONFIG_FILE: path.join(work, 'no-config'),
    AWS_SHARED_CREDENTIALS_FILE: path.join(work, 'no-credentials'),
    AWS_EC2_METADATA_DISABLED: 'true',
    AWS_REGION: 'us-east-1',
    S3_BUCKET: BUCKET,
    S3_PREFIX: PREFIX,
    AWS_ENDPOINT_URL: endpoint,
    AWS_ACCESS_KEY_ID: 'AKIDFAKE',
    AWS_SECRET_ACCESS_KEY: 'fake-secret',
    SERVER_ADDR: `127.0.0.1:${port}`,
    TMPDIR: tmpdir,
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  // The log goes to a file: the request log of a long run is large.
  const logPath = path.join(work, 'service.log');
  const log = fs.openSync(logPath, 'w');
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  const svc = { child, port, logPath, exited: null };
  child.on('exit', (code, signal) => { svc.exited = signal ?? code; });
  for (let i = 0; i < 100 && svc.exited === null; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/api/health`);
      await r.arrayBuffer();
      if (r.status === 200) return svc;
    } catch { /* not yet */ }
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`service did not start:\n${fs.readFileSync(logPath, 'utf8').slice(-2000)}`);
}

// ---- one HTTP exchange with the service ----------------------------------------------------

// Resolves (never rejects) with what happened: status, bytes received, whether the
// reply was complete, the client's error, and whether we cut it ourselves.
function exchange(svcPort, o) {
  return new Promise((resolve) => {
    const out = { status: 0, received: 0, complete: false, error: null, timedOut: false, abandoned: false, body: Buffer.alloc(0) };
    const kept = [];
    let keptBytes = 0;
    let settled = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      out.body = Buffer.concat(kept);
      resolve(out);
    };
    const req = http.request({ host: '127.0.0.1', port: svcPort, method: o.method, path: o.path, agent: o.agent, headers: o.headers });
    const timer = setTimeout(() => { out.timedOut = true; req.destroy(new Error('client timeout')); }, o.timeoutMs);
    req.on('error', (e) => {
      if (!out.abandoned && !out.timedOut && !out.error) out.error = e.code || e.message;
      finish();
    });
    req.on('response', (res) => {
      out.status = res.statusCode;
      res.on('data', (d) => {
        const at = out.received;
        out.received += d.length;
        if (o.onData) o.onData(d, at);
        else if (keptBytes < MiB) { kept.push(d); keptBytes += d.length; }
        if (o.abandonAfter !== undefined && out.received >= o.abandonAfter && !out.abandoned && !res.complete) {
          out.abandoned = true;
          req.destroy();
        }
      });
      res.on('error', () => {});
      res.on('close', () => { out.complete = res.complete; finish(); });
    });
    if (o.write) o.write(req, out).catch((e) => req.destroy(e));
    else req.end();
  });
}

function writeAll(req, buf) {
  if (req.destroyed) return Promise.resolve(false);
  if (req.write(buf)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = () => { req.off('drain', done); req.off('close', done); resolve(!req.destroyed); };
    req.on('drain', done);
    req.on('close', done);
  });
}

// ---- the run -------------------------------------------------------------------------------

events.setMaxListeners(4 * connections + 64); // the fake S3 hangs one abort listener per request on a shared signal
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bucketdesk-soak-'));
const tmpdir = path.join(work, 'tmp');
fs.mkdirSync(tmpdir);
const s3 = await startFakeS3({ accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret', buckets: [BUCKET] });
s3.setListPageSize(40); // listings take several pages, so a bad page can land mid-listing
const proxy = await startFaultProxy(s3.port);
let svc;
try {
  svc = await launchService(work, tmpdir, proxy.endpoint);
} catch (e) {
  console.error(e.message);
  await s3.stop();
  await proxy.close();
  process.exit(1);
}
const pid = svc.child.pid;
let stopped = false;
async function shutdown() {
  if (svc.exited === null) {
    svc.child.kill('SIGTERM');
    await Promise.race([new Promise((r) => svc.child.once('exit', r)), sleep(3000)]);
    if (svc.exited === null) svc.child.kill('SIGKILL');
  }
  await proxy.close();
  await s3.stop();
}
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (stopped) return;
    stopped = true;
    await shutdown();
    process.exit(130);
  });
}

const live = new Map(); // relative key -> {content, storedKey}; complete, verified uploads
const reserved = new Set(); // keys held by a fault task; workers leave them alone
const busy = new Map(); // relative key -> operations on it in flight
const deleting = new Set(); // relative keys whose deletion has begun
let liveBytes = 0;
const LIVE_BYTES_CAP = 512 * MiB;
let keySeq = 0;

const storedKey = (key) => `${PREFIX}/${key}`;
const itemPath = (key) => `/api/files/${key.split('/').map(encodeURIComponent).join('/')}`;
function addLive(key, content) {
  live.set(key, { content, storedKey: storedKey(key) });
  liveBytes += content.size;
}
function dropLive(key) {
  const e = live.get(key);
  if (!e) return;
  liveBytes -= e.content.size;
  live.delete(key);
}
function freeKey(idleOnly = false) {
  if (live.size === 0) return undefined;
  // A random starting point in insertion order, then the first key nobody holds.
  const keys = [...live.keys()];
  const start = Math.floor(rnd() * keys.length);
  for (let i = 0; i < keys.length; i++) {
    const k = keys[(start + i) % keys.length];
    if (!reserved.has(k) && !(idleOnly && busy.get(k))) return k;
  }
  return undefined;
}

// What the fake S3 saw: faults applied per stored key and per multipart upload id.
const faultedKeys = new Set(); // stored keys whose reply body a fault shortened
const keyFaultApplied = new Set(); // stored keys whose planned fault the fake has used
const checksumFaulted = new Map(); // stored key -> GetObject replies sent with a wrong checksum
const stalledUploads = new Set(); // upload ids with a request stalled past the deadline
const seen = new WeakSet();
const counted = new WeakSet();
const opCount = new Map(); // requests per operation since the last rate update
const opRate = new Map(); // requests per second per operation, smoothed
function updateRates() {
  for (const op of OPS) opRate.set(op, 0.7 * (opRate.get(op) ?? 0) + 0.3 * (opCount.get(op) ?? 0));
  opCount.clear();
}
function scanRecords() {
  for (const r of s3.requests) {
    if (!counted.has(r)) {
      counted.add(r);
      opCount.set(r.op, (opCount.get(r.op) ?? 0) + 1);
    }
    if (seen.has(r) || !r.fault) continue;
    seen.add(r);
    const f = r.fault;
    if (f.key !== undefined) keyFaultApplied.add(f.key);
    if (r.op === 'GetObject' && (f.cutBodyAfter !== undefined || f.badChecksum)) faultedKeys.add(r.key);
    if (r.op === 'GetObject' && f.badChecksum) checksumFaulted.set(r.key, (checksumFaulted.get(r.key) ?? 0) + 1);
    if (f.hangMs >= LONG_DEADLINE && r.query?.uploadId) stalledUploads.add(r.query.uploadId);
  }
  // Keep the record list short: ended records have told all they will.
  let w = 0;
  for (const r of s3.requests) if (r.endedAt === undefined) s3.requests[w++] = r;
  s3.requests.length = w;
}
const explained = (key) => faultedKeys.has(storedKey(key)) || proxy.cutKeys.has(storedKey(key));

// ---- client operations ---------------------------------------------------------------------

const BOUNDARY = 'soakBoundary9f83kd0a1Zq7TmWx3';
function form(key, size) {
  const head = Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
    `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="soak.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n', 'utf8');
  const tail = Buffer.from(`\r\n--${BOUNDARY}--\r\n`);
  return { head, tail, length: head.length + size + tail.length };
}

const uploadSizes = {
  small: () => (rnd() < 0.05 ? 0 : between(1, 256 * KiB)),
  medium: () => (rnd() < 0.1 ? PART : between(256 * KiB, PART)),
  multipart: () => (rnd() < 0.1 ? 2 * PART : between(PART + 1, 16 * MiB)),
  large: () => between(65 * MiB, 72 * MiB), // beyond the 64 MiB in-memory budget: spilled to TMPDIR
};

async function upload(agent, worker, kind, abandon) {
  const size = uploadSizes[kind]();
  const content = { off: between(0, POOL - 1), size };
  const key = `f/w${worker}/${++keySeq}${rnd() < 0.1 ? ' é' : ''}-${kind}.bin`;
  const f = form(key, size);
  const abandonAt = abandon ? between(0, size) : undefined;
  const op = abandon ? 'upload-abandon' : 'upload';
  const r = await exchange(svc.port, {
    method: 'POST', path: '/api/files', agent, timeoutMs: LONG_DEADLINE + 90_000,
    headers: { 'Content-Type': `multipart/form-data; boundary=${BOUNDARY}`, 'Content-Length': f.length },
    write: async (req, out) => {
      if (!(await writeAll(req, f.head))) return;
      let sent = 0;
      for (const s of slices(content)) {
        if (abandonAt !== undefined && sent + s.length >= abandonAt) {
          await writeAll(req, s.subarray(0, abandonAt - sent));
          out.abandoned = true;
          req.destroy();
          return;
        }
        if (!(await writeAll(req, s))) return;
        sent += s.length;
      }
      req.end(f.tail);
    },
  });
  if (r.abandoned && !r.status) return count(`${op} abandoned`);
  finishCommon(op, r);
  if (r.status === 201) {
    let got;
    try { got = JSON.parse(r.body).key; } catch { /* below */ }
    if (got !== key) return fail(`upload ${key}: 201 with body ${r.body.toString().slice(0, 200)}`);
    const stored = s3.getObject(BUCKET, storedKey(key));
    if (!stored || stored.body.length !== size || !sameAs(content, 0, stored.body)) {
      return fail(`upload ${key} (${size} B): 201 but the stored object ${stored ? `differs (${stored.body.length} B)` : 'is missing'}`);
    }
    addLive(key, content);
  } else if (r.status && r.status !== 502) {
    fail(`upload ${key} (${size} B): ${r.status} ${r.body.toString().slice(0, 300)}`);
  }
}

function finishCommon(op, r) {
  if (r.timedOut) {
    count(`${op} timeout`);
    return fail(`${op}: no complete answer within the client's limit (status ${r.status || 'none'})`);
  }
  if (r.status) {
    count(`${op} ${r.status}`);
    sawStatus(op, r.status);
  } else if (r.error) {
    count(`${op} ${r.error}`);
    fail(`${op}: connection failed before any answer (${r.error})`);
  }
}

// Downloads `key` and checks every byte. `expectCut`: a fault on this key is planned.
async function download(agent, key, opts = {}) {
  busy.set(key, (busy.get(key) ?? 0) + 1);
  try {
    await downloadChecked(agent, key, opts);
  } finally {
    if (busy.get(key) > 1) busy.set(key, busy.get(key) - 1);
    else busy.delete(key);
  }
}
async function downloadChecked(agent, key, { abandon = false, task }) {
  const e = live.get(key);
  if (!e) return;
  scanRecords();
  const checksumFaultsBefore = checksumFaulted.get(e.storedKey) ?? 0;
  let bad = -1;
  const op = task ?? (abandon ? 'download-abandon' : 'download');
  const r = await exchange(svc.port, {
    method: 'GET', path: itemPath(key), agent, timeoutMs: LONG_DEADLINE + 60_000,
    abandonAfter: abandon ? between(1, Math.max(1, e.content.size)) : undefined,
    onData: (d, at) => {
      if (bad < 0 && (at + d.length > e.content.size || !sameAs(e.content, at, d))) bad = at;
    },
  });
  if (r.abandoned) return count(`${op} abandoned`);
  finishCommon(op, r);
  if (r.status === 200) {
    if (bad >= 0) return fail(`download ${key}: bytes differ from the upload at offset ${bad}`);
    if (r.complete && r.received === e.content.size) {
      scanRecords();
      if ((checksumFaulted.get(e.storedKey) ?? 0) > checksumFaultsBefore) fail(`download ${key}: every byte and a 200 although the store sent a wrong checksum`);
      return;
    }
    await sleep(200); // let the fake and the proxy note the fault
    scanRecords();
    if (explained(key)) count(`${op} cut-by-fault`);
    else fail(`download ${key}: 200 and ${r.received} of ${e.content.size} bytes, no fault on this key (${r.error ?? 'closed'})`);
  } else if (r.status === 404) {
    if (!deleting.has(key)) fail(`download ${key}: 404 for a stored object nobody deleted`);
  } else if (r.status && r.status !== 502) {
    fail(`download ${key}: ${r.status} ${r.body.toString().slice(0, 300)}`);
  }
}

async function list(agent) {
  const r = await exchange(svc.port, { method: 'GET', path: '/api/files', agent, timeoutMs: LIST_DEADLINE + 30_000 });
  finishCommon('list', r);
  if (r.status === 200) {
    let j;
    try { j = JSON.parse(r.body); } catch { /* below */ }
    if (!j || !(j.files === null || Array.isArray(j.files))) fail(`list: 200 with body ${r.body.toString().slice(0, 200)}`);
  } else if (r.status === 503) {
    // Listings stalled by a fault hold every place: the others wait their turn up to the deadline.
    if (!r.body.toString().includes('too many listings in progress')) fail(`list: 503 ${r.body.toString().slice(0, 300)}`);
  } else if (r.status && r.status !== 502) {
    fail(`list: ${r.status} ${r.body.toString().slice(0, 300)}`);
  }
}

async function remove(agent, key) {
  deleting.add(key);
  dropLive(key);
  const r = await exchange(svc.port, { method: 'DELETE', path: itemPath(key), agent, timeoutMs: LIST_DEADLINE + 30_000 });
  finishCommon('delete', r);
  if (r.status === 200) {
    let j;
    try { j = JSON.parse(r.body); } catch { /* below */ }
    if (j?.deleted !== key) fail(`delete ${key}: 200 with body ${r.body.toString().slice(0, 200)}`);
    if (s3.getObject(BUCKET, storedKey(key))) fail(`delete ${key}: 200 but the object is still stored`);
  } else if (r.status && r.status !== 502) {
    fail(`delete ${key}: ${r.status} ${r.body.toString().slice(0, 300)}`);
  }
}

async function missing(agent) {
  const r = await exchange(svc.port, { method: 'GET', path: `/api/files/none/${++keySeq}.bin`, agent, timeoutMs: LONG_DEADLINE + 60_000 });
  finishCommon('download-missing', r);
  if (r.status && r.status !== 404 && r.status !== 502) fail(`download of a missing key: ${r.status}`);
}

const MIX = [
  ['upload small', 24], ['upload medium', 10], ['upload multipart', 7],
  ['upload abandon', 3], ['download', 26], ['download abandon', 5], ['download missing', 1],
  ['list', 8], ['delete', 14],
];

const tasks = []; // fault tasks, run by the next free worker
let loadEnds = 0;
let pause = null; // a promise while the clients hold off
let active = 0; // client operations in flight
async function worker(id) {
  while (Date.now() < loadEnds && svc.exited === null) {
    if (pause) { await pause; continue; }
    active++;
    try { await oneOperation(id, agent); } finally { active--; }
  }
}
async function oneOperation(id, agent) {
  const task = tasks.shift();
  if (task) return task(agent);
  // One connection sends the files that spill to TMPDIR, one after the other, so
  // that the memory they take is the same throughout the run.
  let what = id === 0 ? 'upload large' : weighted(MIX);
  if (id !== 0 && what.startsWith('upload') && (liveBytes > LIVE_BYTES_CAP || live.size > 1500)) what = 'delete';
  const key = what.startsWith('download') && what !== 'download missing' || what === 'delete' ? freeKey() : undefined;
  if (key === undefined && (what === 'delete' || what === 'download' || what === 'download abandon')) what = 'upload small';
  switch (what) {
    case 'upload small': await upload(agent, id, 'small', false); break;
    case 'upload medium': await upload(agent, id, 'medium', false); break;
    case 'upload multipart': await upload(agent, id, 'multipart', false); break;
    case 'upload large': await upload(agent, id, 'large', rnd() < 0.25); break;
    case 'upload abandon': await upload(agent, id, pick(['medium', 'multipart']), true); break;
    case 'download': await download(agent, key); break;
    case 'download abandon': await download(agent, key, { abandon: true }); break;
    case 'download missing': await missing(agent); break;
    case 'list': await list(agent); break;
    case 'delete': await remove(agent, key); break;
  }
}

// ---- faults --------------------------------------------------------------------------------

const OPS = ['ListObjectsV2', 'PutObject', 'CreateMultipartUpload', 'UploadPart', 'CompleteMultipartUpload', 'GetObject', 'DeleteObject'];

// A download of one reserved key with a fault planned on it; retried while the fault
// has not been used (an error storm queued earlier may take the attempts first).
function keyedDownloadFault(kind, fault) {
  const key = freeKey(true);
  if (key === undefined || (live.get(key)?.content.size ?? 0) < 2) return;
  reserved.add(key);
  const e = live.get(key);
  s3.inject({ op: 'GetObject', key: e.storedKey, ...fault(e.content.size) });
  countFault(kind);
  let tries = 0;
  const task = async (agent) => {
    await download(agent, key, { task: `download (${kind})` });
    scanRecords();
    if (keyFaultApplied.has(e.storedKey)) reserved.delete(key);
    else if (++tries < 3 && Date.now() < loadEnds) tasks.push(task);
    // Otherwise the fault may still be queued: the key stays reserved until the end.
  };
  tasks.push(task);
}

function truncatedListing() {
  const contents = [...live.values()].slice(0, between(0, 5)).map((e) => ({
    Key: e.storedKey, LastModified: new Date(), ETag: '"0"', Size: e.content.size, StorageClass: 'STANDARD',
  }));
  if (rnd() < 0.5) {
    s3.scriptList([{ Name: BUCKET, Prefix: `${PREFIX}/`, KeyCount: contents.length, MaxKeys: 1000, IsTruncated: true, Contents: contents }]);
    countFault('listing page truncated without a token');
  } else {
    const xml = `<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${BUCKET}</Name><IsTruncated>true</IsTruncated><Contents><Key>${PREFIX}/cut`;
    s3.scriptList([xml.slice(0, between(40, xml.length))]);
    countFault('listing page cut mid-document');
  }
}

const longStalls = { upload: false, download: false };
function injectFault() {
  const left = loadEnds - Date.now();
  const kind = weighted([
    ['storm', 3], ['reply reset', 2], ['short stall', 1.5], ['proxy up', 2], ['proxy down', 1.5],
    ['cut download', 1.5], ['bad checksum', 1.5], ['bad digest', 1], ['listing', 1.5], ['deadline stall', 0.7],
  ]);
  switch (kind) {
    case 'storm': {
      // Every operation fails for about this long: the count per operation follows its rate.
      const status = rnd() < 0.8 ? 503 : 500;
      const secs = between(1, 4);
      for (const op of OPS) {
        const times = Math.max(1, Math.round((opRate.get(op) ?? 0) * secs));
        s3.inject({ op, status, code: status === 503 ? 'SlowDown' : 'InternalError', times });
      }
      countFault(`${status} storm (${secs} s)`);
      break;
    }
    case 'reply reset':
      s3.inject({ op: pick(OPS), resetConnection: true });
      countFault('reset before the reply');
      break;
    case 'short stall':
      s3.inject({ op: pick(OPS), hangMs: between(1000, 4000) });
      countFault('stall then drop (within the deadline)');
      break;
    case 'proxy up': proxy.arm('up'); break;
    case 'proxy down': proxy.arm('down'); break;
    case 'cut download':
      keyedDownloadFault('body cut by the store', (size) => ({ cutBodyAfter: between(0, size - 1) }));
      break;
    case 'bad checksum':
      keyedDownloadFault('wrong checksum on download', () => ({ badChecksum: true }));
      break;
    case 'bad digest':
      s3.inject({ op: pick(['PutObject', 'UploadPart']), status: 400, code: 'BadDigest', message: 'The CRC32 you specified did not match the calculated checksum.' });
      countFault('upload checksum refused (BadDigest)');
      break;
    case 'listing': truncatedListing(); break;
    case 'deadline stall':
      // None shortly before the quiet point: the clients must be able to finish there.
      if (left < LIST_DEADLINE + 20_000 || (!quiet.first && quietAt - Date.now() < LIST_DEADLINE + 15_000)) break;
      s3.inject({ op: pick(['ListObjectsV2', 'DeleteObject']), hangMs: LIST_DEADLINE + 10_000 });
      countFault('stall past the 30 s deadline');
      break;
  }
  // Once per long run: an upload part and a download stalled past the 5 min deadline.
  if (left > LONG_DEADLINE + 45_000 && quiet.first) {
    if (!longStalls.upload) {
      longStalls.upload = true;
      s3.inject({ op: 'UploadPart', hangMs: LONG_DEADLINE + 30_000 });
      countFault('upload part stalled past the 5 min deadline');
    } else if (!longStalls.download) {
      longStalls.download = true;
      keyedDownloadFault('download stalled past the 5 min deadline', () => ({ hangMs: LONG_DEADLINE + 30_000 }));
    }
  }
}

// ---- sampling and the report ---------------------------------------------------------------

function fmtMap(m) {
  return [...m].sort(([a], [b]) => a.localeCompare(b)).map(([k, v]) => `${k}=${v}`).join('  ');
}
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
// The idle level, read the same way before, during and after the load: with no client
// connected, wait until the fake S3 has closed every idle store connection (after 5 s),
// then send listings on fresh connections, which clear the dead connections from each
// thread's pool and leave one live one there (the service hands connections to its
// threads in turn, so two per thread reach every one); then read the service (the
// resident size as the median of three readings a second apart).
async function idleFigures() {
  await sleep(6000);
  const probes = Math.max(8, 2 * (procStatus(pid).threads || 0));
  for (let i = 0; i < probes; i++) {
    await exchange(svc.port, { method: 'GET', path: '/api/files', agent: false, timeoutMs: 60_000, headers: { Connection: 'close' } });
  }
  const rss = [];
  for (let i = 0; i < 3; i++) {
    await sleep(1000);
    rss.push(procStatus(pid).rssMiB);
  }
  return { ...procStatus(pid), ...fdFigures(pid, tmpdir), rssMiB: median(rss) };
}

// The run starts from its steady state: the store holds most of what the clients keep
// stored at most, in the sizes they upload.
while (liveBytes < LIVE_BYTES_CAP * 0.9) {
  const kind = weighted([['small', 24], ['medium', 10], ['multipart', 7]]);
  const content = { off: between(0, POOL - 1), size: uploadSizes[kind]() };
  const key = `seed/${++keySeq}-${kind}.bin`;
  s3.putObject(BUCKET, storedKey(key), Buffer.concat([...slices(content)]));
  addLive(key, content);
}

console.log(`soak: ${seconds} s, ${connections} connections, report every ${interval} s, seed ${seed}`);
console.log(`soak: service ${binary} (pid ${pid}), TMPDIR ${tmpdir}, log ${svc.logPath}`);
const idle = await idleFigures();
console.log(`soak: idle before load: rss ${idle.rssMiB.toFixed(1)} MiB, fds ${idle.fds}, threads ${idle.threads}, tmp ${idle.tmp}`);

const runStarted = Date.now();
loadEnds = runStarted + seconds * 1000;
const newAgent = () => new http.Agent({ keepAlive: true, maxSockets: connections, maxTotalSockets: connections });
let agent = newAgent();
const workers = Array.from({ length: connections }, (_, i) => worker(i));

const intervals = [];
let samples = [];
const sampler = setInterval(() => {
  samples.push({ ...procStatus(pid), ...fdFigures(pid, tmpdir) });
  scanRecords();
  updateRates();
}, 1000);
let nextFault = runStarted + 1000;
const faulter = setInterval(() => {
  if (!pause && Date.now() >= nextFault && Date.now() < loadEnds) {
    injectFault();
    nextFault = Date.now() + between(2000, 5000);
  }
}, 250);

console.log(' time   rss MiB (median)   fds (max)   thr   tmp (max)   open MPU   requests by status / faults');
// Memory kept without load: the clients stop taking work, those in flight finish, then
// the service is read. Once after the first interval (the load then goes on for its
// full time) and once when the load has ended.
// SOAK_QUIET_EVERY=1 pauses after every interval, to tell growth from a plateau.
const quiet = { first: null, end: null };
const quietEvery = process.env.SOAK_QUIET_EVERY === '1';
const quietAt = runStarted + interval * 1000;
async function quietLevel() {
  const t0 = Date.now();
  while (active > 0 && Date.now() - t0 < 60_000) await sleep(100);
  const drained = Date.now() - t0;
  const busy = active;
  agent.destroy();
  agent = newAgent();
  return { ...(await idleFigures()), drained, took: Date.now() - t0, busy };
}
const fmtQuiet = (q) => `rss ${q.rssMiB.toFixed(1)} MiB, fds ${q.fds}, tmp ${q.tmp}, open MPU ${s3.pendingUploads().length}` +
  ` (clients finished in ${(q.drained / 1000).toFixed(1)} s${q.busy ? `, ${q.busy} still busy` : ''})`;

let mark = runStarted + interval * 1000;
while (Date.now() < loadEnds && svc.exited === null) {
  await sleep(Math.max(0, Math.min(mark, loadEnds) - Date.now()));
  if (Date.now() < mark && Date.now() < loadEnds) continue;
  const now = { ...procStatus(pid), ...fdFigures(pid, tmpdir) };
  const row = {
    t: Math.round((Date.now() - runStarted) / 1000),
    rss: now.rssMiB, rssMedian: median(samples.map((s) => s.rssMiB)),
    fds: now.fds, fdsMax: Math.max(now.fds, ...samples.map((s) => s.fds)),
    threads: now.threads, tmp: now.tmp, tmpMax: Math.max(now.tmp, ...samples.map((s) => s.tmp)),
    open: s3.pendingUploads().length,
  };
  intervals.push(row);
  const t = `${Math.floor(row.t / 60)}:${String(row.t % 60).padStart(2, '0')}`;
  console.log(`${t.padStart(5)}   ${row.rss.toFixed(1).padStart(7)} (${row.rssMedian.toFixed(1).padStart(6)})   ${String(row.fds).padStart(4)} (${String(row.fdsMax).padStart(4)})   ${String(row.threads).padStart(3)}   ${String(row.tmp).padStart(3)} (${String(row.tmpMax).padStart(3)})   ${String(row.open).padStart(8)}   ${fmtMap(tally)}`);
  console.log(`${' '.repeat(68)}faults: ${fmtMap(faultTally) || 'none'}`);
  tally = new Map();
  faultTally = new Map();
  samples = [];
  mark += interval * 1000;
  if ((!quiet.first || quietEvery) && Date.now() < loadEnds) {
    let resume;
    pause = new Promise((r) => { resume = r; });
    const q = await quietLevel();
    quiet.first ??= q;
    console.log(`      quiet: ${fmtQuiet(q)}`);
    loadEnds += q.took;
    mark += q.took;
    pause = null;
    resume();
  }
}
clearInterval(faulter);

// Load has ended: let every client finish (each exchange has its own limit).
const drainStart = Date.now();
await Promise.all(workers);
while (tasks.length) tasks.shift(); // fault tasks not run: their keys are checked below
console.log(`soak: load ended; clients finished ${((Date.now() - drainStart) / 1000).toFixed(1)} s later`);
if (svc.exited === null) {
  quiet.end = await quietLevel();
  console.log(`soak: quiet at the end: ${fmtQuiet(quiet.end)}`);
}
agent.destroy();
clearInterval(sampler);

const crashed = svc.exited !== null;
s3.clearFaults();
s3.scriptList([]);
proxy.disarm();

// Aborts of failed multipart uploads land after the 502: give them time.
let open = [];
for (let i = 0; i < 60; i++) {
  open = s3.pendingUploads();
  if (open.length === 0) break;
  await sleep(500);
}
scanRecords();

// Every object the run believes stored, downloaded through the service with the faults
// off, and found in a listing.
let verified = 0;
if (!crashed) {
  const verifyAgent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const keys = [...live.keys()];
  await Promise.all(Array.from({ length: 8 }, async () => {
    for (let k; (k = keys.shift()) !== undefined;) {
      const e = live.get(k);
      let bad = -1;
      const r = await exchange(svc.port, {
        method: 'GET', path: itemPath(k), agent: verifyAgent, timeoutMs: 120_000,
        onData: (d, at) => { if (bad < 0 && !sameAs(e.content, at, d)) bad = at; },
      });
      if (r.status !== 200 || !r.complete || r.received !== e.content.size || bad >= 0) {
        fail(`final check of ${k} (${e.content.size} B): status ${r.status || r.error}, ${r.received} B${bad >= 0 ? `, differs at ${bad}` : ''}`);
      } else {
        verified++;
      }
    }
  }));
  const r = await exchange(svc.port, { method: 'GET', path: '/api/files', agent: verifyAgent, timeoutMs: 120_000 });
  verifyAgent.destroy();
  let listed = new Set();
  try { listed = new Set((JSON.parse(r.body).files ?? []).map((f) => f.key)); } catch { /* below */ }
  const absent = [...live.keys()].filter((k) => !listed.has(k));
  if (r.status !== 200 || absent.length) fail(`final listing: status ${r.status}, ${absent.length} stored files missing (${absent.slice(0, 3).join(', ')})`);
}

// Back to idle: the store's idle connections are closed after 5 s; then the same probe as at start.
let end = { rssMiB: NaN, fds: NaN, tmp: NaN, threads: NaN };
if (!crashed) {
  end = await idleFigures();
}

// ---- verdict -------------------------------------------------------------------------------

const checks = [];
const check = (ok, what) => checks.push({ ok, what });
const log = fs.readFileSync(svc.logPath, 'utf8');
const panics = log.split('\n').filter((l) => /panic serving|Sanitizer|terminate called|Assertion/.test(l));
check(!crashed && svc.exited === null, crashed ? `the service ended during the run (${svc.exited})` : 'no crash: the service ran to the end');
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
const describe = (u) => `${u.key} ${u.uploadId} parts ${u.parts.join(',')}${stalledUploads.has(u.uploadId) ? ', a part stalled past the deadline' : ''}`;
check(open.length === 0, `no multipart upload left open: ${open.length}${open.length ? ` (${open.slice(0, 3).map(describe).join('; ')})` : ''}${stalledUploads.size ? `; ${stalledUploads.size} had a part stalled past the 5 min deadline` : ''}`);
const okUploads = totals.get('upload 201') ?? 0;
check(failures.length === 0, `every answer as expected; ${okUploads} uploads with 201 matched the stored object, ${verified} objects still stored downloaded byte-identical at the end (${failures.length} failures)`);
const undocumented = [...statusesSeen.keys()].filter((s) => !DOCUMENTED.has(s));
check(undocumented.length === 0, `statuses seen: ${[...statusesSeen].sort(([a], [b]) => a - b).map(([s, n]) => `${s}=${n}`).join(' ')} (outside the documented set: ${undocumented.join(',') || 'none'})`);

console.log(`\nsoak totals: ${fmtMap(totals)}`);
console.log(`soak faults: ${fmtMap(faultTotals)}`);
for (const f of failures.slice(0, 40)) console.log(`  failure: ${f}`);
for (const c of checks) console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.what}`);
const pass = checks.every((c) => c.ok);
console.log(`soak verdict: ${pass ? 'PASS' : 'FAIL'}`);

stopped = true;
await shutdown();
if (pass) fs.rmSync(work, { recursive: true, force: true });
else console.log(`soak: service log kept in ${svc.logPath}`);
process.exit(pass ? 0 : 1);
