// Downloads, deletions and keys that are hostile or full of special characters,
// in the browser against the service on the real store.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  expectNoSeriousA11yViolations, onStack, openApp, row, rowNames, waitFor,
} from './lib/harness.mjs';

// Each is a file name in the top folder; decoys differ from them only in how
// a wrong encoding would read them.
const SPECIAL = [
  '<img src=x onerror=alert(1)>.txt',
  'report #1?.txt',
  '100%.txt',
  '100%25.txt',
  'a+b=c&d.txt',
  ' leading and  double  blanks.txt'.trim(),
  'naïve café 日本語 😀.txt',
  "quote's \"double\" `tick`.txt",
  'semi;colon,comma@at$dollar.txt',
  '%2F not a slash.txt',
];

describe('downloads, deletions and special keys', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true });

  async function download(page, name) {
    const [dl] = await Promise.all([
      page.waitForEvent('download'),
      row(page, name).getByRole('link', { name: `Download ${name}` }).click(),
    ]);
    const to = path.join(dir, crypto.randomUUID());
    await dl.saveAs(to);
    return { name: dl.suggestedFilename(), bytes: fs.readFileSync(to) };
  }

  test('a click downloads the file with its own name, byte for byte', async () => {
    const content = crypto.randomBytes(3 * 1024 * 1024 + 17);
    await stack.put('dl/binary data.bin', content);
    const page = await openApp(browser, stack, { hash: '#/dl/' });
    const got = await download(page, 'binary data.bin');
    assert.equal(got.name, 'binary data.bin');
    assert.ok(got.bytes.equals(content), 'the saved file is the stored object');
    await page.close();
  });

  test('hostile and special keys show as text, download and delete the right object', async () => {
    for (const [i, k] of SPECIAL.entries()) await stack.put(`special/${k}`, `content ${i}`);
    const page = await openApp(browser, stack, { hash: '#/special/' });
    let alerted = false;
    page.on('dialog', (d) => { alerted = true; d.dismiss(); });
    const names = await rowNames(page);
    assert.deepEqual([...names].sort(), [...SPECIAL].sort());
    assert.equal(await page.locator('.tbody img').count(), 0, 'no markup from a key');
    assert.equal(alerted, false);

    for (const [i, k] of SPECIAL.entries()) {
      const got = await download(page, k);
      assert.equal(got.bytes.toString(), `content ${i}`, `download of ${k}`);
    }
    // Deleting each one leaves every other one in place.
    for (const k of ['100%.txt', '<img src=x onerror=alert(1)>.txt', 'report #1?.txt', 'naïve café 日本語 😀.txt', '%2F not a slash.txt']) {
      await row(page, k).getByRole('button', { name: `Delete ${k}` }).click();
      const dialog = page.getByRole('dialog', { name: 'Delete 1 file?' });
      await dialog.getByText(`This deletes “${k}”. It cannot be undone.`).waitFor();
      await dialog.getByRole('button', { name: 'Delete' }).click();
      await waitFor(async () => !(await stack.keys()).includes(`special/${k}`), { what: `${k} deleted` });
      await row(page, k).waitFor({ state: 'detached' });
    }
    const left = (await stack.keys()).filter((k) => k.startsWith('special/')).map((k) => k.slice(8)).sort();
    assert.deepEqual(left, SPECIAL.filter((k) => !['100%.txt', '<img src=x onerror=alert(1)>.txt', 'report #1?.txt', 'naïve café 日本語 😀.txt', '%2F not a slash.txt'].includes(k)).sort());
    assert.equal(alerted, false);
    await page.close();
  });

  test('delete one file after a confirmation; cancel keeps it and returns focus', async () => {
    await stack.put('one/keep.txt', 'k');
    await stack.put('one/go.txt', 'g');
    const page = await openApp(browser, stack, { hash: '#/one/' });
    const button = row(page, 'go.txt').getByRole('button', { name: 'Delete go.txt' });
    await button.click();
    const dialog = page.getByRole('dialog', { name: 'Delete 1 file?' });
    await dialog.waitFor();
    await expectNoSeriousA11yViolations(page, 'the delete dialog');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await button.evaluate((el) => el === document.activeElement), 'focus returns to the delete button');
    assert.ok((await stack.keys()).includes('one/go.txt'));

    await button.click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    const panel = page.locator('.oppanel');
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'done', { what: 'the deletion' });
    assert.equal(await panel.getByRole('status').textContent(), 'Done: 1 of 1 deleted');
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('one/')), ['one/keep.txt']);
    await waitFor(async () => (await rowNames(page)).join() === 'keep.txt', { what: 'the refreshed listing' });
    await page.close();
  });

  test('delete a selection: every selected row, nothing else', async () => {
    for (const k of ['s/a.txt', 's/b.txt', 's/c.txt', 's/sub/x.txt', 's/sub/y.txt', 's/stay.txt']) await stack.put(k, k);
    const page = await openApp(browser, stack, { hash: '#/s/' });
    for (const n of ['a.txt', 'c.txt', 'sub/']) await row(page, n).getByRole('checkbox').check();
    assert.equal(await page.locator('.toolbar').getByText('3 selected').count(), 1);
    await page.getByRole('button', { name: 'Delete selected' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 3 items?' });
    await dialog.getByText('This deletes 3 selected items, folders with everything in them. It cannot be undone.').waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    const panel = page.locator('.oppanel');
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'done', { what: 'the deletion' });
    // Two files by key, and the folder's two files beneath it.
    assert.equal(await panel.getByRole('status').textContent(), 'Done: 4 deleted');
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('s/')), ['s/b.txt', 's/stay.txt']);
    await waitFor(async () => (await rowNames(page)).join() === 'b.txt,stay.txt', { what: 'the refreshed listing' });
    // "Select all" takes every row in view.
    await page.getByRole('checkbox', { name: 'Select all rows' }).check();
    assert.equal(await page.locator('.tbody input[type=checkbox]:checked').count(), 2);
    await page.close();
  });

  test('delete a whole folder: every key beneath it, in one request', async () => {
    // One file right in branch/: s3rver's folder listing leaves out a folder that holds only folders.
    const keys = ['tree/branch/top.txt'];
    for (let i = 0; i < 24; i++) keys.push(`tree/branch/${i % 3}/leaf-${i}.txt`);
    for (const k of keys) await stack.put(k, 'x');
    await stack.put('tree/branchless.txt', 'y');
    const page = await openApp(browser, stack, { hash: '#/tree/' });
    await row(page, 'branch/').getByRole('button', { name: 'Delete branch/' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete the folder “branch”?' });
    await dialog.getByText('This deletes the folder “branch” and everything in it. It cannot be undone.').waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    const panel = page.locator('.oppanel');
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'done', { what: 'the deletion', timeout: 90_000 });
    assert.equal(await panel.getByRole('status').textContent(), 'Done: 25 deleted');
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('tree/')), ['tree/branchless.txt']);
    await waitFor(async () => (await rowNames(page)).join() === 'branchless.txt', { what: 'the refreshed listing' });
    await page.close();
  });
});
