import assert from 'node:assert/strict';
import { test } from 'node:test';
import { moveItems, refusedTarget, renameItem } from '../src/operations/moves';
import { folderAt, Folder, type Row } from '../src/shared/tree';

const root = new Folder('', null);
const dir = (path: string): Row => folderAt(root, path);
const file = (key: string): Row => ({ key, size: 1, lastModified: '' });

test('moving rows into a folder: what is sent, and what stays', () => {
  const cases: { name: string; rows: Row[]; to: string; want: [string, string][] }[] = [
    { name: 'a file into a folder', rows: [file('a.txt')], to: 'docs/', want: [['a.txt', 'docs/a.txt']] },
    { name: 'a file up to the top', rows: [file('docs/a.txt')], to: '', want: [['docs/a.txt', 'a.txt']] },
    { name: 'a file already there stays', rows: [file('docs/a.txt')], to: 'docs/', want: [] },
    { name: 'a file in a sub-folder is not there', rows: [file('docs/2024/a.txt')], to: 'docs/', want: [['docs/2024/a.txt', 'docs/a.txt']] },
    { name: 'a folder into another', rows: [dir('docs/')], to: 'archive/', want: [['docs/', 'archive/docs/']] },
    { name: 'a folder never into itself', rows: [dir('docs/')], to: 'docs/', want: [] },
    { name: 'nor beneath itself', rows: [dir('docs/')], to: 'docs/2024/q1/', want: [] },
    { name: 'a folder already in the target stays', rows: [dir('docs/2024/')], to: 'docs/', want: [] },
    { name: 'a folder up to the top', rows: [dir('docs/2024/')], to: '', want: [['docs/2024/', '2024/']] },
    { name: 'a name that starts the same is not beneath', rows: [dir('doc/')], to: 'docs/', want: [['doc/', 'docs/doc/']] },
    { name: 'into a sibling that starts with its name', rows: [dir('docs/')], to: 'docs-old/', want: [['docs/', 'docs-old/docs/']] },
    {
      name: 'mixed rows: only those that can go',
      rows: [dir('docs/'), file('a.txt'), file('docs/2024/x.txt'), dir('music/')],
      to: 'docs/2024/',
      want: [['a.txt', 'docs/2024/a.txt'], ['music/', 'docs/2024/music/']],
    },
  ];
  for (const c of cases) {
    assert.deepEqual(moveItems(c.rows, c.to).map((i) => [i.from, i.to]), c.want, c.name);
  }
});

test('a rename stays in the folder the row is in', () => {
  const cases: [Row, string, string, string][] = [
    [file('docs/a.txt'), 'b.txt', 'docs/a.txt', 'docs/b.txt'],
    [file('a.txt'), 'b.txt', 'a.txt', 'b.txt'],
    [dir('docs/2024/'), '2025', 'docs/2024/', 'docs/2025/'],
    [dir('docs/'), 'papers', 'docs/', 'papers/'],
  ];
  for (const [row, name, from, to] of cases) assert.deepEqual(renameItem(row, name), { from, to }, `${from} as ${name}`);
});

test('the folder picker refuses the moved folders, what is beneath them, and where they are', () => {
  const cases: [string, string, string[], ReturnType<typeof refusedTarget>][] = [
    ['docs/', '', ['docs/'], 'inside'],
    ['docs/2024/', '', ['docs/'], 'inside'],
    ['docs/2024/', 'docs/', ['music/', 'docs/2024/'], 'inside'],
    ['docs-old/', '', ['docs/'], null],
    ['', '', ['docs/'], 'here'],
    ['docs/', 'docs/', [], 'here'],
    ['archive/', '', ['docs/'], null],
    ['', 'docs/', [], null],
  ];
  for (const [at, from, folders, want] of cases) assert.equal(refusedTarget(at, from, folders), want, `${at} from ${from || 'the top'}, moving ${folders}`);
});
