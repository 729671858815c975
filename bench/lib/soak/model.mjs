// The soak's shared pieces: its constants, the seeded random choices, the content
// pool every file is a window of, the figures it keeps, the keys it believes stored,
// and what the fake S3 reports having done.
import crypto from 'node:crypto';

export const KiB = 1024;
export const MiB = 1024 * KiB;
export const PART = 5 * MiB; // the upload manager's part size: larger files go multipart
export const BUCKET = 'soak-bucket';
export const PREFIX = 'space';
export const LIST_DEADLINE = 30_000; // listing and deletion
export const LONG_DEADLINE = 300_000; // upload (after the last body byte) and download
export const OPS = ['ListObjectsV2', 'PutObject', 'CreateMultipartUpload', 'UploadPart', 'CompleteMultipartUpload', 'GetObject', 'DeleteObject'];

// The statuses the service answers on these routes: success (200, 201, 204), the
// redirect to a path's canonical form (307), refusals of the request itself (400,
// 403, 404, 405, 431), a store that failed or stayed silent past its deadline (502)
// and a listing turned away while every listing place is taken (503). Anything else,
// a 500 above all, is a fault that escaped the service's handling of store errors.
export const EXPECTED_STATUSES = new Set([200, 201, 204, 307, 400, 403, 404, 405, 431, 502, 503]);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const storedKey = (key) => `${PREFIX}/${key}`;
export const itemPath = (key) => `/api/files/${key.split('/').map(encodeURIComponent).join('/')}`;

// ---- random choices ------------------------------------------------------------------------

export function makeRandom(seed) {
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
  return { rnd, between, pick, weighted };
}

// ---- content -------------------------------------------------------------------------------

// A file's content is a window of this pool (wrapping at its end), so any file can be
// sent, and any byte received checked, without keeping files around.
export const POOL = 16 * MiB;
const pool = crypto.randomBytes(POOL);
export function* slices(c, from = 0, to = c.size, step = MiB) {
  for (let p = from; p < to;) {
    const at = (c.off + p) % POOL;
    const n = Math.min(step, to - p, POOL - at);
    yield pool.subarray(at, at + n);
    p += n;
  }
}
export function sameAs(c, at, buf) {
  let o = 0;
  for (const s of slices(c, at, Math.min(c.size, at + buf.length))) {
    if (!s.equals(buf.subarray(o, o + s.length))) return false;
    o += s.length;
  }
  return o === buf.length;
}

// ---- figures -------------------------------------------------------------------------------

// Counts per interval ('op status' -> n, and faults by kind) and over the run, the
// statuses seen, and the failures (the first 200).
export function makeFigures() {
  const f = {
    failures: [],
    tally: new Map(),
    totals: new Map(),
    faultTally: new Map(),
    faultTotals: new Map(),
    statusesSeen: new Map(),
    fail(what) {
      if (f.failures.length < 200) f.failures.push(`${new Date().toISOString().slice(11, 19)} ${what}`);
      else if (f.failures.length === 200) f.failures.push('(more failures not listed)');
    },
    count(label) {
      f.tally.set(label, (f.tally.get(label) ?? 0) + 1);
      f.totals.set(label, (f.totals.get(label) ?? 0) + 1);
    },
    countFault(kind) {
      f.faultTally.set(kind, (f.faultTally.get(kind) ?? 0) + 1);
      f.faultTotals.set(kind, (f.faultTotals.get(kind) ?? 0) + 1);
    },
    sawStatus(op, status, detail) {
      f.statusesSeen.set(status, (f.statusesSeen.get(status) ?? 0) + 1);
      if (!EXPECTED_STATUSES.has(status)) fail(`${op}: status ${status} is not one the service answers on this route ${detail ?? ''}`);
    },
    newInterval() {
      f.tally = new Map();
      f.faultTally = new Map();
    },
  };
  const fail = f.fail;
  return f;
}

// ---- the keys the run believes stored ------------------------------------------------------

export const LIVE_BYTES_CAP = 512 * MiB;

export function makeKeys(rnd) {
  const k = {
    live: new Map(), // relative key -> {content, storedKey}; complete, verified uploads
    reserved: new Set(), // keys held by a fault task; workers leave them alone
    busy: new Map(), // relative key -> operations on it in flight
    deleting: new Set(), // relative keys whose deletion has begun
    bytes: 0, // the content size of the live keys
    seq: 0, // numbers new keys
    add(key, content) {
      k.live.set(key, { content, storedKey: storedKey(key) });
      k.bytes += content.size;
    },
    drop(key) {
      const e = k.live.get(key);
      if (!e) return;
      k.bytes -= e.content.size;
      k.live.delete(key);
    },
    // A random starting point in insertion order, then the first key nobody holds.
    free(idleOnly = false) {
      if (k.live.size === 0) return undefined;
      const keys = [...k.live.keys()];
      const start = Math.floor(rnd() * keys.length);
      for (let i = 0; i < keys.length; i++) {
        const key = keys[(start + i) % keys.length];
        if (!k.reserved.has(key) && !(idleOnly && k.busy.get(key))) return key;
      }
      return undefined;
    },
  };
  return k;
}

// ---- what the fake S3 saw ------------------------------------------------------------------

// Faults applied per stored key and per multipart upload id, and the request rate
// per operation (for sizing an error storm).
export function makeStoreView(s3, proxy) {
  const v = {
    faultedKeys: new Set(), // stored keys whose reply body a fault shortened
    keyFaultApplied: new Set(), // stored keys whose planned fault the fake has used
    checksumFaulted: new Map(), // stored key -> GetObject replies sent with a wrong checksum
    stalledUploads: new Set(), // upload ids with a request stalled past the deadline
    opRate: new Map(), // requests per second per operation, smoothed
    updateRates() {
      for (const op of OPS) v.opRate.set(op, 0.7 * (v.opRate.get(op) ?? 0) + 0.3 * (opCount.get(op) ?? 0));
      opCount.clear();
    },
    scan() {
      for (const r of s3.requests) {
        if (!counted.has(r)) {
          counted.add(r);
          opCount.set(r.op, (opCount.get(r.op) ?? 0) + 1);
        }
        if (seen.has(r) || !r.fault) continue;
        seen.add(r);
        const f = r.fault;
        if (f.key !== undefined) v.keyFaultApplied.add(f.key);
        if (r.op === 'GetObject' && (f.cutBodyAfter !== undefined || f.badChecksum)) v.faultedKeys.add(r.key);
        if (r.op === 'GetObject' && f.badChecksum) v.checksumFaulted.set(r.key, (v.checksumFaulted.get(r.key) ?? 0) + 1);
        if (f.hangMs >= LONG_DEADLINE && r.query?.uploadId) v.stalledUploads.add(r.query.uploadId);
      }
      // Keep the record list short: ended records have told all they will.
      let w = 0;
      for (const r of s3.requests) if (r.endedAt === undefined) s3.requests[w++] = r;
      s3.requests.length = w;
    },
    explained: (key) => v.faultedKeys.has(storedKey(key)) || proxy.cutKeys.has(storedKey(key)),
  };
  const seen = new WeakSet();
  const counted = new WeakSet();
  const opCount = new Map(); // requests per operation since the last rate update
  return v;
}
