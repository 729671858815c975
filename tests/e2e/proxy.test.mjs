// deploy/nginx.conf end to end: nginx runs that file (ports, paths and two time limits
// replaced) in front of the service on a real store, with a counting TCP relay between nginx and
// the service, so the test sees exactly which bytes nginx passes on and when.
// Proves: no login -> 401 and not one byte reaches the service (only the health check is
// open); with the login the front end and the API share one origin, the Host header reaches
// the service as sent and the password does not; a 200 MiB upload reaches the service while
// the client is still sending; a download is not spooled by nginx and comes back
// byte-identical; a client that stalls in its header or body is cut off by nginx.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { GetObjectCommand, PutObjectCommand } from '@aws-sdk/client-s3';
import { freePort } from './lib/service.mjs';
import { startServiceOnStore } from './lib/store.mjs';
import { deploySite, findNginx, startNginx, writeHtpasswd } from './lib/nginx.mjs';

const NGINX = findNginx();
const MiB = 1024 * 1024;
const UPLOAD_MIB = 200;
const HEADER_TIMEOUT_S = 1;
const BODY_TIMEOUT_S = 3;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves true when `sock` closes within `ms`, false otherwise (and leaves no timer behind).
function closedWithin(sock, ms) {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(false), ms);
    sock.once('close', () => { clearTimeout(t); resolve(true); });
  });
}

// A TCP relay that counts the bytes going each way; `capture` (when a string) collects
// what nginx sends to the service, up to 1 MiB.
async function startRelay(targetPort) {
  const st = { up: 0, down: 0, connections: 0, capture: null };
  const sockets = new Set();
  const server = net.createServer((c) => {
    st.connections++;
    const u = net.connect(targetPort, '127.0.0.1');
    sockets.add(c);
    sockets.add(u);
    const pipe = (from, to, count) => {
      from.on('data', (d) => {
        count(d);
        if (!to.write(d)) from.pause();
      });
      to.on('drain', () => from.resume());
      from.on('end', () => to.end());
    };
    pipe(c, u, (d) => {
      st.up += d.length;
      if (st.capture !== null && st.capture.length < MiB) st.capture += d.toString('latin1');
    });
    pipe(u, c, (d) => { st.down += d.length; });
    for (const [a, b] of [[c, u], [u, c]]) {
      a.on('error', () => b.destroy());
      a.on('close', () => { sockets.delete(a); b.destroy(); });
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  st.port = server.address().port;
  st.stop = async () => {
    for (const s of sockets) s.destroy();
    server.close();
    await once(server, 'close');
  };
  return st;
}

// One request on a fresh connection: {status, headers, body}.
function request(port, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

function smallForm(key, data) {
  const boundary = 'bd' + crypto.randomBytes(8).toString('hex');
  const body = Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="f.bin"\r\n\r\n${data}\r\n--${boundary}--\r\n`,
  );
  return { body, contentType: `multipart/form-data; boundary=${boundary}` };
}

// Waits until value() has stayed the same for `quietMs`; returns it.
async function settle(value, { quietMs = 500, maxMs = 15000 } = {}) {
  const end = Date.now() + maxMs;
  let v = value();
  let since = Date.now();
  while (Date.now() < end) {
    await sleep(50);
    const now = value();
    if (now !== v) { v = now; since = Date.now(); }
    else if (Date.now() - since >= quietMs) return v;
  }
  return v;
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(10);
  }
}

function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    let entries = [];
    try { entries = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else out.push(path.join(d, e.name));
    }
  };
  walk(dir);
  return out;
}

describe('deploy/nginx.conf in front of the service', { skip: NGINX ? false : 'nginx is not installed (scripts/setup installs it)' }, () => {
  let tmp, env, relay, proxy, origin, auth;
  const password = crypto.randomBytes(12).toString('base64url');
  const indexHtml = '<!doctype html><title>bucketdesk</title>\n';

  // The service's request log: "METHOD path" for each request it served.
  const TS = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;
  const requestLog = () => [...env.svc.stderr().matchAll(new RegExp(`^${TS} ([A-Z]+) (.*) \\S+$`, 'gm'))].map((m) => `${m[1]} ${m[2]}`);

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-proxy-'));
    const port = await freePort();
    origin = `http://127.0.0.1:${port}`;
    const svcTmp = path.join(tmp, 'service-tmp');
    fs.mkdirSync(svcTmp);
    // A further name the site answers to, listed as docs/deploy.md says.
    env = await startServiceOnStore({ env: { FRONTEND_ORIGIN: origin, TMPDIR: svcTmp, BUCKETDESK_ALLOWED_HOSTS: 'files.example.test' } });
    await env.s3.client.send(new PutObjectCommand({ Bucket: env.s3.bucket, Key: 'seeded.txt', Body: 'seeded content' }));
    await env.s3.client.send(new PutObjectCommand({ Bucket: env.s3.bucket, Key: 'health', Body: 'an object named health' }));
    relay = await startRelay(env.svc.port);

    const www = path.join(tmp, 'www');
    fs.mkdirSync(www, { mode: 0o755 });
    fs.writeFileSync(path.join(www, 'index.html'), indexHtml, { mode: 0o644 });
    fs.writeFileSync(path.join(www, 'config.json'), JSON.stringify({ apiBase: '' }), { mode: 0o644 });
    const htpasswd = path.join(tmp, 'htpasswd');
    auth = writeHtpasswd(htpasswd, 'alice', password);

    const site = deploySite({
      port, upstreamPort: relay.port, root: www, htpasswd, dir: tmp,
      edits: [
        [/client_header_timeout \S+;/, `client_header_timeout ${HEADER_TIMEOUT_S}s;`],
        [/client_body_timeout \S+;/, `client_body_timeout ${BODY_TIMEOUT_S}s;`],
      ],
    });
    proxy = await startNginx({ bin: NGINX, dir: tmp, site, port });
  });

  after(async () => {
    await proxy?.stop();
    await relay?.stop();
    await env?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('without the login: 401, and not one byte reaches the service', async () => {
    const upBefore = relay.up;
    const logBefore = requestLog().length;
    const form = smallForm('seeded.txt', 'overwritten');
    const wrong = (cred) => 'Basic ' + Buffer.from(cred).toString('base64');
    const cases = [
      { name: 'front end', path: '/' },
      { name: 'front end file', path: '/config.json' },
      { name: 'listing', path: '/api/files' },
      { name: 'download', path: '/api/files/seeded.txt' },
      { name: 'upload', method: 'POST', path: '/api/files', headers: { 'Content-Type': form.contentType }, body: form.body },
      { name: 'delete', method: 'DELETE', path: '/api/files/seeded.txt' },
      { name: 'preflight', method: 'OPTIONS', path: '/api/files', headers: { Origin: origin, 'Access-Control-Request-Method': 'DELETE' } },
      { name: 'wrong password', path: '/api/files', headers: { Authorization: wrong('alice:' + password + 'x') } },
      { name: 'unknown user', path: '/api/files', headers: { Authorization: wrong('bob:' + password) } },
      { name: 'not basic', path: '/api/files', headers: { Authorization: 'Bearer ' + password } },
      { name: 'dot segments past health', path: '/api/health/../files' },
      { name: 'encoded dot segments', path: '/api/%2e%2e/api/files' },
    ];
    for (const c of cases) {
      const r = await request(proxy.port, c);
      assert.equal(r.status, 401, c.name);
      assert.equal(r.headers['www-authenticate'], 'Basic realm="bucketdesk"', c.name);
      assert.ok(!r.body.includes('seeded'), c.name);
    }
    assert.equal(relay.up, upBefore, 'no byte went to the service');
    assert.equal(requestLog().length, logBefore, 'the service logged no request');
    const kept = await env.s3.client.send(new GetObjectCommand({ Bucket: env.s3.bucket, Key: 'seeded.txt' }));
    assert.equal(await kept.Body.transformToString(), 'seeded content', 'neither overwritten nor deleted');
  });

  test('without the login only the health check passes, and the service sees it as /api/health', async () => {
    // nginx matches locations on the decoded path; each of these decodes to /api/health,
    // and none may reach the service as anything else (the object named "health", say).
    const paths = ['/api/health', '/api/%68ealth', '/api/files/..%2Fhealth', '/api/files/x/..%2F..%2Fhealth', '/api//health'];
    const logBefore = requestLog().length;
    for (const p of paths) {
      const r = await request(proxy.port, { path: p });
      assert.equal(r.status, 200, p);
      assert.equal(r.body.toString(), '{"status":"ok"}\n', p);
    }
    await waitFor(() => requestLog().length >= logBefore + paths.length, 5000, 'the request log');
    assert.deepEqual(requestLog().slice(logBefore), paths.map(() => 'GET /api/health'));
    // A load balancer names the machine by its address, a name the service does not know:
    // the check reaches it as localhost all the same.
    const lb = await request(proxy.port, { path: '/api/health', headers: { Host: '10.1.2.3' } });
    assert.equal(lb.status, 200, lb.body.toString());
  });

  test('with the login: front end and API under one origin; Host as sent, no password to the service', async () => {
    const h = { Authorization: auth };
    const page = await request(proxy.port, { path: '/', headers: h });
    assert.equal(page.status, 200);
    assert.equal(page.body.toString(), indexHtml);
    assert.match(page.headers['content-type'], /^text\/html/);
    const cfg = await request(proxy.port, { path: '/config.json', headers: h });
    assert.deepEqual(JSON.parse(cfg.body), { apiBase: '' });

    const list = await request(proxy.port, { path: '/api/files', headers: h });
    assert.equal(list.status, 200);
    assert.deepEqual(JSON.parse(list.body).files.map((f) => f.key), ['health', 'seeded.txt']);

    // What nginx sends the service: the browser's Host (with its port), no Authorization.
    relay.capture = '';
    const dl = await request(proxy.port, { path: '/api/files/seeded.txt', headers: { ...h, Host: 'files.example.test:8443' } });
    const sent = relay.capture;
    relay.capture = null;
    assert.equal(dl.status, 200);
    assert.equal(dl.body.toString(), 'seeded content');
    const head = sent.slice(sent.indexOf('GET /api/files/seeded.txt '));
    const lines = head.slice(0, head.indexOf('\r\n\r\n')).split('\r\n');
    assert.ok(lines.length > 1, `request head seen by the service: ${JSON.stringify(sent.slice(0, 500))}`);
    assert.deepEqual(lines.filter((l) => /^host:/i.test(l)), ['Host: files.example.test:8443']);
    assert.deepEqual(lines.filter((l) => /^authorization:/i.test(l)), []);
    // A name the service does not know (a rebinding page's, say) is refused behind the proxy too.
    const rebound = await request(proxy.port, { path: '/api/files/seeded.txt', headers: { ...h, Host: `rebind.test:${proxy.port}` } });
    assert.equal(rebound.status, 421);
    assert.equal(rebound.body.toString(), `{"error":"check host: \\"rebind.test:${proxy.port}\\" is not an allowed host"}\n`);

    // A same-origin write from the page, as a browser sends it.
    const browser = { ...h, Origin: origin, 'Sec-Fetch-Site': 'same-origin' };
    const form = smallForm('docs/new.txt', 'new file');
    const up = await request(proxy.port, { method: 'POST', path: '/api/files', headers: { ...browser, 'Content-Type': form.contentType }, body: form.body });
    assert.equal(up.status, 201, up.body.toString());
    assert.deepEqual(JSON.parse(up.body), { key: 'docs/new.txt' });
    const del = await request(proxy.port, { method: 'DELETE', path: '/api/files/docs/new.txt', headers: browser });
    assert.equal(del.status, 200, del.body.toString());
    assert.deepEqual(JSON.parse(del.body), { deleted: 'docs/new.txt' });
  });

  test('the page comes with a strict content policy, may not be framed, and is never sniffed; API replies stay as the service sent them', async () => {
    const h = { Authorization: auth };
    for (const p of ['/', '/config.json']) {
      const r = await request(proxy.port, { path: p, headers: h });
      assert.equal(r.status, 200);
      const csp = Object.fromEntries((r.headers['content-security-policy'] ?? '').split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v.join(' ')]));
      assert.deepEqual(
        [csp['default-src'], csp['script-src'], csp['connect-src'], csp['img-src'], csp['object-src'], csp['frame-ancestors']],
        ["'self'", `${origin}/app.js`, "'self'", "'self' blob: data:", "'none'", "'none'"], `${p}: ${r.headers['content-security-policy']}`);
      assert.equal(r.headers['x-frame-options'], 'DENY');
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
    }
    const list = await request(proxy.port, { path: '/api/files', headers: h });
    assert.equal(list.status, 200);
    assert.equal(list.headers['content-security-policy'], undefined);
    assert.equal(list.headers['x-frame-options'], undefined);
  });

  test(`a ${UPLOAD_MIB} MiB upload reaches the service while the client is still sending; its download is not spooled and comes back byte-identical`, { timeout: 180000 }, async () => {
    const base = crypto.randomBytes(MiB);
    const block = (i) => {
      const b = Buffer.from(base);
      b.writeUInt32BE(i, 0);
      b.writeUInt32BE(i, MiB / 2);
      return b;
    };
    const boundary = 'bd' + crypto.randomBytes(12).toString('hex');
    const head = Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\nbig/upload.bin\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="upload.bin"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n',
    );
    const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
    const sentHash = crypto.createHash('sha256');

    const upBefore = relay.up;
    const req = http.request({
      host: '127.0.0.1', port: proxy.port, method: 'POST', path: '/api/files', agent: false,
      headers: {
        Authorization: auth, Origin: origin, 'Sec-Fetch-Site': 'same-origin',
        'Content-Type': `multipart/form-data; boundary=${boundary}`,
        'Content-Length': head.length + UPLOAD_MIB * MiB + tail.length,
      },
    });
    let early = null;
    const reply = new Promise((resolve, reject) => {
      req.on('response', (res) => {
        early = res.statusCode;
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      });
      req.on('error', reject);
    });
    const send = async (buf) => {
      if (early !== null) throw new Error(`answered ${early} before the body was sent`);
      if (!req.write(buf)) await Promise.race([once(req, 'drain'), reply]);
    };

    // Send the first 120 MiB and stop. A proxy that buffers request bodies would hold all of
    // it until the end of the body; this one must have passed nearly all of it on.
    const pauseAt = 120;
    await send(head);
    for (let i = 0; i < pauseAt; i++) {
      const b = block(i);
      sentHash.update(b);
      await send(b);
    }
    const clientSent = head.length + pauseAt * MiB;
    // Loopback socket buffers between client, nginx and relay hold a few MiB at most.
    const atLeast = clientSent - 24 * MiB;
    await waitFor(() => relay.up - upBefore >= atLeast, 20000,
      `the service to receive ${atLeast} of the ${clientSent} bytes sent so far (has ${relay.up - upBefore})`);
    assert.deepEqual(filesUnder(path.join(tmp, 'client_body_temp')), [], 'nginx spooled no body to disk');
    for (let i = pauseAt; i < UPLOAD_MIB; i++) {
      const b = block(i);
      sentHash.update(b);
      await send(b);
    }
    req.end(tail);
    const r = await reply;
    assert.equal(r.status, 201, r.body);
    assert.deepEqual(JSON.parse(r.body), { key: 'big/upload.bin' });
    const expected = sentHash.digest('hex');

    // Download: take the first bytes, then stop reading. nginx may not pull the rest from
    // the service (into memory or its temporary files) while the client does not read.
    const downBefore = relay.down;
    const res = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: proxy.port, path: '/api/files/big/upload.bin', headers: { Authorization: auth }, agent: false }, resolve)
        .on('error', reject);
    });
    assert.equal(res.statusCode, 200);
    assert.match(res.headers['content-disposition'] ?? '', /^attachment/);
    const got = crypto.createHash('sha256');
    let received = 0;
    let firstBytes;
    const first = new Promise((r) => { firstBytes = r; });
    res.on('data', (d) => {
      got.update(d);
      received += d.length;
      if (firstBytes) {
        res.pause();
        firstBytes();
        firstBytes = null;
      }
    });
    const ended = once(res, 'end');
    await first;
    // Socket buffers on the way may hold a few MiB (8 MiB measured here; loopback autotuning
    // could allow more); a buffering proxy takes all 200.
    const pulled = (await settle(() => relay.down)) - downBefore;
    assert.ok(pulled < UPLOAD_MIB * MiB / 2, `nginx read ${(pulled / MiB).toFixed(1)} MiB from the service for a client that read nothing`);
    assert.deepEqual(filesUnder(path.join(tmp, 'proxy_temp')), [], 'nginx spooled no reply to disk');
    res.resume();
    await ended;
    assert.equal(received, UPLOAD_MIB * MiB);
    assert.equal(got.digest('hex'), expected, 'downloaded bytes equal the uploaded bytes');
  });

  test('a client that stalls half-way through its request header is cut off by the proxy', async () => {
    const upBefore = relay.up;
    const logBefore = requestLog().length;
    const sock = net.connect(proxy.port, '127.0.0.1');
    await once(sock, 'connect');
    const t0 = Date.now();
    sock.write(`GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${auth}\r\nX-Half: `);
    const got = [];
    sock.on('data', (d) => got.push(d));
    sock.on('error', () => {});
    const closed = await closedWithin(sock, 15000);
    const elapsed = Date.now() - t0;
    sock.destroy();
    assert.ok(closed, 'nginx closed the connection');
    assert.ok(elapsed >= HEADER_TIMEOUT_S * 1000 * 0.8 && elapsed < HEADER_TIMEOUT_S * 1000 + 5000, `closed after ${elapsed} ms`);
    const reply = Buffer.concat(got).toString('latin1');
    assert.ok(reply === '' || reply.startsWith('HTTP/1.1 408'), `no answer but a timeout: ${reply.slice(0, 100)}`);
    assert.equal(relay.up, upBefore, 'nothing reached the service');
    assert.equal(requestLog().length, logBefore);
  });

  test('a client that stalls in the middle of its upload body is cut off, and the service ends the request', async () => {
    const logBefore = requestLog().filter((l) => l === 'POST /api/files').length;
    const boundary = 'bdstall';
    const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="stall.bin"\r\n\r\n`;
    const sock = net.connect(proxy.port, '127.0.0.1');
    await once(sock, 'connect');
    sock.on('error', () => {});
    sock.write(
      `POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${auth}\r\n` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${8 * MiB}\r\n\r\n${head}`,
    );
    sock.write(Buffer.alloc(MiB, 'a'));
    const t0 = Date.now();
    const closed = await closedWithin(sock, 20000);
    const elapsed = Date.now() - t0;
    sock.destroy();
    assert.ok(closed, 'nginx closed the connection');
    assert.ok(elapsed >= BODY_TIMEOUT_S * 1000 * 0.8 && elapsed < BODY_TIMEOUT_S * 1000 + 8000, `closed after ${elapsed} ms`);
    // The cut reaches the service too: its request ends instead of waiting for the rest.
    await waitFor(() => requestLog().filter((l) => l === 'POST /api/files').length > logBefore, 10000, 'the service to end the stalled upload');
  });
});
