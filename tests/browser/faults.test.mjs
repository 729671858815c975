// What the page shows when things fail: the loading state, the API's text when
// the store fails a listing (with a retry that recovers), per-file failures of
// uploads and deletions, and the banner while the API cannot be reached.
// The store is the project's fault-injecting fake S3.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  expectNoSeriousA11yViolations, onStack, openApp, row, rowNames, waitFor,
} from './lib/harness.mjs';

const storeFailure = { status: 500, code: 'InternalError', message: 'We encountered an internal error', requestId: 'REQ1', hostId: 'HOST1' };

describe('failures', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { store: 'fake', dir: true });

  test('loading, then a short message with the API\'s text behind Details when the store fails, and a retry that recovers', async () => {
    await stack.put('present.txt', 'here');
    // The text the API gives for this failure, asked for directly.
    stack.s3.inject({ op: 'ListObjectsV2', ...storeFailure, times: 1 });
    const direct = await fetch(`${stack.apiBase}/api/browse?path=`);
    assert.equal(direct.status, 502);
    const { error } = await direct.json();
    assert.match(error, /InternalError/);

    stack.s3.inject({ op: 'ListObjectsV2', delayMs: 1500, ...storeFailure, times: Infinity });
    const page = await openApp(browser, stack, { waitFor: null });
    await page.getByRole('status').getByText('Loading files…').waitFor();
    await expectNoSeriousA11yViolations(page, 'the loading state');
    const alert = page.getByRole('alert').filter({ hasText: 'The files could not be listed.' });
    await alert.waitFor();
    assert.equal(await alert.locator('.error-summary').textContent(), 'The storage service cannot be reached — retrying');
    assert.equal(await alert.locator('.error-details .key-text').textContent(), error);
    await expectNoSeriousA11yViolations(page, 'the listing error');
    stack.s3.clearFaults();
    await alert.getByRole('button', { name: 'Retry now' }).click();
    await waitFor(async () => (await rowNames(page)).join() === 'present.txt', { what: 'the listing after a retry' });
    await page.close();
  });

  test('a failed upload says why for that file, the API\'s text behind Details; the others land', async () => {
    const good = path.join(dir, 'good.txt');
    const bad = path.join(dir, 'bad.txt');
    fs.writeFileSync(good, 'good');
    fs.writeFileSync(bad, 'bad');
    stack.s3.inject({ key: 'up/bad.txt', ...storeFailure, times: 1 });
    const page = await openApp(browser, stack, { hash: '#/up/' });
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.topbar').getByRole('button', { name: 'Upload files' }).click();
    await (await chooser).setFiles([good, bad]);
    const failed = page.locator('.task[data-key="up/bad.txt"]');
    await waitFor(async () => (await failed.getAttribute('data-state')) === 'failed', { what: 'the failure' });
    assert.equal(await failed.locator('.error-summary').textContent(), 'The storage service cannot be reached');
    assert.match(await failed.locator('.error-details .key-text').textContent(), /^upload file: .*InternalError/);
    await waitFor(async () => (await page.locator('.task[data-key="up/good.txt"]').getAttribute('data-state')) === 'done', { what: 'good.txt' });
    assert.match(await page.locator('#transfers-title').textContent(), /1 failed/);
    assert.deepEqual(stack.s3.listKeys('test-bucket').filter((k) => k.startsWith('up/')), ['up/good.txt']);
    await page.close();
  });

  test('a failed deletion says why for that file, the API\'s text behind Details; the others go', async () => {
    for (const k of ['d/one.txt', 'd/locked.txt', 'd/two.txt']) await stack.put(k, k);
    stack.s3.inject({ op: 'DeleteObjects', failKeys: ['d/locked.txt'], times: 1 });
    const page = await openApp(browser, stack, { hash: '#/' });
    await row(page, 'd/').getByRole('button', { name: 'Delete d/' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    const panel = page.locator('.oppanel');
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'done', { what: 'the deletion' });
    assert.equal(await panel.getByRole('status').textContent(), 'Done: 2 deleted, 1 failed');
    assert.match(await panel.getByRole('list', { name: 'Failed' }).textContent(), /^d\/locked\.txt: .*AccessDenied/);
    assert.deepEqual(stack.s3.listKeys('test-bucket').filter((k) => k.startsWith('d/')), ['d/locked.txt']);
    await page.close();
  });

  test('a banner says when the API cannot be reached, and goes when it can', async () => {
    const page = await openApp(browser, stack);
    const banner = page.getByRole('alert').filter({ hasText: 'Cannot reach the API' });
    assert.equal(await banner.count(), 0);
    await stack.stopService();
    try {
      await banner.waitFor({ timeout: 15_000 });
      assert.match(await banner.textContent(), new RegExp(stack.apiBase.replace(/[.]/g, '\\.')));
      await expectNoSeriousA11yViolations(page, 'the unreachable-API banner');
    } finally {
      await stack.startService();
    }
    await banner.waitFor({ state: 'detached', timeout: 15_000 });
    await page.close();
  });
});
