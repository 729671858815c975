// A full TMPDIR: the service runs in a mount namespace of its own with a small tmpfs
// as TMPDIR (needs root). An upload too large for memory spills to it; when the
// tmpfs runs out, the upload fails with 507 and a text that names no path, and leaves
// nothing behind (no name, no open descriptor, no space held), and once space is
// freed the same upload succeeds. By default the service spills at most half of what
// was free at its start: stalled uploads cannot fill the tmpfs for everyone else.
// The test reaches the tmpfs through /proc/<pid>/root.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startService } from './lib/service.mjs';
import { startFakeS3 } from './lib/fake-s3.mjs';

const BUCKET = 'test-bucket';
const MiB = 1024 * 1024;
const TMPFS_MIB = 80;
// Beyond the 64 MiB a request may hold in memory, so the whole file goes to TMPDIR.
const FILE = crypto.randomBytes(66 * MiB);

// Why the test cannot run here, or undefined when it can.
function cannotRun() {
  if (process.getuid?.() !== 0) return 'needs root: TMPDIR is a tmpfs mounted in a mount namespace of its own';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-tmpfull-probe-'));
  const r = spawnSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=1m tmpfs "$1"', 'sh', dir], { encoding: 'utf8' });
  fs.rmdirSync(dir);
  if (r.error || r.status !== 0) return `unshare -m / mount -t tmpfs not permitted here: ${(r.error?.message ?? r.stderr).trim()}`;
  return undefined;
}
const skip = cannotRun();

// The form by hand: fetch's FormData costs seconds on a body this size. With
// `hold`, the first holdAt bytes go out, then the rest once hold resolves.
function upload(svc, key, { data = FILE, holdAt = 0, hold } = {}) {
  const boundary = 'tmpfull' + crypto.randomBytes(8).toString('hex');
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  return new Promise((resolve, reject) => {
    const req = http.request(`${svc.url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + data.length + tail.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    // The service may answer and close before the whole body is sent: the answer counts.
    req.on('error', (e) => setTimeout(() => reject(e), 1000));
    req.write(head);
    if (!hold) {
      req.write(data);
      req.end(tail);
      return;
    }
    req.write(data.subarray(0, holdAt));
    hold.then(() => {
      req.write(data.subarray(holdAt));
      req.end(tail);
    });
  });
}

describe('a full TMPDIR', { skip }, () => {
  let s3, svc, dir, inside;
  const others = [];
  // A service whose TMPDIR `where` is a tmpfs of its own; returns it and the tmpfs as the test sees it.
  async function startOnTmpfs(where, env) {
    const started = await startService({
      env: {
        S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'AKIDFAKE',
        AWS_SECRET_ACCESS_KEY: 'fake-secret', TMPDIR: where, ...env,
      },
      wrap: (bin) => ['unshare', '-m', 'sh', '-c', `mount -t tmpfs -o size=${TMPFS_MIB}m tmpfs "$1" && exec "$2"`, 'sh', where, bin],
    });
    const seen = `/proc/${started.pid}/root${where}`;
    assert.equal(fs.statfsSync(seen).blocks * fs.statfsSync(seen).bsize, TMPFS_MIB * MiB, 'TMPDIR is the service\'s own tmpfs');
    return { started, seen };
  }
  before(async () => {
    s3 = await startFakeS3({ buckets: [BUCKET] });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-tmpfull-'));
    // A spill budget beyond the tmpfs: here the device is what runs out.
    ({ started: svc, seen: inside } = await startOnTmpfs(dir, { BUCKETDESK_SPILL_LIMIT: '1GiB' }));
  });
  after(async () => {
    await svc?.stop();
    for (const o of others) await o.stop();
    await s3?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => s3.reset());

  const freeBytes = () => { const s = fs.statfsSync(inside); return s.bfree * s.bsize; };
  const fdsInto = () => fs.readdirSync(`/proc/${svc.pid}/fd`).filter((fd) => {
    try { return fs.readlinkSync(`/proc/${svc.pid}/fd/${fd}`).startsWith(dir + '/'); } catch { return false; }
  });
  // What the service holds in TMPDIR: names other than the test's filler, descriptors, bytes.
  async function leftBehind(fillerBytes) {
    let state;
    // The temporary file goes when the handler is done; give the reply a moment to overtake it.
    for (let i = 0; i < 50; i++) {
      state = {
        names: fs.readdirSync(inside).filter((n) => n !== 'filler'),
        fds: fdsInto().length,
        heldMiB: (TMPFS_MIB * MiB - fillerBytes - freeBytes()) / MiB,
      };
      if (state.names.length === 0 && state.fds === 0 && state.heldMiB < 0.1) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    return state;
  }

  test('an upload that runs out of space fails with 507 and leaves nothing; once space is freed it succeeds', async () => {
    const filler = path.join(inside, 'filler');
    // No space at all, then some but less than the file.
    for (const freeMiB of [0, 30]) {
      const fillerBytes = (TMPFS_MIB - freeMiB) * MiB;
      fs.writeFileSync(filler, Buffer.alloc(fillerBytes));
      assert.equal(freeBytes(), freeMiB * MiB);
      const failed = await upload(svc, 'big.bin');
      assert.equal(failed.status, 507, `${freeMiB} MiB free: ${JSON.stringify(failed.json)}`);
      assert.match(failed.json.error, /^parse upload payload: .*no space left on device/i);
      assert.ok(!failed.json.error.includes(dir), `the reply names no path: ${failed.json.error}`);
      assert.deepEqual(await leftBehind(fillerBytes), { names: [], fds: 0, heldMiB: 0 }, `${freeMiB} MiB free`);
      assert.deepEqual(s3.requests.map((r) => r.op), [], 'the store is not contacted before the form is read');
    }

    fs.rmSync(filler);
    const ok = await upload(svc, 'big.bin');
    assert.equal(ok.status, 201, JSON.stringify(ok.json));
    assert.ok(s3.getObject(BUCKET, 'big.bin').body.equals(FILE), 'stored bytes equal the file');
    assert.deepEqual(s3.pendingUploads(), []);
    assert.deepEqual(await leftBehind(0), { names: [], fds: 0, heldMiB: 0 });
  });

  test('by default the service spills at most half of what was free at its start: the rest stays free for others', async () => {
    // Every file part spills at once; the default spill budget is half the empty tmpfs,
    // of which uploads may take three quarters (30 MiB): the rest is kept for listings.
    fs.mkdirSync(path.join(dir, 'default'));
    const { started, seen } = await startOnTmpfs(path.join(dir, 'default'), { BUCKETDESK_FORM_MEMORY: '0' });
    others.push(started);
    const data = crypto.randomBytes(24 * MiB);
    let release;
    const hold = new Promise((r) => { release = r; });
    const stalled = upload(started, 'first.bin', { data, holdAt: 20 * MiB, hold });
    const seenFree = () => { const st = fs.statfsSync(seen); return st.bfree * st.bsize; };
    // All but what the reader holds back (less than its 256 KiB buffer).
    for (let i = 0; i < 500 && seenFree() > (TMPFS_MIB - 19) * MiB; i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(seenFree() <= (TMPFS_MIB - 19) * MiB, `the stalled upload spilled its first 20 MiB: ${seenFree() / MiB} MiB free`);

    // 24 MiB more would pass 40 MiB: refused while the tmpfs still has room.
    const refused = await upload(started, 'second.bin', { data });
    assert.equal(refused.status, 507, JSON.stringify(refused.json));
    assert.deepEqual(refused.json, { error: 'parse upload payload: multipart: no space left on device for this upload; try again later' });
    assert.ok(seenFree() >= 55 * MiB, `still free: ${seenFree() / MiB} MiB`);

    release();
    assert.equal((await stalled).status, 201);
    const again = await upload(started, 'second.bin', { data });
    assert.equal(again.status, 201, JSON.stringify(again.json));
    assert.ok(s3.getObject(BUCKET, 'second.bin').body.equals(data));
  });
});
