// The service's spine end to end: start-up and its failures, the settings lines,
// the HTTP server's own answers, CORS, routing answers and the request log.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startService, startExpectExit, rawRequest, parseReply, freePort, defaultEnv } from './lib/service.mjs';
import { onFakeS3 } from './lib/suites.mjs';

const TS = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;
const DUR = String.raw`(0s|[1-9]\d{0,2}ms|\d+(\.\d{1,3})?s)`;

// Sends `head`, then `piece` over and over, as fast as the socket takes it, until
// the server answers and closes, `capBytes` have gone out or `ms` have passed.
// Resolves with what the server sent and whether it closed the connection.
function flood(port, head, piece, { capBytes = 32 << 20, ms = 10000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let sent = 0, closed = false, done = false;
    const sock = net.connect(port, '127.0.0.1');
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ reply: Buffer.concat(chunks).toString('latin1'), closed, sent });
    };
    const timer = setTimeout(finish, ms);
    const pump = () => {
      while (!done && !closed && sent < capBytes) {
        sent += piece.length;
        if (!sock.write(piece)) return sock.once('drain', pump);
      }
    };
    sock.on('connect', () => { sock.write(head); pump(); });
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => { closed = true; finish(); });
    sock.on('close', () => { closed = true; finish(); });
    sock.on('error', () => { closed = true; finish(); });
  });
}

// Splits stderr into log lines and checks each has the log-line form.
function logLines(stderr) {
  const lines = stderr.split('\n');
  assert.equal(lines.pop(), '', 'stderr ends with a line feed');
  for (const l of lines) assert.match(l, new RegExp(`^${TS} `), `log line form: ${l}`);
  return lines.map((l) => l.slice(20));
}

describe('start-up failures', () => {
  const cases = [
    { name: 'region and bucket both missing', env: { S3_BUCKET: undefined, AWS_REGION: undefined }, msg: 'AWS_REGION is required' },
    { name: 'region of white space only', env: { AWS_REGION: ' \t\u3000 ' }, msg: 'AWS_REGION is required' },
    { name: 'bucket missing', env: { S3_BUCKET: undefined }, msg: 'S3_BUCKET is required' },
    { name: 'bucket empty', env: { S3_BUCKET: '' }, msg: 'S3_BUCKET is required' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const port = await freePort();
      const { code, stderr } = await startExpectExit({ env: { ...defaultEnv, ...c.env }, port });
      assert.equal(code, 1);
      assert.deepEqual(logLines(stderr), [c.msg]);
    });
  }

  test('address in use: both settings lines, then the listener error', async () => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const port = blocker.address().port;
    try {
      const { code, stderr } = await startExpectExit({ env: defaultEnv, port });
      assert.equal(code, 1);
      assert.deepEqual(logLines(stderr), [
        'storage config bucket="test-bucket" region="us-east-1" endpoint="http://127.0.0.1:1" path_style=false prefix=""',
        `listening on 127.0.0.1:${port}`,
        `listen tcp 127.0.0.1:${port}: bind: address already in use`,
      ]);
    } finally {
      blocker.close();
    }
  });

  test('a malformed address is fatal with the listener error', async () => {
    const { code, stderr } = await startExpectExit({ env: { ...defaultEnv, SERVER_ADDR: ' 127.0.0.1 ' } });
    assert.equal(code, 1);
    const lines = logLines(stderr);
    assert.equal(lines[1], 'listening on 127.0.0.1');
    assert.equal(lines[2], 'listen tcp 127.0.0.1: address 127.0.0.1: missing port in address');
  });
});

describe('start-up log', () => {
  test('in the default environment: exactly the two settings lines, then the requests', async () => {
    const svc = await startService();
    try {
      const lines = logLines(svc.stderr());
      assert.deepEqual(lines.slice(0, 2), [
        'storage config bucket="test-bucket" region="us-east-1" endpoint="http://127.0.0.1:1" path_style=false prefix=""',
        `listening on 127.0.0.1:${svc.port}`,
      ]);
      // the harness's own health checks, nothing else
      for (const l of lines.slice(2)) assert.match(l, new RegExp(`^GET /api/health ${DUR}$`));
    } finally {
      await svc.stop();
    }
  });
});

describe('settings lines', () => {
  test('empty endpoint and prefix show as "", values quoted', async () => {
    const svc = await startService({ env: { AWS_ENDPOINT_URL: undefined, S3_PREFIX: ' /a "b"/ ', AWS_USE_PATH_STYLE: ' TRUE ' } });
    try {
      const lines = logLines(svc.stderr());
      assert.equal(lines[0], 'storage config bucket="test-bucket" region="us-east-1" endpoint="" path_style=true prefix="a \\"b\\""');
      assert.equal(lines[1], `listening on 127.0.0.1:${svc.port}`);
    } finally {
      await svc.stop();
    }
    const svc2 = await startService({ env: { S3_PREFIX: '///' } });
    try {
      assert.match(svc2.stderr(), /endpoint="http:\/\/127\.0\.0\.1:1" path_style=false prefix=""\n/);
    } finally {
      await svc2.stop();
    }
  });
});

describe('BUCKETDESK_ALLOWED_HOSTS', () => {
  test('adds names clients may reach the service by, port aside; others still get 421', async () => {
    const svc = await startService({ env: { BUCKETDESK_ALLOWED_HOSTS: ' files.example.test , other.test:1' } });
    try {
      const get = async (host, origin) => parseReply(await rawRequest(svc.port, Buffer.from(
        `GET /api/health HTTP/1.1\r\nHost: ${host}\r\n${origin ? `Origin: http://${host}\r\n` : ''}Connection: close\r\n\r\n`, 'latin1')));
      for (const origin of [true, false]) {
        for (const [host, status] of [['files.example.test:8443', 200], ['FILES.example.test', 200], ['other.test:2', 200],
          ['127.0.0.1:9', 200], ['evil.test', 421], ['sub.files.example.test', 421]])
          assert.equal((await get(host, origin)).status, status, `${host}${origin ? ' with Origin' : ''}`);
      }
    } finally {
      await svc.stop();
    }
  });
});

describe('BUCKETDESK_UPLOAD_SECRET', () => {
  const secret = 'spine-upload-secret-0123456789';
  let one, two, own, other;
  onFakeS3((got) => ({ one, two, own, other } = got), {
    services: { one: { BUCKETDESK_UPLOAD_SECRET: secret }, two: { BUCKETDESK_UPLOAD_SECRET: ` ${secret}\t` }, own: {}, other: {} },
  });
  const tus = { 'Tus-Resumable': '1.0.0' };
  const create = async (svc) => {
    const r = await fetch(`${svc.url}/api/uploads`, {
      method: 'POST', headers: { ...tus, 'Upload-Length': '10', 'Upload-Metadata': `filename ${Buffer.from('s.bin').toString('base64')}` },
    });
    assert.equal(r.status, 201, await r.text());
    return r.headers.get('location');
  };
  const offset = async (svc, id) => {
    const r = await fetch(`${svc.url}${id}`, { method: 'HEAD', headers: tus });
    return r.status === 200 ? r.headers.get('upload-offset') : r.status;
  };

  test('the same key (trimmed) on two processes: either resumes the other\'s upload; unset, only its own', async () => {
    const shared = await create(one);
    assert.equal(await offset(two, shared), '0');
    assert.equal(await offset(own, shared), 404);
    const random = await create(own);
    assert.equal(await offset(own, random), '0');
    assert.equal(await offset(other, random), 404);
    assert.equal(await offset(one, random), 404);
  });

  test('shorter than 16 bytes: start-up fails saying so', async () => {
    const { code, stderr } = await startExpectExit({ env: { ...defaultEnv, BUCKETDESK_UPLOAD_SECRET: ' 0123456789abcde ' } });
    assert.equal(code, 1);
    assert.deepEqual(logLines(stderr), ['BUCKETDESK_UPLOAD_SECRET is too short: give at least 16 bytes']);
  });
});

describe('HTTP answers', () => {
  let svc;
  before(async () => { svc = await startService({ env: { FRONTEND_ORIGIN: 'http://app.example' } }); });
  after(async () => { await svc?.stop(); });

  const raw = async (text) => parseReply(await rawRequest(svc.port, Buffer.from(text, 'latin1')));

  test('CORS headers only for the exact origin', async () => {
    const cases = [
      { origin: 'http://app.example', cors: true },
      { origin: 'http://APP.example', cors: false },
      { origin: 'http://app.example/', cors: false },
      { origin: undefined, cors: false },
    ];
    for (const c of cases) {
      const r = await fetch(`${svc.url}/api/health`, { headers: c.origin ? { Origin: c.origin } : {} });
      assert.equal(r.status, 200);
      assert.equal(await r.text(), '{"status":"ok"}\n');
      assert.equal(r.headers.get('access-control-allow-origin'), c.cors ? 'http://app.example' : null, c.origin);
      assert.equal(r.headers.get('access-control-allow-methods'), c.cors ? 'GET,POST,DELETE,OPTIONS' : null);
      assert.equal(r.headers.get('access-control-allow-headers'), c.cors ? 'Content-Type' : null);
    }
    // only the first of two Origin headers counts
    const two = await raw('GET /api/health HTTP/1.1\r\nHost: x\r\nOrigin: http://app.example\r\nOrigin: http://other\r\nConnection: close\r\n\r\n');
    assert.equal(two.headers['access-control-allow-origin'], 'http://app.example');
  });

  test('OPTIONS on any path is 204, empty, and not logged', async () => {
    const before = svc.stderr();
    for (const p of ['/api/files', '/nowhere', '/api/files/a']) {
      const r = await fetch(`${svc.url}${p}`, { method: 'OPTIONS', headers: { Origin: 'http://app.example' } });
      assert.equal(r.status, 204);
      assert.equal(await r.text(), '');
      assert.equal(r.headers.get('access-control-allow-origin'), 'http://app.example');
    }
    await fetch(`${svc.url}/api/health`).then((r) => r.text());
    await svc.waitForLog(/GET \/api\/health \S+\n$/);
    assert.doesNotMatch(svc.stderr().slice(before.length), /OPTIONS/);
  });

  test('404, 405 and their plain-text bodies', async () => {
    const cases = [
      { method: 'GET', path: '/api/health/', status: 404, body: '404 page not found\n' },
      { method: 'GET', path: '/API/health', status: 404, body: '404 page not found\n' },
      { method: 'PUT', path: '/api/files/a', status: 405, body: 'method not allowed\n' },
      { method: 'HEAD', path: '/api/files', status: 405, body: '' },
      { method: 'options', path: '/api/files', status: 405, body: 'method not allowed\n' },
    ];
    for (const c of cases) {
      const r = await raw(`${c.method} ${c.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
      assert.equal(r.status, c.status, `${c.method} ${c.path}`);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
      assert.equal(r.headers.allow, undefined);
      assert.equal(r.body, c.body);
      if (c.method !== 'HEAD') assert.equal(r.headers['content-length'], String(c.body.length));
    }
  });

  test('307 to the cleaned path', async () => {
    const get = await raw('GET /api//files?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
    assert.equal(get.status, 307);
    assert.equal(get.headers.location, '/api/files?x=1');
    assert.equal(get.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(get.body, '<a href="/api/files?x=1">Temporary Redirect</a>.\n\n');
    const del = await raw('DELETE /api//files/a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
    assert.equal(del.status, 307);
    assert.equal(del.headers.location, '/api/files/a%20b');
    assert.equal(del.headers['content-type'], undefined);
    assert.equal(del.body, '');
  });

  test('HEAD on health: length 16 and no body', async () => {
    // a second request on the same connection shows that no body bytes came in between
    const r = await rawRequest(svc.port, Buffer.from(
      'HEAD /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
    const text = r.toString('latin1');
    const second = text.indexOf('HTTP/1.1', 1);
    const head = parseReply(Buffer.from(text.slice(0, second), 'latin1'));
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], '16');
    assert.equal(head.headers['content-type'], 'application/json');
    assert.equal(head.body, '');
    assert.equal(parseReply(Buffer.from(text.slice(second), 'latin1')).body, '{"status":"ok"}\n');
  });

  test('asterisk target', async () => {
    const get = await raw('GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    assert.equal(get.status, 400);
    assert.equal(get.headers.connection, 'close');
    assert.equal(get.body, '');
    await svc.waitForLog(/GET \* \S+\n$/);
    const before = svc.stderr();
    const opt = await raw('OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.example\r\nConnection: close\r\n\r\n');
    assert.equal(opt.status, 200);
    assert.equal(opt.headers['content-length'], '0');
    assert.equal(opt.headers['access-control-allow-origin'], undefined);
    assert.equal(opt.body, '');
    await fetch(`${svc.url}/api/health`).then((r) => r.text());
    await svc.waitForLog(/GET \/api\/health \S+\n$/);
    assert.doesNotMatch(svc.stderr().slice(before.length), /OPTIONS/);
  });

  test('header block over the limit: 431, no CORS, not logged', async () => {
    const before = svc.stderr();
    const big = 'x'.repeat(1048576 + 4096);
    const r = await raw(`GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.example\r\nX-Big: ${big}\r\n\r\n`);
    assert.equal(r.statusLine, 'HTTP/1.1 431 Request Header Fields Too Large');
    assert.equal(r.body, '431 Request Header Fields Too Large');
    assert.equal(r.headers['access-control-allow-origin'], undefined);
    // a megabyte of headers is still fine
    const ok = await raw(`GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${'y'.repeat(1048576 - 200)}\r\nConnection: close\r\n\r\n`);
    assert.equal(ok.status, 200);
    assert.doesNotMatch(svc.stderr().slice(before.length), /431|X-Big/);
  });

  test('malformed requests get the server\'s plain 400', async () => {
    for (const req of [
      'GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
      'POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
      'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n',
    ]) {
      const r = await raw(req);
      assert.equal(r.status, 400, req);
      assert.equal(r.headers.connection, 'close');
      assert.equal(r.body, '400 Bad Request');
    }
  });

  test('endless chunk extension or trailers: 400 and the connection closes', async () => {
    const head = 'POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n';
    const cases = [
      { name: 'chunk extension', head: `${head}1;a=`, piece: Buffer.alloc(65536, 'a') },
      { name: 'trailer lines', head: `${head}0\r\n`, piece: Buffer.from('X-T: v\r\n'.repeat(8192)) },
    ];
    for (const c of cases) {
      const r = await flood(svc.port, c.head, c.piece);
      assert.ok(r.closed, `${c.name}: the connection stayed open after ${r.sent} bytes`);
      const reply = parseReply(Buffer.from(r.reply, 'latin1'));
      assert.equal(reply.statusLine, 'HTTP/1.1 400 Bad Request', c.name);
      assert.equal(reply.headers.connection, 'close');
      assert.equal(reply.body, '400 Bad Request');
    }
    // the service is still there
    assert.equal((await fetch(`${svc.url}/api/health`)).status, 200);
  });

  test('cross-origin writes are refused with 403, logged like other requests', async () => {
    const refused = [
      `POST /api/files HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`,
      `DELETE /api/files/a HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:${svc.port}\r\nConnection: close\r\n\r\n`,
    ];
    for (const req of refused) {
      const r = await raw(req);
      assert.equal(r.status, 403, req);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body, '{"error":"cross-origin request refused"}\n');
      assert.equal(r.headers['access-control-allow-origin'], undefined);
    }
    await svc.waitForLog(new RegExp(`\\n${TS} DELETE /api/files/a ${DUR}\\n`));
    // the front end, the service's own origin and clients without either header reach the endpoint
    const passed = [
      'DELETE /api/files/a HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://app.example\r\nConnection: close\r\n\r\n',
      `DELETE /api/files/a HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nOrigin: http://127.0.0.1:${svc.port}\r\nConnection: close\r\n\r\n`,
      'DELETE /api/files/a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n',
    ];
    for (const req of passed) {
      // The store is unreachable: three attempts with back-off, slow on a loaded sanitizer build.
      const r = parseReply(await rawRequest(svc.port, Buffer.from(req, 'latin1'), { timeoutMs: 20000 }));
      assert.equal(r.status, 502, req);
      assert.match(r.body, /^\{"error":"delete file: /);
    }
  });

  test('DNS rebinding: on a loopback listener every request must name an allowed host, browser headers or not', async () => {
    const rebind = `rebind.test:${svc.port}`;
    const refused = (host) => `{"error":"check host: \\"${host}\\" is not an allowed host"}\n`;
    // What a page on http://rebind.test:<port> sends once the name points here: a
    // plain-http GET carries neither Origin nor Sec-Fetch-Site; other requests do.
    const page = `Origin: http://${rebind}\r\nSec-Fetch-Site: same-origin\r\n`;
    const attempts = [
      ['GET', '/api/files', ''], ['GET', '/api/browse?path=', ''], ['GET', '/api/content/a.txt', ''],
      ['GET', '/api/archive?path=', ''], ['GET', '/api/files/a.txt', ''], ['DELETE', '/api/files/a', page],
      ['POST', '/api/archive', `${page}Content-Length: 0\r\n`], ['GET', '/api/health', 'Sec-Fetch-Site: none\r\n'],
    ];
    for (const [method, target, extra] of attempts) {
      const r = await raw(`${method} ${target} HTTP/1.1\r\nHost: ${rebind}\r\n${extra}Connection: close\r\n\r\n`);
      assert.equal(r.status, 421, `${method} ${target}`);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body, refused(rebind));
    }
    await svc.waitForLog(new RegExp(`\\n${TS} error check host: "rebind\\.test:${svc.port}" is not an allowed host\\n${TS} GET /api/health ${DUR}\\n`));

    // Host values and what they get.
    const table = [
      ['localhost', 200], [`localhost:${svc.port}`, 200], ['LocalHost', 200],
      ['127.0.0.1', 200], [`127.0.0.1:${svc.port}`, 200], ['127.0.0.2:1', 200],
      ['[::1]', 200], [`[::1]:${svc.port}`, 200],
      ['rebind.test', 421], ['localhost.rebind.test', 421], ['0.0.0.0', 421], ['evil.example', 421],
      // the front end's host (FRONTEND_ORIGIN) is on the list too
      ['app.example', 200], ['app.example:8443', 200],
    ];
    for (const [host, status] of table) {
      const r = await raw(`GET /api/health HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      assert.equal(r.status, status, host);
      assert.equal(r.body, status === 200 ? '{"status":"ok"}\n' : refused(host), host);
    }
    // No Host at all comes from no browser: HTTP/1.0 allows it.
    for (const req of ['GET /api/health HTTP/1.0\r\n\r\n', 'GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n']) {
      const r = await raw(req);
      assert.equal(r.status, 200, req);
      assert.equal(r.body, '{"status":"ok"}\n');
    }
    // The front end's own Origin passes whatever name it reached the service by, and a
    // loopback Host passes whatever page sent it (the origin rule judges that).
    for (const req of [
      'GET /api/health HTTP/1.1\r\nHost: api.elsewhere\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://app.example\r\nConnection: close\r\n\r\n',
      `GET /api/health HTTP/1.1\r\nHost: localhost:${svc.port}\r\n${page}Connection: close\r\n\r\n`,
      'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://other.example\r\nConnection: close\r\n\r\n',
    ]) {
      const r = await raw(req);
      assert.equal(r.status, 200, req);
      assert.equal(r.body, '{"status":"ok"}\n');
    }
    // Two Host lines: which one counts is unclear, so the server refuses the request
    // itself (plain 400, connection closed, not logged), on every listener.
    const before = svc.stderr();
    for (const hosts of [['127.0.0.1', '127.0.0.1'], [`127.0.0.1:${svc.port}`, rebind], [rebind, '127.0.0.1']]) {
      const r = await raw(`GET /api/health HTTP/1.1\r\nHost: ${hosts[0]}\r\nhost: ${hosts[1]}\r\n\r\n`);
      assert.equal(r.statusLine, 'HTTP/1.1 400 Bad Request', hosts.join(' + '));
      assert.equal(r.headers.connection, 'close');
      assert.equal(r.body, '400 Bad Request');
    }
    await fetch(`${svc.url}/api/health`).then((r) => r.text());
    // Wait for this request's own line: the last one before it may already end the log.
    const logged = () => svc.stderr().slice(before.length);
    for (const end = Date.now() + 5000; !/GET \/api\/health \S+\n$/.test(logged()) && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.match(logged(), new RegExp(`^${TS} GET /api/health ${DUR}\\n$`), 'only the last request is logged');
  });

  test('request log line: method, decoded path, elapsed time', async () => {
    await fetch(`${svc.url}/api/f%69les/a%20b?q=1`, { method: 'DELETE' }).then((r) => r.text()).catch(() => {});
    await fetch(`${svc.url}/api/health?x=%41`, { method: 'POST' }).then((r) => r.text());
    const m = await svc.waitForLog(new RegExp(`\\n${TS} POST /api/health ${DUR}\\n`));
    assert.ok(m);
    assert.match(svc.stderr(), new RegExp(`\\n${TS} DELETE /api/files/a b ${DUR}\\n`));
  });
});

// Sends `bytes`, then shuts the sending side (FIN) and collects what comes back
// until the service closes, or `ms` pass.
function sendThenHalfClose(port, bytes, ms = 10000) {
  return new Promise((resolve) => {
    const chunks = [];
    let closed = false;
    const sock = net.connect(port, '127.0.0.1');
    const finish = () => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    };
    const timer = setTimeout(finish, ms);
    sock.on('connect', () => sock.end(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => { closed = true; finish(); });
    sock.on('error', finish);
  });
}

const count = (text, what) => text.split(what).length - 1;

describe('half-closed clients and padded requests', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got));

  test('pipelined health requests, then a half-close: every reply, then the close', async () => {
    const health = 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    for (let i = 0; i < 30; i++) {
      const n = 2 + (i % 9);
      const r = await sendThenHalfClose(svc.port, health.repeat(n));
      assert.equal(count(r.text, 'HTTP/1.1 200 OK\r\n'), n, `try ${i}: ${r.text}`);
      assert.equal(count(r.text, '{"status":"ok"}\n'), n);
      assert.ok(r.closed, 'the service closes once it has answered');
    }
  });

  test('a listing that is running when the client half-closes gets its 200', async () => {
    await fetch(`${svc.url}/api/files`, { method: 'POST', body: (() => {
      const f = new FormData();
      f.append('file', new Blob(['hello']), 'kept.txt');
      return f;
    })() }).then((r) => assert.equal(r.status, 201));
    s3.inject({ op: 'ListObjectsV2', delayMs: 1000 });
    const r = await sendThenHalfClose(svc.port, 'GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    assert.ok(r.closed);
    // An interim 102 may come first while the store is slow; the answer follows.
    const final = r.text.slice(r.text.lastIndexOf('HTTP/1.1 '));
    const reply = parseReply(Buffer.from(final, 'latin1'));
    assert.equal(reply.status, 200, r.text);
    assert.deepEqual(JSON.parse(reply.body).files.map((f) => f.key), ['kept.txt']);
    assert.match(r.text, /^(HTTP\/1\.1 102 Processing\r\n\r\n)?HTTP\/1\.1 200 OK\r\n/);
  });

  test('empty lines before a request line are skipped', async () => {
    const health = 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    const r = await sendThenHalfClose(svc.port, '\r\n' + health + '\r\n\n' + health);
    assert.equal(count(r.text, '{"status":"ok"}\n'), 2, r.text);
    const refused = await sendThenHalfClose(svc.port, '\r\n'.repeat(17) + health);
    assert.equal(parseReply(Buffer.from(refused.text, 'latin1')).status, 400);
  });
});

describe('header budget (BUCKETDESK_HEADER_MEMORY)', () => {
  let svc;
  before(async () => { svc = await startService({ env: { BUCKETDESK_HEADER_MEMORY: '1MiB' } }); });
  after(async () => { await svc?.stop(); });

  test('past it, the oldest unfinished header gets 408 and the newer one is served', async () => {
    const open = (pad) => new Promise((resolve) => {
      const sock = net.connect(svc.port, '127.0.0.1');
      const got = [];
      const done = new Promise((r) => { sock.on('close', () => r(Buffer.concat(got).toString('latin1'))); });
      setTimeout(() => sock.destroy(), 10000).unref();  // a service that never answers fails the test
      sock.on('data', (d) => got.push(d));
      sock.on('error', () => {});
      sock.on('connect', () => sock.write(`GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${pad}`, () => resolve({ sock, done })));
    });
    const older = await open('a'.repeat(700 * 1024));
    await new Promise((r) => setTimeout(r, 300));
    const newer = await open('b'.repeat(700 * 1024));
    const evicted = parseReply(Buffer.from(await older.done, 'latin1'));
    assert.equal(evicted.statusLine, 'HTTP/1.1 408 Request Timeout');
    assert.equal(evicted.body, '408 Request Timeout');
    newer.sock.end('\r\nConnection: close\r\n\r\n');
    const served = parseReply(Buffer.from(await newer.done, 'latin1'));
    assert.equal(served.status, 200);
    assert.equal(served.body, '{"status":"ok"}\n');
  });
});
