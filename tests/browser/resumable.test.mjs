// Resumable uploads of large files in the browser, against the service on the
// project's fake S3 (the multipart listing they resume from is not in s3rver):
// the network cut twice while a file goes up, and a reload in the middle.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { onStack, openApp, waitFor } from './lib/harness.mjs';

const MiB = 1024 * 1024;
const SIZE = 80 * MiB; // over the page's 64 MiB threshold for resumable uploads
// The store takes each part slowly, so that the service reads the body slowly
// too and the file is still on its way when the test cuts in. (Chromium's
// upload throttling only delays what the page sees, not the bytes.)
const PART_DELAY_MS = 1500;
const PART = 8 * MiB; // the service's part size for a file of this size

describe('resumable uploads', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true, store: 'fake' });

  const task = (page, key) => page.locator(`.task[data-key="${key}"]`);
  const fraction = async (page, key) => {
    const bar = task(page, key).getByRole('progressbar');
    return (await bar.count()) ? Number(await bar.getAttribute('value')) / SIZE : 0;
  };
  const choose = async (page, p) => {
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.topbar').getByRole('button', { name: 'Upload files' }).click();
    await (await chooser).setFiles([p]);
  };
  const partRequests = (key, n) => stack.s3.requests.filter((q) => q.op === 'UploadPart' && q.key === key && q.query.partNumber === String(n));
  const partsSent = (key, n) => partRequests(key, n).length;
  // The bytes the store holds of the key's unfinished upload: its parts from 1 on, without a gap.
  const storedBytes = (key) => {
    const parts = stack.s3.pendingUploads().find((u) => u.key === key)?.parts ?? [];
    let n = 0;
    while (parts[n] === n + 1) n++;
    return Math.min(SIZE, n * PART);
  };
  const mib = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;

  test('the network cut twice: the upload resumes by itself and the bytes match', async () => {
    const content = crypto.randomBytes(SIZE);
    const p = path.join(dir, 'cut.bin');
    fs.writeFileSync(p, content);
    const page = await openApp(browser, stack);
    stack.s3.inject({ op: 'UploadPart', delayMs: PART_DELAY_MS, times: Infinity });
    // The bar keeps the cut request's last figure until the page has asked for the
    // offset again, so each cut waits for a PATCH of its own before reading the bar.
    let patches = 0;
    page.on('request', (r) => { if (r.method() === 'PATCH') patches++; });
    await choose(page, p);
    try {
      for (const [i, at] of [0.25, 0.6].entries()) {
        await waitFor(async () => patches > i && (await fraction(page, 'cut.bin')) >= at, { timeout: 60_000, interval: 50, what: `${at * 100}%` });
        // The page ends its request when the browser goes offline, and what it
        // makes of that it does at once, before the failure is reported here.
        const cut = page.waitForEvent('requestfailed', (r) => r.method() === 'PATCH');
        await browser.context.setOffline(true);
        await cut;
        // Offline until the store holds part 1, which the service stores after
        // the cut: from then on a resumed upload never sends it again.
        await waitFor(() => partRequests('cut.bin', 1).some((q) => q.status === 200), { timeout: 60_000, what: 'part 1 in the store' });
        assert.equal(await task(page, 'cut.bin').getAttribute('data-state'), 'running', 'an offline spell is no failure');
        await browser.context.setOffline(false);
      }
      await waitFor(async () => (await task(page, 'cut.bin').getAttribute('data-state')) === 'done', { timeout: 90_000, interval: 200, what: 'the upload to finish' });
    } finally {
      await browser.context.setOffline(false);
      stack.s3.clearFaults();
    }
    assert.ok((await stack.get('cut.bin')).equals(content), 'the stored object is the file');
    assert.equal(partsSent('cut.bin', 1), 1, 'the first part went once: the upload resumed, it did not start again');
    const heads = stack.svc.stderr().split('\n').filter((l) => / HEAD \/api\/uploads\//.test(l));
    assert.ok(heads.length >= 2, `after each cut the page asked for the offset: ${heads.length}`);
    assert.deepEqual(stack.s3.pendingUploads(), []);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  test('a reload in the middle offers to resume, and resuming finishes it', async () => {
    const content = crypto.randomBytes(SIZE);
    const p = path.join(dir, 'reload.bin');
    fs.writeFileSync(p, content);
    const page = await openApp(browser, stack);
    // What the page has sent is not what the store holds: the service reads
    // parts ahead and stores them in the background. So part 1 is stored at once
    // and every part after it waits in the store until the offer has been read:
    // the reload comes with part of the file stored, the upload unfinished, and
    // what the store holds cannot change while the offer asks and tells it.
    const offer = page.getByRole('region', { name: 'Unfinished uploads' });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    for (let n = 2; n <= SIZE / PART; n++) stack.s3.inject({ op: 'UploadPart', key: 'reload.bin', partNumber: n, holdUntil: held });
    try {
      await choose(page, p);
      await waitFor(() => partRequests('reload.bin', 1).some((q) => q.status === 200), { timeout: 60_000, what: 'part 1 in the store' });
      assert.equal(await task(page, 'reload.bin').getAttribute('data-state'), 'running');
      const part = await waitFor(() => fraction(page, 'reload.bin'), { what: 'progress on the page' });
      assert.ok(part < 1, `the page shows the upload part-way: ${part}`);
      page.on('dialog', (d) => d.accept()); // the question before leaving a page with uploads running
      await page.reload();
      await page.locator('.tbody, .state:not([role=status])').first().waitFor();
      await offer.waitFor();
      assert.match(await offer.textContent(), /1 upload did not finish/);
      assert.match(await offer.textContent(), /reload\.bin/);
      // The offer tells what the store holds (part 1), not where the page's last send began (0).
      const stored = storedBytes('reload.bin');
      assert.equal(stored, PART, 'the store holds part 1 alone');
      const progress = offer.locator('.resume-progress');
      const want = `${mib(stored)} of ${mib(SIZE)}`;
      await waitFor(async () => (await progress.textContent()) === want, { timeout: 10_000, what: `the offer to read “${want}”` })
        .catch(async () => assert.equal(await progress.textContent(), want, 'the offer tells what the store holds'));
    } finally {
      stack.s3.clearFaults();
      release(); // the parts the old page had sent may land now
    }
    assert.equal(await stack.get('reload.bin'), undefined);

    // The wrong file is refused with a reason; the right one resumes.
    const other = path.join(dir, 'other.bin');
    fs.writeFileSync(other, 'x');
    await page.getByLabel('Resume reload.bin').setInputFiles(other);
    await page.getByRole('alert').filter({ hasText: 'is not the file' }).waitFor();
    await page.getByLabel('Resume reload.bin').setInputFiles(p);
    await waitFor(async () => (await task(page, 'reload.bin').getAttribute('data-state')) === 'done', { timeout: 90_000, interval: 200, what: 'the resumed upload' });
    assert.ok((await stack.get('reload.bin')).equals(content));
    assert.equal(partsSent('reload.bin', 1), 1, 'the resumed upload went on from the stored parts');
    assert.equal(await offer.count(), 0, 'the offer is gone');
    await page.reload();
    await page.locator('.tbody, .state:not([role=status])').first().waitFor();
    assert.equal(await page.getByRole('region', { name: 'Unfinished uploads' }).count(), 0, 'nothing is offered once done');
    await page.close();
  });
});
