// Folders a person works with: the listing read folder by folder, New folder,
// delete in one request (progress, Stop, Retry failed), rename, Move to… and
// moves by dragging, with axe-core checks on each new dialog and the panel.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  escapeRe, expectNoSeriousA11yViolations, onStack, openApp, requestsReported, row, rowNames, waitFor,
} from './lib/harness.mjs';

const seedMany = (stack, prefix, n) => {
  for (let i = 0; i < n; i++) stack.s3.putObject('test-bucket', `${prefix}f-${String(i).padStart(5, '0')}.txt`, 'x');
};
const rowCount = async (page) => Number(await page.getByRole('table').getAttribute('aria-rowcount')) - 1;
const under = async (stack, prefix) => (await stack.keys()).filter((k) => k.startsWith(prefix));
const panel = (page) => page.locator('.oppanel');
// The panel once an operation is over: its reply has ended and the heading says
// how. A later operation's panel is told from an earlier one's by the heading.
const ended = (page, heading, what = heading) => waitFor(async () => (await panel(page).getAttribute('data-state')) !== 'running'
  && (await panel(page).locator('h2').textContent()) === heading, { what });
// A move's last status. The service tells the total only in the progress lines
// it sends while a move runs long enough, so "of <total>" is there or not.
const moveDone = (moved, total, rest = '') => new RegExp(`^Done: ${moved}( of ${total})? moved${escapeRe(rest)}$`);
const status = (page) => panel(page).getByRole('status').textContent();

describe('the listing, one folder at a time', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });

  test('the first page shows at once, the later pages as they come; markers are folders', async () => {
    seedMany(stack, 'big/', 2500);
    await stack.put('big/sub/', '');
    await stack.put('big/', ''); // the folder's own marker: no row of its own
    const page = await (await browser.context.newPage());
    // Hold back every page after the first until the test lets it go.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/api\/browse\?.*cursor=/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${stack.web.url}/#/big/`);
    await page.locator('.tbody .tr[data-index]').first().waitFor();
    // One store page holds 1,000 entries; the folder's own marker is one of them.
    assert.equal(await rowCount(page), 999, 'the first page alone');
    assert.match(await page.locator('.summary').textContent(), /reading more…/);
    // sub/ sorts after every file in the store's order: it comes with the last page.
    assert.equal((await rowNames(page))[0], 'f-00000.txt');
    release();
    await waitFor(async () => (await rowCount(page)) === 2501, { what: 'all three pages' });
    assert.equal((await rowNames(page))[0], 'sub/', 'folders first once it has come');
    assert.match(await page.locator('.summary').textContent(), /^1 folder · 2,500 files here, 2\.4 KiB$/);
    assert.ok(!(await rowNames(page)).includes(''), 'the marker is no file row');
    // The empty folder (a marker only) opens as empty.
    await row(page, 'sub/').locator('.name-button').click();
    await page.getByText('This folder is empty.').waitFor();
    await page.close();
  });

  // Every 30 s a folder is read afresh, up to 10,000 entries: past that it
  // would cost a read of every page each time.
  for (const [n, refreshed] of [[10_000, true], [10_001, false]]) {
    test(`a folder of ${n.toLocaleString('en')} entries is ${refreshed ? '' : 'not '}read again every 30 s`, async () => {
      const prefix = `auto-${n}/`;
      seedMany(stack, prefix, n);
      const page = await browser.context.newPage();
      await page.clock.install();
      let reads = 0;
      page.on('request', (r) => r.url().includes(`/api/browse?path=${encodeURIComponent(prefix)}`) && !r.url().includes('cursor=') && reads++);
      await page.goto(`${stack.web.url}/#/${prefix}`);
      await waitFor(async () => (await rowCount(page)) === n && !/reading more/.test(await page.locator('.summary').textContent()), { what: 'the whole folder' });
      assert.equal(reads, 1);
      await page.clock.fastForward('00:31');
      // The timer starts the read at once, if at all.
      await requestsReported(page);
      assert.equal(reads, refreshed ? 2 : 1);
      await page.close();
    });
  }

  test('the whole-bucket search reads the full listing, with its progress', async () => {
    await stack.put('deep/a/b/needle-1.txt', 'n');
    await stack.put('deep/needle-2.txt', 'n');
    const page = await browser.context.newPage();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/api\/files$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${stack.web.url}/#/deep/?q=needle&in=all`);
    await page.getByText('Reading the whole bucket to search it…').waitFor();
    release();
    await waitFor(async () => (await rowNames(page)).join() === 'needle-1.txt,needle-2.txt', { what: 'the hits' });
    assert.match(await page.locator('.summary').textContent(), /^2 matches in the whole bucket/);
    await page.close();
  });
});

describe('New folder', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });

  test('the dialog makes the marker; a bad name is refused before sending; focus returns', async () => {
    await stack.put('nf/a.txt', 'a');
    const page = await openApp(browser, stack, { hash: '#/nf/' });
    const button = page.getByRole('button', { name: 'New folder' });
    await button.click();
    const dialog = page.getByRole('dialog', { name: 'New folder' });
    const field = dialog.getByRole('textbox', { name: 'Folder name' });
    assert.ok(await field.evaluate((el) => el === document.activeElement), 'the field has the focus');
    await expectNoSeriousA11yViolations(page, 'the New folder dialog');
    const create = dialog.getByRole('button', { name: 'Create' });
    for (const [name, message] of [['a/b', 'A name cannot contain “/”.'], ['..', 'That name is reserved.']]) {
      await field.fill(name);
      await dialog.getByText(message).waitFor();
      assert.ok(await create.isDisabled(), `${name} cannot be sent`);
    }
    await expectNoSeriousA11yViolations(page, 'the New folder dialog with an error');
    // The service's own refusal shows under the field, and the dialog stays.
    await field.fill('x'.repeat(1100));
    await create.click();
    await dialog.getByRole('alert').filter({ hasText: 'path too long' }).waitFor();
    assert.equal((await stack.keys()).filter((k) => k.startsWith('nf/x')).length, 0);
    await field.fill('Q1 reports');
    await field.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await button.evaluate((el) => el === document.activeElement), 'focus back on the button');
    await waitFor(async () => (await rowNames(page)).join() === 'Q1 reports/,a.txt', { what: 'the new folder row' });
    assert.ok((await stack.keys()).includes('nf/Q1 reports/'));
    // A folder that is there already is no error.
    await button.click();
    await dialog.getByRole('textbox').fill('Q1 reports');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await rowNames(page), ['Q1 reports/', 'a.txt']);
    await page.close();
  });
});

describe('deleting in one request', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });

  test('a folder of 2,500 files: one progress bar, batches, everything under it gone', async () => {
    seedMany(stack, 'del/big/', 2500);
    await stack.put('del/big/', '');
    await stack.put('del/keep.txt', 'k');
    const page = await openApp(browser, stack, { hash: '#/del/' });
    await row(page, 'big/').getByRole('button', { name: 'Delete big/' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete the folder “big”?' });
    await dialog.getByText('This deletes the folder “big” and everything in it. It cannot be undone.').waitFor();
    await expectNoSeriousA11yViolations(page, 'the delete dialog of a folder');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await waitFor(async () => (await panel(page).getAttribute('data-state')) === 'done', { what: 'the deletion' });
    assert.equal(await panel(page).getByRole('status').textContent(), 'Done: 2,501 deleted');
    assert.equal(await panel(page).locator('h2').textContent(), 'Deleted 1 item');
    assert.equal(await panel(page).locator('progress').getAttribute('value'), '1');
    await expectNoSeriousA11yViolations(page, 'the finished deletion');
    assert.deepEqual(await under(stack, 'del/'), ['del/keep.txt']);
    const batches = stack.s3.requests.filter((r) => r.op === 'DeleteObjects').length;
    assert.equal(batches, 3, 'three batch deletes');
    await waitFor(async () => (await rowNames(page)).join() === 'keep.txt', { what: 'the refreshed folder' });
    await page.close();
  });

  test('failures are listed and retried; Stop ends a slow one', async () => {
    for (const k of ['a', 'b', 'c', 'd']) await stack.put(`fail/${k}.txt`, k);
    stack.s3.inject({ op: 'DeleteObjects', failKeys: ['fail/b.txt', 'fail/d.txt'], times: 1 });
    const page = await openApp(browser, stack, { hash: '#/fail/' });
    await page.getByRole('checkbox', { name: 'Select all rows' }).check();
    await page.getByRole('button', { name: 'Delete selected' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 4 items?' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await ended(page, 'Finished deleting 4 items', 'the deletion');
    assert.equal(await panel(page).getByRole('status').textContent(), 'Done: 2 of 4 deleted, 2 failed');
    const failed = await panel(page).getByRole('list', { name: 'Failed' }).locator('li').allTextContents();
    assert.equal(failed.length, 2);
    assert.match(failed.join('\n'), /^fail\/b\.txt: .+\nfail\/d\.txt: .+$/);
    await expectNoSeriousA11yViolations(page, 'a deletion with failures');
    await panel(page).getByRole('button', { name: 'Retry failed' }).click();
    await ended(page, 'Deleted 2 items again', 'the retry');
    assert.equal(await panel(page).getByRole('status').textContent(), 'Done: 2 of 2 deleted');
    assert.deepEqual(await under(stack, 'fail/'), []);

    // Slow batches: Stop aborts the request and the service stops the work.
    seedMany(stack, 'slow/', 5000);
    stack.s3.inject({ op: 'DeleteObjects', delayMs: 1500, times: Infinity });
    await page.goto(`${stack.web.url}/#/`);
    await row(page, 'slow/').getByRole('button', { name: 'Delete slow/' }).click();
    const mark = stack.logMark();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await panel(page).getByRole('button', { name: 'Stop' }).click();
    await ended(page, 'Stopped deleting 1 item', 'stopped');
    assert.equal(await panel(page).getAttribute('data-state'), 'stopped');
    assert.match(await panel(page).getByRole('status').textContent(), /^Stopped: [\d,]+ deleted$/);
    // What is left once the service has ended the request is what stays.
    await stack.requestEnded('POST /api/deletions', mark);
    stack.s3.clearFaults();
    const left = (await under(stack, 'slow/')).length;
    assert.ok(left > 0, 'the stop left files in place');
    await panel(page).getByRole('button', { name: 'Close' }).click();
    await panel(page).waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('rename and move', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });

  test('F2 renames a file, the menu renames a folder; a name taken is reported, then replaced', async () => {
    for (const k of ['rn/a.txt', 'rn/taken.txt', 'rn/dir/x.txt', 'rn/dir/y.txt']) await stack.put(k, k);
    const page = await openApp(browser, stack, { hash: '#/rn/' });
    await row(page, 'a.txt').locator('.name-button').focus();
    await page.keyboard.press('F2');
    const dialog = page.getByRole('dialog', { name: 'Rename “a.txt”' });
    const field = dialog.getByRole('textbox', { name: 'New name' });
    // The name without its extension is selected, ready to be typed over.
    await waitFor(() => field.evaluate((el) => el.selectionStart === 0 && el.selectionEnd === 1), { what: 'the stem selected' });
    await expectNoSeriousA11yViolations(page, 'the rename dialog');
    await page.keyboard.type('b');
    await field.press('Enter');
    await ended(page, 'Renamed “a.txt” to “b.txt”', 'the rename');
    assert.equal(await panel(page).getAttribute('data-state'), 'done');
    assert.equal(await stack.get('rn/b.txt').then(String), 'rn/a.txt');
    assert.equal(await stack.get('rn/a.txt'), undefined);

    await row(page, 'dir/').click({ button: 'right' });
    await page.getByRole('menu').getByRole('menuitem', { name: 'Rename…' }).click();
    await page.getByRole('dialog').getByRole('textbox').fill('folder two');
    await page.getByRole('dialog').getByRole('button', { name: 'Rename' }).click();
    await ended(page, 'Renamed “dir/” to “folder two”', 'the folder renamed');
    assert.match(await status(page), moveDone(2, 2));
    assert.deepEqual(await under(stack, 'rn/folder two/'), ['rn/folder two/x.txt', 'rn/folder two/y.txt']);
    assert.deepEqual(await under(stack, 'rn/dir/'), []);
    await waitFor(async () => (await rowNames(page)).join() === 'folder two/,b.txt,taken.txt', { what: 'rows after renames' });

    // Onto a name that is taken: skipped and said, then replaced on request.
    await row(page, 'b.txt').locator('.name-button').focus();
    await page.keyboard.press('F2');
    await page.getByRole('dialog').getByRole('textbox').fill('taken.txt');
    await page.getByRole('dialog').getByRole('textbox').press('Enter');
    await ended(page, 'Finished renaming “b.txt” to “taken.txt”', 'the skipped rename');
    assert.match(await status(page), moveDone(0, 1, ', 1 skipped'));
    assert.deepEqual(await panel(page).getByRole('list', { name: 'Skipped' }).locator('li').allTextContents(), ['rn/taken.txt']);
    await expectNoSeriousA11yViolations(page, 'a move with a skipped target');
    assert.equal(await stack.get('rn/taken.txt').then(String), 'rn/taken.txt');
    await panel(page).getByRole('button', { name: 'Replace them' }).click();
    await ended(page, 'Replaced 1 item', 'replaced');
    assert.match(await status(page), moveDone(1, 1));
    assert.equal(await stack.get('rn/taken.txt').then(String), 'rn/a.txt');
    assert.equal(await stack.get('rn/b.txt'), undefined);
    await page.close();
  });

  test('Move to… picks a folder by browsing; a folder cannot go into itself', async () => {
    for (const k of ['mv/one.txt', 'mv/two.txt', 'mv/box/old.txt', 'mv/box/inner/z.txt', 'mv/archive/2024/keep.txt']) await stack.put(k, k);
    const page = await openApp(browser, stack, { hash: '#/mv/' });
    await row(page, 'one.txt').getByRole('checkbox').check();
    await row(page, 'two.txt').getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Move to…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Move 2 items' });
    const moveHere = dialog.getByRole('button', { name: /^Move to/ });
    assert.ok(await moveHere.isDisabled(), 'not into the folder they are in');
    await dialog.getByRole('button', { name: 'archive' }).click();
    await dialog.getByRole('button', { name: '2024' }).click();
    await dialog.getByText('Into mv/archive/2024/').waitFor();
    await expectNoSeriousA11yViolations(page, 'the Move to dialog');
    await dialog.getByRole('button', { name: 'Move to “2024”' }).click();
    await ended(page, 'Moved 2 items to “mv/archive/2024/”', 'the move');
    assert.match(await status(page), moveDone(2, 2));
    assert.deepEqual(await under(stack, 'mv/archive/'), ['mv/archive/2024/keep.txt', 'mv/archive/2024/one.txt', 'mv/archive/2024/two.txt']);

    // A folder: its own sub-folders are no target.
    await row(page, 'box/').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Move to…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'box' }).click();
    await page.getByRole('dialog').getByText('A folder cannot move into itself.').waitFor();
    assert.ok(await page.getByRole('dialog').getByRole('button', { name: /^Move to/ }).isDisabled());
    await page.getByRole('dialog').getByRole('button', { name: 'All files' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Move to “All files”' }).click();
    await ended(page, 'Moved “box/” to “All files”', 'box moved to the top');
    assert.match(await status(page), moveDone(2, 2));
    assert.deepEqual(await under(stack, 'box/'), ['box/inner/z.txt', 'box/old.txt']);
    assert.deepEqual(await under(stack, 'mv/box/'), []);
    await page.close();
  });

  test('a move that fails for one file lists it; Retry failed moves it', async () => {
    for (const k of ['mf/a.txt', 'mf/b.txt', 'mf/c.txt', 'mf/into/keep.txt']) await stack.put(k, k);
    stack.s3.inject({ op: 'CopyObject', key: 'mf/into/b.txt', status: 503, code: 'SlowDown', message: 'Reduce your request rate', times: 1 });
    const page = await openApp(browser, stack, { hash: '#/mf/' });
    for (const n of ['a.txt', 'b.txt', 'c.txt']) await row(page, n).getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Move to…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'into' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Move to “into”' }).click();
    await waitFor(async () => (await panel(page).getAttribute('data-state')) === 'done', { what: 'the move' });
    assert.match(await status(page), moveDone(2, 3, ', 1 failed'));
    assert.equal(await panel(page).locator('h2').textContent(), 'Finished moving 3 items to “mf/into/”', 'not all of it went');
    assert.match(await panel(page).getByRole('list', { name: 'Failed' }).textContent(), /^mf\/b\.txt: /);
    // Nothing is lost: the one that failed is still where it was.
    assert.deepEqual(await under(stack, 'mf/'), ['mf/b.txt', 'mf/into/a.txt', 'mf/into/c.txt', 'mf/into/keep.txt']);
    await panel(page).getByRole('button', { name: 'Retry failed' }).click();
    await ended(page, 'Moved 1 item again', 'the retry');
    assert.match(await status(page), moveDone(1, 1));
    assert.deepEqual(await under(stack, 'mf/'), ['mf/into/a.txt', 'mf/into/b.txt', 'mf/into/c.txt', 'mf/into/keep.txt']);
    await page.close();
  });

  test('rows dragged onto a folder row or a breadcrumb move there', async () => {
    for (const k of ['dr/sub/a/x.txt', 'dr/sub/p.txt', 'dr/sub/q.txt', 'dr/sub/r.txt']) await stack.put(k, k);
    const page = await openApp(browser, stack, { hash: '#/dr/sub/' });
    await row(page, 'p.txt').locator('.name-button').dragTo(row(page, 'a/'));
    await ended(page, 'Moved “p.txt” to “dr/sub/a/”', 'p.txt moved into a/');
    assert.match(await status(page), moveDone(1, 1));
    assert.equal(await stack.get('dr/sub/a/p.txt').then(String), 'dr/sub/p.txt');
    assert.equal(await stack.get('dr/sub/p.txt'), undefined);
    // Two checked rows go together, onto the breadcrumb of the folder above.
    await waitFor(async () => (await rowNames(page)).join() === 'a/,q.txt,r.txt', { what: 'refreshed' });
    await row(page, 'q.txt').getByRole('checkbox').check();
    await row(page, 'r.txt').getByRole('checkbox').check();
    await row(page, 'q.txt').locator('.name-button').dragTo(page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'dr' }));
    await ended(page, 'Moved 2 items to “dr/”', 'both moved up');
    assert.match(await status(page), moveDone(2, 2));
    assert.deepEqual(await under(stack, 'dr/'), ['dr/q.txt', 'dr/r.txt', 'dr/sub/a/p.txt', 'dr/sub/a/x.txt']);
    await page.close();
  });
});

describe('one operation at a time', () => {
  let stack, browser;
  onStack((got) => ({ stack, browser } = got), { store: 'fake' });

  test('a deletion asked for while a move runs waits its turn; neither stops the other', async () => {
    for (const k of ['q/slow.txt', 'q/gone.txt', 'q/to/keep.txt']) await stack.put(k, k);
    stack.s3.inject({ op: 'CopyObject', delayMs: 2000, times: 1 });
    const page = await openApp(browser, stack, { hash: '#/q/' });
    await row(page, 'slow.txt').locator('.name-button').dragTo(row(page, 'to/'));
    await panel(page).getByRole('button', { name: 'Stop' }).waitFor();
    await row(page, 'gone.txt').getByRole('button', { name: 'Delete gone.txt' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('heading', { name: 'Moving “slow.txt” to “q/to/” (1 more waiting)' }).waitFor();
    await expectNoSeriousA11yViolations(page, 'a running move with one waiting');
    await waitFor(async () => (await panel(page).locator('h2').textContent()) === 'Deleted 1 item'
      && (await panel(page).getAttribute('data-state')) === 'done', { what: 'the deletion after the move' });
    assert.deepEqual(await under(stack, 'q/'), ['q/to/keep.txt', 'q/to/slow.txt']);
    await page.close();
  });
});
