// The content and archive routes from the page: seeking in a media preview
// (the browser asks for ranges) and zips through the browser's own downloads.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { onStack, openApp, row, seekMedia } from './lib/harness.mjs';
import { wav } from './lib/fixtures.mjs';

function zipNames(file) {
  const py = 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print("\\n".join(z.namelist()))';
  return execFileSync('python3', ['-c', py, file], { encoding: 'utf8' }).trim().split('\n');
}

describe('media previews and zips', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { store: 'fake', dir: true });

  test('the video preview plays from the content route and seeks', { timeout: 120_000 }, async () => {
    // No video encoder on the test machines: the stream is a WAV under a video
    // name, which the <video> element plays all the same.
    stack.s3.putObject('test-bucket', 'media/clip.mp4', wav(60), { contentType: 'audio/wav' });
    const page = await openApp(browser, stack, { hash: '#/media/' });
    await row(page, 'clip.mp4').locator('.name-button').click();
    const video = page.locator('video.preview-media');
    await video.waitFor();
    assert.match(await video.getAttribute('src'), /\/api\/content\/media\/clip\.mp4\?inline=1$/);
    const got = await seekMedia(video, 42);
    assert.ok(Math.abs(got.time - 42) < 0.5, `at ${got.time}`);
    assert.ok(Math.abs(got.duration - 60) < 0.5);
    assert.ok(got.seekable > 59, 'the whole file is seekable: the server answers ranges');
    const ranged = stack.s3.requests.filter((q) => q.op === 'GetObject' && q.key === 'media/clip.mp4' && q.headers.range);
    assert.ok(ranged.length > 0, 'the browser asked for ranges and the store read them as ranges');
    await page.close();
  });

  test('Download as zip: a folder from its row, a selection through the form', { timeout: 120_000 }, async () => {
    for (const k of ['a.txt', 'sub/b.txt', 'c.txt']) await stack.put(`zipme/${k}`, `content of ${k}`);
    const page = await openApp(browser, stack, { hash: '#/' });
    const [folderZip] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 'zipme/').getByRole('button', { name: 'Download zipme/ as zip' }).click(),
    ]);
    assert.equal(folderZip.suggestedFilename(), 'zipme.zip');
    const f1 = path.join(dir, crypto.randomUUID());
    await folderZip.saveAs(f1);
    assert.deepEqual(zipNames(f1).sort(), ['a.txt', 'c.txt', 'sub/b.txt']);

    await page.goto(`${stack.web.url}/#/zipme/`);
    await row(page, 'a.txt').waitFor();
    await row(page, 'a.txt').getByRole('checkbox').check();
    await row(page, 'sub/').getByRole('checkbox').check();
    const [selectionZip] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download as zip', exact: true }).click(),
    ]);
    assert.equal(selectionZip.suggestedFilename(), 'files.zip');
    const f2 = path.join(dir, crypto.randomUUID());
    await selectionZip.saveAs(f2);
    assert.deepEqual(zipNames(f2).sort(), ['a.txt', 'sub/b.txt']);
    // The page is still there: the form's reply was a download, not a navigation.
    await row(page, 'c.txt').waitFor();
    await page.close();
  });
});
