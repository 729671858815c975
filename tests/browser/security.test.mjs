// The page cannot be turned against its user: a stored SVG with script in it
// runs nowhere (not in the preview, not when its image is opened on its own),
// and the page itself runs under a strict content policy that its own features
// never trip over.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { distDir, onStack, openApp, row, waitFor } from './lib/harness.mjs';
import { pdf, png } from './lib/fixtures.mjs';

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
