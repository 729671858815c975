// The e2e harness itself: a sanitizer report on a service's standard error fails the
// test that was running, even though the service is killed at the end and its exit
// status never says so. A stand-in service (a Node script) prints a report on demand;
// a generated test file runs it under node:test, as scripts/test runs the suites.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);

const standIn = `#!${process.execPath}
const http = require('node:http');
const [host, port] = process.env.SERVER_ADDR.split(':');
http.createServer((req, res) => {
  if (req.url === '/race') {
    process.stderr.write('==================\\nWARNING: ThreadSanitizer: data race (pid=' + process.pid + ')\\n' +
      '  Write of size 8 at 0x7b0400000000 by thread T2:\\n    #0 stand-in\\n==================\\n');
  }
  res.end('{"status":"ok"}\\n');
}).listen(Number(port), host, () => process.stderr.write('2026/01/01 00:00:00 listening on ' + process.env.SERVER_ADDR + '\\n'));
`;

const suite = `
import { test, after } from 'node:test';
import { startService } from ${JSON.stringify(path.join(here, 'lib/service.mjs'))};
let svc;
after(async () => { await svc?.stop(); });
test('quiet', async () => {
  svc = await startService();
  await (await fetch(svc.url + '/api/health')).text();
});
test('racy', async () => {
  await (await fetch(svc.url + '/race')).text();
  await svc.waitForLog(/ThreadSanitizer/);
});
test('after the report', async () => {
  await (await fetch(svc.url + '/api/health')).text();
});
`;

test('a sanitizer report on the service\'s stderr fails the test it came in', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-harness-'));
  try {
    fs.writeFileSync(path.join(dir, 'bucketdesk'), standIn, { mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'suite.test.mjs'), suite);
    const env = { ...process.env, BUCKETDESK_BUILD: dir };
    delete env.NODE_TEST_CONTEXT;  // the generated suite gets a test runner of its own
    const r = spawnSync(process.execPath, ['--test', '--test-reporter=tap', path.join(dir, 'suite.test.mjs')],
      { env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stdout, /^ok \d+ - quiet$/m);
    assert.match(r.stdout, /^not ok \d+ - racy$/m);
    assert.match(r.stdout, /sanitizer report on the standard error of the service \(pid \d+\)/);
    assert.match(r.stdout, /Write of size 8 at 0x7b0400000000 by thread T2/);
    assert.match(r.stdout, /^ok \d+ - after the report$/m, 'one report fails one test');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
