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

// The form by hand: fetch's FormData costs seconds on a body this size.
function upload(svc, key) {
  const boundary = 'tmpfull' + crypto.randomBytes(8).toString('hex');
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  return new Promise((resolve, reject) => {
    const req = http.request(`${svc.url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + FILE.length + tail.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    // The service may answer and close before the whole body is sent: the answer counts.
    req.on('error', (e) => setTimeout(() => reject(e), 1000));
    req.write(head);
    req.write(FILE);
    req.end(tail);
  });
}

describe('a full TMPDIR', { skip }, () => {
  let s3, svc, dir, inside;
  before(async () => {
    s3 = await startFakeS3({ buckets: [BUCKET] });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-tmpfull-'));
    svc = await startService({
      env: {
        S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'AKIDFAKE',
        AWS_SECRET_ACCESS_KEY: 'fake-secret', TMPDIR: dir,
        // Beyond the tmpfs: here the device is what runs out.
        BUCKETDESK_SPILL_LIMIT: '1GiB',
      },
      wrap: (bin) => ['unshare', '-m', 'sh', '-c', `mount -t tmpfs -o size=${TMPFS_MIB}m tmpfs "$1" && exec "$2"`, 'sh', dir, bin],
    });
    inside = `/proc/${svc.pid}/root${dir}`;
    assert.equal(fs.statfsSync(inside).blocks * fs.statfsSync(inside).bsize, TMPFS_MIB * MiB, 'TMPDIR is the service\'s own tmpfs');
  });
  after(async () => {
    await svc?.stop();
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

  test('an upload that runs out of space fails with the system\'s text and leaves nothing; once space is freed it succeeds', async () => {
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
});
