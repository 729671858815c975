// The app as a new user sees it, on a wide and a phone-sized screen, light and
// dark: screenshots into out/ (and docs/screenshot.png through
// scripts/screenshot, which sets BUCKETDESK_SCREENSHOT), with checks that
// nothing spills sideways and that each variant passes axe.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { expectNoSeriousA11yViolations, launchBrowser, openApp, outDir, row, startStack } from './lib/harness.mjs';
import { pdf, pngFrom } from './lib/fixtures.mjs';

// A sunset-like picture: sky gradient, a sun, a sea.
function picture(w, h) {
  return pngFrom(w, h, (x, y) => {
    const sun = (x - w * 0.62) ** 2 + (y - h * 0.52) ** 2 < (h * 0.14) ** 2;
    if (y > h * 0.62) return [20, 60 + (y / h) * 40, 110 + (y / h) * 50];
    if (sun) return [255, 214, 120];
    const t = y / (h * 0.62);
    return [250 - t * 30, 140 + t * 60, 90 + t * 120];
  });
}

const KiB = 1024;
const seed = {
  'Photos/2025 summer/harbour.png': picture(480, 320),
  'Photos/2025 summer/beach day.png': picture(120, 80),
  'Photos/family dinner.png': picture(64, 48),
  'Reports/Q3 results.pdf': pdf('Q3 results'),
  'Reports/Q4 forecast.pdf': pdf('Q4 forecast'),
  'Reports/notes/board meeting 2025-10-02.md': '# Board meeting\n\n- budget approved\n- hiring plan\n',
  'Design/logo.svg.txt': '<svg/>',
  'Design/brand guide v2.pdf': pdf('Brand guide'),
  'Invoices/2025-09 ACME #114.pdf': pdf('Invoice 114'),
  'Invoices/2025-10 ACME #121.pdf': pdf('Invoice 121'),
  'Invoices/2025-11 ACME #129.pdf': pdf('Invoice 129'),
  'budget 2026.csv': 'team,amount\nplatform,120000\ndesign,48000\n',
  'README.txt': 'Shared files of the team.\nAsk Dana for access to Invoices/.\n',
  'sunset.png': picture(640, 400),
  'backup-2025-11-30.tar.gz': Buffer.alloc(2300 * KiB, 7),
  'meeting recording.webm': Buffer.alloc(840 * KiB, 3),
};

const variants = [
  { name: 'wide-light', viewport: { width: 1280, height: 800 }, colorScheme: 'light' },
  { name: 'wide-dark', viewport: { width: 1280, height: 800 }, colorScheme: 'dark' },
  { name: 'narrow-light', viewport: { width: 390, height: 844 }, colorScheme: 'light' },
  { name: 'narrow-dark', viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];

describe('screenshots', () => {
  let stack;
  before(async () => {
    stack = await startStack();
    for (const [k, v] of Object.entries(seed)) await stack.put(k, v);
    fs.mkdirSync(outDir, { recursive: true });
  });
  after(async () => {
    await stack?.stop();
  });

  for (const v of variants) {
    test(`${v.name}: the top folder with a preview open`, async () => {
      const browser = await launchBrowser({ viewport: v.viewport, colorScheme: v.colorScheme });
      try {
        const page = await openApp(browser, stack);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'nothing spills sideways');
        await page.screenshot({ path: path.join(outDir, `${v.name}-list.png`) });
        await row(page, 'sunset.png').locator('.name-button').click();
        const img = page.getByRole('img', { name: 'Preview of sunset.png' });
        await img.waitFor();
        await img.evaluate((el) => el.decode());
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'nothing spills sideways');
        await expectNoSeriousA11yViolations(page, `${v.name} with the preview`);
        const file = path.join(outDir, `${v.name}.png`);
        await page.screenshot({ path: file });
        if (v.name === 'wide-light' && process.env.BUCKETDESK_SCREENSHOT) fs.copyFileSync(file, process.env.BUCKETDESK_SCREENSHOT);
        await page.keyboard.press('Escape');
        await row(page, 'Reports/').getByRole('button', { name: 'Delete Reports/' }).click();
        await page.getByRole('dialog').waitFor();
        await page.screenshot({ path: path.join(outDir, `${v.name}-dialog.png`) });
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

        // The new dialogs, the row menu and the progress panel, each checked the same way.
        const shot = async (what) => {
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${what}: nothing spills sideways`);
          await expectNoSeriousA11yViolations(page, `${v.name}: ${what}`);
          await page.screenshot({ path: path.join(outDir, `${v.name}-${what}.png`) });
        };
        await row(page, 'README.txt').click({ button: 'right', position: { x: 120, y: 20 } });
        await page.getByRole('menu').waitFor();
        await shot('menu');
        await page.getByRole('menuitem', { name: 'Rename…' }).click();
        await page.getByRole('dialog').getByRole('textbox').fill('READ/ME.txt');
        await page.getByRole('dialog').getByRole('alert').waitFor();
        await shot('rename');
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: 'New folder' }).click();
        await page.getByRole('dialog').getByRole('textbox').fill('Contracts 2026');
        await shot('new-folder');
        await page.keyboard.press('Escape');
        await row(page, 'sunset.png').getByRole('checkbox').check();
        await row(page, 'README.txt').getByRole('checkbox').check();
        await page.getByRole('button', { name: 'Move to…' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Photos' }).waitFor();
        await shot('move');
        await page.keyboard.press('Escape');
        // The progress panel of a move that found its target taken.
        await stack.put('Photos/README.txt', 'taken');
        await page.getByRole('button', { name: 'Move to…' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Photos' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Move to “Photos”' }).click();
        await page.locator('.oppanel[data-state=done]').waitFor();
        await shot('moved');
        // Undo for the next variant.
        await page.locator('.oppanel').getByRole('button', { name: 'Close' }).click();
        await fetch(`${stack.apiBase}/api/moves`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ items: [{ from: 'Photos/sunset.png', to: 'sunset.png' }], replace: true }) }).then((r) => r.text());
        await stack.put('Photos/README.txt', '');
        await fetch(`${stack.apiBase}/api/deletions`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ keys: ['Photos/README.txt'], folders: [] }) }).then((r) => r.text());
      } finally {
        await browser.close();
      }
    });
  }
});
