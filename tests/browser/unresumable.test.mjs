// A store that cannot resume uploads (s3rver serves no ListParts): the page
// sends a file over its resumable threshold through the form upload, with its
// progress, and says once in the transfers panel that a cut upload starts again.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { onStack, openApp, waitFor } from './lib/harness.mjs';

const MiB = 1024 * 1024;
const SIZE = 80 * MiB; // over the page's 64 MiB threshold for resumable uploads
const NOTE = /This store cannot resume uploads/;

const task = (page, key) => page.locator(`.task[data-key="${key}"]`);
const loggedSince = (stack, mark, re) => stack.svc.stderr().slice(mark).split('\n').filter((l) => re.test(l));

// Picks a new file of SIZE random bytes named `name` and waits until it is
// uploaded and stored whole; returns the progress values seen on the way.
async function upload(page, stack, dir, name) {
  const content = crypto.randomBytes(SIZE);
  const p = path.join(dir, name);
  fs.writeFileSync(p, content);
  const chooser = page.waitForEvent('filechooser');
  await page.locator('.topbar').getByRole('button', { name: 'Upload files' }).click();
  await (await chooser).setFiles([p]);
  const seen = [];
  await waitFor(async () => {
    const bar = task(page, name).getByRole('progressbar');
    if (await bar.count()) seen.push(Number(await bar.getAttribute('value')));
    return (await task(page, name).getAttribute('data-state')) === 'done';
  }, { timeout: 120_000, interval: 50, what: `${name} uploaded` });
  assert.ok((await stack.get(name)).equals(content), 'the stored object is the file');
  return seen;
}

describe('large uploads on a store that cannot resume them', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true, store: 's3rver', relay: true });

  test('the page learns it at start: the file goes as one form, with its progress, and the panel says so once', async () => {
    const mark = stack.logMark();
    const page = await openApp(browser, stack);
    await stack.requestEnded('GET /api/capabilities', mark);
    // Slowed, so that the progress can be seen on the way.
    stack.relay.limitUploads(40 * MiB);
    let seen;
    try {
      seen = await upload(page, stack, dir, 'big.bin');
    } finally {
      stack.relay.limitUploads(Infinity);
    }
    assert.ok(seen.some((v) => v > 0 && v < SIZE), `progress on the way: ${seen.slice(0, 5)}…`);
    assert.equal(loggedSince(stack, mark, / POST \/api\/files /).length, 1);
    assert.deepEqual(loggedSince(stack, mark, /\/api\/uploads/), [], 'no resumable request was made');
    await page.locator('.transfers-note', { hasText: NOTE }).waitFor();
    assert.equal(await page.locator('.transfers-note').count(), 1);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });
});

// Straight to the service, no relay: the service answers the resumable request
// it learns from before the body is in and closes the connection, which a real
// network turns into a reset that the page sees (the relay would hold the
// page's upload instead).
describe('large uploads on a store that cannot resume them, the page not told at start', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { dir: true, store: 's3rver' });

  test('the page finds it out from the resumable route and sends the form', async () => {
    const mark = stack.logMark();
    const page = await browser.context.newPage();
    page.pageErrors = [];
    page.on('pageerror', (e) => page.pageErrors.push(e));
    await page.route('**/api/capabilities', (r) => r.abort());
    await page.goto(`${stack.web.url}/`);
    await page.locator('.tbody, .state:not([role=status])').first().waitFor();
    await upload(page, stack, dir, 'late.bin');
    assert.deepEqual(loggedSince(stack, mark, /GET \/api\/capabilities/), []);
    assert.ok(loggedSince(stack, mark, /error (append|resume) upload: this store cannot resume uploads/).length >= 1);
    assert.equal(loggedSince(stack, mark, / POST \/api\/files /).length, 1);
    await page.locator('.transfers-note', { hasText: NOTE }).waitFor();
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });
});
