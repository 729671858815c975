import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addPage, emptyFolder, readPages } from '../src/listing/folderpage';
import { folderRows, isFolder, nameOf, type Row } from '../src/shared/tree';

const names = (rows: Row[]) => rows.map((r) => (isFolder(r) ? r.name + '/' : nameOf(r)));
const order = { column: 'name' as const, descending: false };

test('pages add up into one folder: markers are folders, a folder named twice is one row', () => {
  const f = emptyFolder('docs/2024/');
  assert.equal(f.path, 'docs/2024/');
  assert.equal(f.parent?.path, 'docs/');
  addPage(f, {
    folders: [{ name: 'q1', key: 'docs/2024/q1/' }],
    files: [
      { key: 'docs/2024/', size: 0, lastModified: '2024-01-01T00:00:00Z' }, // its own marker
      { key: 'docs/2024/b.txt', size: 5, lastModified: '2024-03-01T00:00:00Z' },
    ],
  });
  addPage(f, {
    folders: [{ name: 'q1', key: 'docs/2024/q1/' }, { name: 'a', key: 'docs/2024/a/' }],
    files: [{ key: 'docs/2024/a.txt', size: 7, lastModified: '2024-02-01T00:00:00Z' }],
  });
  assert.deepEqual(names(folderRows(f, '', order)), ['a/', 'q1/', 'a.txt', 'b.txt']);
  assert.equal(f.fileCount, 2);
  assert.equal(f.totalSize, 12);
  assert.equal(f.latest, '2024-03-01T00:00:00Z');
  // What is beneath a sub-folder is not read: it says so rather than show zero.
  const q1 = f.folders.get('q1')!;
  assert.equal(q1.counted, false);
  assert.equal(q1.path, 'docs/2024/q1/');
});

test('a folder is read to its last page, or to the bound on entries', async () => {
  // A store that never says it is done: pages of 3 files and a folder.
  const calls: (string | null)[] = [];
  const endless = async (path: string, cursor: string | null) => {
    calls.push(cursor);
    const n = calls.length;
    return {
      path, arrivedAt: 0, cursor: `c${n}`,
      folders: [{ name: `d${n}`, key: `${path}d${n}/` }],
      files: [1, 2, 3].map((i) => ({ key: `${path}f${n}-${i}`, size: 1, lastModified: '' })),
    };
  };
  const lasts: boolean[] = [];
  await readPages(endless, 'x/', 10, (_p, last) => (lasts.push(last), true));
  assert.deepEqual(calls, [null, 'c1', 'c2'], 'three pages of 4 pass 10 entries');
  assert.deepEqual(lasts, [false, false, true]);

  // A store that ends: its null cursor is the end; onPage can stop sooner.
  let pages = 0;
  const two = async (path: string, cursor: string | null) => ({ path, arrivedAt: 0, folders: [], files: [], cursor: cursor ? null : 'next' });
  await readPages(two, '', 1_000_000, () => (pages++, true));
  assert.equal(pages, 2);
  pages = 0;
  await readPages(endless, '', 1_000_000, () => ++pages < 5);
  assert.equal(pages, 5);
});
