// 100,000 files in the browser, measured by the page itself, with only the
// rows in view in the DOM. Figures go to the test's diagnostics and to
// out/bench.json.
//   browse: one folder of 100,000 files read with GET /api/browse (100 pages
//     from the service on the fake store): from the first reply's arrival to
//     the first rows on screen, and to the whole folder on screen.
//   search-flat, search-nested: the whole-bucket search, which reads the full
//     listing: from its arrival to the matching rows on screen (tree built,
//     rows found and sorted, first frame drawn). The service lists the bucket
//     once; the page gets that reply's bytes on every run, since what is
//     measured starts when they have arrived.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, outDir, rowNames, startStack, waitFor } from './lib/harness.mjs';

const N = 100_000;
const RUNS = 3;
const figures = {};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Wall time says little when other work holds every core: the budget is then
// judged on a machine that is not busy.
function judge(t, what, ms, budget) {
  const [load] = os.loadavg();
  if (ms >= budget && load > os.cpus().length) {
    t.skip(`${what}: ${ms} ms on a busy machine (load ${load.toFixed(1)})`);
    return;
  }
  assert.ok(ms < budget, `${what}: median ${ms} ms is over ${budget} ms`);
}

// Runs `open` RUNS times (a reload after the first) and collects the timing.
async function measure(page, open, timing) {
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    if (run === 0) await open();
    else await page.reload();
    await page.locator('.tbody .tr[data-index]').first().waitFor({ timeout: 60_000 });
    const ms = await waitFor(() => page.evaluate((k) => window.bucketdeskTimings?.[k][0], timing), { what: timing, timeout: 120_000 });
    times.push(Math.round(ms));
  }
  return times;
}

describe(`${N.toLocaleString('en')} files`, () => {
  after(() => {
    fs.mkdirSync(outDir, { recursive: true });
    fs.writeFileSync(path.join(outDir, 'bench.json'), JSON.stringify(figures, null, 2) + '\n');
  });

  test('browse: a folder of 100,000 files shows its first rows within 300 ms of the first reply', async (t) => {
    const stack = await startStack({ store: 'fake' });
    const browser = await launchBrowser();
    try {
      const base = Date.UTC(2026, 0, 1);
      for (let i = 0; i < N; i++) {
        stack.s3.putObject('test-bucket', `big/file-${String(i).padStart(6, '0')}.dat`, 'x', { lastModified: new Date(base + i * 61_000) });
      }
      const page = await browser.context.newPage();
      const first = await measure(page, () => page.goto(`${stack.web.url}/#/big/`), 'listingToView');
      const whole = [];
      for (let run = 0; run < RUNS; run++) {
        if (run > 0) await page.reload();
        whole.push(Math.round(await waitFor(() => page.evaluate(() => window.bucketdeskTimings?.folderComplete[0]), { what: 'the whole folder', timeout: 120_000 })));
      }
      const total = Number(await page.getByRole('table').getAttribute('aria-rowcount')) - 1;
      assert.equal(total, N);
      const rowsInDom = await page.locator('.tbody .tr').count();
      assert.ok(rowsInDom > 5 && rowsInDom < 60, `${rowsInDom} rows in the DOM`);
      await page.locator('.tbody').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await waitFor(async () => (await rowNames(page)).includes('file-099999.dat'), { what: 'the last row' });
      const [load] = os.loadavg();
      figures.browse = { files: N, firstReplyToRowsMs: first, medianMs: median(first), firstReplyToWholeFolderMs: whole, load: Number(load.toFixed(1)) };
      t.diagnostic(`first reply to first rows: ${first.join(', ')} ms (median ${median(first)} ms); `
        + `to all ${N.toLocaleString('en')} rows: ${whole.join(', ')} ms; load ${load.toFixed(1)}`);
      judge(t, 'first rows', median(first), 300);
    } finally {
      await browser.close();
      await stack.stop();
    }
  });

  const layouts = {
    // Every object in the top folder.
    flat: (i) => `file-${String(i).padStart(6, '0')}.dat`,
    // 1,000 folders of 100 under 10 top folders.
    nested: (i) => `dept-${i % 10}/project-${Math.floor(i / 10) % 100}/file-${String(i).padStart(6, '0')}.dat`,
  };
  for (const [layout, keyOf] of Object.entries(layouts)) {
    test(`search-${layout}: the whole-bucket search shows its rows within 500 ms of the full listing's arrival`, async (t) => {
      const stack = await startStack({ store: 'fake' });
      const browser = await launchBrowser();
      try {
        // The fake's own listing sorts every key per page; scripted pages keep
        // the store out of the way.
        const keys = Array.from({ length: N }, (_, i) => keyOf(i)).sort();
        const pages = [];
        const base = Date.UTC(2026, 0, 1);
        for (let at = 0; at < N; at += 1000) {
          const chunk = keys.slice(at, at + 1000);
          const last = at + 1000 >= N;
          pages.push({
            Name: 'test-bucket', Prefix: '', KeyCount: chunk.length, MaxKeys: 1000, IsTruncated: !last,
            NextContinuationToken: last ? undefined : `page-${at / 1000 + 1}`,
            Contents: chunk.map((Key, j) => ({ Key, LastModified: new Date(base + (at + j) * 61_000 + j), ETag: '"0"', Size: Number(Key.slice(-10, -4)) % 5000, StorageClass: 'STANDARD' })),
          });
        }
        stack.s3.scriptList(pages);
        const res = await fetch(`${stack.apiBase}/api/files`, { headers: { Origin: stack.web.url }, signal: AbortSignal.timeout(300_000) });
        assert.equal(res.status, 200);
        const reply = { status: 200, headers: Object.fromEntries(res.headers), body: Buffer.from(await res.arrayBuffer()) };
        const page = await browser.context.newPage();
        await page.route(`${stack.apiBase}/api/files`, (route) => route.fulfill(reply));
        const times = await measure(page, () => page.goto(`${stack.web.url}/#/?q=file-&in=all`), 'searchToView');
        const [load] = os.loadavg();
        figures[`search-${layout}`] = { objects: N, listingToSearchViewMs: times, medianMs: median(times), load: Number(load.toFixed(1)) };
        t.diagnostic(`full listing arrival to search rows: ${times.join(', ')} ms (median ${median(times)} ms); load ${load.toFixed(1)}`);
        const total = Number(await page.getByRole('table').getAttribute('aria-rowcount')) - 1;
        assert.equal(total, N, 'every file matches');
        assert.ok((await page.locator('.tbody .tr').count()) < 60);
        if (layout === 'nested') {
          assert.match(await page.locator('.tbody .tr').first().locator('.name-sub').textContent(), /^in dept-0\/project-0\//);
        } else {
          await page.getByRole('searchbox').fill('099999');
          await waitFor(async () => (await rowNames(page)).join() === keyOf(99999), { what: 'the one hit' });
        }
        judge(t, 'search rows', median(times), 500);
      } finally {
        await browser.close();
        await stack.stop();
      }
    });
  }
});
