// Every credential source delivers keys that the fake S3 accepts (it checks the
// SigV4 signature and the session token), the sources are tried in their
// documented order, an expiring set is refreshed once for many concurrent
// requests, traffic goes through a configured proxy, and invalid settings end
// start-up with "load aws config: ".
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from './lib/fake-s3.mjs';
import { startService, startExpectExit, defaultEnv } from './lib/service.mjs';

const SECRET = 'e2e-secret-value-must-not-leak';
const TOKEN = 'e2e-session-token-must-not-leak';
const far = () => new Date(Date.now() + 3600e3).toISOString();

// A tiny scripted HTTP server on loopback; `handle(req, body)` returns {status, body, headers, delayMs}.
async function startEndpoint(handle) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const a = await handle(req, body);
      if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
      res.writeHead(a.status ?? 200, a.headers ?? {});
      res.end(a.body ?? '');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${srv.address().port}`;
  return { url, seen, stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }) };
}

function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'bd-creds-e2e-'));
}

const stsXml = (action, id) =>
  `<${action}Response><${action}Result><Credentials><AccessKeyId>${id}</AccessKeyId>` +
  `<SecretAccessKey>${SECRET}</SecretAccessKey><SessionToken>${TOKEN}</SessionToken>` +
  `<Expiration>${far()}</Expiration></Credentials></${action}Result></${action}Response>`;

const jsonCreds = (id) => JSON.stringify({ AccessKeyId: id, SecretAccessKey: SECRET, Token: TOKEN, Expiration: far() });

// The service's environment with no static keys, so that the chain decides.
function chainEnv(s3, extra) {
  return {
    ...defaultEnv,
    AWS_ENDPOINT_URL: s3.endpoint,
    AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: undefined,
    AWS_SECRET_ACCESS_KEY: undefined,
    ...extra,
  };
}

// Lists files and checks that the fake S3 saw a correctly signed request from `accessKeyId`.
async function assertListsWith(svc, s3, accessKeyId) {
  const before = s3.requests.length;
  const r = await fetch(`${svc.url}/api/files`);
  const text = await r.text();
  assert.equal(r.status, 200, text);
  const reqs = s3.requests.slice(before).filter((q) => q.op === 'ListObjectsV2');
  assert.ok(reqs.length >= 1);
  for (const q of reqs) {
    assert.equal(q.signatureOk, true, q.signatureError);
    assert.match(q.headers.authorization, new RegExp(`Credential=${accessKeyId}/`));
  }
  assert.ok(!svc.stderr().includes(SECRET) && !svc.stderr().includes(TOKEN), 'a secret reached the log');
}

describe('credential sources', () => {
  let s3;
  before(async () => {
    // Every temporary source below hands out the same secret and session token.
    s3 = await startFakeS3({ accessKeyId: 'ASIATEMP', secretAccessKey: SECRET, sessionToken: TOKEN });
  });
  after(async () => { await s3.stop(); });

  test('web identity token file with AWS_ROLE_ARN at STS', async () => {
    const dir = tmpDir();
    const tokenFile = path.join(dir, 'token');
    fs.writeFileSync(tokenFile, 'web-identity-jwt\n');
    const sts = await startEndpoint((req, body) => {
      const form = new URLSearchParams(body);
      const ok = form.get('Action') === 'AssumeRoleWithWebIdentity' && form.get('WebIdentityToken') === 'web-identity-jwt' &&
        form.get('RoleArn') === 'arn:aws:iam::123456789012:role/app' && form.get('RoleSessionName') === 'e2e-session';
      return ok ? { body: stsXml('AssumeRoleWithWebIdentity', 'ASIATEMP') } : { status: 400, body: '<ErrorResponse/>' };
    });
    const svc = await startService({
      env: chainEnv(s3, {
        AWS_WEB_IDENTITY_TOKEN_FILE: tokenFile,
        AWS_ROLE_ARN: 'arn:aws:iam::123456789012:role/app',
        AWS_ROLE_SESSION_NAME: 'e2e-session',
        AWS_ENDPOINT_URL_STS: sts.url,
      }),
    });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
      assert.equal(sts.seen.length, 1);
    } finally {
      await svc.stop();
      await sts.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('role assumed through source_profile, signed with the source keys', async () => {
    const dir = tmpDir();
    fs.writeFileSync(path.join(dir, 'config'),
      '[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n');
    fs.writeFileSync(path.join(dir, 'credentials'),
      '[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n');
    const sts = await startEndpoint((req, body) => {
      const form = new URLSearchParams(body);
      const signedByBase = /^AWS4-HMAC-SHA256 Credential=AKIDBASE\/\d{8}\/us-east-1\/sts\/aws4_request/.test(req.headers.authorization ?? '');
      if (form.get('Action') !== 'AssumeRole' || !signedByBase) return { status: 403, body: '<ErrorResponse/>' };
      return { body: stsXml('AssumeRole', 'ASIATEMP') };
    });
    const svc = await startService({
      env: chainEnv(s3, {
        AWS_CONFIG_FILE: path.join(dir, 'config'),
        AWS_SHARED_CREDENTIALS_FILE: path.join(dir, 'credentials'),
        AWS_ENDPOINT_URL_STS: sts.url,
      }),
    });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
    } finally {
      await svc.stop();
      await sts.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('single sign-on through the token cache', async () => {
    const home = tmpDir();
    fs.writeFileSync(path.join(home, 'config'),
      '[default]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n' +
      '[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n');
    const cache = path.join(home, '.aws', 'sso', 'cache');
    fs.mkdirSync(cache, { recursive: true });
    const name = crypto.createHash('sha1').update('corp').digest('hex');
    fs.writeFileSync(path.join(cache, `${name}.json`), JSON.stringify({ accessToken: 'sso-bearer', expiresAt: far() }));
    const portal = await startEndpoint((req) => {
      const u = new URL(req.url, 'http://x');
      if (u.pathname !== '/federation/credentials' || req.headers['x-amz-sso_bearer_token'] !== 'sso-bearer' ||
          u.searchParams.get('account_id') !== '111122223333' || u.searchParams.get('role_name') !== 'Reader')
        return { status: 401, body: '{"message":"no"}' };
      return { body: JSON.stringify({ roleCredentials: { accessKeyId: 'ASIATEMP', secretAccessKey: SECRET, sessionToken: TOKEN, expiration: Date.now() + 3600e3 } }) };
    });
    const svc = await startService({
      env: chainEnv(s3, { HOME: home, AWS_CONFIG_FILE: path.join(home, 'config'), AWS_ENDPOINT_URL_SSO: portal.url }),
    });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
    } finally {
      await svc.stop();
      await portal.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('credential_process', async () => {
    const dir = tmpDir();
    const script = path.join(dir, 'creds.sh');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s' '${JSON.stringify({ Version: 1, AccessKeyId: 'ASIATEMP', SecretAccessKey: SECRET, SessionToken: TOKEN, Expiration: far() })}'\n`);
    fs.chmodSync(script, 0o755);
    fs.writeFileSync(path.join(dir, 'config'), `[default]\ncredential_process = ${script}\n`);
    const svc = await startService({ env: chainEnv(s3, { AWS_CONFIG_FILE: path.join(dir, 'config') }) });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
    } finally {
      await svc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('container endpoint with an authorization token', async () => {
    const ecs = await startEndpoint((req) =>
      req.headers.authorization === 'Bearer ecs-token' && req.url === '/v2/credentials/task'
        ? { body: jsonCreds('ASIATEMP') } : { status: 401, body: '{}' });
    const svc = await startService({
      env: chainEnv(s3, {
        AWS_CONTAINER_CREDENTIALS_FULL_URI: `${ecs.url}/v2/credentials/task`,
        AWS_CONTAINER_AUTHORIZATION_TOKEN: 'Bearer ecs-token',
      }),
    });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
    } finally {
      await svc.stop();
      await ecs.stop();
    }
  });

  test('instance metadata service, IMDSv2', async () => {
    const imds = await startEndpoint((req) => {
      if (req.method === 'PUT' && req.url === '/latest/api/token') return { body: 'imds-token' };
      if (req.headers['x-aws-ec2-metadata-token'] !== 'imds-token') return { status: 401 };
      if (req.url === '/latest/meta-data/iam/security-credentials/') return { body: 'instance-role' };
      if (req.url === '/latest/meta-data/iam/security-credentials/instance-role')
        return { body: JSON.stringify({ Code: 'Success', ...JSON.parse(jsonCreds('ASIATEMP')) }) };
      return { status: 404 };
    });
    const svc = await startService({
      env: chainEnv(s3, { AWS_EC2_METADATA_DISABLED: undefined, AWS_EC2_METADATA_SERVICE_ENDPOINT: imds.url }),
    });
    try {
      await assertListsWith(svc, s3, 'ASIATEMP');
      assert.deepEqual(imds.seen.map((q) => q.method), ['PUT', 'GET', 'GET']);
    } finally {
      await svc.stop();
      await imds.stop();
    }
  });

  test('an expiring set is refreshed once for many concurrent requests', async () => {
    let calls = 0;
    // Credentials inside the refresh window: every request wants new ones.
    const ecs = await startEndpoint(() => {
      calls++;
      return { delayMs: 300, body: JSON.stringify({ AccessKeyId: 'ASIATEMP', SecretAccessKey: SECRET, Token: TOKEN, Expiration: new Date(Date.now() + 120e3).toISOString() }) };
    });
    // All 20 listings at once, not in waves of the default listing bound (each
    // wave would ask for a refresh of its own).
    const svc = await startService({ env: chainEnv(s3, { AWS_CONTAINER_CREDENTIALS_FULL_URI: `${ecs.url}/c`, BUCKETDESK_LIST_CONCURRENCY: '20' }) });
    try {
      const replies = await Promise.all(Array.from({ length: 20 }, () => fetch(`${svc.url}/api/files`).then((r) => r.status)));
      assert.deepEqual(replies, Array(20).fill(200));
      assert.equal(calls, 1);
    } finally {
      await svc.stop();
      await ecs.stop();
    }
  });
});

describe('order of the chain', () => {
  test('AWS_PROFILE, then environment keys, then the default profile', async () => {
    const dir = tmpDir();
    fs.writeFileSync(path.join(dir, 'credentials'),
      '[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s-default\n' +
      '[named]\naws_access_key_id = AKIDNAMED\naws_secret_access_key = s-named\n');
    const cases = [
      { env: { AWS_PROFILE: 'named', AWS_ACCESS_KEY_ID: 'AKIDENV', AWS_SECRET_ACCESS_KEY: '' }, key: 'AKIDNAMED', secret: 's-named' },
      { env: { AWS_ACCESS_KEY_ID: 'AKIDENV', AWS_SECRET_ACCESS_KEY: 's-env' }, key: 'AKIDENV', secret: 's-env' },
      { env: {}, key: 'AKIDDEFAULT', secret: 's-default' },
    ];
    try {
      for (const c of cases) {
        const s3 = await startFakeS3({ accessKeyId: c.key, secretAccessKey: c.secret });
        const svc = await startService({
          env: chainEnv(s3, { AWS_SHARED_CREDENTIALS_FILE: path.join(dir, 'credentials'), ...c.env }),
        });
        try {
          await assertListsWith(svc, s3, c.key);
        } finally {
          await svc.stop();
          await s3.stop();
        }
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('no source: the error names every source tried', async () => {
    const s3 = await startFakeS3({});
    const svc = await startService({ env: chainEnv(s3, {}) });
    try {
      const r = await fetch(`${svc.url}/api/files`);
      const body = await r.json();
      assert.equal(r.status, 502);
      for (const name of ['EnvConfigCredentials', 'WebIdentityCredentials', 'SharedConfigProfile(default)',
        'ContainerCredentials', 'EC2InstanceMetadata'])
        assert.ok(body.error.includes(name), `${name} missing in ${body.error}`);
    } finally {
      await svc.stop();
      await s3.stop();
    }
  });
});

describe('proxies', () => {
  test('plain http goes to HTTP_PROXY in absolute form', async () => {
    const s3 = await startFakeS3({});
    const seen = [];
    // A forwarding proxy that only knows one name: the fake S3's.
    const proxy = http.createServer((req, res) => {
      seen.push(req.url);
      const u = new URL(req.url);
      if (u.hostname !== 's3.proxied.test') { res.writeHead(502); res.end(); return; }
      const up = http.request({ host: '127.0.0.1', port: s3.port, method: req.method, path: u.pathname + u.search, headers: req.headers },
        (ur) => { res.writeHead(ur.statusCode, ur.headers); ur.pipe(res); });
      req.pipe(up);
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    const svc = await startService({
      env: {
        ...defaultEnv,
        AWS_ACCESS_KEY_ID: 'AKIDFAKE',
        AWS_SECRET_ACCESS_KEY: 'fake-secret',
        AWS_ENDPOINT_URL: `http://s3.proxied.test:${s3.port}`,
        AWS_USE_PATH_STYLE: 'true',
        HTTP_PROXY: `http://127.0.0.1:${proxy.address().port}`,
      },
    });
    try {
      const r = await fetch(`${svc.url}/api/files`);
      assert.equal(r.status, 200, await r.text());
      assert.ok(seen.length >= 1);
      assert.match(seen[0], new RegExp(`^http://s3\\.proxied\\.test:${s3.port}/test-bucket\\?`));
      assert.equal(s3.requests.at(-1).signatureOk, true);
    } finally {
      await svc.stop();
      proxy.closeAllConnections();
      await new Promise((r) => proxy.close(r));
      await s3.stop();
    }
  });

  test('https goes through a CONNECT tunnel to HTTPS_PROXY', async () => {
    const connects = [];
    const proxy = http.createServer();
    proxy.on('connect', (req, sock) => {
      connects.push({ target: req.url, auth: req.headers['proxy-authorization'] });
      sock.end('HTTP/1.1 403 Forbidden\r\n\r\n'); // refuse: the tunnel request itself is what is checked
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    const svc = await startService({
      env: {
        ...defaultEnv,
        AWS_ENDPOINT_URL: 'https://s3.proxied.test:8443',
        AWS_USE_PATH_STYLE: 'true',
        AWS_MAX_ATTEMPTS: '1',
        HTTPS_PROXY: `http://user:proxy-pass@127.0.0.1:${proxy.address().port}`,
      },
    });
    try {
      const r = await fetch(`${svc.url}/api/files`);
      const body = await r.json();
      assert.equal(r.status, 502);
      assert.deepEqual(connects, [{ target: 's3.proxied.test:8443', auth: `Basic ${Buffer.from('user:proxy-pass').toString('base64')}` }]);
      assert.match(body.error, /403/);
      assert.ok(!body.error.includes('proxy-pass') && !svc.stderr().includes('proxy-pass'));
    } finally {
      await svc.stop();
      proxy.closeAllConnections();
      await new Promise((r) => proxy.close(r));
    }
  });
});

// A store stand-in that keeps every byte it is sent and refuses whatever it
// reads, so that a request that does go out is seen, and fails fast.
async function startWireCapture() {
  const wire = [];
  const srv = net.createServer((sock) => {
    sock.on('data', (d) => {
      wire.push(d);
      sock.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    text: () => Buffer.concat(wire).toString('latin1'),
    stop: () => new Promise((r) => srv.close(r)),
  };
}

describe('line breaks in credentials', () => {
  // Each value would put an "X-Evil: 1" header line of its own on the wire.
  const cases = [
    { name: 'AWS_SESSION_TOKEN with a line feed', source: 'StaticCredentials', field: 'session token',
      env: { AWS_SESSION_TOKEN: `${TOKEN}\nX-Evil: 1` } },
    { name: 'AWS_ACCESS_KEY_ID with CR LF', source: 'StaticCredentials', field: 'access key id',
      env: { AWS_ACCESS_KEY_ID: 'AKID\r\nX-Evil: 1' } },
    { name: 'the shared credentials file, CR in the token', source: 'SharedConfigCredentials', field: 'session token',
      file: `[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = ${SECRET}\naws_session_token = ${TOKEN}\rX-Evil: 1\n`,
      env: { AWS_ACCESS_KEY_ID: undefined, AWS_SECRET_ACCESS_KEY: undefined } },
  ];
  for (const c of cases) {
    test(`${c.name}: a credential failure, nothing sent to the store`, async () => {
      const wire = await startWireCapture();
      const dir = tmpDir();
      const extra = { ...c.env };
      if (c.file) {
        fs.writeFileSync(path.join(dir, 'credentials'), c.file);
        extra.AWS_SHARED_CREDENTIALS_FILE = path.join(dir, 'credentials');
      }
      const svc = await startService({
        env: { ...defaultEnv, AWS_SECRET_ACCESS_KEY: SECRET, AWS_ENDPOINT_URL: wire.url, AWS_USE_PATH_STYLE: 'true', ...extra },
      });
      try {
        const r = await fetch(`${svc.url}/api/files`);
        const body = await r.json();
        assert.equal(r.status, 502);
        assert.equal(body.error, 'list files: operation error S3: ListObjectsV2, failed to retrieve credentials, ' +
          `credentials from ${c.source}: the ${c.field} holds a line break or NUL byte, refused`);
        assert.equal(wire.text(), '', 'bytes reached the store');
        for (const secret of [SECRET, TOKEN, 'X-Evil'])
          assert.ok(!svc.stderr().includes(secret), `${secret} in the log`);
      } finally {
        await svc.stop();
        await wire.stop();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

describe('invalid settings end start-up', () => {
  const cases = [
    { env: { AWS_PROFILE: 'ghost' }, cause: /ghost/ },
    { env: { AWS_MAX_ATTEMPTS: '0' }, cause: /max_attempts|AWS_MAX_ATTEMPTS/ },
    { env: { AWS_RETRY_MODE: 'eventually' }, cause: /retry_mode|AWS_RETRY_MODE/ },
    { env: { AWS_REQUEST_CHECKSUM_CALCULATION: 'sometimes' }, cause: /request_checksum_calculation/ },
    { env: { AWS_RESPONSE_CHECKSUM_VALIDATION: 'never' }, cause: /response_checksum_validation/ },
    { env: { AWS_CA_BUNDLE: '/nonexistent/ca.pem' }, cause: /CA bundle/ },
    { env: { HTTPS_PROXY: 'socks5://user:hunter2@proxy:1080' }, cause: /HTTPS_PROXY/ },
    { env: { NO_PROXY: '10.0.0.0/99' }, cause: /NO_PROXY/ },
    { env: { AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE: 'IPv5' }, cause: /AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE/ },
    { env: { AWS_ENDPOINT_URL_S3: 'ftp://s3.example' }, cause: /AWS_ENDPOINT_URL_S3/ },
    // The endpoint is named with its password masked, never as given.
    { env: { AWS_ENDPOINT_URL: 'http://user:hunter2@127.0.0.1:1' },
      cause: /load aws config: invalid endpoint URL "http:\/\/user:xxxxx@127\.0\.0\.1:1": user info is not allowed$/ },
  ];
  for (const c of cases) {
    test(Object.entries(c.env).map(([k, v]) => `${k}=${v}`).join(' '), async () => {
      const { code, stderr } = await startExpectExit({ env: { ...defaultEnv, AWS_ENDPOINT_URL: '', ...c.env } });
      assert.equal(code, 1, stderr);
      const line = stderr.split('\n').find((l) => l.includes('load aws config: '));
      assert.ok(line, stderr);
      assert.match(line, c.cause);
      assert.ok(!stderr.includes('hunter2'));
    });
  }
});
