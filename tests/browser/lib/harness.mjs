// What every browser test needs: the built front end on a static server of its
// own origin, the built service admitting exactly that origin, a store behind
// it (the project's real store on a fresh bucket, s3rver, the fake S3, or a dead
// port), and Debian's Chromium driven by playwright-core.
//
//   onStack((got) => ({ stack, browser, dir } = got), { store, env, dir: true });  // in a describe()
//   const stack = await startStack({ store: 'real' | 's3rver' | 'fake' | 'dead', relay: true });
//   (the real store is s3rver where no Ceph gateway can start: tests/e2e/lib/store.mjs)
//   stack.web.url, stack.svc.url, stack.put(key, body, {contentType}), stack.keys(), stack.get(key)
//   stack.relay.limitUploads(bytesPerSecond)   (with relay: true; Infinity lifts it)
//   const mark = stack.logMark(); ...; await stack.requestEnded('POST /api/deletions', mark)
//   await stack.stopService(); await stack.startService(); await stack.stop();
//   const browser = await launchBrowser({ viewport, colorScheme, args, httpCredentials });
//   const page = await openApp(browser, stack, { hash });
//   await expectNoSeriousA11yViolations(page, 'what is on screen');
//   await seekMedia(page.locator('video'), 42) -> {time, duration, seekable}
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before } from 'node:test';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { startS3rver } from '../../e2e/lib/s3rver.mjs';
import { startFakeS3 } from '../../e2e/lib/fake-s3.mjs';
import { startStoreBucket } from '../../e2e/lib/store.mjs';
import { freePort, startService } from '../../e2e/lib/service.mjs';
import { serveStatic } from '../../../frontend/serve.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
export const repoRoot = path.resolve(here, '../../..');
export const distDir = path.join(repoRoot, 'frontend/dist');
export const outDir = path.join(here, '..', 'out');
export const BUCKET = 'test-bucket';
const require = createRequire(import.meta.url);
// The AWS SDK comes with the end-to-end suites' packages, as s3rver does.
const { GetObjectCommand, ListObjectsV2Command, PutObjectCommand } = createRequire(path.join(here, '../../e2e/package.json'))('@aws-sdk/client-s3');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function startStack({ store = 'real', env = {}, relay: withRelay = false } = {}) {
  if (!fs.existsSync(path.join(distDir, 'index.html'))) throw new Error('frontend/dist is missing: run node frontend/build.mjs');
  let s3 = null;
  let storeEnv;
  let bucket = BUCKET;
  if (store === 'real') {
    s3 = await startStoreBucket();
    bucket = s3.bucket;
    const { S3_BUCKET, ...rest } = s3.env;
    storeEnv = rest;
  } else if (store === 's3rver') {
    s3 = await startS3rver({ buckets: [BUCKET] });
    // The service's default retries stay on: s3rver answers 500 now and then when
    // deletions in one folder race on its files.
    storeEnv = { AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER' };
  } else if (store === 'fake') {
    s3 = await startFakeS3({ buckets: [BUCKET] });
    // One attempt per operation, so that one injected fault is one failure.
    storeEnv = { AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret', AWS_MAX_ATTEMPTS: '1' };
  } else {
    storeEnv = { AWS_ENDPOINT_URL: 'http://127.0.0.1:1', AWS_ACCESS_KEY_ID: 'AKIDDEAD', AWS_SECRET_ACCESS_KEY: 'dead', AWS_MAX_ATTEMPTS: '1' };
  }
  const port = await freePort();
  const relay = withRelay ? await startRelay(port) : null;
  const apiBase = `http://127.0.0.1:${relay ? relay.port : port}`;
  const web = await serveStatic({ dir: distDir, config: { apiBase } });
  const serviceEnv = {
    AWS_REGION: 'us-east-1', S3_BUCKET: bucket, AWS_USE_PATH_STYLE: 'true',
    FRONTEND_ORIGIN: web.url, ...storeEnv, ...env,
  };
  let svc = null;
  const stack = {
    s3, web, apiBase, port, relay,
    get svc() { return svc; },
    async startService() {
      svc = await startService({ env: serviceEnv, port });
      return svc;
    },
    async stopService() {
      await svc?.stop();
      svc = null;
    },
    // The service logs a request ("POST /api/deletions 1.2s") once its handler
    // has returned: after that line no work of the request goes on. logMark()
    // is a place in the log; requestEnded waits for the route's line after it.
    logMark() {
      return svc.stderr().length;
    },
    requestsEndedSince(mark, route) {
      return svc.stderr().slice(mark).split('\n').filter((l) => l.includes(` ${route} `)).length;
    },
    async requestEnded(route, mark, { count = 1, timeout = 30_000 } = {}) {
      await waitFor(() => stack.requestsEndedSince(mark, route) >= count, { timeout, what: `the service to end ${count} ${route}` });
    },
    // Seeds an object straight into the store, around the service.
    async put(key, body, { contentType } = {}) {
      if (store === 'fake') s3.putObject(BUCKET, key, body, { contentType });
      else await s3.client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body, ContentType: contentType }));
    },
    async keys() {
      if (store === 'fake') return s3.listKeys(BUCKET);
      const out = [];
      let token;
      do {
        const r = await s3.client.send(new ListObjectsV2Command({ Bucket: bucket, ContinuationToken: token }));
        for (const o of r.Contents ?? []) out.push(o.Key);
        token = r.IsTruncated ? r.NextContinuationToken : undefined;
      } while (token);
      return out.sort();
    },
    async get(key) {
      if (store === 'fake') return s3.getObject(BUCKET, key)?.body;
      try {
        const r = await s3.client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
        return Buffer.from(await r.Body.transformToByteArray());
      } catch (e) {
        if (e.name === 'NoSuchKey') return undefined;
        throw e;
      }
    },
    async stop() {
      await svc?.stop();
      await relay?.close();
      await web.close();
      await s3?.stop();
    },
  };
  try {
    await stack.startService();
  } catch (e) {
    await relay?.close();
    await web.close();
    await s3?.stop();
    throw e;
  }
  return stack;
}

// A TCP relay on loopback in front of the service, for the page to talk to. Its
// upload direction can be held to a rate shared by all its connections: unlike
// Chromium's own throttling, which only slows what the page is told, this slows
// the bytes that reach the service. Nothing is buffered beyond the chunk in hand:
// the browser's socket fills and waits.
export async function startRelay(targetPort) {
  let rate = Infinity; // bytes per second
  let nextFree = 0;
  const waiting = new Set(); // chunks held back: { timer, go }
  const sockets = new Set();
  const server = net.createServer((down) => {
    const up = net.connect(targetPort, '127.0.0.1');
    sockets.add(down).add(up);
    const drop = () => {
      down.destroy();
      up.destroy();
    };
    for (const s of [down, up]) s.on('error', drop).on('close', () => sockets.delete(s));
    // What was written still goes out before the other side is ended.
    down.on('close', () => up.end());
    up.on('close', () => down.end());
    up.pipe(down);
    const forward = (chunk) => {
      if (up.destroyed) return;
      if (up.write(chunk)) down.resume();
      else up.once('drain', () => down.resume());
    };
    down.on('data', (chunk) => {
      down.pause();
      if (rate === Infinity) return forward(chunk);
      const now = Date.now();
      nextFree = Math.max(now, nextFree) + (chunk.length / rate) * 1000;
      const w = { go: () => { clearTimeout(w.timer); waiting.delete(w); forward(chunk); } };
      w.timer = setTimeout(w.go, nextFree - now);
      waiting.add(w);
    });
    down.on('end', () => up.end());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    limitUploads(bytesPerSecond) {
      rate = bytesPerSecond;
      nextFree = 0;
      if (rate === Infinity) for (const w of [...waiting]) w.go();
    },
    async close() {
      for (const w of [...waiting]) clearTimeout(w.timer);
      const closed = new Promise((resolve) => server.close(resolve));
      for (const s of sockets) s.destroy();
      await closed;
    },
  };
}

// Inside a describe(): before its first test, the stack (startStack's options), a
// browser and, with `dir`, an empty folder; after its last, all of them go.
// set({ stack, browser, dir }) runs once they are there.
export function onStack(set, { dir = false, ...stackOptions } = {}) {
  let stack, browser, folder;
  before(async () => {
    stack = await startStack(stackOptions);
    browser = await launchBrowser();
    if (dir) folder = tempDir();
    set({ stack, browser, dir: folder });
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });
}

// One Chromium with a fresh profile; close() ends it and removes the profile.
// `args` go to Chromium after the usual ones; `httpCredentials` answer a login.
export async function launchBrowser({ viewport = { width: 1280, height: 800 }, colorScheme = 'light', args = [], httpCredentials } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'bucketdesk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    httpCredentials,
    viewport,
    colorScheme,
    acceptDownloads: true,
    timeout: 30_000,
  });
  context.setDefaultTimeout(30_000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the app and waits until the listing has been shown (or failed).
export async function openApp(browser, stack, { hash = '', waitFor = '.tbody, .state:not([role=status])' } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.pageErrors = errors;
  await page.goto(`${stack.web.url}/${hash}`);
  if (waitFor) await page.locator(waitFor).first().waitFor();
  return page;
}

// The rows on screen, by their visible name (folders end with "/").
export async function rowNames(page) {
  return page.locator('.tbody .tr .name-main').allTextContents();
}

export function row(page, name) {
  return page.locator('.tbody .tr', { has: page.locator('.name-main', { hasText: new RegExp(`^${escapeRe(name)}$`) }) });
}

export function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export async function expectNoSeriousA11yViolations(page, what) {
  // Evaluated rather than added as a <script>: the page's content policy refuses inline script.
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const text = bad
    .map((v) => `${v.impact} ${v.id}: ${v.help}\n${v.nodes.slice(0, 3).map((n) => `    ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')}`)
    .join('\n');
  assert.equal(bad.length, 0, `accessibility violations on ${what}:\n${text}`);
}

// Slows this page's uploads (bytes per second) so that progress can be watched.
export async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

// Drops real files and folders from the disk on the page, as a drag from a
// file manager would (the drop carries file system entries).
export async function dropPaths(page, paths, at = { x: 400, y: 400 }) {
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', { type, x: at.x, y: at.y, data });
  }
  await cdp.detach();
}

// Resolves once every request the page has started so far has been reported to
// page.on('request'): Chromium reports a page's requests in the order it starts
// them, so the page starts one more and this waits for that one.
export async function requestsReported(page) {
  const url = `${new URL(page.url()).origin}/?reported=${crypto.randomUUID()}`;
  const seen = page.waitForRequest(url);
  await page.evaluate((u) => { fetch(u).catch(() => {}); }, url);
  await seen;
}

export function tempDir(prefix = 'bucketdesk-browser-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function waitFor(fn, { timeout = 30_000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Seeks a media element to `to` seconds once it has its metadata; what it then reports.
// A media element that cannot load fires neither event: this fails, never waits forever.
export function seekMedia(media, to) {
  return media.evaluate(async (v, at) => {
    const event = (name) => new Promise((r, j) => {
      v.addEventListener(name, r, { once: true });
      v.addEventListener('error', () => j(new Error(`media error ${v.error?.code}`)), { once: true });
      setTimeout(() => j(new Error(`no ${name} within 20 s`)), 20_000);
    });
    if (v.readyState < 1) await event('loadedmetadata');
    v.currentTime = at;
    await event('seeked');
    return { time: v.currentTime, duration: v.duration, seekable: v.seekable.length ? v.seekable.end(0) : 0 };
  }, to);
}
