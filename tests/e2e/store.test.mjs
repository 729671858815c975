// scripts/store, the real store of the local run and of the e2e groups: it listens on
// 127.0.0.1 only, a second start finds the running store and leaves it as it was, and stop
// ends the daemons of its own folder and nothing else.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir } from './lib/service.mjs';
import { gatewayDir, startStoreBucket } from './lib/store.mjs';

const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../scripts/store');
const release = path.basename(buildDir) === 'release';

function store(args) {
  return new Promise((resolve) => {
    execFile(script, args, { timeout: 120_000 }, (e, stdout, stderr) => resolve({ code: e?.code ?? 0, stderr }));
  });
}

// The daemons' pid files of a store folder: [[file, pid]], by file name.
function pids(dir) {
  return fs.readdirSync(path.join(dir, 'run')).filter((f) => f.endsWith('.pid')).sort()
    .map((f) => [f, fs.readFileSync(path.join(dir, 'run', f), 'utf8').trim()]);
}

const alive = (pid) => {
  try {
    process.kill(Number(pid), 0);
    return true;
  } catch {
    return false;
  }
};

describe('the project store', () => {
  test('its daemons listen on 127.0.0.1 only; a second start reuses them', async (t) => {
    const dir = await gatewayDir();
    if (!dir) return t.skip('no Ceph gateway here');
    const before = pids(dir);
    assert.deepEqual(before.map(([f]) => f), ['client.rgw.a.pid', 'mon.a.pid', 'osd.0.pid']);
    const ss = execFileSync('ss', ['-Htlunp'], { encoding: 'utf8' }).split('\n');
    const ours = ss.filter((l) => before.some(([, pid]) => l.includes(`pid=${pid},`)));
    assert.ok(ours.length >= 3, ss.join('\n'));
    for (const l of ours) assert.match(l.split(/\s+/)[4], /^127\.0\.0\.1:\d+$/, l);

    const again = await store(['start', '--dir', dir, '--memory', '--bucket', 'test-bucket']);
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /running already/);
    assert.deepEqual(pids(dir), before);
    // And it still serves.
    const s = await startStoreBucket();
    await s.stop();
  });

  test('a store of files is never replaced by one in memory; stop ends the daemons of its folder only', { skip: !release && 'starts a store of its own: release build only' }, async (t) => {
    const shared = await gatewayDir();
    if (!shared) return t.skip('no Ceph gateway here');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-store-'));
    try {
      const started = await store(['start', '--dir', dir]);
      assert.equal(started.code, 0, started.stderr);
      const own = pids(dir);
      assert.equal(own.length, 3);
      assert.ok(own.every(([, pid]) => alive(pid)));
      const keys = fs.readFileSync(path.join(dir, 's3.env'), 'utf8');
      assert.equal((await store(['stop', '--dir', dir])).code, 0);
      const refused = await store(['start', '--dir', dir, '--memory']);
      assert.notEqual(refused.code, 0);
      assert.match(refused.stderr, /holds a store of files/);
      assert.equal(fs.readFileSync(path.join(dir, 's3.env'), 'utf8'), keys);
      assert.ok(fs.statSync(path.join(dir, 'osd', 'block')).size > 0, 'the files are still there');
      assert.deepEqual(own.filter(([, pid]) => alive(pid)), []);
      assert.deepEqual(pids(dir), []);
      assert.notEqual((await store(['running', '--dir', dir])).code, 0);
      assert.ok(pids(shared).every(([, pid]) => alive(pid)), 'the other store runs on');
    } finally {
      await store(['stop', '--dir', dir]);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
