// Browsing in the browser: folders, breadcrumbs, sorting, the filter and the
// bucket-wide search, keyboard use, the empty state and the previews, with
// axe-core checks on each view.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  expectNoSeriousA11yViolations, launchBrowser, onStack, openApp, row, rowNames, waitFor,
} from './lib/harness.mjs';
import { pdf, png } from './lib/fixtures.mjs';

describe('an empty bucket', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got));

  test('says what to do, and its button opens the file chooser', async () => {
    const page = await openApp(browser, stack);
    await page.getByText('This bucket is empty.').waitFor();
    await page.getByText(/Drop files or folders anywhere/).waitFor();
    await expectNoSeriousA11yViolations(page, 'the empty state');
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.state').getByRole('button', { name: 'Upload files' }).click();
    assert.ok((await chooser).isMultiple());
    await page.close();
  });
});

describe('browsing a bucket', () => {
  let stack, browser;
  const text = 'Line one\n<b>not bold</b>\n';
  const seed = {
    'a.txt': 'a'.repeat(300),
    'B.txt': 'b'.repeat(20),
    'c.bin': Buffer.alloc(5000),
    'docs/report.pdf': pdf('Quarterly report'),
    'docs/notes/meeting.txt': text,
    'docs/notes/todo.md': '- item\n',
    'docs/2024/q1.csv': 'x,y\n1,2\n',
    'photos/cat.png': png(64, 48),
    'photos/huge.png': Buffer.alloc(6 * 1024 * 1024),
    'zeta/deep/er/file.txt': 'deep',
  };
  // On the fake: s3rver's folder listing leaves out a folder that holds only
  // folders (zeta/ here).
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });
  before(() => {
    // Distinct modification times a minute apart, oldest first in this order.
    const base = Date.now() - 3_600_000;
    for (const [i, [k, v]] of Object.entries(seed).entries()) {
      stack.s3.putObject('test-bucket', k, v, { lastModified: new Date(base + i * 60_000) });
    }
  });

  test('folders first, each read when opened; open, breadcrumbs, back', async () => {
    const page = await openApp(browser, stack);
    assert.deepEqual(await rowNames(page), ['docs/', 'photos/', 'zeta/', 'a.txt', 'B.txt', 'c.bin']);
    const docs = row(page, 'docs/');
    // One folder is read at a time: what is beneath a sub-folder is not known.
    assert.equal(await docs.locator('.name-sub').textContent(), 'Folder');
    assert.equal(await docs.locator('.c-size').textContent(), '');
    assert.match(await page.locator('.summary').textContent(), /^3 folders · 3 files here, 5\.2 KiB$/);
    assert.equal(await row(page, 'a.txt').locator('.c-size').textContent(), '300 B');
    assert.equal(await row(page, 'c.bin').locator('.c-size').textContent(), '4.9 KiB');
    // Local time in the cell, the exact time on hover.
    const date = row(page, 'a.txt').locator('.c-date span');
    assert.match(await date.textContent(), /\d{4}/);
    assert.match(await date.getAttribute('title'), /\d{1,2}:\d{2}:\d{2}/);
    await expectNoSeriousA11yViolations(page, 'the top folder');

    await docs.locator('.name-button').click();
    await waitFor(async () => (await rowNames(page)).join() === '2024/,notes/,report.pdf', { what: 'docs rows' });
    const crumbs = page.getByRole('navigation', { name: 'Folder path' });
    assert.deepEqual(await crumbs.locator('li').allTextContents(), ['All files', 'docs']);
    assert.equal(await crumbs.locator('[aria-current=page]').textContent(), 'docs');
    assert.match(page.url(), /#\/docs\/$/);

    await row(page, 'notes/').locator('.name-button').click();
    await waitFor(async () => (await rowNames(page)).join() === 'meeting.txt,todo.md', { what: 'notes rows' });
    assert.deepEqual(await crumbs.locator('li').allTextContents(), ['All files', 'docs', 'notes']);
    await crumbs.getByRole('link', { name: 'docs' }).click();
    await waitFor(async () => (await rowNames(page))[0] === '2024/', { what: 'back in docs' });
    await page.goBack();
    await waitFor(async () => (await rowNames(page))[0] === 'meeting.txt', { what: 'history back to notes' });
    await crumbs.getByRole('link', { name: 'All files' }).click();
    await waitFor(async () => (await rowNames(page))[0] === 'docs/', { what: 'the top folder' });

    // A reload keeps the folder.
    await page.goto(`${stack.web.url}/#/zeta/deep/`);
    await waitFor(async () => (await rowNames(page)).join() === 'er/', { what: 'deep link' });
    await page.close();
  });

  test('sorting by each column, both ways, folders first', async () => {
    const page = await openApp(browser, stack);
    const header = (name) => page.getByRole('columnheader', { name });
    assert.equal(await header('Name').getAttribute('aria-sort'), 'ascending');
    await header('Name').getByRole('button').click();
    assert.equal(await header('Name').getAttribute('aria-sort'), 'descending');
    assert.deepEqual(await rowNames(page), ['zeta/', 'photos/', 'docs/', 'c.bin', 'B.txt', 'a.txt']);
    // Size and date start with the largest and newest; folders, whose size and
    // date are not read, keep their name order in either direction.
    await header('Size').getByRole('button').click();
    assert.equal(await header('Size').getAttribute('aria-sort'), 'descending');
    assert.equal(await header('Name').getAttribute('aria-sort'), 'none');
    assert.deepEqual(await rowNames(page), ['zeta/', 'photos/', 'docs/', 'c.bin', 'a.txt', 'B.txt']);
    await header('Size').getByRole('button').click();
    assert.deepEqual(await rowNames(page), ['docs/', 'photos/', 'zeta/', 'B.txt', 'a.txt', 'c.bin']);
    await header('Last modified').getByRole('button').click();
    assert.deepEqual(await rowNames(page), ['zeta/', 'photos/', 'docs/', 'c.bin', 'B.txt', 'a.txt']);
    await header('Last modified').getByRole('button').click();
    assert.deepEqual(await rowNames(page), ['docs/', 'photos/', 'zeta/', 'a.txt', 'B.txt', 'c.bin']);
    await page.close();
  });

  test('the filter searches this folder; the switch searches the whole bucket', async () => {
    const page = await openApp(browser, stack);
    const filter = page.getByRole('searchbox', { name: 'Filter names in this folder' });
    await filter.fill('TXT');
    assert.deepEqual(await rowNames(page), ['a.txt', 'B.txt']);
    await filter.fill('nothing-like-this');
    await page.getByText('Nothing in this folder matches “nothing-like-this”.').waitFor();
    await filter.fill('.txt');
    await page.getByRole('switch', { name: 'Whole bucket' }).check();
    await waitFor(async () => (await rowNames(page)).length === 4, { what: 'bucket-wide hits' });
    assert.deepEqual(await rowNames(page), ['a.txt', 'B.txt', 'file.txt', 'meeting.txt']);
    assert.match(await row(page, 'meeting.txt').locator('.name-sub').textContent(), /^in docs\/notes\//);
    assert.match(await page.locator('.summary').textContent(), /^4 matches in the whole bucket/);
    await expectNoSeriousA11yViolations(page, 'bucket-wide search results');
    // Opening a hit previews it without leaving the search.
    await row(page, 'file.txt').locator('.name-button').click();
    await page.locator('.preview-text').getByText('deep').waitFor();
    await page.close();
  });

  test('keyboard: rows by arrow keys, folders by Enter, visible focus, the upload button', async () => {
    const page = await openApp(browser, stack);
    // Listen first: the chooser interception is switched on asynchronously, and the
    // round trips below give it time to be in place before Enter opens the chooser.
    const chooser = page.waitForEvent('filechooser');
    // Tab from the top of the page reaches the logo (a link to the top folder), then the upload button.
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    assert.equal(await focused(), 'bucketdesk');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Upload files');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'focus is visible');
    await page.keyboard.press('Enter');
    await chooser;

    const focusedRow = () => page.evaluate(() => document.activeElement?.closest('[data-index]')?.querySelector('.name-main')?.textContent);
    await row(page, 'docs/').locator('.name-button').focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedRow(), 'photos/');
    // Presses in quick succession add up.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedRow(), 'zeta/');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowNames(page)).join() === 'cat.png,huge.png', { what: 'photos by keyboard' });
    // The open folder's list takes the focus; arrows go on from there.
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedRow(), 'cat.png');
    await page.keyboard.press('Enter');
    await page.getByRole('img', { name: 'Preview of cat.png' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close preview');
    await page.keyboard.press('Escape');
    await page.locator('.preview').waitFor({ state: 'detached' });
    assert.equal(await focusedRow(), 'cat.png');
    await page.close();
  });

  test('previews of an image, a PDF and text open in the side panel; too large ones do not', async () => {
    const page = await openApp(browser, stack, { hash: '#/photos/' });
    await row(page, 'cat.png').locator('.name-button').click();
    const img = page.getByRole('img', { name: 'Preview of cat.png' });
    await img.waitFor();
    await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth === 64 && el.naturalHeight === 48), { what: 'the image decoded' });
    await expectNoSeriousA11yViolations(page, 'the image preview');

    await row(page, 'huge.png').locator('.name-button').click();
    await page.getByText(/Too large to preview \(6\.0 MiB/).waitFor();

    await page.goto(`${stack.web.url}/#/docs/`);
    await row(page, 'report.pdf').locator('.name-button').click();
    const frame = page.locator('iframe.preview-pdf');
    await frame.waitFor();
    assert.match(await frame.getAttribute('src'), /^blob:/);
    // Read in the frame itself: the page's content policy lets it fetch nothing but the API.
    const pdfFrame = await frame.elementHandle().then((h) => h.contentFrame());
    assert.equal(await pdfFrame.evaluate(() => document.contentType), 'application/pdf');

    await page.goto(`${stack.web.url}/#/docs/notes/`);
    await row(page, 'meeting.txt').locator('.name-button').click();
    const pre = page.locator('.preview-text');
    await pre.waitFor();
    // Text, not markup: the <b> stays literal.
    assert.equal(await pre.textContent(), text);
    assert.equal(await pre.locator('b').count(), 0);
    assert.equal(await page.locator('.preview dd.key-text').textContent(), 'docs/notes/meeting.txt');
    await expectNoSeriousA11yViolations(page, 'the text preview');
    await page.close();
  });

  test('the dark colour scheme passes the same checks', async () => {
    const dark = await launchBrowser({ colorScheme: 'dark' });
    try {
      const page = await openApp(dark, stack);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(bg, 'rgb(255, 255, 255)');
      await expectNoSeriousA11yViolations(page, 'the top folder, dark');
      await row(page, 'a.txt').getByRole('button', { name: 'Delete a.txt' }).click();
      await page.getByRole('dialog').waitFor();
      await expectNoSeriousA11yViolations(page, 'the delete dialog, dark');
    } finally {
      await dark.close();
    }
  });

  test('the phone layout keeps names, sorting and actions within the width', async () => {
    const phone = await launchBrowser({ viewport: { width: 360, height: 740 } });
    try {
      const page = await openApp(phone, stack);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
      assert.ok(await page.locator('.tbody .c-date').first().isHidden());
      assert.match(await row(page, 'a.txt').locator('.name-sub').textContent(), /300 B · /);
      await page.getByRole('columnheader', { name: 'Size' }).getByRole('button').click();
      assert.deepEqual((await rowNames(page)).slice(3), ['c.bin', 'a.txt', 'B.txt']);
      const box = await row(page, 'c.bin').getByRole('button', { name: 'Delete c.bin' }).boundingBox();
      assert.ok(box && box.x + box.width <= 360, 'the delete button is on screen');
      await expectNoSeriousA11yViolations(page, 'the phone layout');
    } finally {
      await phone.close();
    }
  });
});
