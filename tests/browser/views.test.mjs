// Every view and dialog in light and dark, checked with axe-core; the first
// paint that needs no script; and the small things of the page: the tab title,
// sort and filter in the link, the filter's count, the logo, empty files,
// finger-sized targets on a phone.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { expectNoSeriousA11yViolations, launchBrowser, onStack, openApp, row, rowNames, waitFor } from './lib/harness.mjs';
import { png } from './lib/fixtures.mjs';

describe('the views', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { store: 'fake', dir: true });

  test('every view and dialog passes axe in light and in dark', async () => {
    stack.s3.putObject('test-bucket', 'photos/cat.png', png(16, 16));
    stack.s3.putObject('test-bucket', 'photos/notes.txt', 'notes');
    stack.s3.putObject('test-bucket', 'photos/empty.txt', '');
    const same = path.join(dir, 'notes.txt');
    fs.writeFileSync(same, 'new notes');
    for (const colorScheme of ['light', 'dark']) {
      for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 800 }]) {
        const b = await launchBrowser({ colorScheme, viewport });
        const what = (v) => `${v} (${colorScheme}, ${viewport.width} px)`;
        try {
          const page = await openApp(b, stack, { hash: '#/photos/' });
          await expectNoSeriousA11yViolations(page, what('a folder'));
          await row(page, 'cat.png').locator('.name-button').click();
          await page.getByRole('img', { name: 'Preview of cat.png' }).waitFor();
          await expectNoSeriousA11yViolations(page, what('the image preview'));
          await page.getByRole('button', { name: 'Close preview' }).click();
          await row(page, 'notes.txt').getByRole('button', { name: 'Delete notes.txt' }).click();
          await page.getByRole('dialog').waitFor();
          await expectNoSeriousA11yViolations(page, what('the delete dialog'));
          await page.keyboard.press('Escape');
          const chooser = page.waitForEvent('filechooser');
          await page.locator('.topbar').getByRole('button', { name: /Upload/ }).first().click();
          await (await chooser).setFiles([same]);
          await page.getByRole('dialog', { name: 'Replace an existing file?' }).waitFor();
          await expectNoSeriousA11yViolations(page, what('the replace dialog'));
          await page.keyboard.press('Escape');
          stack.s3.inject({ key: 'photos/new.txt', status: 500, code: 'InternalError', message: 'boom', times: 1 });
          const fresh = path.join(dir, 'new.txt');
          fs.writeFileSync(fresh, 'x');
          const chooser2 = page.waitForEvent('filechooser');
          await page.locator('.topbar').getByRole('button', { name: /Upload/ }).first().click();
          await (await chooser2).setFiles([fresh]);
          await page.locator('.task[data-state=failed]').waitFor();
          await page.locator('.task .error-details summary').click();
          await expectNoSeriousA11yViolations(page, what('a failed upload with its details'));
          stack.s3.inject({ op: 'ListObjectsV2', status: 500, code: 'InternalError', message: 'boom', times: Infinity });
          await page.getByRole('button', { name: /Refresh the listing/ }).click();
          await page.getByRole('alert').filter({ hasText: 'could not be listed' }).waitFor();
          await page.getByRole('alert').getByText('Details').click();
          await expectNoSeriousA11yViolations(page, what('the listing error'));
          stack.s3.clearFaults();
          await page.close();
        } finally {
          await b.close();
        }
      }
    }
  });

  test('before the script arrives the page already shows its frame', async () => {
    const page = await browser.context.newPage();
    await page.route('**/app.js', (r) => r.abort());
    await page.goto(`${stack.web.url}/`);
    await page.locator('.topbar .brand').getByText('bucketdesk').waitFor();
    assert.match(await page.locator('.state[role=status]').textContent(), /Loading files…/);
    assert.ok(await page.locator('.crumbs').isVisible());
    await page.close();
  });

  test('the title names the folder; sort and filter live in the link; the filter counts; the logo goes to the top', async () => {
    for (const [k, n] of [['lib/a.txt', 3], ['lib/bb.txt', 1], ['lib/report-1.txt', 2], ['lib/report-2.txt', 5]]) stack.s3.putObject('test-bucket', k, 'x'.repeat(n));
    const page = await openApp(browser, stack, { hash: '#/lib/' });
    assert.equal(await page.title(), 'lib – bucketdesk');
    await page.getByRole('button', { name: 'Size' }).click();
    await page.getByLabel('Filter names in this folder').fill('report');
    await waitFor(async () => (await rowNames(page)).join() === 'report-2.txt,report-1.txt', { what: 'sorted and filtered' });
    assert.match(await page.locator('.summary').textContent(), /^2 of 4 items here match$/);
    const link = page.url();
    assert.match(link, /#\/lib\/\?q=report&sort=size-desc$/);

    const again = await openApp(browser, stack, { hash: link.slice(link.indexOf('#')) });
    assert.deepEqual(await rowNames(again), ['report-2.txt', 'report-1.txt']);
    assert.equal(await again.getByLabel('Filter names in this folder').inputValue(), 'report');
    await again.locator('.brand a').click();
    await waitFor(async () => (await rowNames(again)).includes('lib/'), { what: 'the top folder' });
    assert.equal(await again.title(), 'bucketdesk');
    await again.close();
    await page.close();
  });

  test('an empty file says so; on a phone every control in a row is at least 24 px square', async () => {
    stack.s3.putObject('test-bucket', 'tiny/empty.txt', '');
    stack.s3.putObject('test-bucket', 'tiny/full.txt', 'full');
    const phone = await launchBrowser({ viewport: { width: 390, height: 800 } });
    try {
      const page = await openApp(phone, stack, { hash: '#/tiny/' });
      const small = await page.locator('.tbody .tr input, .tbody .tr button, .tbody .tr a, .thead input').evaluateAll((els) =>
        els.map((e) => ({ e: e.getAttribute('aria-label') ?? e.textContent, r: e.getBoundingClientRect() }))
          .filter(({ r }) => r.width < 24 || r.height < 24).map(({ e, r }) => `${e}: ${r.width}x${r.height}`));
      assert.deepEqual(small, []);
      await row(page, 'empty.txt').locator('.name-button').click();
      await page.locator('.preview').getByText('Empty file.').waitFor();
      await page.close();
    } finally {
      await phone.close();
    }
  });
});
