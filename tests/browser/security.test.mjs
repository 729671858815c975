// The page cannot be turned against its user: a stored SVG with script in it
// runs nowhere (not in the preview, not when its image is opened on its own),
// and the page itself runs under a strict content policy that its own features
// never trip over. A page on a name rebound to the service's address reads
// nothing, and behind deploy/nginx.conf (page and API on one origin) a stored
// script cannot run as the page's.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { distDir, launchBrowser, onStack, openApp, row, startStack, tempDir, waitFor } from './lib/harness.mjs';
import { pdf, png } from './lib/fixtures.mjs';
import { freePort } from '../e2e/lib/service.mjs';
import { deploySite, findNginx, startNginx, writeHtpasswd } from '../e2e/lib/nginx.mjs';

// Each way an SVG can carry script, each trying to delete victim.txt through the
// API with the page's origin and to leave a mark in the origin's storage.
const attack = (how) =>
  `fetch(${JSON.stringify('API')} + '/api/files/victim.txt', { method: 'DELETE' }); localStorage.setItem('ran', ${JSON.stringify(how)});`;
const evilSvg = (api) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30" onload="${attack('onload').replaceAll('API', api).replaceAll('"', '&quot;')}">` +
  `<rect width="40" height="30" fill="red"/>` +
  `<script>${attack('script').replaceAll('API', api)}</script>` +
  `<foreignObject width="40" height="30"><iframe xmlns="http://www.w3.org/1999/xhtml" src="javascript:parent.localStorage.setItem('ran','iframe')"></iframe></foreignObject>` +
  `</svg>`;

function policyOf(header) {
  return Object.fromEntries(
    header.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([k, ...v]) => [k, v.join(' ')]),
  );
}

describe('the page and hostile content', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got));

  test('a scripted SVG previews as a picture, and its image opened on its own runs nothing', async () => {
    await stack.put('victim.txt', 'keep me');
    await stack.put('evil.svg', evilSvg(stack.apiBase));
    const page = await openApp(browser, stack);
    await row(page, 'evil.svg').locator('.name-button').click();
    const img = page.getByRole('img', { name: 'Preview of evil.svg' });
    await img.waitFor();
    await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth === 40), { what: 'the SVG decoded' });
    const src = await img.getAttribute('src');
    assert.match(src, /^blob:/);

    // What "Open image in new tab" does. Once the image has loaded its object URL
    // is revoked, so the tab finds nothing; and were it there, whatever its script
    // did would have begun (a request, the mark) by the time the tab had loaded.
    const tab = await browser.context.newPage();
    const fromTab = [];
    tab.on('request', (r) => fromTab.push(`${r.method()} ${r.url()}`));
    await tab.goto(src).catch((e) => assert.match(e.message, /net::ERR_FILE_NOT_FOUND/));
    await tab.close();
    assert.deepEqual(fromTab.filter((r) => r !== `GET ${src}`), [], 'the tab asked for nothing but the picture');

    assert.equal(await page.evaluate(() => localStorage.getItem('ran')), null);
    assert.ok((await stack.keys()).includes('victim.txt'), 'victim.txt was deleted by the SVG');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  test('the page runs under a strict policy: its own script and the API only, never framed', async () => {
    await stack.put('docs/cat.png', png(8, 8));
    await stack.put('docs/report.pdf', pdf('Report'));
    await stack.put('docs/notes.txt', 'notes');
    const meta = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8').match(/http-equiv="Content-Security-Policy" content="([^"]+)"/);
    assert.ok(meta, 'index.html carries the policy');
    assert.equal(policyOf(meta[1])['object-src'], "'none'");
    assert.equal(policyOf(meta[1])['script-src'], "'self'");

    const page = await browser.context.newPage();
    const refused = [];
    page.on('console', (m) => /Content Security Policy/i.test(m.text()) && refused.push(m.text()));
    const res = await page.goto(`${stack.web.url}/#/docs/`);
    const h = await res.allHeaders();
    const csp = policyOf(h['content-security-policy']);
    assert.equal(csp['default-src'], "'self'");
    assert.equal(csp['connect-src'], `'self' ${stack.apiBase}`);
    assert.equal(csp['img-src'], `'self' blob: data: ${stack.apiBase}`);
    assert.equal(csp['object-src'], "'none'");
    assert.equal(csp['frame-ancestors'], "'none'");
    assert.equal(h['x-frame-options'], 'DENY');
    assert.equal(h['x-content-type-options'], 'nosniff');

    // The page's own features trip over none of it.
    for (const name of ['cat.png', 'report.pdf', 'notes.txt']) {
      await row(page, name).locator('.name-button').click();
      await page.locator('.preview-image, .preview-pdf, .preview-text').first().waitFor();
    }
    assert.deepEqual(refused, []);

    // Script the page did not ship does not run, and nothing goes anywhere but the API.
    const outcome = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.injected = true';
      document.body.append(s);
      let elsewhere = 'reached';
      try {
        await fetch('http://127.0.0.2:9/');
      } catch {
        elsewhere = 'refused';
      }
      return { injected: window.injected === true, elsewhere };
    });
    assert.deepEqual(outcome, { injected: false, elsewhere: 'refused' });
    await waitFor(() => refused.some((t) => /connect-src/.test(t)), { what: 'the refused connection reported' });
    await page.close();
  });
});

// The attacker's server, as the browser sees it once the rebinding is done: its
// page at /attack.html, and every other request passed to the service as sent
// (Host included). It is on loopback itself, so Chromium's private-network
// rule, which would stop a page from a public address reaching loopback, does
// not come into it: the service's own check has to.
async function attackerServer(servicePort, page) {
  const server = http.createServer((req, res) => {
    if (req.url === '/attack.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
      return;
    }
    const up = http.request({ host: '127.0.0.1', port: servicePort, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}

const attackPage = `<!doctype html><script>
  (async () => {
    const out = {};
    for (const p of ['/api/files', '/api/browse?path=', '/api/content/secret.txt', '/api/files/secret.txt', '/api/archive?path=']) {
      try {
        const r = await fetch(p);
        const t = await r.text();
        out[p] = { status: r.status, leaked: t.includes('secret') };
      } catch (e) {
        out[p] = { error: String(e) };
      }
    }
    window.result = out;
  })();
</script>`;

describe('DNS rebinding', () => {
  let stack, browser, attacker;
  before(async () => {
    stack = await startStack();
    attacker = await attackerServer(stack.port, attackPage);
    // What the attacker's DNS does once the page has loaded: the name now points here.
    browser = await launchBrowser({ args: ['--host-resolver-rules=MAP rebind.test 127.0.0.1'] });
  });
  after(async () => {
    await browser?.close();
    await attacker?.close();
    await stack?.stop();
  });

  test('a page on a name rebound to the service reads none of the bucket', async () => {
    await stack.put('secret.txt', 'top secret');
    const host = `rebind.test:${attacker.port}`;
    const page = await browser.context.newPage();
    const sent = [];
    page.on('request', async (r) => r.url().includes('/api/') && sent.push(await r.allHeaders()));
    await page.goto(`http://${host}/attack.html`);
    const result = await waitFor(() => page.evaluate(() => window.result), { what: "the page's reads" });
    const refused = { status: 421, leaked: false };
    assert.deepEqual(result, {
      '/api/files': refused, '/api/browse?path=': refused, '/api/content/secret.txt': refused,
      '/api/files/secret.txt': refused, '/api/archive?path=': refused,
    });
    // The reads were the plain kind: no header but Host tells them from the front end's.
    assert.equal(sent.length, 5);
    assert.ok(sent.every((h) => h.origin === undefined && h['sec-fetch-site'] === undefined), JSON.stringify(sent));
    await stack.svc.waitForLog(new RegExp(`error check host: "rebind\\.test:${attacker.port}" is not an allowed host`));
    await page.close();
  });
});

const NGINX = findNginx();

describe('one origin behind deploy/nginx.conf', { skip: NGINX ? false : 'nginx is not installed (scripts/setup installs it)' }, () => {
  let stack, browser, proxy, dir, origin;
  const password = crypto.randomBytes(12).toString('base64url');
  before(async () => {
    dir = tempDir('bucketdesk-nginx-');
    const port = await freePort();
    origin = `http://127.0.0.1:${port}`;
    stack = await startStack({ env: { FRONTEND_ORIGIN: origin } });
    // The front end as docs/deploy.md installs it: the API on this same origin.
    const www = path.join(dir, 'www');
    fs.cpSync(distDir, www, { recursive: true });
    fs.writeFileSync(path.join(www, 'config.json'), JSON.stringify({ apiBase: '' }));
    for (const f of [www, ...fs.readdirSync(www).map((n) => path.join(www, n))]) fs.chmodSync(f, f === www ? 0o755 : 0o644);
    const htpasswd = path.join(dir, 'htpasswd');
    writeHtpasswd(htpasswd, 'alice', password);
    proxy = await startNginx({ bin: NGINX, dir, port, site: deploySite({ port, upstreamPort: stack.port, root: www, htpasswd, dir }) });
    browser = await launchBrowser({ httpCredentials: { username: 'alice', password } });
  });
  after(async () => {
    await browser?.close();
    await proxy?.stop();
    await stack?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the page runs its own script, and a stored script under the same origin does not run", async () => {
    await stack.put('evil.js', 'window.evil = (window.evil ?? 0) + 1;');
    await stack.put('evil.mjs', 'window.evil = (window.evil ?? 0) + 1; export {};');
    const page = await browser.context.newPage();
    const refused = [];
    page.on('console', (m) => /Content Security Policy/i.test(m.text()) && refused.push(m.text()));
    await page.goto(`${origin}/`);
    // The app itself ran: it shows the bucket.
    await row(page, 'evil.js').waitFor();
    assert.deepEqual(refused, []);
    const outcome = await page.evaluate(async () => {
      const load = (src, type) => new Promise((resolve) => {
        const s = document.createElement('script');
        if (type) s.type = type;
        s.src = src;
        s.onload = () => resolve('ran');
        s.onerror = () => resolve('refused');
        document.head.append(s);
      });
      const out = {};
      for (const src of ['/api/files/evil.js', '/api/content/evil.js', '/api/content/evil.js?inline=1']) out[src] = await load(src);
      out['module /api/files/evil.mjs'] = await load('/api/files/evil.mjs', 'module');
      out['import()'] = await import('/api/content/evil.mjs').then(() => 'ran', () => 'refused');
      return { out, evil: window.evil ?? 0 };
    });
    assert.deepEqual(outcome, {
      out: {
        '/api/files/evil.js': 'refused', '/api/content/evil.js': 'refused', '/api/content/evil.js?inline=1': 'refused',
        'module /api/files/evil.mjs': 'refused', 'import()': 'refused',
      },
      evil: 0,
    });
    await waitFor(() => refused.some((t) => /script-src/.test(t)), { what: 'the refused script reported' });
    await page.close();
  });
});
