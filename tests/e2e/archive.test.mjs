// GET and POST /api/archive end to end against the project's fake S3 and a real store. Every
// archive is checked by readers nobody here wrote: unzip -t, Python's zipfile
// and bsdtar. The 4 GiB and 70,000-file archives run on the release build only.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { Readable } from 'node:stream';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { buildDir } from './lib/service.mjs';
import { PutObjectCommand } from '@aws-sdk/client-s3';
import { BUCKET, onFakeS3, onStore } from './lib/suites.mjs';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const release = path.basename(buildDir) === 'release';
const heavy = release ? {} : { skip: 'moves GiBs or 70,000 objects: release build only' };

const PY = `
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps({"bad": z.testzip(), "entries": [
  {"name": i.filename, "size": i.file_size, "crc": i.CRC, "time": list(i.date_time), "flags": i.flag_bits}
  for i in z.infolist()]}))
`;

let tmp;
before(async () => { tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'bd-zip-')); });
after(async () => { await fsp.rm(tmp, { recursive: true, force: true }); });

// Fetches an archive into a file; {status, headers, file, complete}.
async function fetchArchive(url, init) {
  const res = await fetch(url, init);
  const file = path.join(tmp, `${crypto.randomUUID()}.zip`);
  if (res.status !== 200) return { status: res.status, headers: res.headers, body: await res.text() };
  let complete = true;
  try {
    await pipeline(Readable.fromWeb(res.body), fs.createWriteStream(file));
  } catch {
    complete = false;  // the reply was cut short
  }
  return { status: res.status, headers: res.headers, file, complete };
}

// What the three readers make of the archive: Python's listing (after it checked
// every CRC), and whether unzip -t and bsdtar (extracting, CRCs checked) agree.
async function readers(file, { extractTo } = {}) {
  const py = JSON.parse((await run('python3', ['-c', PY, file], { maxBuffer: 256 * MiB })).stdout);
  assert.equal(py.bad, null, 'zipfile: every CRC matches');
  // (unzip calls an archive without entries an error: "zipfile is empty".)
  if (py.entries.length > 0) await run('unzip', ['-tqq', file], { maxBuffer: 64 * MiB });
  if (extractTo) {
    await fsp.mkdir(extractTo, { recursive: true });
    await run('bsdtar', ['-xf', file, '-C', extractTo]);
  } else {
    await run('sh', ['-c', 'bsdtar -xOf "$1" >/dev/null', 'sh', file]);
  }
  return py.entries;
}

const crcOf = (buf) => zlib.crc32(buf) >>> 0;

// The tree a directory holds: {'dir/': 'dir', 'dir/f': <bytes as hex>}.
async function treeOf(dir, below = '') {
  const tree = {};
  for (const d of await fsp.readdir(path.join(dir, below), { withFileTypes: true })) {
    const rel = below ? `${below}/${d.name}` : d.name;
    if (d.isDirectory()) Object.assign(tree, { [`${rel}/`]: 'dir' }, await treeOf(dir, rel));
    else tree[rel] = (await fsp.readFile(path.join(dir, rel))).toString('hex');
  }
  return tree;
}

// Extracts the archive with unzip, bsdtar and Python's zipfile, each into a
// folder of its own, and returns the three trees (each reader must succeed).
async function extractEach(file) {
  const base = path.join(tmp, crypto.randomUUID());
  const dirs = { unzip: `${base}-unzip`, bsdtar: `${base}-bsdtar`, zipfile: `${base}-zipfile` };
  for (const d of Object.values(dirs)) await fsp.mkdir(d);
  await run('unzip', ['-qq', file, '-d', dirs.unzip]);
  await run('bsdtar', ['-xf', file, '-C', dirs.bsdtar]);
  await run('python3', ['-m', 'zipfile', '-e', file, dirs.zipfile]);
  const trees = {};
  for (const [reader, d] of Object.entries(dirs)) trees[reader] = await treeOf(d);
  return trees;
}

describe('archives against the fake S3', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), {
    services: { svc: { S3_PREFIX: 'p', BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY: String(256 * 1024) } },
  });
  const archive = (folder) => fetchArchive(`${svc.url}/api/archive?path=${encodeURIComponent(folder)}`);

  test('a folder with nested folders and odd names, read back by three readers', async () => {
    const when = new Date('2026-05-06T07:08:10Z');
    const files = {
      'a.txt': Buffer.from('hello\n'),
      'sub/deeper/b.bin': crypto.randomBytes(200 * 1024),
      'sub/big.bin': crypto.randomBytes(3 * MiB + 5),  // streamed, not read ahead
      'odd/50%20off.txt': Buffer.from('fifty'),
      'odd/résumé 2024.txt': Buffer.from('cv'),
      'odd/report\u202Efdp.exe': Buffer.from('mz'),
      'odd/say "hi".txt': Buffer.from('quote'),
      'odd/empty.txt': Buffer.alloc(0),
      'C:/drive.txt': Buffer.from('drive'),
      'odd/\u2067rtl\u2069\u200F.txt': Buffer.from('rtl'),
    };
    // Names that would read as another, or leave the folder on Windows, come out replaced.
    const entryName = {
      'odd/report\u202Efdp.exe': 'odd/report_fdp.exe', 'C:/drive.txt': 'C_/drive.txt',
      'odd/\u2067rtl\u2069\u200F.txt': 'odd/_rtl__.txt',
    };
    const named = (k) => entryName[k] ?? k;
    for (const [k, v] of Object.entries(files)) s3.putObject(BUCKET, `p/top/${k}`, v, { lastModified: when });
    s3.putObject(BUCKET, 'p/top/void/', '');  // a folder marker: an empty folder
    s3.putObject(BUCKET, 'p/topx/not-in.txt', 'x');
    s3.putObject(BUCKET, 'p/top.txt', 'x');

    const r = await archive('top');
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    assert.equal(r.headers.get('content-type'), 'application/zip');
    assert.equal(r.headers.get('content-disposition'), `attachment; filename="top.zip"; filename*=UTF-8''top.zip`);
    const out = path.join(tmp, 'nested');
    const entries = await readers(r.file, { extractTo: out });
    const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
    assert.deepEqual(Object.keys(byName).sort(), [...Object.keys(files).map(named), 'void/'].sort());
    for (const [k, v] of Object.entries(files)) {
      const e = byName[named(k)];
      assert.equal(e.size, v.length, k);
      assert.equal(e.crc, crcOf(v), k);
      assert.deepEqual(e.time, [2026, 5, 6, 7, 8, 10], k);
      assert.equal(e.flags & 0x808, 0x808, `${k}: UTF-8 name and data descriptor`);
      assert.ok((await fsp.readFile(path.join(out, named(k)))).equals(v), k);
    }
    assert.ok((await fsp.stat(path.join(out, 'void'))).isDirectory());
    // Each object was read once, whether read ahead or streamed.
    const gets = s3.requests.filter((q) => q.op === 'GetObject');
    assert.equal(gets.length, Object.keys(files).length);
  });

  test('an empty folder is an empty archive; a folder that does not exist is 404', async () => {
    s3.putObject(BUCKET, 'p/void/', '');
    const r = await archive('void');
    assert.equal(r.status, 200);
    assert.deepEqual(await readers(r.file), []);
    const none = await archive('nothing-here');
    assert.equal(none.status, 404);
    assert.deepEqual(JSON.parse(none.body), { error: 'archive: folder not found', code: 'not_found' });
  });

  test('a vanished object is skipped and named in bucketdesk-errors.txt', async () => {
    for (const k of ['a', 'gone', 'z']) s3.putObject(BUCKET, `p/f/${k}`, `data ${k}`);
    // Listed, then gone by its turn.
    s3.inject({ op: 'GetObject', key: 'p/f/gone', status: 404, code: 'NoSuchKey' });
    const r = await archive('f');
    assert.equal(r.status, 200);
    const out = path.join(tmp, 'vanished');
    const entries = await readers(r.file, { extractTo: out });
    assert.deepEqual(entries.map((e) => e.name), ['a', 'z', 'bucketdesk-errors.txt']);
    assert.equal(await fsp.readFile(path.join(out, 'bucketdesk-errors.txt'), 'utf8'),
      '"gone": file not found (removed after the listing)\n');
  });

  test('small objects are read ahead, at most 16 at once; a large one is not', async () => {
    for (let i = 0; i < 40; i++) s3.putObject(BUCKET, `p/w/${String(i).padStart(2, '0')}`, `small ${i}`);
    s3.putObject(BUCKET, 'p/w/big', crypto.randomBytes(2 * MiB));
    s3.inject({ op: 'GetObject', delayMs: 100, times: Infinity });
    const r = await archive('w');
    assert.equal(r.status, 200);
    assert.equal((await readers(r.file)).length, 41);
    const gets = s3.requests.filter((q) => q.op === 'GetObject');
    let most = 0;
    for (const g of gets) most = Math.max(most, gets.filter((o) => o.startedAt <= g.startedAt && o.endedAt > g.startedAt).length);
    assert.ok(most > 4 && most <= 16, `${most} objects in flight at most`);
    // The large one (listed last) is not read ahead: one read, once every small one was asked for.
    const big = gets.filter((g) => g.key === 'p/w/big');
    assert.equal(big.length, 1);
    assert.ok(gets.every((g) => g.startedAt <= big[0].startedAt));
  });

  test('more than 1,000 vanished objects: the first 1,000 named, the rest counted', async () => {
    for (let i = 0; i < 1003; i++) s3.putObject(BUCKET, `p/v/${String(i).padStart(4, '0')}`, 'x');
    s3.inject({ op: 'GetObject', status: 404, code: 'NoSuchKey', times: Infinity });
    const r = await archive('v');
    assert.equal(r.status, 200);
    const out = path.join(tmp, 'many-vanished');
    assert.deepEqual((await readers(r.file, { extractTo: out })).map((e) => e.name), ['bucketdesk-errors.txt']);
    const lines = (await fsp.readFile(path.join(out, 'bucketdesk-errors.txt'), 'utf8')).trim().split('\n');
    assert.equal(lines.length, 1001);
    assert.equal(lines[999], '"0999": file not found (removed after the listing)');
    assert.equal(lines[1000], 'and 3 more');
  });

  test('a store failure ends the reply without the central directory', async () => {
    s3.putObject(BUCKET, 'p/g/1-small', 'small');
    s3.putObject(BUCKET, 'p/g/2-big', crypto.randomBytes(3 * MiB));
    s3.putObject(BUCKET, 'p/g/3-after', 'after');
    const cases = [
      ['cut in a streamed object', { op: 'GetObject', key: 'p/g/2-big', cutBodyAfter: MiB }],
      ['cut in an object read ahead', { op: 'GetObject', key: 'p/g/3-after', cutBodyAfter: 2 }],
      ['a failing read', { op: 'GetObject', key: 'p/g/3-after', status: 500, times: 3 }],
    ];
    for (const [what, fault] of cases) {
      s3.clearFaults();
      s3.inject(fault);
      const r = await archive('g');
      assert.equal(r.status, 200, what);
      assert.equal(r.complete, false, `${what}: the client sees a failed download`);
      const bytes = await fsp.readFile(r.file);
      assert.equal(bytes.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02])), -1, `${what}: no central directory`);
      await assert.rejects(run('python3', ['-c', PY, r.file]), what);
    }
    // A listing that fails before the first byte is an error reply.
    s3.clearFaults();
    s3.inject({ op: 'ListObjectsV2', status: 403 });
    const r = await archive('g');
    assert.equal(r.status, 502);
    assert.match(JSON.parse(r.body).error, /^archive: operation error S3: ListObjectsV2/);
  });

  test('POST: a selection named below its common folder; folders inside it listed once', async () => {
    for (const k of ['a.txt', 'b.txt', 'sub/c.txt', 'sub/inner/d.txt', 'other/e.txt'])
      s3.putObject(BUCKET, `p/docs/${k}`, `content of ${k}`);
    const form = new URLSearchParams();
    for (const k of ['docs/a.txt', 'docs/b.txt', 'docs/sub/c.txt', 'docs/a.txt']) form.append('keys', k);
    for (const f of ['docs/sub', 'docs/sub/inner']) form.append('folders', f);
    const r = await fetchArchive(`${svc.url}/api/archive`, { method: 'POST', body: form });
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-disposition'), /filename="files.zip"/);
    const entries = await readers(r.file);
    assert.deepEqual(entries.map((e) => e.name), ['a.txt', 'b.txt', 'sub/c.txt', 'sub/inner/d.txt']);
  });

  test('POST: folders made with "New folder" come out as folders that every reader extracts', async () => {
    // Markers as the page's New folder writes them: an empty folder, one holding a
    // file, one nested in another, and a file beside them.
    s3.putObject(BUCKET, 'p/nf/empty/', '');
    s3.putObject(BUCKET, 'p/nf/full/', '');
    s3.putObject(BUCKET, 'p/nf/full/in.txt', 'inside\n');
    s3.putObject(BUCKET, 'p/nf/full/deep/', '');
    s3.putObject(BUCKET, 'p/nf/full/deep/d.bin', Buffer.from([0, 1, 2, 255]));
    s3.putObject(BUCKET, 'p/nf/loose.txt', 'loose');
    const form = new URLSearchParams();
    for (const f of ['nf/empty', 'nf/full']) form.append('folders', f);
    form.append('keys', 'nf/loose.txt');
    const r = await fetchArchive(`${svc.url}/api/archive`, { method: 'POST', body: form });
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    const hex = (s) => Buffer.from(s).toString('hex');
    const want = {
      'empty/': 'dir', 'full/': 'dir', 'full/in.txt': hex('inside\n'), 'full/deep/': 'dir',
      'full/deep/d.bin': '000102ff', 'loose.txt': hex('loose'),
    };
    const trees = await extractEach(r.file);
    for (const [reader, tree] of Object.entries(trees)) assert.deepEqual(tree, want, reader);
    const entries = await readers(r.file);
    assert.deepEqual(entries.map((e) => e.name), ['loose.txt', 'empty/', 'full/', 'full/deep/', 'full/deep/d.bin', 'full/in.txt']);
  });

  test('POST: bad forms are refused, and so is a page of another origin', async () => {
    const post = (body, headers = {}) => fetch(`${svc.url}/api/archive`, { method: 'POST', body, headers });
    const cases = [
      ['not a url-encoded form', () => post('keys=a', { 'content-type': 'text/plain' }), 400],
      ['no keys or folders', () => post(new URLSearchParams({ other: 'x' })), 400],
      ['too many fields', () => post(new URLSearchParams(Array.from({ length: 10001 }, (_, i) => ['keys', `k${i}`]))), 400],
      ['too many bytes', () => post(new URLSearchParams({ keys: 'k'.repeat(4 * MiB) })), 400],
      ['another origin', () => post(new URLSearchParams({ keys: 'a' }), { 'sec-fetch-site': 'cross-site', origin: 'https://evil.example' }), 403],
    ];
    for (const [what, send, status] of cases) {
      const res = await send();
      assert.equal(res.status, status, what);
      assert.match((await res.json()).error, /./, what);
    }
  });

  test('70,000 files: ZIP64 entry count, the central directory spilled to disk', heavy, async () => {
    const N = 70000;
    for (let i = 0; i < N; i++) s3.putObject(BUCKET, `p/many/${String(i).padStart(5, '0')}.txt`, `${i}\n`);
    const r = await archive('many');
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    const entries = await readers(r.file);
    assert.equal(entries.length, N);
    assert.equal(entries[N - 1].name, '69999.txt');
    assert.equal(entries[N - 1].crc, crcOf(Buffer.from('69999\n')));
    const { stdout } = await run('bsdtar', ['-tf', r.file], { maxBuffer: 64 * MiB });
    assert.equal(stdout.trim().split('\n').length, N);
  });

  test('one object over 4 GiB: ZIP64 sizes and offsets', heavy, async () => {
    const size = 4 * 1024 * MiB + 100;
    s3.putObject(BUCKET, 'p/huge/big.bin', { size, generated: true });
    s3.putObject(BUCKET, 'p/huge/zz-after.txt', 'after the big one');
    const r = await archive('huge');
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    const entries = await readers(r.file);
    assert.deepEqual(entries.map((e) => [e.name, e.size]), [['big.bin', size], ['zz-after.txt', 17]]);
    const { stdout } = await run('unzip', ['-Z', '-v', r.file], { maxBuffer: 16 * MiB });
    assert.match(stdout, /offset of local header from start of archive:\s+4294967\d{3}/);
    await fsp.rm(r.file);
  });
});

describe('archive bounds against the fake S3', () => {
  let s3, svc, lean, tmpdir;
  onFakeS3((got) => ({ s3, svc, lean, tmp: tmpdir } = got), {
    tmp: true,
    services: {
      svc: {
        S3_PREFIX: 'p', BUCKETDESK_ARCHIVE_CONCURRENCY: '1', BUCKETDESK_TEST_ARCHIVE_WAIT_MS: '1500',
        BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS: '2000',
        BUCKETDESK_SPILL_LIMIT: '1MiB', BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY: '65536',
      },
      // No form memory to spare at all.
      lean: { S3_PREFIX: 'p', BUCKETDESK_FORM_MEMORY: '0' },
    },
  });
  const archive = (folder) => fetchArchive(`${svc.url}/api/archive?path=${encodeURIComponent(folder)}`);

  test('archives beyond BUCKETDESK_ARCHIVE_CONCURRENCY wait their turn, and get 503 when none frees up', async () => {
    s3.putObject(BUCKET, 'p/held/a.txt', 'a');
    s3.putObject(BUCKET, 'p/next/b.txt', 'b');
    let release;
    s3.inject({ op: 'GetObject', key: 'p/held/a.txt', holdUntil: new Promise((r) => { release = r; }) });
    const first = fetchArchive(`${svc.url}/api/archive?path=held`);
    while (!s3.requests.some((q) => q.key === 'p/held/a.txt')) await new Promise((r) => setTimeout(r, 10));
    // The one place is held for longer than a newcomer waits.
    const turnedAway = await archive('next');
    assert.equal(turnedAway.status, 503);
    assert.deepEqual(JSON.parse(turnedAway.body), { error: 'archive: too many archives in progress, try again later', code: 'busy' });
    // One that is waiting when the place frees up gets it.
    const waiting = archive('next');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(s3.requests.filter((q) => q.op === 'ListObjectsV2' && q.query.prefix === 'p/next/').length, 0,
      'the waiting archive has not begun');
    release();
    const [a, b] = await Promise.all([first, waiting]);
    assert.equal(a.status, 200);
    assert.equal(b.status, 200);
    assert.deepEqual((await readers(b.file)).map((e) => e.name), ['b.txt']);
  });

  test('a client that stops reading is cut off and its place goes to the next archive', async () => {
    s3.putObject(BUCKET, 'p/stall/big.bin', { size: 32 * MiB, pattern: 'stall' });
    s3.putObject(BUCKET, 'p/next/b.txt', 'b');
    const sock = net.connect(svc.port, '127.0.0.1');
    sock.on('error', () => {});
    sock.pause();
    sock.write('GET /api/archive?path=stall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await svc.waitForLog(/archive "stall\.zip": the client did not take the archive in time/, 20000);
    const next = await archive('next');
    assert.equal(next.status, 200);
    assert.deepEqual((await readers(next.file)).map((e) => e.name), ['b.txt']);
    // What the stalled client gets when it reads at last: a reply cut short.
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.resume();
    await new Promise((resolve) => sock.on('close', resolve));
    const got = Buffer.concat(chunks);
    assert.match(got.subarray(0, 64).toString('latin1'), /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(got.length < 32 * MiB, `${got.length}`);
  });

  test('with BUCKETDESK_FORM_MEMORY spent an archive still completes, reading nothing ahead; a large form gets 503', async () => {
    const files = {};
    for (let i = 0; i < 12; i++) files[`${String(i).padStart(2, '0')}.txt`] = crypto.randomBytes(1000 + i);
    for (const [k, v] of Object.entries(files)) s3.putObject(BUCKET, `p/lean/${k}`, v);
    s3.inject({ op: 'GetObject', delayMs: 50, times: Infinity });
    const r = await fetchArchive(`${lean.url}/api/archive?path=lean`);
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    const tree = (await extractEach(r.file)).zipfile;
    assert.deepEqual(tree, Object.fromEntries(Object.entries(files).map(([k, v]) => [k, v.toString('hex')])));
    // One object at a time: each read starts once the one before has ended.
    const gets = s3.requests.filter((q) => q.op === 'GetObject').sort((a, b) => a.startedAt - b.startedAt);
    assert.equal(gets.length, 12);
    for (let i = 1; i < gets.length; i++) assert.ok(gets[i].startedAt >= gets[i - 1].endedAt, `read ${i} overlaps`);
    // A form past the first 16 KiB needs memory the process does not have; a small one does not.
    const big = new URLSearchParams(Array.from({ length: 400 }, (_, i) => ['keys', `lean/${'k'.repeat(60)}${i}`]));
    const refused = await fetch(`${lean.url}/api/archive`, { method: 'POST', body: big });
    assert.equal(refused.status, 503);
    assert.deepEqual(await refused.json(), { error: 'read archive form: no memory free for the form now, try again later', code: 'busy' });
    const small = await fetchArchive(`${lean.url}/api/archive`, { method: 'POST', body: new URLSearchParams({ keys: 'lean/00.txt' }) });
    assert.equal(small.status, 200);
    assert.deepEqual((await readers(small.file)).map((e) => e.name), ['00.txt']);
  });

  test('POST: at most 1,000 folders in one archive', async () => {
    const folders = (n) => new URLSearchParams(Array.from({ length: n }, (_, i) => ['folders', `f${i}`]));
    const over = await fetch(`${svc.url}/api/archive`, { method: 'POST', body: folders(1001) });
    assert.equal(over.status, 400);
    assert.deepEqual(await over.json(), { error: 'read archive form: too many folders: at most 1000 in one archive', code: 'bad_request' });
    assert.equal(s3.requests.filter((q) => q.op === 'ListObjectsV2').length, 0);
    s3.putObject(BUCKET, 'p/f999/last.txt', 'last');
    const most = await fetchArchive(`${svc.url}/api/archive`, { method: 'POST', body: folders(1000) });
    assert.equal(most.status, 200);
    assert.deepEqual((await readers(most.file)).map((e) => e.name), ['f999/last.txt']);
  });

  test('folder entries are charged to BUCKETDESK_SPILL_LIMIT, and the charge goes back', async () => {
    // 3,000 empty folders with long names: a central directory of about 1.7 MB, over
    // the 1 MiB limit once it spills past its 64 KiB of memory.
    const long = 'd'.repeat(500);
    for (let i = 0; i < 3000; i++) s3.putObject(BUCKET, `p/many/${long}${String(i).padStart(4, '0')}/`, '');
    const r = await archive('many');
    assert.equal(r.status, 200);
    assert.equal(r.complete, false, 'the reply is cut short, without its central directory');
    await svc.waitForLog(/archive "many\.zip": central directory: no room left for temporary files/);
    // Nothing is left on disk, and what was charged is free again: a smaller one that spills completes.
    s3.reset();
    for (let i = 0; i < 1500; i++) s3.putObject(BUCKET, `p/some/${long}${String(i).padStart(4, '0')}/`, '');
    const ok = await archive('some');
    assert.equal(ok.status, 200);
    assert.ok(ok.complete);
    assert.equal((await readers(ok.file)).length, 1500);
    assert.deepEqual(await fsp.readdir(tmpdir), []);
  });
});

describe('archives against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'p' } });

  test('a folder with nested folders, odd names and a marker, read back by three readers', async () => {
    const files = {
      'a.txt': Buffer.from('hello\n'),
      'sub/big.bin': crypto.randomBytes(3 * MiB + 5),
      'odd/résumé 2024.txt': Buffer.from('cv'),
      'odd/50%20off.txt': Buffer.from('fifty'),
      'odd/empty.txt': Buffer.alloc(0),
    };
    const put = (Key, Body) => s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key, Body }));
    for (const [k, v] of Object.entries(files)) await put(`p/top/${k}`, v);
    await put('p/top/void/', '');
    await put('p/topx/not-in.txt', 'x');
    const r = await fetchArchive(`${svc.url}/api/archive?path=top`);
    assert.equal(r.status, 200);
    assert.ok(r.complete);
    const out = path.join(tmp, 'store-nested');
    const entries = await readers(r.file, { extractTo: out });
    assert.deepEqual(entries.map((e) => e.name).sort(), [...Object.keys(files), 'void/'].sort());
    for (const [k, v] of Object.entries(files)) {
      assert.equal(entries.find((e) => e.name === k).crc, crcOf(v), k);
      assert.ok((await fsp.readFile(path.join(out, k))).equals(v), k);
    }
  });
});
