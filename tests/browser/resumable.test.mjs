// Resumable uploads of large files in the browser, against the service on the
// project's fake S3 (the multipart listing they resume from is not in s3rver):
// the network cut twice while a file goes up, and a reload in the middle.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { onStack, openApp, throttleUploads, waitFor } from './lib/harness.mjs';

const MiB = 1024 * 1024;
const SIZE = 80 * MiB; // over the page's 64 MiB threshold for resumable uploads
const RATE = 16 * MiB;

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
  const partsSent = (key, n) => stack.s3.requests.filter((q) => q.op === 'UploadPart' && q.key === key && q.query.partNumber === String(n)).length;

  test('the network cut twice: the upload resumes by itself and the bytes match', async () => {
    const content = crypto.randomBytes(SIZE);
    const p = path.join(dir, 'cut.bin');
    fs.writeFileSync(p, content);
    const page = await openApp(browser, stack);
    const cdp = await throttleUploads(page, RATE);
    await choose(page, p);
    for (const at of [0.25, 0.6]) {
      await waitFor(async () => (await fraction(page, 'cut.bin')) >= at, { timeout: 60_000, interval: 50, what: `${at * 100}%` });
      await browser.context.setOffline(true);
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await task(page, 'cut.bin').getAttribute('data-state'), 'running', 'an offline spell is no failure');
      await browser.context.setOffline(false);
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: RATE });
    }
    await waitFor(async () => (await task(page, 'cut.bin').getAttribute('data-state')) === 'done', { timeout: 90_000, interval: 200, what: 'the upload to finish' });
    await cdp.detach();
    assert.ok((await stack.get('cut.bin')).equals(content), 'the stored object is the file');
    assert.equal(partsSent('cut.bin', 1), 1, 'the first part went once: the upload resumed, it did not start again');
    assert.deepEqual(stack.s3.pendingUploads(), []);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  test('a reload in the middle offers to resume, and resuming finishes it', async () => {
    const content = crypto.randomBytes(SIZE);
    const p = path.join(dir, 'reload.bin');
    fs.writeFileSync(p, content);
    const page = await openApp(browser, stack);
    let cdp = await throttleUploads(page, RATE);
    await choose(page, p);
    await waitFor(async () => (await fraction(page, 'reload.bin')) >= 0.4, { timeout: 60_000, interval: 50, what: '40%' });
    await cdp.detach();
    page.on('dialog', (d) => d.accept()); // the question before leaving a page with uploads running
    await page.reload();
    await page.locator('.tbody, .state:not([role=status])').first().waitFor();
    const offer = page.getByRole('region', { name: 'Unfinished uploads' });
    await offer.waitFor();
    assert.match(await offer.textContent(), /1 upload did not finish/);
    assert.match(await offer.textContent(), /reload\.bin/);
    assert.equal(await stack.get('reload.bin'), undefined);

    // The wrong file is refused with a reason; the right one resumes.
    const other = path.join(dir, 'other.bin');
    fs.writeFileSync(other, 'x');
    await page.getByLabel('Resume reload.bin').setInputFiles(other);
    await page.getByRole('alert').filter({ hasText: 'is not the file' }).waitFor();
    cdp = await throttleUploads(page, 4 * RATE);
    await page.getByLabel('Resume reload.bin').setInputFiles(p);
    await waitFor(async () => (await task(page, 'reload.bin').getAttribute('data-state')) === 'done', { timeout: 90_000, interval: 200, what: 'the resumed upload' });
    await cdp.detach();
    assert.ok((await stack.get('reload.bin')).equals(content));
    assert.equal(partsSent('reload.bin', 1), 1, 'the resumed upload went on from the stored parts');
    assert.equal(await offer.count(), 0, 'the offer is gone');
    await page.reload();
    await page.locator('.tbody, .state:not([role=status])').first().waitFor();
    assert.equal(await page.getByRole('region', { name: 'Unfinished uploads' }).count(), 0, 'nothing is offered once done');
    await page.close();
  });
});
