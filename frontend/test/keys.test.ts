import assert from 'node:assert/strict';
import { test } from 'node:test';
import { encodeKeySegment, folderFromHash, folderOf, hashForFolder, itemPath, joinKey, parentPath } from '../src/shared/keys';

// The item routes percent-decode the path twice; decoding our output twice
// must give back the key, whatever it holds.
test('item paths decode twice to the key', () => {
  const keys = [
    'plain.txt',
    'docs/report 2024.pdf',
    '100%.txt',
    '100%25.txt',
    'a%2Fb.txt',
    'what?#hash&x=y+z.txt',
    'über/日本語/ファイル.txt',
    '<img src=x onerror=alert(1)>.txt',
    "it's (1) [2] {3} ~!@$^*.txt",
    'emoji 😀.bin',
  ];
  for (const key of keys) {
    const p = itemPath(key);
    assert.ok(p.startsWith('/api/files/'), p);
    const segs = p.slice('/api/files/'.length).split('/');
    assert.equal(segs.length, key.split('/').length, `${key}: one path segment per key segment`);
    // Nothing a URL parser or the path cleaner could act on survives in a segment.
    for (const s of segs) assert.match(s, /^[A-Za-z0-9\-_.!~*'()%]*$/, `${key}: ${s}`);
    assert.equal(segs.map((s) => decodeURIComponent(decodeURIComponent(s))).join('/'), key);
  }
});

test('a percent sign travels as %2525', () => {
  assert.equal(encodeKeySegment('%'), '%2525');
  assert.equal(encodeKeySegment('a%20b'), 'a%252520b');
  assert.equal(encodeKeySegment('#?'), '%23%3F');
  assert.equal(encodeKeySegment('a b+c'), 'a%20b%2Bc');
  assert.equal(itemPath('x/100%.txt'), '/api/files/x/100%2525.txt');
});

test('joinKey joins a folder and a relative path, dropping empty segments', () => {
  const cases: [string, string, string][] = [
    ['', 'a.txt', 'a.txt'],
    ['docs/', 'a.txt', 'docs/a.txt'],
    ['docs/', 'photos/2024/x.jpg', 'docs/photos/2024/x.jpg'],
    ['docs/', '/lead//double.txt', 'docs/lead/double.txt'],
    ['', '', ''],
  ];
  for (const [folder, rel, want] of cases) assert.equal(joinKey(folder, rel), want, `${folder} + ${rel}`);
});

test('the folder a key is in, and the parent of a folder path', () => {
  const folders: [string, string][] = [['a/b/c.txt', 'a/b/'], ['c.txt', ''], ['a/b/', 'a/b/'], ['a//b', 'a//'], ['', '']];
  for (const [key, folder] of folders) assert.equal(folderOf(key), folder, key);
  const parents: [string, string][] = [['a/b/c/', 'a/b/'], ['a/', ''], ['', ''], ['a b/c d/', 'a b/']];
  for (const [path, parent] of parents) assert.equal(parentPath(path), parent, path);
});

test('the folder in the hash round-trips, including reserved characters', () => {
  for (const folder of ['', 'docs/', 'a b/c#d/', '100%/über/', 'x?y/']) {
    assert.equal(folderFromHash(hashForFolder(folder)), folder);
  }
  assert.equal(folderFromHash('#/bad%zz/'), 'bad%zz/');
  assert.equal(folderFromHash(''), '');
});
