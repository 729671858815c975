// GET and POST /api/archive end to end against the project's fake S3. Every
// archive is checked by readers nobody here wrote: unzip -t, Python's zipfile
// and bsdtar. The 4 GiB and 70,000-file archives run on the release build only.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { Readable } from 'node:stream';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { buildDir } from './lib/service.mjs';
import { BUCKET, onFakeS3 } from './lib/suites.mjs';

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
    };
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
    assert.deepEqual(Object.keys(byName).sort(), [...Object.keys(files), 'void/'].sort());
    for (const [k, v] of Object.entries(files)) {
      assert.equal(byName[k].size, v.length, k);
      assert.equal(byName[k].crc, crcOf(v), k);
      assert.deepEqual(byName[k].time, [2026, 5, 6, 7, 8, 10], k);
      assert.equal(byName[k].flags & 0x808, 0x808, `${k}: UTF-8 name and data descriptor`);
      assert.ok((await fsp.readFile(path.join(out, k))).equals(v), k);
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
