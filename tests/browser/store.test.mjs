// The page's main flows once on the project's real store (tests/e2e/lib/store.mjs): a new
// folder, a small upload and one over 64 MiB (the resumable route), a move, a folder as a
// zip, a deletion, and a media preview that seeks (ranges read by the store).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { onStack, openApp, row, rowNames, seekMedia, waitFor } from './lib/harness.mjs';
import { wav } from './lib/fixtures.mjs';

const MiB = 1024 * 1024;

describe('main flows on the real store', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true });
  const panel = (page) => page.locator('.oppanel');
  const task = (page, key) => page.locator(`.task[data-key="${key}"]`);

  test('new folder, small and resumable uploads, move, zip, delete', { timeout: 180_000 }, async () => {
    const page = await openApp(browser, stack);
    await page.getByRole('button', { name: 'New folder' }).click();
    const dialog = page.getByRole('dialog', { name: 'New folder' });
    await dialog.getByRole('textbox', { name: 'Folder name' }).fill('work');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await row(page, 'work/').waitFor();
    assert.ok((await stack.keys()).includes('work/'));

    await page.goto(`${stack.web.url}/#/work/`);
    await page.locator('.tbody, .state:not([role=status])').first().waitFor();
    const small = Buffer.from('a small note\n');
    const big = crypto.randomBytes(70 * MiB);
    fs.writeFileSync(path.join(dir, 'note.txt'), small);
    fs.writeFileSync(path.join(dir, 'big.bin'), big);
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.topbar').getByRole('button', { name: 'Upload files' }).click();
    await (await chooser).setFiles([path.join(dir, 'note.txt'), path.join(dir, 'big.bin')]);
    for (const key of ['work/note.txt', 'work/big.bin']) {
      await waitFor(async () => (await task(page, key).getAttribute('data-state')) === 'done', { timeout: 120_000, what: key });
    }
    assert.ok((await stack.get('work/note.txt')).equals(small));
    assert.ok((await stack.get('work/big.bin')).equals(big), 'the resumable upload stored the file');
    assert.match(stack.svc.stderr(), /^\S+ \S+ PATCH \/api\/uploads\//m, 'the large file went through the resumable route');

    await row(page, 'note.txt').locator('.name-button').focus();
    await page.keyboard.press('F2');
    const rename = page.getByRole('dialog', { name: 'Rename “note.txt”' });
    await rename.getByRole('textbox', { name: 'New name' }).fill('moved.txt');
    await rename.getByRole('textbox', { name: 'New name' }).press('Enter');
    await waitFor(async () => (await panel(page).getAttribute('data-state')) === 'done', { what: 'the move' });
    assert.ok((await stack.get('work/moved.txt')).equals(small));
    assert.equal(await stack.get('work/note.txt'), undefined);

    await page.goto(`${stack.web.url}/#/`);
    const [zip] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 'work/').getByRole('button', { name: 'Download work/ as zip' }).click(),
    ]);
    const zipFile = path.join(dir, 'work.zip');
    await zip.saveAs(zipFile);
    const py = 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print("\\n".join(sorted(z.namelist())))';
    assert.deepEqual(execFileSync('python3', ['-c', py, zipFile], { encoding: 'utf8' }).trim().split('\n'), ['big.bin', 'moved.txt']);

    await page.goto(`${stack.web.url}/#/work/`);
    await row(page, 'big.bin').getByRole('button', { name: 'Delete big.bin' }).click();
    await page.getByRole('dialog', { name: 'Delete 1 file?' }).getByRole('button', { name: 'Delete' }).click();
    await waitFor(async () => (await panel(page).getAttribute('data-state')) === 'done', { what: 'the deletion' });
    await waitFor(async () => (await rowNames(page)).join() === 'moved.txt', { what: 'the listing after the deletion' });
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('work/')), ['work/', 'work/moved.txt']);
    await page.close();
  });

  test('a media preview plays from the store and seeks', { timeout: 120_000 }, async () => {
    await stack.put('media/clip.mp4', wav(60), { contentType: 'audio/wav' });
    const page = await openApp(browser, stack, { hash: '#/media/' });
    await row(page, 'clip.mp4').locator('.name-button').click();
    const video = page.locator('video.preview-media');
    await video.waitFor();
    const got = await seekMedia(video, 42);
    assert.ok(Math.abs(got.time - 42) < 0.5, `at ${got.time}`);
    assert.ok(got.seekable > 59, 'the whole file is seekable: the service answers ranges');
    await page.close();
  });
});
