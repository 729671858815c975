// The row's menu (right click, Shift+F10, the menu key), selection by Shift-
// and Ctrl-click, the list's keys, and desktop drops onto a folder row.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  dropPaths, expectNoSeriousA11yViolations, onStack, openApp, row, rowNames, waitFor,
} from './lib/harness.mjs';

const focusedRow = (page) => page.evaluate(() => document.activeElement?.closest('[data-index]')?.querySelector('.name-main')?.textContent ?? null);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
const checked = async (page) => {
  const out = [];
  for (const r of await page.locator('.tbody .tr').all()) {
    if (await r.getByRole('checkbox').isChecked()) out.push(await r.locator('.name-main').textContent());
  }
  return out;
};

describe('the row menu and the keys', () => {
  let stack, browser, dir;
  onStack((got) => ({ stack, browser, dir } = got), { store: 'fake', dir: true });

  test('the menu opens by right click, Shift+F10 and the menu key; arrows, Escape, focus back', async () => {
    for (const k of ['m/a.txt', 'm/b.txt', 'm/sub/c.txt']) await stack.put(k, k);
    const page = await openApp(browser, stack, { hash: '#/m/' });
    const menu = page.getByRole('menu');
    await row(page, 'a.txt').click({ button: 'right', position: { x: 300, y: 20 } });
    assert.equal(await menu.getAttribute('aria-label'), 'Actions for “a.txt”');
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Open', 'Download', 'Rename…', 'Move to…', 'Delete']);
    await expectNoSeriousA11yViolations(page, 'the row menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    // From the keyboard: the same menu under the focused row, its first item focused.
    for (const [key, name] of [['Shift+F10', 'a.txt'], ['ContextMenu', 'sub/']]) {
      const button = row(page, name).locator('.name-button');
      await button.focus();
      await page.keyboard.press(key);
      await menu.waitFor();
      assert.equal(await focusedText(page), 'Open', `${key}: the first item`);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focusedText(page), 'Delete', `${key}: Up wraps to the last`);
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focusedText(page), name.endsWith('/') ? 'Download as zip' : 'Download');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.ok(await button.evaluate((el) => el === document.activeElement), `${key}: focus back on the row`);
    }
    // Enter runs the focused item: Open on a folder opens it.
    await row(page, 'sub/').locator('.name-button').focus();
    await page.keyboard.press('Shift+F10');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowNames(page)).join() === 'c.txt', { what: 'sub opened from the menu' });
    // The row's "More actions" button opens it too; Delete there asks first.
    await row(page, 'c.txt').getByRole('button', { name: 'More actions for c.txt' }).click();
    await menu.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete 1 file?' }).getByRole('button', { name: 'Cancel' }).click();
    await page.close();
  });

  test('Shift-click takes a range, Ctrl-click toggles, Ctrl+A all, and the menu acts on the selection', async () => {
    for (const n of [1, 2, 3, 4, 5]) await stack.put(`s/${n}.txt`, String(n));
    const page = await openApp(browser, stack, { hash: '#/s/' });
    const name = (n) => row(page, `${n}.txt`).locator('.name-button');
    await name(2).click({ modifiers: ['Control'] });
    assert.deepEqual(await checked(page), ['2.txt'], 'Ctrl-click selects, does not open');
    assert.equal(await page.locator('.preview').count(), 0);
    await name(4).click({ modifiers: ['Shift'] });
    assert.deepEqual(await checked(page), ['2.txt', '3.txt', '4.txt'], 'Shift-click: the range from the last one');
    await name(3).click({ modifiers: ['Meta'] });
    assert.deepEqual(await checked(page), ['2.txt', '4.txt'], 'Cmd-click toggles off');
    await page.getByText('2 selected').waitFor();
    // Shift on a checkbox takes a range too.
    await row(page, '5.txt').getByRole('checkbox').click({ modifiers: ['Shift'] });
    assert.deepEqual(await checked(page), ['2.txt', '3.txt', '4.txt', '5.txt']);
    await row(page, '2.txt').click({ button: 'right', position: { x: 300, y: 20 } });
    assert.deepEqual(await page.getByRole('menu').getByRole('menuitem').allTextContents(), ['Move to…', 'Delete 4 items']);
    await page.keyboard.press('Escape');
    await name(1).focus();
    await page.keyboard.press('Control+a');
    assert.deepEqual(await checked(page), ['1.txt', '2.txt', '3.txt', '4.txt', '5.txt']);
    // Delete asks about the selection.
    await page.keyboard.press('Delete');
    const dialog = page.getByRole('dialog', { name: 'Delete 5 items?' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    // With nothing selected, Delete asks about the focused row.
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await name(3).focus();
    await page.keyboard.press('Delete');
    await page.getByRole('dialog', { name: 'Delete 1 file?' }).getByText('This deletes “3.txt”.').waitFor();
    await page.keyboard.press('Escape');
    assert.ok(await name(3).evaluate((el) => el === document.activeElement), 'focus back on the row');
    // In the filter, Ctrl+A and Delete are the field's own.
    const filter = page.getByRole('searchbox');
    await filter.fill('txt');
    await filter.press('Control+a');
    await filter.press('Delete');
    assert.equal(await filter.inputValue(), '');
    assert.deepEqual(await checked(page), []);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.close();
  });

  test('one tab stop per row; Space selects, Shift+arrows extend', async () => {
    for (const n of [1, 2, 3, 4]) await stack.put(`t/${n}.txt`, String(n));
    const page = await openApp(browser, stack, { hash: '#/t/' });
    await row(page, '1.txt').locator('.name-button').focus();
    await page.keyboard.press('Tab');
    assert.equal(await focusedRow(page), '2.txt', 'Tab goes from a row to the next row');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedRow(page), '1.txt');
    await page.keyboard.press('Space');
    assert.deepEqual(await checked(page), ['1.txt']);
    assert.equal(await page.locator('.preview').count(), 0, 'Space does not open');
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assert.equal(await focusedRow(page), '3.txt');
    assert.deepEqual(await checked(page), ['1.txt', '2.txt', '3.txt']);
    await page.keyboard.press('Space');
    assert.deepEqual(await checked(page), ['1.txt', '2.txt']);
    // With nothing checked, Shift+arrow starts from the focused row.
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await row(page, '4.txt').locator('.name-button').focus();
    await page.keyboard.press('Shift+ArrowUp');
    assert.deepEqual(await checked(page), ['3.txt', '4.txt']);
    await page.close();
  });

  // Each key from a row of c/, and where it leads.
  const keys = [
    { key: 'Backspace', to: 'b/', shows: 'c/' },
    { key: 'Alt+ArrowUp', to: 'b/', shows: 'c/' },
    { key: 'Enter', to: 'a/b/c/d/', shows: 'e.txt', on: 'd/' },
  ];
  for (const k of keys) {
    test(`${k.key} from a row goes to ${k.to}`, async () => {
      await stack.put('a/b/c/d/e.txt', 'e');
      await stack.put('a/b/c/f.txt', 'f');
      const page = await openApp(browser, stack, { hash: '#/a/b/c/' });
      await row(page, k.on ?? 'f.txt').locator('.name-button').focus();
      await page.keyboard.press(k.key);
      await waitFor(async () => (await rowNames(page)).join() === k.shows, { what: `after ${k.key}` });
      assert.ok(page.url().endsWith(`#/${k.to === 'b/' ? 'a/b/' : k.to}`), page.url());
      // The list keeps the keys: arrows go on from the new folder.
      await page.keyboard.press('ArrowDown');
      assert.equal(await focusedRow(page), k.shows);
      await page.close();
    });
  }

  test('files dropped from the desktop on a folder row upload into it; empty sub-folders become folders', async () => {
    const src = path.join(dir, 'drop');
    fs.mkdirSync(path.join(src, 'empty', 'inner-empty'), { recursive: true });
    fs.mkdirSync(path.join(src, 'full'), { recursive: true });
    fs.writeFileSync(path.join(src, 'full', 'x.txt'), 'xx');
    const loose = path.join(dir, 'loose.txt');
    fs.writeFileSync(loose, 'loose');
    await stack.put('up/target/old.txt', 'o');
    await stack.put('up/other.txt', 'o');
    const page = await openApp(browser, stack, { hash: '#/up/' });
    const box = await row(page, 'target/').boundingBox();
    await dropPaths(page, [loose, src], { x: box.x + 200, y: box.y + box.height / 2 });
    // The empty folders are made before the files' uploads begin: once both are
    // done the page has done all it will for the drop.
    await waitFor(async () => (await page.locator('.task[data-state=done]').count()) === 2, { what: 'the drop landed' });
    assert.deepEqual(await page.locator('.task').evaluateAll((els) => els.map((e) => e.dataset.key).sort()), ['up/target/drop/full/x.txt', 'up/target/loose.txt']);
    assert.deepEqual((await stack.keys()).filter((k) => k.startsWith('up/')), [
      'up/other.txt', 'up/target/drop/empty/inner-empty/', 'up/target/drop/full/x.txt', 'up/target/loose.txt', 'up/target/old.txt',
    ]);
    // The open folder itself got nothing.
    assert.deepEqual(await rowNames(page), ['target/', 'other.txt']);
    await row(page, 'target/').locator('.name-button').click();
    await waitFor(async () => (await rowNames(page)).join() === 'drop/,loose.txt,old.txt', { what: 'target rows' });
    await page.goto(`${stack.web.url}/#/up/target/drop/empty/`);
    await waitFor(async () => (await rowNames(page)).join() === 'inner-empty/', { what: 'the empty folder kept' });
    await page.close();
  });
});
