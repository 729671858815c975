import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildTree, findFolder, folderAt, folderRows, isFolder, keysBeneath, laterTime, nameOf, searchBucket, timeOf, type ApiFile, type Row } from '../src/shared/tree';

const t = (s: string) => `2024-05-0${s}T12:00:00Z`;
const files: ApiFile[] = [
  { key: 'a.txt', size: 10, lastModified: t('1') },
  { key: 'B.txt', size: 5, lastModified: t('3') },
  { key: 'docs/report.pdf', size: 100, lastModified: t('2') },
  { key: 'docs/2024/q1.csv', size: 7, lastModified: t('5') },
  { key: 'docs/2024/q2.csv', size: 8, lastModified: t('4') },
  { key: 'photos/x.jpg', size: 1000, lastModified: t('1') },
  { key: 'lead//double/y.txt', size: 1, lastModified: '2024-05-01T12:00:00.5+02:00' },
];
const names = (rows: Row[]) => rows.map((r) => (isFolder(r) ? r.name + '/' : nameOf(r)));

test('folders count every file and byte beneath them', () => {
  const root = buildTree(files);
  assert.equal(root.fileCount, 7);
  assert.equal(root.totalSize, 1131);
  const docs = findFolder(root, 'docs/');
  assert.equal(docs.path, 'docs/');
  assert.equal(docs.fileCount, 3);
  assert.equal(docs.totalSize, 115);
  assert.equal(docs.modified, Date.parse(t('5')));
  const y2024 = findFolder(root, 'docs/2024/');
  assert.equal(y2024.parent, docs);
  assert.deepEqual(y2024.files.map((f) => f.key), ['docs/2024/q1.csv', 'docs/2024/q2.csv']);
  // Empty segments are dropped from the tree, but the file keeps its real key.
  const dbl = findFolder(root, 'lead/double/');
  assert.equal(dbl.files[0].key, 'lead//double/y.txt');
  assert.equal(timeOf(dbl.files[0]), Date.parse('2024-05-01T10:00:00.5Z'));
  assert.equal(nameOf(dbl.files[0]), 'y.txt');
  // The files are the listing's own objects.
  assert.equal(dbl.files[0], files[6]);
  // A missing folder resolves to the deepest one that exists.
  assert.equal(findFolder(root, 'docs/gone/deeper/'), docs);
  assert.deepEqual(keysBeneath(docs).sort(), ['docs/2024/q1.csv', 'docs/2024/q2.csv', 'docs/report.pdf']);
});

test('a key that is both a file and a folder prefix shows as both', () => {
  const root = buildTree([
    { key: 'x', size: 1, lastModified: t('1') },
    { key: 'x/y', size: 2, lastModified: t('1') },
  ]);
  assert.deepEqual(names(folderRows(root, '', { column: 'name', descending: false })), ['x/', 'x']);
});

test('rows sort folders first, by any column, both ways', () => {
  const root = buildTree(files);
  const rows = (column: 'name' | 'size' | 'modified', descending: boolean) =>
    names(folderRows(root, '', { column, descending }));
  assert.deepEqual(rows('name', false), ['docs/', 'lead/', 'photos/', 'a.txt', 'B.txt']);
  assert.deepEqual(rows('name', true), ['photos/', 'lead/', 'docs/', 'B.txt', 'a.txt']);
  assert.deepEqual(rows('size', false), ['lead/', 'docs/', 'photos/', 'B.txt', 'a.txt']);
  assert.deepEqual(rows('size', true), ['photos/', 'docs/', 'lead/', 'a.txt', 'B.txt']);
  assert.deepEqual(rows('modified', true), ['docs/', 'photos/', 'lead/', 'B.txt', 'a.txt']);
});

test('the filter matches names in one folder; search matches keys in the whole bucket', () => {
  const root = buildTree(files);
  const byName = { column: 'name', descending: false } as const;
  assert.deepEqual(names(folderRows(root, ' TXT ', byName)), ['a.txt', 'B.txt']);
  assert.deepEqual(names(folderRows(root, 'doc', byName)), ['docs/']);
  assert.deepEqual(names(folderRows(findFolder(root, 'docs/'), 'q', byName)), []);
  const hits = searchBucket(root, 'q', byName);
  assert.deepEqual(hits.map((r) => (isFolder(r) ? '' : r.key)), ['docs/2024/q1.csv', 'docs/2024/q2.csv']);
  assert.deepEqual(searchBucket(root, '2024/', byName).length, 2);
});

test('a large flat listing builds and sorts in one pass', () => {
  const many: ApiFile[] = [];
  for (let i = 0; i < 100_000; i++) many.push({ key: `d${i % 10}/f${String(i).padStart(6, '0')}`, size: i, lastModified: t('1') });
  const root = buildTree(many);
  assert.equal(root.fileCount, 100_000);
  assert.equal(root.folders.size, 10);
  const d3 = findFolder(root, 'd3/');
  assert.equal(d3.fileCount, 10_000);
  const rows = folderRows(d3, '', { column: 'size', descending: true });
  assert.equal(!isFolder(rows[0]) && rows[0].key, 'd3/f099993');
});

test('a folder without files is an empty folder beneath the deepest one that exists', () => {
  const root = buildTree(files);
  const f = folderAt(root, 'docs/new/inner/');
  assert.equal(f.path, 'docs/new/inner/');
  assert.equal(f.fileCount, 0);
  assert.equal(f.parent!.path, 'docs/new/');
  assert.equal(f.parent!.parent, findFolder(root, 'docs/'));
  // The tree itself is left as it was.
  assert.equal(findFolder(root, 'docs/').folders.has('new'), false);
  assert.equal(folderAt(root, 'docs/2024/'), findFolder(root, 'docs/2024/'));
});

test('the later of two times, as text where that is safe and parsed where not', () => {
  const cases: [string, string, boolean][] = [
    ['2024-05-02T00:00:00Z', '2024-05-01T23:59:59Z', true],
    ['2024-05-01T23:59:59Z', '2024-05-02T00:00:00Z', false],
    ['2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', false],
    // Lengths differ: as text ".5Z" < "Z" would say earlier.
    ['2024-05-01T12:00:00.5Z', '2024-05-01T12:00:00Z', true],
    ['2024-05-01T12:00:00Z', '2024-05-01T12:00:00.5Z', false],
    ['2024-05-01T12:00:01Z', '2024-05-01T12:00:00.5Z', true],
    ['2024-05-01T11:59:59.9Z', '2024-05-01T12:00:00Z', false],
    ['2024-05-01T12:00:00.25Z', '2024-05-01T12:00:00.3Z', false],
    // Offsets: 13:00+02:00 is 11:00Z.
    ['2024-05-01T13:00:00+02:00', '2024-05-01T12:00:00Z', false],
    ['2024-05-01T13:00:00-02:00', '2024-05-01T14:00:00Z', true],
    ['2024-05-01T12:00:00Z', '', true],
    ['', '2024-05-01T12:00:00Z', false],
    ['garbage', '2024-05-01T12:00:00Z', false],
    ['2024-05-01T12:00:00Z', 'garbage', true],
  ];
  for (const [a, b, want] of cases) assert.equal(laterTime(a, b), want, `${a} vs ${b}`);
});

test('a folder\'s time is its latest file\'s, whatever the text of the times', () => {
  const root = buildTree([
    { key: 'x/a', size: 1, lastModified: '2024-05-01T12:00:00Z' },
    { key: 'x/b', size: 1, lastModified: '2024-05-01T12:00:00.5Z' },
    { key: 'x/y/c', size: 1, lastModified: '2024-05-01T13:30:00+02:00' },
    { key: 'z/d', size: 1, lastModified: '2024-05-01T11:00:00Z' },
    { key: 'z/e', size: 1, lastModified: '2024-05-01T10:00:00-02:00' },
  ]);
  assert.equal(findFolder(root, 'x/').modified, Date.parse('2024-05-01T12:00:00.5Z'));
  assert.equal(findFolder(root, 'x/y/').modified, Date.parse('2024-05-01T11:30:00Z'));
  assert.equal(findFolder(root, 'z/').modified, Date.parse('2024-05-01T12:00:00Z'));
  assert.equal(root.modified, Date.parse('2024-05-01T12:00:00.5Z'));
});
