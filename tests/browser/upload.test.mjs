// Uploads in the browser against the service on the real store: progress of a large
// file, several files through the queue of three, a dropped folder, the
// replace question, cancelling, and the question before leaving the page.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  dropPaths, expectNoSeriousA11yViolations, onStack, openApp, row, rowNames, throttleUploads, waitFor,
} from './lib/harness.mjs';

const MiB = 1024 * 1024;

describe('uploading', () => {
  let stack, browser, dir;
  const file = (name, content) => {
    const p = path.join(dir, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
    return p;
  };
  const chooseFiles = async (page, paths, button = 'Upload files') => {
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.topbar').getByRole('button', { name: button }).click();
    await (await chooser).setFiles(paths);
  };
  const task = (page, key) => page.locator(`.task[data-key="${key.replace(/"/g, '\\"')}"]`);

  onStack((got) => ({ stack, browser, dir } = got), { dir: true, relay: true });

  test('a large file shows its progress, rate and time left, and lands whole', async () => {
    const content = crypto.randomBytes(24 * MiB);
    const p = file('large.bin', content);
    const page = await openApp(browser, stack);
    const cdp = await throttleUploads(page, 6 * MiB);
    await chooseFiles(page, [p]);
    const t = task(page, 'large.bin');
    const bar = t.getByRole('progressbar', { name: 'Upload progress of large.bin' });
    // Sample while it runs: the bar moves, and the text tells bytes, rate and time left.
    const seen = [];
    await waitFor(async () => {
      if (await bar.count()) {
        const v = Number(await bar.getAttribute('value'));
        const status = await t.locator('.task-status').textContent();
        seen.push({ v, status });
      }
      return (await t.getAttribute('data-state')) === 'done';
    }, { timeout: 60_000, interval: 200, what: 'the upload to finish' });
    await cdp.detach();
    const mid = seen.filter((s) => s.v > 0 && s.v < content.length);
    assert.ok(mid.length >= 3, `progress seen part-way: ${JSON.stringify(seen.slice(0, 5))}`);
    assert.ok(mid.some((s) => /^\d+(\.\d)? MiB of 24\.0 MiB · \d+(\.\d)? [KM]iB\/s · (\d+ s|\d+ min( \d+ s)?) left$/.test(s.status)),
      `status texts: ${mid.map((s) => s.status).join(' | ')}`);
    for (let i = 1; i < mid.length; i++) assert.ok(mid[i].v >= mid[i - 1].v, 'progress never goes back');
    assert.equal(await t.locator('.task-status').textContent(), 'Uploaded · 24.0 MiB');
    assert.ok((await stack.get('large.bin')).equals(content), 'the stored object is the file');
    // The listing refreshed by itself.
    await row(page, 'large.bin').waitFor();
    await page.close();
  });

  test('several files at once: at most three run, the rest wait, all land', async () => {
    const names = ['q1.bin', 'q2.bin', 'q3.bin', 'q4.bin', 'q5.bin'];
    const contents = names.map(() => crypto.randomBytes(2 * MiB));
    const paths = names.map((n, i) => file(n, contents[i]));
    const page = await openApp(browser, stack, { hash: '#/queue/' });
    const cdp = await throttleUploads(page, 4 * MiB);
    await chooseFiles(page, paths);
    let maxRunning = 0;
    let sawQueue = false;
    await waitFor(async () => {
      const states = await page.locator('.task').evaluateAll((els) => els.map((e) => e.dataset.state));
      const running = states.filter((s) => s === 'running').length;
      maxRunning = Math.max(maxRunning, running);
      if (running === 3 && states.filter((s) => s === 'queued').length === 2) sawQueue = true;
      return states.length === 5 && states.every((s) => s === 'done');
    }, { timeout: 60_000, interval: 50, what: 'five uploads' });
    await cdp.detach();
    assert.equal(maxRunning, 3);
    assert.ok(sawQueue, 'three ran while two waited');
    assert.match(await page.locator('#transfers-title').textContent(), /^▾ Uploads: 5 of 5 done$/);
    for (const [i, n] of names.entries()) assert.ok((await stack.get(`queue/${n}`)).equals(contents[i]), n);
    await waitFor(async () => (await rowNames(page)).length === 5, { what: 'the refreshed listing' });
    await expectNoSeriousA11yViolations(page, 'the transfers panel');
    await page.close();
  });

  test('a folder dropped on the page keeps its sub-folders, into the folder shown', async () => {
    const root = path.join(dir, 'dropped');
    file('dropped/top.txt', 'top');
    file('dropped/sub/inner.txt', 'inner');
    file('dropped/sub/deeper/x y.txt', 'deep');
    file('loose.txt', 'loose');
    const page = await openApp(browser, stack, { hash: '#/inbox/' });
    await dropPaths(page, [root, path.join(dir, 'loose.txt')]);
    await waitFor(async () => (await page.locator('.task[data-state=done]').count()) === 4, { what: 'four uploads' });
    const keys = (await stack.keys()).filter((k) => k.startsWith('inbox/'));
    assert.deepEqual(keys, ['inbox/dropped/sub/deeper/x y.txt', 'inbox/dropped/sub/inner.txt', 'inbox/dropped/top.txt', 'inbox/loose.txt']);
    assert.equal((await stack.get('inbox/dropped/sub/deeper/x y.txt')).toString(), 'deep');
    await waitFor(async () => (await rowNames(page)).join() === 'dropped/,loose.txt', { what: 'the listing' });
    await row(page, 'dropped/').locator('.name-button').click();
    await waitFor(async () => (await rowNames(page)).join() === 'sub/,top.txt', { what: 'the dropped folder' });
    await page.close();
  });

  test('the folder button uploads a chosen folder the same way', async () => {
    file('picked/a.txt', 'A');
    file('picked/b/c.txt', 'C');
    const page = await openApp(browser, stack, { hash: '#/via-button/' });
    await chooseFiles(page, [path.join(dir, 'picked')], 'Upload folder');
    await waitFor(async () => (await page.locator('.task[data-state=done]').count()) === 2, { what: 'two uploads' });
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('via-button/')), ['via-button/picked/a.txt', 'via-button/picked/b/c.txt']);
    await page.close();
  });

  test('an existing key asks before it is replaced: cancel, skip, replace', async () => {
    await stack.put('keep/same.txt', 'old');
    const same = file('same.txt', 'new');
    const other = file('other.txt', 'other');
    const page = await openApp(browser, stack, { hash: '#/keep/' });
    const opener = page.locator('.topbar').getByRole('button', { name: 'Upload files' });

    await chooseFiles(page, [same, other]);
    const dialog = page.getByRole('dialog', { name: 'Replace an existing file?' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('.conflicts li .key-text').allTextContents().then((l) => l.join()), 'keep/same.txt');
    // The stored file and the new one side by side.
    assert.match(await dialog.locator('.conflict-sides').textContent(), /^Stored: 3 B, .+ · New: 3 B, .+$/);
    await expectNoSeriousA11yViolations(page, 'the replace dialog');
    // Focus starts on Cancel, stays inside while tabbing, and Escape cancels.
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Cancel');
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.activeElement.closest('dialog') !== null), 'focus stays in the dialog');
    await page.keyboard.press('Shift+Tab');
    assert.ok(await page.evaluate(() => document.activeElement.closest('dialog') !== null), 'focus stays in the dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await opener.evaluate((el) => el === document.activeElement), 'focus is back on the upload button');
    assert.equal(await page.locator('.task').count(), 0, 'nothing uploaded');

    await chooseFiles(page, [same, other]);
    await dialog.getByRole('button', { name: 'Skip existing' }).click();
    await waitFor(async () => (await task(page, 'keep/other.txt').getAttribute('data-state')) === 'done', { what: 'other.txt' });
    assert.equal((await stack.get('keep/same.txt')).toString(), 'old');
    assert.equal(await task(page, 'keep/same.txt').count(), 0);

    await row(page, 'other.txt').waitFor();
    await chooseFiles(page, [same]);
    await dialog.getByRole('button', { name: 'Replace' }).click();
    await waitFor(async () => (await task(page, 'keep/same.txt').getAttribute('data-state')) === 'done', { what: 'same.txt' });
    assert.equal((await stack.get('keep/same.txt')).toString(), 'new');
    await page.close();
  });

  test('cancel stops an upload and a queued one; nothing lands for them', async () => {
    // Each file is larger than what the socket buffers between the browser and
    // the relay can hold, and the relay lets the bytes through slowly: none of
    // them can have reached the service whole when its Cancel is clicked.
    const big = file('cancel-me.bin', crypto.randomBytes(16 * MiB));
    const small = ['w1.bin', 'w2.bin', 'w3.bin'].map((n) => file(n, crypto.randomBytes(16 * MiB)));
    const page = await openApp(browser, stack, { hash: '#/cancel/' });
    const mark = stack.logMark();
    stack.relay.limitUploads(512 * 1024);
    try {
      await chooseFiles(page, [big, ...small]);
      const t = task(page, 'cancel/cancel-me.bin');
      await waitFor(async () => Number(await t.getByRole('progressbar').getAttribute('value').catch(() => 0)) > 0, { what: 'some progress' });
      const queued = task(page, 'cancel/w3.bin');
      assert.equal(await queued.getAttribute('data-state'), 'queued');
      await queued.getByRole('button', { name: 'Cancel upload of cancel/w3.bin' }).click();
      await t.getByRole('button', { name: 'Cancel upload of cancel/cancel-me.bin' }).click();
      await waitFor(async () => (await t.getAttribute('data-state')) === 'canceled', { what: 'canceled' });
      assert.equal(await t.locator('.task-status').textContent(), 'Canceled upload');
      assert.equal(await queued.getAttribute('data-state'), 'canceled');
      for (const n of ['w1.bin', 'w2.bin']) await task(page, `cancel/${n}`).getByRole('button', { name: /^Cancel/ }).click();
      await waitFor(async () => (await page.locator('.task[data-state=canceled]').count()) === 4, { what: 'all four canceled' });
    } finally {
      // Full speed again: whatever was not really stopped would now go through.
      stack.relay.limitUploads(Infinity);
    }
    // The three uploads that had started end at the service, cut short; w3 never started.
    await stack.requestEnded('POST /api/files', mark, { count: 3 });
    assert.equal(stack.requestsEndedSince(mark, 'POST /api/files'), 3);
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('cancel/')), []);
    await page.close();
  });

  test('leaving the page while uploads run asks first', async () => {
    const p = file('leaving.bin', crypto.randomBytes(8 * MiB));
    const page = await openApp(browser, stack, { hash: '#/leave/' });
    const cdp = await throttleUploads(page, 1 * MiB);
    await chooseFiles(page, [p]);
    await task(page, 'leave/leaving.bin').getByRole('progressbar').waitFor();
    const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.ok(!page.isClosed(), 'the page stays when the question is dismissed');
    await cdp.detach();
    await task(page, 'leave/leaving.bin').getByRole('button', { name: /^Cancel/ }).click();
    await waitFor(async () => (await task(page, 'leave/leaving.bin').getAttribute('data-state')) === 'canceled', { what: 'canceled' });
    // With nothing running the page closes without a question.
    let askedAgain = false;
    page.once('dialog', (d) => { askedAgain = true; d.dismiss(); });
    await page.close({ runBeforeUnload: true });
    await waitFor(() => page.isClosed(), { what: 'the page to close' });
    assert.equal(askedAgain, false);
  });
});
