// The 100,000-object bucket: from the listing's arrival to a usable folder view
// (tree built, rows sorted, first frame drawn), measured by the page itself,
// with only the rows in view in the DOM. Figures go to the test's diagnostics
// and to out/bench.json. The service lists the bucket once; the page gets
// that reply's bytes on every run, since what is measured starts when they
// have arrived (and the service's own listing time is not the page's).
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, outDir, rowNames, startStack, waitFor } from './lib/harness.mjs';

const N = 100_000;
const BUDGET_MS = 500;
const RUNS = 3;
const figures = {};

const layouts = {
  // Every object in the top folder: the most rows to sort and the largest view.
  flat: (i) => `file-${String(i).padStart(6, '0')}.dat`,
  // 1,000 folders of 100 under 10 top folders.
  nested: (i) => `dept-${i % 10}/project-${Math.floor(i / 10) % 100}/file-${String(i).padStart(6, '0')}.dat`,
};

describe(`a bucket of ${N.toLocaleString('en')} objects`, () => {
  after(() => {
    fs.mkdirSync(outDir, { recursive: true });
    fs.writeFileSync(path.join(outDir, 'bench.json'), JSON.stringify(figures, null, 2) + '\n');
  });

  for (const [layout, keyOf] of Object.entries(layouts)) {
    test(`${layout}: the folder view is usable within ${BUDGET_MS} ms of the listing's arrival`, async (t) => {
      const stack = await startStack({ store: 'fake' });
      const browser = await launchBrowser();
      try {
        const t0 = Date.now();
        // The fake's own listing sorts every key per page; scripted pages keep
        // the store out of the way.
        const keys = Array.from({ length: N }, (_, i) => keyOf(i)).sort();
        const pages = [];
        // Every object with its own time, as in a bucket filled over months.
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
        t.diagnostic(`listed by the service in ${Date.now() - t0} ms (${reply.body.length} bytes)`);
        const page = await browser.context.newPage();
        await page.route(`${stack.apiBase}/api/files`, (route) => route.fulfill(reply));
        await page.goto(`${stack.web.url}/`);
        await page.locator('.tbody .tr[data-index]').first().waitFor({ timeout: 60_000 });
        // The main thread's CPU time over a whole reload (page start, JSON and
        // garbage collection included), reported beside the wall time: other
        // processes inflate it less.
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
        const cpu = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime')?.value ?? NaN;
        const times = [];
        const cpuTimes = [];
        for (let run = 0; run < RUNS; run++) {
          if (run > 0) {
            await page.reload();
            await page.locator('.tbody .tr[data-index]').first().waitFor({ timeout: 60_000 });
          }
          const ms = await waitFor(() => page.evaluate(() => window.bucketdeskTimings?.listingToView[0]), { what: 'the timing' });
          times.push(Math.round(ms));
          // Counted from the document's start, so a reload starts it again.
          if (run > 0) cpuTimes.push(Math.round((await cpu()) * 1000));
          const marks = await page.evaluate(() => Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime])));
          const step = (a, b) => Math.round(marks[b] - marks[a]);
          t.diagnostic(`run ${run + 1}: parse ${step('listing-arrived', 'listing-parsed')} ms, tree ${step('listing-parsed', 'tree-built')} ms, `
            + `rows and commit ${step('tree-built', 'view-committed')} ms, to the frame ${Math.round(ms - (marks['view-committed'] - marks['listing-arrived']))} ms`);
        }
        const median = [...times].sort((a, b) => a - b)[Math.floor(RUNS / 2)];
        const cpuMedian = [...cpuTimes].sort((a, b) => a - b)[Math.floor(cpuTimes.length / 2)];
        const [load] = os.loadavg();
        figures[layout] = { objects: N, listingToViewMs: times, medianMs: median, reloadMainThreadCpuMs: cpuTimes, load: Number(load.toFixed(1)) };
        t.diagnostic(`listing arrival to folder view: ${times.join(', ')} ms (median ${median} ms); `
          + `main-thread CPU per whole reload: ${cpuTimes.join(', ')} ms; load ${load.toFixed(1)}`);

        // Only the rows in view (and a few either side) exist, here and at the bottom.
        const rowsInDom = await page.locator('.tbody .tr').count();
        assert.ok(rowsInDom > 5 && rowsInDom < 60, `${rowsInDom} rows in the DOM`);
        const total = Number(await page.getByRole('table').getAttribute('aria-rowcount')) - 1;
        if (layout === 'flat') {
          assert.equal(total, N);
          await page.locator('.tbody').evaluate((el) => { el.scrollTop = el.scrollHeight; });
          await waitFor(async () => (await rowNames(page)).includes(keyOf(N - 1)), { what: 'the last row' });
          assert.ok((await page.locator('.tbody .tr').count()) < 60);
          // The filter runs over every name and stays bounded in what it draws.
          await page.getByRole('searchbox').fill('99999');
          await waitFor(async () => (await rowNames(page)).join() === keyOf(99999), { what: 'the filtered row' });
        } else {
          assert.equal(total, 10);
          assert.equal(await page.locator('.tbody .tr').first().locator('.name-sub').textContent(), '10,000 files · 23.8 MiB');
        }
        if (median >= BUDGET_MS && load > os.cpus().length) {
          // Other work holds every core, so wall time says little; the budget is
          // judged on a machine that is not busy.
          t.skip(`wall time ${median} ms on a busy machine (load ${load.toFixed(1)}); main-thread CPU ${cpuMedian} ms per whole reload`);
          return;
        }
        assert.ok(median < BUDGET_MS, `median ${median} ms is over ${BUDGET_MS} ms`);
      } finally {
        await browser.close();
        await stack.stop();
      }
    });
  }
});
