// Starts the built service with a controlled environment and talks to it.
//   startService({env, port?, wrap?}) -> {port, url, stderr(), waitForLog(re), stop(), exitCode, pid}
//                               wrap(binary) -> [command, ...args] runs the binary through a
//                               command that execs it (so pid stays the service's)
//   startExpectExit({env})      -> {code, stderr}   for start-up failures
//   rawRequest(port, bytes)     -> Buffer           bytes as the server sent them
//   sanitizedBuild              true for a build under a sanitizer
//
// A sanitizer report on a service's standard error fails the test that was running
// when it arrived (or, if it arrives after the last test, the file).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach } from 'node:test';

const here = path.dirname(new URL(import.meta.url).pathname);
export const buildDir = process.env.BUCKETDESK_BUILD ?? path.resolve(here, '../../../build/release');
export const binary = path.join(buildDir, 'bucketdesk');
// A build with AddressSanitizer or ThreadSanitizer: their allocators and shadow
// memory make the process's resident size say nothing about its own buffers.
export const sanitizedBuild = (() => {
  try {
    return /^BUCKETDESK_(SANITIZE|TSAN):BOOL=ON$/m.test(fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
})();

// What a runnable service needs, and no project setting: a test about one sets
// it itself. Health needs no store, so the endpoint is a port that nothing
// listens on.
export const defaultEnv = {
  AWS_REGION: 'us-east-1',
  S3_BUCKET: 'test-bucket',
  AWS_ENDPOINT_URL: 'http://127.0.0.1:1',
  AWS_ACCESS_KEY_ID: 'AKIDTEST',
  AWS_SECRET_ACCESS_KEY: 'test-secret',
};

// Sanitizer reports seen on a service's stderr and not yet charged to a test. The
// service is killed at the end of a test, so its exit status would never tell.
const REPORT = /(WARNING|ERROR): [A-Za-z]+Sanitizer:/;
const unclaimed = [];

function reportExcerpt(pid, err) {
  const at = err.search(REPORT);
  const from = err.lastIndexOf('==================', at);
  const lines = err.slice(from >= 0 ? from : at).split('\n');
  return `sanitizer report on the standard error of the service (pid ${pid}):\n${lines.slice(0, 80).join('\n')}`;
}

function takeReports() {
  return unclaimed.splice(0).map(({ pid, stderr }) => reportExcerpt(pid, stderr()));
}

// Only under the test runner: outside it, registering a hook would start one
// (and print an empty test report in the benchmarks).
if (process.env.NODE_TEST_CONTEXT) {
  afterEach(() => {
    const reports = takeReports();
    if (reports.length) throw new Error(reports.join('\n\n'));
  });
}
process.on('exit', () => {
  const reports = takeReports();
  if (!reports.length) return;
  process.stderr.write(reports.join('\n\n') + '\n');
  process.exitCode = 1;
});

// A port that was free a moment ago (listen on 0, read it back, close).
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The environment the process sees: only `env` (a value of undefined removes a
// default), PATH, the run's sanitizer settings, and AWS files pointing into an
// empty folder.
function childEnv(env, port) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bucketdesk-home-'));
  const out = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    AWS_CONFIG_FILE: path.join(home, 'config'),
    AWS_SHARED_CREDENTIALS_FILE: path.join(home, 'credentials'),
    AWS_EC2_METADATA_DISABLED: 'true',
  };
  for (const k of ['TSAN_OPTIONS', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) out[k] = process.env[k];
  }
  if (port !== undefined) out.SERVER_ADDR = `127.0.0.1:${port}`;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete out[k];
    else out[k] = v;
  }
  return { env: out, home };
}

function launch(env, port, wrap) {
  const { env: e, home } = childEnv(env, port);
  const [command, ...args] = wrap ? wrap(binary) : [binary];
  const child = spawn(command, args, { env: e, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  let reported = false;
  const waiters = new Set();
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    err += d;
    // The tail only: a marker may straddle two reads, and stderr may grow long.
    if (!reported && REPORT.test(err.slice(-(d.length + 64)))) {
      reported = true;
      unclaimed.push({ pid: child.pid, stderr: () => err });
    }
    for (const w of waiters) w();
  });
  const exitCode = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      fs.rmSync(home, { recursive: true, force: true });
      for (const w of waiters) w();
      resolve(code ?? signal);
    });
  });
  let exited = false;
  exitCode.then(() => { exited = true; });
  // Waits until stderr matches `re`; rejects after `ms` or when the process ends first.
  function waitForLog(re, ms = 5000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = err.match(re);
        if (m) { done(); resolve(m); return true; }
        if (exited) { done(); reject(new Error(`process ended before ${re}; stderr:\n${err}`)); return true; }
        return false;
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${re}; stderr:\n${err}`)); }, ms);
      const done = () => { clearTimeout(timer); waiters.delete(check); };
      if (!check()) waiters.add(check);
    });
  }
  return { child, stderr: () => err, waitForLog, exitCode };
}

async function waitHealthy(url, exitCode, ms = 5000) {
  const deadline = Date.now() + ms;
  let ended = false;
  exitCode.then(() => { ended = true; });
  for (let i = 0; Date.now() < deadline && !ended; i++) {
    try {
      const r = await fetch(`${url}/api/health`);
      await r.arrayBuffer();
      if (r.status === 200) return;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, Math.min(10 * (i + 1), 100)));
  }
  throw new Error('service did not answer /api/health');
}

export async function startService({ env = {}, port, wrap } = {}) {
  port ??= await freePort();
  const p = launch({ ...defaultEnv, ...env }, port, wrap);
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGKILL');
    await p.exitCode;
  };
  try {
    // Sanitizer builds load the CA store slowly; a busy machine needs the margin.
    await p.waitForLog(/listening on /, 20000);
    await waitHealthy(url, p.exitCode);
  } catch (e) {
    await stop();
    throw e;
  }
  return { port, url, stderr: p.stderr, waitForLog: p.waitForLog, stop, exitCode: p.exitCode, pid: p.child.pid };
}

// For a service that must fail at start-up: waits (bounded) for it to exit.
export async function startExpectExit({ env = {}, port, ms = 5000 } = {}) {
  const p = launch(env, port);
  const timer = setTimeout(() => p.child.kill('SIGKILL'), ms);
  const code = await p.exitCode;
  clearTimeout(timer);
  return { code, stderr: p.stderr() };
}

// Sends `bytes` on a fresh connection and collects everything until the server
// closes, or until `idleMs` pass without new bytes (a kept-alive connection).
export function rawRequest(port, bytes, { idleMs = 300, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const sock = net.connect(port, '127.0.0.1');
    let idle;
    const finish = () => {
      clearTimeout(idle);
      clearTimeout(hard);
      sock.destroy();
      resolve(Buffer.concat(chunks));
    };
    const hard = setTimeout(finish, timeoutMs);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => {
      chunks.push(d);
      clearTimeout(idle);
      idle = setTimeout(finish, idleMs);
    });
    sock.on('end', finish);
    sock.on('close', finish);
    sock.on('error', (e) => {
      if (chunks.length) finish();
      else { clearTimeout(hard); reject(e); }
    });
  });
}

// Splits a raw HTTP/1.x reply into status line, header lines (lower-cased names) and body.
export function parseReply(buf) {
  const s = buf.toString('latin1');
  const end = s.indexOf('\r\n\r\n');
  const head = end < 0 ? s : s.slice(0, end);
  const [statusLine, ...lines] = head.split('\r\n');
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    const k = l.slice(0, i).toLowerCase();
    const v = l.slice(i + 1).trim();
    headers[k] = headers[k] === undefined ? v : `${headers[k]}, ${v}`;
  }
  return { statusLine, status: Number(statusLine.split(' ')[1]), headers, body: end < 0 ? '' : s.slice(end + 4) };
}
