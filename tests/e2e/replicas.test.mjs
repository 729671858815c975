// Several replicas of the service on one bucket, and draining on SIGTERM.
// - Three replicas behind nginx (deploy/nginx.conf with its upstream holding three servers,
//   round robin) on the project's Ceph store, one BUCKETDESK_UPLOAD_SECRET: a resumable
//   upload's PATCHes land on different replicas; a replica killed in the middle of a PATCH,
//   of a download or of a folder move loses nothing, and the client finishes through the
//   others; a replica restarted with SIGTERM and BUCKETDESK_DRAIN_SECONDS while a listing, a
//   download and a resumable upload run fails none of them.
// - One service on its own: without BUCKETDESK_DRAIN_SECONDS, SIGTERM ends it at once; with
//   it, idle connections close, new ones are refused, requests in flight finish, and at the
//   limit what is left is cut (a resumable upload keeps its stored parts), exit status 0.
//
// Which replica serves a request is read from the replicas' own I/O counters
// TCP counters (ss): the one whose connections moved the bytes is the one serving it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import * as tus from 'tus-js-client';
import {
  PutObjectCommand, GetObjectCommand, ListObjectsV2Command, ListMultipartUploadsCommand, ListPartsCommand,
} from '@aws-sdk/client-s3';
import { startService, freePort } from './lib/service.mjs';
import { startStoreBucket } from './lib/store.mjs';
import { findNginx, editConfig, startNginx } from './lib/nginx.mjs';

const MiB = 1024 * 1024;
const PART = 8 * MiB;
const SECRET = 'replicas-upload-secret-0123456789';
const DRAIN_SECONDS = 30;
const NGINX = findNginx();
const here = path.dirname(new URL(import.meta.url).pathname);
const siteFile = path.resolve(here, '../../deploy/nginx.conf');
const TUS = { 'Tus-Resumable': '1.0.0' };
const needsCeph = (s3) => (s3.kind === 'ceph' ? false : `the store is ${s3.kind}, which serves no ListParts: resumable uploads need the Ceph gateway`);

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(cond, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Bytes that each open TCP connection of the given processes has received (r) and had
// acknowledged (w), by connection, as the kernel counts them (ss).
function sockets(pids) {
  const out = execFileSync('ss', ['-tinpH', 'state', 'established'], { encoding: 'utf8', maxBuffer: 64 * MiB });
  const lines = out.split('\n');
  const conns = new Map();
  for (let i = 0; i + 1 < lines.length; i++) {
    const head = /^\S+\s+\S+\s+(\S+)\s+(\S+)\s+users:\(\("[^"]*",pid=(\d+),/.exec(lines[i]);
    if (!head || !pids.includes(Number(head[3]))) continue;
    const info = lines[i + 1];
    conns.set(`${head[3]} ${head[1]} ${head[2]}`, {
      pid: Number(head[3]),
      r: Number(/bytes_received:(\d+)/.exec(info)?.[1] ?? 0),
      w: Number(/bytes_acked:(\d+)/.exec(info)?.[1] ?? 0),
    });
  }
  return conns;
}

// How many bytes the connections of `pid` have moved since `base` (a sockets() result).
function moved(base, now, pid, which) {
  let n = 0;
  for (const [k, c] of now) if (c.pid === pid) n += c[which] - (base.get(k)?.[which] ?? 0);
  return n;
}

// Waits until one of `reps` has moved `bytes` more (received or sent, by `which`) than at
// `base`, and returns it.
async function serving(reps, base, which, bytes, what) {
  const pids = reps.map((r) => r.svc.pid);
  return until(() => { const now = sockets(pids); return reps.find((r) => moved(base, now, r.svc.pid, which) >= bytes); }, what);
}

// Raw HTTP with a body given whole; the reply is read to its end.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A GET whose body the test reads at its own pace: take(n) resolves once n bytes in all have
// come; done resolves with the body at its end or when the connection ends it short.
function openDownload(url, headers = {}) {
  const got = [];
  let size = 0;
  let waiter = null;
  let res;
  const done = new Promise((resolve, reject) => {
    const req = http.get(url, { headers, agent: false }, (r) => {
      res = r;
      r.on('data', (c) => {
        got.push(c);
        size += c.length;
        if (waiter && size >= waiter.n) { const w = waiter; waiter = null; r.pause(); w.resolve(); }
      });
      const end = (complete) => () => {
        if (waiter) { waiter.resolve(); waiter = null; }
        resolve({ status: r.statusCode, headers: r.headers, body: Buffer.concat(got), complete });
      };
      r.on('end', end(true));
      r.on('aborted', end(false));
      r.on('error', end(false));
      r.on('close', end(false));
    });
    req.on('error', reject);
  });
  return {
    done,
    size: () => size,
    headers: () => res?.headers,
    take(n) {
      return new Promise((resolve) => {
        if (size >= n) { res?.pause(); resolve(); return; }
        waiter = { n, resolve };
        res?.resume();
      });
    },
    resume: () => res?.resume(),
    // Reads the rest at about `perSecond` bytes a second.
    async trickle(perSecond, step = MiB) {
      let ended = false;
      done.then(() => { ended = true; });
      while (!ended) {
        await Promise.race([this.take(size + step), done]);
        if (!ended) await sleep((step / perSecond) * 1000);
      }
      return done;
    },
  };
}

// A PATCH whose body goes out as the test says: send(buf) writes, end() finishes.
function openPatch(url, offset, length) {
  let req;
  const reply = new Promise((resolve) => {
    req = http.request(url, {
      method: 'PATCH',
      agent: false,
      headers: { ...TUS, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset), 'Content-Length': String(length) },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
      res.on('error', (e) => resolve({ error: e }));
    });
    req.on('error', (e) => resolve({ error: e }));
  });
  return {
    reply,
    send: (buf) => new Promise((resolve) => { if (req.write(buf)) resolve(); else req.once('drain', resolve); }),
    end: () => req.end(),
  };
}

const meta = (o) => Object.entries(o).map(([k, v]) => `${k} ${Buffer.from(v).toString('base64')}`).join(',');

async function createUpload(base, key, length) {
  const r = await request(`${base}/api/uploads`, {
    method: 'POST',
    headers: { ...TUS, 'Upload-Length': String(length), 'Upload-Metadata': meta({ filename: path.basename(key), key }) },
  });
  assert.equal(r.status, 201, r.body.toString());
  return r.headers.location;
}

async function storedObject(s3, key) {
  const r = await s3.client.send(new GetObjectCommand({ Bucket: s3.bucket, Key: key }));
  return Buffer.from(await r.Body.transformToByteArray());
}

async function storedParts(s3, key) {
  const ups = await s3.client.send(new ListMultipartUploadsCommand({ Bucket: s3.bucket, Prefix: key }));
  const u = (ups.Uploads ?? []).find((x) => x.Key === key);
  if (!u) return 0;
  const parts = await s3.client.send(new ListPartsCommand({ Bucket: s3.bucket, Key: key, UploadId: u.UploadId }));
  return (parts.Parts ?? []).length;
}

async function listAll(s3, Prefix) {
  const out = new Map();
  let ContinuationToken;
  for (let page = 0; page < 100; page++) {
    const r = await s3.client.send(new ListObjectsV2Command({ Bucket: s3.bucket, Prefix, ContinuationToken }));
    for (const c of r.Contents ?? []) out.set(c.Key, c.ETag);
    if (!r.IsTruncated) break;
    ContinuationToken = r.NextContinuationToken;
  }
  return out;
}

async function putMany(s3, entries, parallel = 32) {
  let next = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < entries.length) {
      const [Key, Body] = entries[next++];
      await s3.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key, Body }));
    }
  }));
}

function tusUpload(endpoint, data, key) {
  return new Promise((resolve, reject) => {
    const up = new tus.Upload(data, {
      endpoint, chunkSize: PART, metadata: { filename: path.basename(key), key },
      retryDelays: [0, 200, 500, 1000, 2000], removeFingerprintOnSuccess: true,
      onError: reject, onSuccess: () => resolve(up.url),
    });
    up.start();
  });
}

const exitedWithin = (svc, ms) => Promise.race([svc.exitCode, sleep(ms).then(() => 'still running')]);

describe('three replicas behind nginx', { skip: NGINX ? false : 'nginx is not installed' }, () => {
  let s3, proxy, tmp, base;
  const reps = [];
  const repEnv = () => ({ ...s3.env, BUCKETDESK_UPLOAD_SECRET: SECRET, BUCKETDESK_DRAIN_SECONDS: String(DRAIN_SECONDS) });
  const restart = async (r) => { r.svc = await startService({ env: repEnv(), port: r.port }); };
  const kill = async (r) => { process.kill(r.svc.pid, 'SIGKILL'); await r.svc.exitCode; };
  const ioNow = () => sockets(reps.map((r) => r.svc.pid));
  const logged = (re) => reps.map((r) => (r.svc.stderr().match(re) ?? []).length);

  before(async () => {
    s3 = await startStoreBucket();
    for (let i = 0; i < 3; i++) {
      const r = { port: await freePort() };
      await restart(r);
      reps.push(r);
    }
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-replicas-'));
    const port = await freePort();
    const www = path.join(tmp, 'www');
    fs.mkdirSync(www, { mode: 0o755 });
    const site = editConfig(fs.readFileSync(siteFile, 'utf8'), [
      [/^(\s*)listen 80;$/m, `$1listen 127.0.0.1:${port};`],
      [/^\s*listen \[::\]:80;\n/m, ''],
      [/server 127\.0\.0\.1:8080;/, reps.map((r) => `server 127.0.0.1:${r.port};`).join('\n    ')],
      [/root \/var\/www\/bucketdesk;/, `root ${www};`],
      [/^\s*auth_basic "bucketdesk";\n/m, ''],
      [/^\s*auth_basic_user_file \S+;\n/m, ''],
      [/access_log \S+;/, `access_log ${tmp}/access.log;`],
    ]);
    proxy = await startNginx({ bin: NGINX, dir: tmp, site, port });
    base = proxy.url;
  });

  after(async () => {
    await proxy?.stop();
    for (const r of reps) await r.svc?.stop();
    await s3?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  test("a resumable upload's PATCHes land on different replicas", async (t) => {
    if (needsCeph(s3)) return t.skip(needsCeph(s3));
    const data = crypto.randomBytes(4 * PART);
    const loc = await createUpload(base, 'rr/four-parts.bin', data.length);
    for (let off = 0; off < data.length; off += PART) {
      const r = await request(`${base}${loc}`, {
        method: 'PATCH',
        headers: { ...TUS, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(off) },
        body: data.subarray(off, off + PART),
      });
      assert.equal(r.status, 204, r.body.toString());
      assert.equal(r.headers['upload-offset'], String(off + PART));
    }
    // Each replica logs the requests it served.
    const line = new RegExp(`PATCH ${loc.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `, 'g');
    const perReplica = logged(line);
    assert.equal(perReplica.reduce((a, b) => a + b, 0), 4, `PATCH lines per replica: ${perReplica}`);
    assert.ok(perReplica.filter((n) => n > 0).length >= 2, `PATCH lines per replica: ${perReplica}`);
    assert.equal(sha256(await storedObject(s3, 'rr/four-parts.bin')), sha256(data));
  });

  test('a replica killed in the middle of a PATCH: the client resumes through another, same bytes', async (t) => {
    if (needsCeph(s3)) return t.skip(needsCeph(s3));
    const key = 'kill/patch.bin';
    const data = crypto.randomBytes(5 * PART);
    const loc = await createUpload(base, key, data.length);
    const baseIO = ioNow();
    const p = openPatch(`${base}${loc}`, 0, data.length);
    // Two parts and a little more, then the body stalls: the replica has stored two parts.
    await p.send(data.subarray(0, 2 * PART + MiB));
    const victim = await serving(reps, baseIO, 'r', 2 * PART, 'the replica serving the PATCH');
    await until(async () => (await storedParts(s3, key)) === 2, 'two stored parts');
    await kill(victim);
    const cut = await p.reply;
    assert.ok(cut.error || cut.status >= 500, `the cut PATCH answered ${cut.status}`);

    const head = await request(`${base}${loc}`, { method: 'HEAD', headers: TUS });
    assert.equal(head.status, 200);
    const offset = Number(head.headers['upload-offset']);
    assert.equal(offset, 2 * PART, 'the two parts stored before the kill are kept');
    const rest = await request(`${base}${loc}`, {
      method: 'PATCH',
      headers: { ...TUS, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset) },
      body: data.subarray(offset),
    });
    assert.equal(rest.status, 204, rest.body.toString());
    assert.equal(rest.headers['upload-offset'], String(data.length));
    assert.equal(sha256(await storedObject(s3, key)), sha256(data));
    await restart(victim);
  });

  test('a download cut by a killed replica is resumed with Range on the content route, same bytes', async () => {
    const key = 'kill/download.bin';
    const data = crypto.randomBytes(48 * MiB);
    await s3.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key: key, Body: data }));
    const baseIO = ioNow();
    const d = openDownload(`${base}/api/content/${key}`);
    await d.take(8 * MiB);
    const victim = await serving(reps, baseIO, 'w', 8 * MiB, 'the replica serving the download');
    const etag = d.headers().etag;
    assert.ok(etag, 'the content route gives an ETag');
    await kill(victim);
    d.resume();
    const first = await d.done;
    assert.equal(first.status, 200);
    assert.equal(first.complete, false, 'the download was cut');
    assert.ok(first.body.length < data.length && first.body.length >= 8 * MiB, `got ${first.body.length}`);

    const rest = await request(`${base}/api/content/${key}`, { headers: { Range: `bytes=${first.body.length}-`, 'If-Range': etag } });
    assert.equal(rest.status, 206);
    assert.equal(rest.headers['content-range'], `bytes ${first.body.length}-${data.length - 1}/${data.length}`);
    assert.equal(sha256(Buffer.concat([first.body, rest.body])), sha256(data));
    await restart(victim);
  });

  test('a folder move whose replica is killed leaves every object somewhere; running it again finishes it', async () => {
    const N = 2000;
    const files = Array.from({ length: N }, (_, i) => [`src/f${String(i).padStart(5, '0')}.txt`, `object ${i} ${crypto.randomBytes(8).toString('hex')}`]);
    await putMany(s3, files);
    const want = await listAll(s3, 'src/');
    assert.equal(want.size, N);

    const baseIO = ioNow();
    const req = http.request(`${base}/api/moves`, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } });
    // Killed once its first page of 1,000 is moved, while the second is being copied.
    const halfWay = new Promise((resolve, reject) => {
      req.on('response', (res) => {
        let text = '';
        res.on('data', (c) => {
          text += c;
          if (text.split('\n').slice(0, -1).some((l) => JSON.parse(l).moved >= 1000)) resolve(text);
        });
        res.on('error', () => {});
        res.on('close', () => resolve(text));
      });
      req.on('error', reject);
    });
    req.end(JSON.stringify({ items: [{ from: 'src/', to: 'dst/' }], replace: false }));
    await halfWay;
    // The replica doing the move is the one talking to the store.
    const now = ioNow();
    const talked = (r) => moved(baseIO, now, r.svc.pid, 'r') + moved(baseIO, now, r.svc.pid, 'w');
    const victim = reps.reduce((a, b) => (talked(b) > talked(a) ? b : a));
    await kill(victim);
    req.on('error', () => {});

    const src = await listAll(s3, 'src/');
    const dst = await listAll(s3, 'dst/');
    assert.ok(src.size > 0 && src.size < N, `the move was half way when its replica was killed (${src.size} sources left)`);
    // Nothing moves any more: the replica killed was the one moving.
    await sleep(500);
    assert.deepEqual([...(await listAll(s3, 'src/')).keys()], [...src.keys()]);
    assert.deepEqual([...(await listAll(s3, 'dst/')).keys()], [...dst.keys()]);
    for (const [k, etag] of want) {
      const name = k.slice('src/'.length);
      const at = [src.get(k), dst.get(`dst/${name}`)].filter(Boolean);
      assert.ok(at.length > 0, `${k} is nowhere`);
      for (const e of at) assert.equal(e, etag, `${k}: a copy with other content`);
    }
    for (const k of dst.keys()) assert.ok(want.has(`src/${k.slice('dst/'.length)}`), `${k} came from nowhere`);

    // Run again: what is in both places is the same object, so it may be replaced.
    const again = await request(`${base}/api/moves`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ items: [{ from: 'src/', to: 'dst/' }], replace: true }),
    });
    assert.equal(again.status, 200);
    const last = JSON.parse(again.body.toString().trim().split('\n').pop());
    assert.deepEqual(last.failed, [], JSON.stringify(last));
    assert.equal(last.moved, src.size);
    assert.equal((await listAll(s3, 'src/')).size, 0);
    const final = await listAll(s3, 'dst/');
    assert.equal(final.size, N);
    for (const [k, etag] of want) assert.equal(final.get(`dst/${k.slice('src/'.length)}`), etag, k);
    await restart(victim);
  });

  test('a rolling restart with BUCKETDESK_DRAIN_SECONDS: a listing, a download and a resumable upload all succeed', async (t) => {
    if (needsCeph(s3)) return t.skip(needsCeph(s3));
    const dl = crypto.randomBytes(48 * MiB);
    await s3.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key: 'roll/download.bin', Body: dl }));
    const listed = (await listAll(s3, '')).size;

    // The replica serving the download is the one restarted, while the download runs.
    const baseIO = ioNow();
    const d = openDownload(`${base}/api/content/roll/download.bin`);
    await d.take(4 * MiB);
    const victim = await serving(reps, baseIO, 'w', 4 * MiB, 'the replica serving the download');
    const downloaded = d.trickle(12 * MiB);

    const up = crypto.randomBytes(6 * PART);
    const uploaded = tusUpload(`${base}/api/uploads`, up, 'roll/upload.bin');

    let listing = true;
    const listings = (async () => {
      const seen = [];
      for (let i = 0; i < 2000 && (listing || seen.length === 0); i++) {
        const r = await request(`${base}/api/files`);
        const files = r.status === 200 ? JSON.parse(r.body.toString()).files : null;
        seen.push({ status: r.status, n: files?.length });
      }
      return seen;
    })();

    const t0 = Date.now();
    process.kill(victim.svc.pid, 'SIGTERM');
    const code = await exitedWithin(victim.svc, (DRAIN_SECONDS + 10) * 1000);
    const drainMs = Date.now() - t0;
    assert.equal(code, 0, `exit after SIGTERM: ${code}\n${victim.svc.stderr().slice(-2000)}`);
    assert.match(victim.svc.stderr(), /SIGTERM: no new connections; waiting up to 30s for \d+ open\n[\s\S]*drain: every connection has ended\n/);
    await restart(victim);

    const got = await downloaded;
    assert.equal(got.status, 200);
    assert.ok(got.complete, `the download was cut at ${got.body.length} bytes`);
    assert.equal(sha256(got.body), sha256(dl));
    await uploaded;
    assert.equal(sha256(await storedObject(s3, 'roll/upload.bin')), sha256(up));
    listing = false;
    const seen = await listings;
    for (const s of seen) {
      assert.equal(s.status, 200, JSON.stringify(s));
      assert.ok(s.n >= listed, JSON.stringify(s));
    }
    // The drain waited for the download rather than cutting it at once.
    assert.ok(drainMs < DRAIN_SECONDS * 1000, `drained in ${drainMs} ms`);
  });
});

describe('BUCKETDESK_DRAIN_SECONDS on one service', () => {
  let s3;
  const key = 'drain/big.bin';
  let data;
  before(async () => {
    s3 = await startStoreBucket();
    data = crypto.randomBytes(32 * MiB);
    await s3.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key: key, Body: data }));
  });
  after(async () => { await s3?.stop(); });

  test('unset: SIGTERM ends the process at once, with no line of its own', async () => {
    const svc = await startService({ env: s3.env });
    const d = openDownload(`${svc.url}/api/content/${key}`);
    await d.take(MiB);
    const before = svc.stderr();
    process.kill(svc.pid, 'SIGTERM');
    assert.equal(await exitedWithin(svc, 5000), 'SIGTERM');
    d.resume();
    assert.equal((await d.done).complete, false);
    assert.equal(svc.stderr(), before);
  });

  test('set: idle connections close, new ones are refused, requests in flight finish, exit 0', async () => {
    const svc = await startService({ env: { ...s3.env, BUCKETDESK_UPLOAD_SECRET: SECRET, BUCKETDESK_DRAIN_SECONDS: '20' } });
    // A kept-alive connection between requests.
    const idle = net.connect(svc.port, '127.0.0.1');
    let idleClosed = false;
    idle.on('close', () => { idleClosed = true; });
    idle.on('error', () => {});
    idle.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await new Promise((r) => idle.once('data', r));
    // A download in flight, and (on a store that resumes uploads) a PATCH whose body is half sent.
    const d = openDownload(`${svc.url}/api/content/${key}`);
    await d.take(MiB);
    const up = crypto.randomBytes(2 * PART);
    const ceph = !needsCeph(s3);
    const p = ceph ? openPatch(`${svc.url}${await createUpload(svc.url, 'drain/in-flight.bin', up.length)}`, 0, up.length) : null;
    if (p) await p.send(up.subarray(0, PART + MiB));

    // A connection whose first request is still on its way (as a proxy's is).
    const fresh = net.connect(svc.port, '127.0.0.1');
    await new Promise((r) => fresh.once('connect', r));
    let freshReply = '';
    const freshClosed = new Promise((r) => fresh.on('close', r));
    fresh.on('data', (c) => { freshReply += c; });
    fresh.on('error', () => {});

    const term = Date.now();
    process.kill(svc.pid, 'SIGTERM');
    await svc.waitForLog(/SIGTERM: no new connections; waiting up to 20s for \d+ open\n/);
    // A connection that has had its request closes at once, not after the first request's grace.
    await until(() => idleClosed, 'the idle connection to close', 5000);
    assert.ok(Date.now() - term < 900, `the idle connection closed ${Date.now() - term} ms after SIGTERM`);
    assert.equal(await exitedWithin(svc, 300), 'still running');
    // Its request is served, and the reply says the connection ends; then it does.
    fresh.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await freshClosed;
    assert.match(freshReply, /^HTTP\/1\.1 200 OK\r\n[\s\S]*Connection: close\r\n[\s\S]*\{"status":"ok"\}/);
    const refused = await new Promise((resolve) => {
      const s = net.connect(svc.port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(false); });
      s.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
    });
    assert.ok(refused, 'a new connection is refused while draining');
    assert.equal(await exitedWithin(svc, 300), 'still running', 'it waits for the download');
    if (p) {
      await p.send(up.subarray(PART + MiB));
      p.end();
      const r = await p.reply;
      assert.equal(r.status, 204);
      assert.equal(r.headers['upload-offset'], String(up.length));
      assert.equal(r.headers.connection, 'close', 'a reply begun after SIGTERM says the connection ends');
      assert.equal(sha256(await storedObject(s3, 'drain/in-flight.bin')), sha256(up));
    }

    const got = await d.trickle(16 * MiB);
    assert.ok(got.complete);
    assert.equal(sha256(got.body), sha256(data));
    assert.equal(await exitedWithin(svc, 5000), 0);
    assert.match(svc.stderr(), /drain: every connection has ended\n$/);
  });

  test('at the limit a download not taken is cut and a resumable upload keeps its stored parts', async () => {
    const env = { ...s3.env, BUCKETDESK_UPLOAD_SECRET: SECRET, BUCKETDESK_DRAIN_SECONDS: '2' };
    let svc = await startService({ env });
    const d = openDownload(`${svc.url}/api/content/${key}`);
    await d.take(MiB);
    const ceph = !needsCeph(s3);
    let loc;
    if (ceph) {
      loc = await createUpload(svc.url, 'drain/up.bin', 4 * PART);
      const p = openPatch(`${svc.url}${loc}`, 0, 4 * PART);
      await p.send(crypto.randomBytes(PART + MiB));
      await until(async () => (await storedParts(s3, 'drain/up.bin')) === 1, 'one stored part');
    }
    const t0 = Date.now();
    process.kill(svc.pid, 'SIGTERM');
    assert.equal(await exitedWithin(svc, 10000), 0);
    const ms = Date.now() - t0;
    assert.ok(ms >= 2000 && ms < 6000, `ended ${ms} ms after SIGTERM`);
    assert.match(svc.stderr(), new RegExp(`drain: time is up; cutting ${ceph ? 2 : 1} connections\n$`));
    d.resume();
    const got = await d.done;
    assert.equal(got.complete, false);
    assert.ok(got.body.length < data.length);
    if (ceph) {
      svc = await startService({ env });
      const head = await request(`${svc.url}${loc}`, { method: 'HEAD', headers: TUS });
      assert.equal(head.status, 200);
      assert.equal(head.headers['upload-offset'], String(PART));
      await svc.stop();
    }
  });
});
