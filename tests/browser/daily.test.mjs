// What got in the way of daily use, each as a person at the page would notice
// it: controls hidden under the transfers panel, a double click that went two
// folders deep, a stale listing, names compared as typed rather than as stored,
// a store outage told in raw text, batches that could not be stopped or
// retried, and Back leaving the page instead of closing the preview.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, onStack, openApp, row, rowNames, throttleUploads, waitFor } from './lib/harness.mjs';
import { png } from './lib/fixtures.mjs';

const chooseFiles = async (page, paths) => {
  const chooser = page.waitForEvent('filechooser');
  await page.locator('.topbar').getByRole('button', { name: 'Upload files' }).click();
  await (await chooser).setFiles(paths);
};
const task = (page, key) => page.locator(`.task[data-key="${key}"]`);
const crumbs = (page) => page.getByRole('navigation', { name: 'Folder path' }).locator('li').allTextContents();

// The points of the element (middle, four corners) that something else lies over.
const coveredPoints = (loc) =>
  loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const pts = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]];
    return pts.filter(([x, y]) => !el.contains(document.elementFromPoint(x, y)))
      .map(([x, y]) => `(${Math.round(x)}, ${Math.round(y)}) is under ${document.elementFromPoint(x, y)?.className || 'nothing'}`);
  });

// The layout moves while the panel's text changes: the last answer of a few
// seconds of asking, or the first empty one.
async function settled(points) {
  let last;
  const end = Date.now() + 3000;
  do {
    last = await points();
    if (last.length === 0) return last;
    await new Promise((r) => setTimeout(r, 100));
  } while (Date.now() < end);
  return last;
}

describe('daily use against the real store', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true });
  const file = (name, content) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, content);
    return p;
  };

  test('the transfers panel hides no row and no button of the preview', async () => {
    for (let i = 0; i < 30; i++) await stack.put(`many/f${String(i).padStart(2, '0')}.png`, png(4, 4));
    const page = await openApp(browser, stack, { hash: '#/many/' });
    await chooseFiles(page, [file('zz-last.txt', 'last')]);
    await waitFor(async () => (await task(page, 'many/zz-last.txt').getAttribute('data-state')) === 'done', { what: 'the upload' });
    const last = row(page, 'zz-last.txt');
    await waitFor(async () => {
      await page.locator('#file-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      return (await last.count()) === 1;
    }, { what: 'the new file at the end of the refreshed listing' });
    for (const control of [last.locator('.name-button'), last.getByRole('link', { name: 'Download zz-last.txt' }), last.getByRole('button', { name: 'Delete zz-last.txt' })]) {
      // Scrolled to the end each time: the refreshed listing may re-render under the first scroll.
      const atEnd = async () => {
        await page.locator('#file-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
        return coveredPoints(control);
      };
      assert.deepEqual(await settled(atEnd), [], `${await control.getAttribute('aria-label') ?? 'name'} of the last row`);
    }
    await page.locator('#file-list').evaluate((el) => { el.scrollTop = 0; });
    await row(page, 'f00.png').locator('.name-button').click();
    const download = page.locator('.preview').getByRole('link', { name: 'Download' });
    await download.scrollIntoViewIfNeeded();
    assert.deepEqual(await settled(() => coveredPoints(download)), [], 'the preview\'s Download button');
    await page.close();
  });

  test('a double click on a folder opens that folder, not its first sub-folder too', async () => {
    // outer/ is the first row here, and inner/ the first row inside it: where the second click lands.
    await stack.put('dbl/outer/inner/deep.txt', 'x');
    await stack.put('dbl/outer/a.txt', 'x');
    const page = await openApp(browser, stack, { hash: '#/dbl/' });
    // A person's second click comes a moment after the first, when the folder may
    // already show: it lands on what is under the mouse then.
    const box = await row(page, 'outer/').locator('.name-button').boundingBox();
    const at = { x: box.x + 20, y: box.y + box.height / 2 };
    await page.mouse.click(at.x, at.y);
    await waitFor(async () => (await rowNames(page)).join() === 'inner/,a.txt', { what: 'outer/ opened' });
    const under = (p) => document.elementFromPoint(p.x, p.y)?.closest('.tr')?.querySelector('.name-main')?.textContent;
    assert.equal(await page.evaluate(under, at), 'inner/', 'the second click lands on inner/');
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    // A click that opens a folder sets the location while it is handled.
    assert.equal(await page.evaluate(() => location.hash), '#/dbl/outer/');
    assert.deepEqual(await crumbs(page), ['All files', 'dbl', 'outer']);
    assert.deepEqual(await rowNames(page), ['inner/', 'a.txt']);
    await page.close();
  });

  test('the listing stays fresh: on coming back to the tab, every 30 s, and before an upload asks about replacing', async () => {
    const page = await browser.context.newPage();
    await page.clock.install();
    await page.goto(`${stack.web.url}/#/fresh/`);
    await page.getByText('This folder is empty.').waitFor();

    await stack.put('fresh/from-elsewhere.txt', 'x');
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await row(page, 'from-elsewhere.txt').waitFor();

    await stack.put('fresh/later.txt', 'x');
    await page.clock.fastForward('00:31');
    await row(page, 'later.txt').waitFor({ timeout: 10_000 });

    // A folder the view does not know yet is listed afresh when opened, not called empty.
    await stack.put('fresh-elsewhere/new.txt', 'x');
    await page.evaluate(() => { location.hash = '#/fresh-elsewhere/'; });
    await row(page, 'new.txt').waitFor({ timeout: 10_000 });
    await page.evaluate(() => { location.hash = '#/fresh/'; });
    await row(page, 'later.txt').waitFor();

    // Stored by someone else after the last refresh: uploading the same name asks first.
    await stack.put('fresh/clash.txt', 'theirs');
    await chooseFiles(page, [file('clash.txt', 'mine')]);
    await page.getByRole('dialog', { name: 'Replace an existing file?' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await stack.get('fresh/clash.txt')).toString(), 'theirs');
    await page.close();
  });

  test('a name with blanks around it is compared as it will be stored, and asks before replacing', async () => {
    await stack.put('blank/report.txt', 'old');
    const page = await openApp(browser, stack, { hash: '#/blank/' });
    await chooseFiles(page, [file('  report.txt', 'new')]);
    const dialog = page.getByRole('dialog', { name: 'Replace an existing file?' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('.conflicts .key-text').textContent(), 'blank/report.txt');
    // Keep both: the new file goes up under the next free name.
    await dialog.getByRole('button', { name: 'Keep both' }).click();
    await waitFor(async () => (await task(page, 'blank/report (1).txt').getAttribute('data-state')) === 'done', { what: 'the upload' });
    assert.equal((await stack.get('blank/report.txt')).toString(), 'old');
    assert.equal((await stack.get('blank/report (1).txt')).toString(), 'new');
    await page.close();
  });

  test('uploads can all be cancelled at once', async () => {
    const paths = [1, 2, 3, 4, 5, 6].map((i) => file(`c${i}.bin`, Buffer.alloc(512 * 1024, i)));
    const page = await openApp(browser, stack, { hash: '#/cancel/' });
    let started = 0;
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/files' && started++);
    const mark = stack.logMark();
    const cdp = await throttleUploads(page, 64 * 1024);
    await chooseFiles(page, paths);
    await waitFor(async () => (await page.locator('.task[data-state=running]').count()) === 3, { what: 'three running' });
    await page.getByRole('button', { name: 'Cancel all' }).click();
    await waitFor(async () => (await page.locator('.task[data-state=canceled]').count()) === 6, { what: 'all canceled' });
    await cdp.detach();
    // Whatever the service would store of them it has stored once it has ended
    // every upload the page began (the three that ran; the queued ones never began).
    assert.equal(started, 3);
    await stack.requestEnded('POST /api/files', mark, { count: started });
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('cancel/')), []);
    await page.close();
  });

  test('on a phone, Back closes the full-screen preview and stays on the page', async () => {
    await stack.put('phone/note.txt', 'hello');
    const phone = await launchBrowser({ viewport: { width: 390, height: 800 } });
    try {
      const page = await openApp(phone, stack, { hash: '#/phone/' });
      await row(page, 'note.txt').locator('.name-button').click();
      await page.locator('.preview-text').waitFor();
      await page.goBack();
      await page.locator('.preview').waitFor({ state: 'detached' });
      assert.match(page.url(), /#\/phone\/$/);
      assert.deepEqual(await rowNames(page), ['note.txt']);
      // Forward shows it again; its close button is a step back too.
      await page.goForward();
      await page.locator('.preview-text').waitFor();
      await page.getByRole('button', { name: 'Close preview' }).click();
      await page.locator('.preview').waitFor({ state: 'detached' });
      await page.goBack();
      await waitFor(() => page.url().startsWith('about:'), { what: 'Back leaves the page only now' });
    } finally {
      await phone.close();
    }
  });
});

const storeFailure = { status: 500, code: 'InternalError', message: 'We encountered an internal error', requestId: 'REQ1', hostId: 'HOST1' };

describe('daily use against a failing store', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { store: 'fake', dir: true });

  test('an outage reads as a short message with the details behind a disclosure, keeps the place, and heals by itself', async () => {
    await stack.put('docs/a.txt', 'a');
    stack.s3.inject({ op: 'ListObjectsV2', ...storeFailure, times: 3 });
    const page = await openApp(browser, stack, { hash: '#/docs/' });
    const alert = page.getByRole('alert').filter({ hasText: 'The files could not be listed.' });
    await alert.waitFor();
    assert.equal(await alert.locator('.error-summary').textContent(), 'The storage service cannot be reached — retrying');
    const details = alert.locator('.error-details .key-text');
    assert.equal(await details.isVisible(), false);
    await alert.getByText('Details').click();
    assert.match(await details.textContent(), /InternalError/);
    assert.deepEqual(await crumbs(page), ['All files', 'docs']);
    // No click: the listing comes back once the store does.
    await waitFor(async () => (await rowNames(page)).join() === 'a.txt', { timeout: 20_000, what: 'the listing after the outage' });
    await page.close();
  });

  test('failed deletions are retried all at once, a failed upload on its own, and a bulk deletion can be stopped', async () => {
    for (const k of ['d/1.txt', 'd/2.txt', 'd/3.txt']) await stack.put(k, k);
    stack.s3.inject({ op: 'DeleteObjects', failKeys: ['d/1.txt', 'd/3.txt'], times: 1 });
    let page = await openApp(browser, stack);
    const panel = page.locator('.oppanel');
    await row(page, 'd/').getByRole('button', { name: 'Delete d/' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'done', { what: 'two failures' });
    assert.equal(await panel.getByRole('list', { name: 'Failed' }).locator('li').count(), 2);
    await page.getByRole('button', { name: 'Retry failed' }).click();
    await waitFor(async () => (await panel.getByRole('status').textContent()) === 'Done: 2 of 2 deleted', { what: 'the two deleted' });
    assert.deepEqual(stack.s3.listKeys('test-bucket').filter((k) => k.startsWith('d/')), []);
    await page.close();

    const bad = path.join(dir, 'bad.txt');
    fs.writeFileSync(bad, 'bad');
    stack.s3.inject({ key: 'up/bad.txt', ...storeFailure, times: 1 });
    page = await openApp(browser, stack, { hash: '#/up/' });
    await chooseFiles(page, [bad]);
    await waitFor(async () => (await task(page, 'up/bad.txt').getAttribute('data-state')) === 'failed', { what: 'the failure' });
    assert.equal(await task(page, 'up/bad.txt').locator('.error-summary').textContent(), 'The storage service cannot be reached');
    await page.getByRole('button', { name: 'Retry upload of up/bad.txt' }).click();
    await waitFor(async () => (await task(page, 'up/bad.txt').getAttribute('data-state')) === 'done', { what: 'the retried upload' });
    assert.equal(stack.s3.getObject('test-bucket', 'up/bad.txt').body.toString(), 'bad');
    await page.close();

    // A slow bulk deletion: Stop ends the request, and the service the work.
    // More batches than run at once (4 of 1,000 keys), so that some are still to come.
    for (let i = 0; i < 8000; i++) await stack.put(`s/${i}.txt`, 'x');
    stack.s3.inject({ op: 'DeleteObjects', delayMs: 1500, times: Infinity });
    page = await openApp(browser, stack);
    await row(page, 's/').getByRole('button', { name: 'Delete s/' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    const mark = stack.logMark();
    await page.locator('.oppanel').getByRole('button', { name: 'Stop' }).click();
    await waitFor(async () => (await page.locator('.oppanel').getAttribute('data-state')) === 'stopped', { what: 'the deletion to stop' });
    // What is left once the service has ended the request is what stays.
    await stack.requestEnded('POST /api/deletions', mark);
    stack.s3.clearFaults();
    assert.ok(stack.s3.listKeys('test-bucket').filter((k) => k.startsWith('s/')).length > 0, 'some files stay');
    await page.close();
  });
});
