// scripts/store, the real store of the local run and of the e2e groups: it listens on
// 127.0.0.1 only, and a second start finds the running store and leaves it as it was.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { gatewayDir, startStoreBucket } from './lib/store.mjs';

const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../scripts/store');

describe('the project store', () => {
  test('its daemons listen on 127.0.0.1 only; a second start reuses them', async (t) => {
    const dir = await gatewayDir();
    if (!dir) return t.skip('no Ceph gateway here');
    const pids = () => fs.readdirSync(path.join(dir, 'run')).filter((f) => f.endsWith('.pid')).sort()
      .map((f) => [f, fs.readFileSync(path.join(dir, 'run', f), 'utf8').trim()]);
    const before = pids();
    assert.deepEqual(before.map(([f]) => f), ['client.rgw.a.pid', 'mon.a.pid', 'osd.0.pid']);
    const ss = execFileSync('ss', ['-Htlunp'], { encoding: 'utf8' }).split('\n');
    const ours = ss.filter((l) => before.some(([, pid]) => l.includes(`pid=${pid},`)));
    assert.ok(ours.length >= 3, ss.join('\n'));
    for (const l of ours) assert.match(l.split(/\s+/)[4], /^127\.0\.0\.1:\d+$/, l);

    const again = await new Promise((resolve) => {
      execFile(script, ['start', '--dir', dir, '--memory', '--bucket', 'test-bucket'], { timeout: 60_000 },
        (e, stdout, stderr) => resolve({ code: e?.code ?? 0, stderr }));
    });
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /running already/);
    assert.deepEqual(pids(), before);
    // And it still serves.
    const s = await startStoreBucket();
    await s.stop();
  });
});
