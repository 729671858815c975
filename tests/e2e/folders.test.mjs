// The folder routes end to end: GET /api/browse, POST /api/folders,
// POST /api/deletions and POST /api/moves, against the fake S3 and a real store.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { PutObjectCommand, HeadObjectCommand, ListObjectsV2Command } from '@aws-sdk/client-s3';
import { BUCKET, onFakeS3, onStore } from './lib/suites.mjs';

const MiB = 1024 * 1024;
const ORIGIN = 'http://app.example';

async function browse(svc, query) {
  const res = await fetch(`${svc.url}/api/browse${query}`);
  return { status: res.status, json: await res.json() };
}

async function post(svc, path, body, headers = {}) {
  const res = await fetch(svc.url + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text(), headers: res.headers };
}

// A streamed reply: its JSON lines, the last one being the outcome.
async function stream(svc, path, body) {
  const r = await post(svc, path, body);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.type, 'application/x-ndjson');
  assert.ok(r.text.endsWith('\n'));
  const lines = r.text.trimEnd().split('\n').map((l) => JSON.parse(l));
  return { progress: lines.slice(0, -1), last: lines.at(-1) };
}

// Every page of a folder through the cursor.
async function browseAll(svc, path, limit) {
  const pages = [];
  let cursor = null;
  do {
    const q = `?path=${encodeURIComponent(path)}&limit=${limit}` + (cursor ? `&cursor=${encodeURIComponent(cursor)}` : '');
    const r = await browse(svc, q);
    assert.equal(r.status, 200, JSON.stringify(r.json));
    pages.push(r.json);
    cursor = r.json.cursor;
  } while (cursor && pages.length < 100);
  return pages;
}

const ops = (s3, op) => s3.requests.filter((x) => x.op === op);

describe('folder routes against the fake S3', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), {
    services: { svc: { S3_PREFIX: 'team', FRONTEND_ORIGIN: ORIGIN, BUCKETDESK_TEST_COPY_SWITCH_BYTES: String(5 * MiB) } },
  });

  test('browse: one level, markers as folders, never as files; pages through the cursor', async () => {
    for (const k of ['team/docs/', 'team/docs/a.txt', 'team/docs/b.txt', 'team/docs/sub/', 'team/docs/sub2/x.txt',
      'team/docs/2024/q1/r.pdf', 'team/top.txt', 'teamx/other.txt']) s3.putObject(BUCKET, k, k.endsWith('/') ? '' : 'x');
    const top = await browse(svc, '?path=');
    assert.equal(top.status, 200);
    assert.deepEqual(top.json.folders, [{ name: 'docs', key: 'docs/' }]);
    assert.deepEqual(top.json.files.map((f) => f.key), ['top.txt']);
    assert.equal(top.json.cursor, null);
    const docs = await browse(svc, '?path=docs/');
    assert.equal(docs.json.path, 'docs/');
    assert.deepEqual(docs.json.folders.map((f) => f.key), ['docs/2024/', 'docs/sub/', 'docs/sub2/']);
    assert.deepEqual(docs.json.files.map((f) => f.key), ['docs/a.txt', 'docs/b.txt']);
    assert.deepEqual(Object.keys(docs.json.files[0]), ['key', 'size', 'lastModified']);
    const [q] = ops(s3, 'ListObjectsV2').slice(-1);
    assert.deepEqual({ p: q.query.prefix, d: q.query.delimiter, m: q.query['max-keys'] }, { p: 'team/docs/', d: '/', m: '1000' });
    // An empty folder (only its marker) and the key rules on the path.
    assert.deepEqual((await browse(svc, '?path=docs/sub/')).json, { path: 'docs/sub/', folders: [], files: [], cursor: null });
    assert.equal((await browse(svc, '?path=%20docs//./')).json.path, 'docs/');
    // Two entries a page: every folder and file once, in order within a page.
    const pages = await browseAll(svc, 'docs/', 2);
    assert.equal(pages.length, 3);
    assert.deepEqual(pages.flatMap((p) => [...p.folders.map((f) => f.key), ...p.files.map((f) => f.key)]).sort(),
      ['docs/2024/', 'docs/a.txt', 'docs/b.txt', 'docs/sub/', 'docs/sub2/']);
    assert.ok(pages.every((p) => p.folders.length + p.files.length <= 2));
  });

  test('browse: bad requests get 400 before the store is asked', async () => {
    const cases = [
      ['?path=docs', /path must be empty or end with/],
      ['?limit=0', /limit must be/], ['?limit=-3', /limit must be/], ['?limit=ten', /limit must be/],
      ['?cursor=nonsense!', /invalid cursor/],
      ['?cursor=' + Buffer.from('xx:token').toString('base64'), /invalid cursor/],
      ['?cursor=' + 'QUFB'.repeat(2000), /invalid cursor/],  // over the cursor bound
      ['?path=%zz', /invalid URL escape/],
    ];
    for (const [q, re] of cases) {
      const r = await browse(svc, q);
      assert.equal(r.status, 400, q);
      assert.match(r.json.error, /^read browse request: /, q);
      assert.match(r.json.error, re, q);
    }
    assert.equal(s3.requests.length, 0);
    // Over the maximum page is the maximum page.
    assert.equal((await browse(svc, '?limit=99999999999999999999')).status, 200);
    assert.equal(ops(s3, 'ListObjectsV2')[0].query['max-keys'], '1000');
  });

  test('browse: a store failure is 502', async () => {
    s3.inject({ op: 'ListObjectsV2', status: 403, code: 'AccessDenied', message: 'no' });
    const r = await browse(svc, '?path=docs/');
    assert.equal(r.status, 502);
    assert.match(r.json.error, /^browse folder: .*AccessDenied/);
  });

  test('new folder: 201 with its marker, 200 when it exists, 400 for a bad path', async () => {
    let r = await post(svc, '/api/folders', { path: ' docs// new folder ' });
    assert.equal(r.status, 201);
    assert.deepEqual(JSON.parse(r.text), { key: 'docs/new folder/' });
    assert.equal(s3.getObject(BUCKET, 'team/docs/new folder/').body.length, 0);
    r = await post(svc, '/api/folders', { path: 'docs/new folder/' });
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.text), { key: 'docs/new folder/' });
    // A folder that holds files but has no marker exists too: no marker is written.
    s3.putObject(BUCKET, 'team/implicit/a.txt', 'x');
    assert.equal((await post(svc, '/api/folders', { path: 'implicit' })).status, 200);
    assert.equal(s3.getObject(BUCKET, 'team/implicit/'), undefined);
    const before = s3.requests.length;
    for (const body of [{}, { path: '' }, { path: ' / ./.. ' }, { path: 7 }, '[]', '{"path": "a"', 'null',
      { path: 'x'.repeat(1100) }]) {
      r = await post(svc, '/api/folders', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(JSON.parse(r.text).error, /^read folder request: /);
    }
    r = await post(svc, '/api/folders', JSON.stringify({ path: 'a', pad: 'x'.repeat(70 * 1024) }));
    assert.equal(r.status, 413);
    assert.equal(s3.requests.length, before);
  });

  test('deletions: a folder of 2,500 objects with 3 batch deletes; markers, files and missing keys', async () => {
    for (let i = 0; i < 2497; i++) s3.putObject(BUCKET, `team/big/f${String(i).padStart(4, '0')}.txt`, 'x');
    for (const m of ['team/big/', 'team/big/inner/', 'team/big/inner/deeper/']) s3.putObject(BUCKET, m, '');
    s3.putObject(BUCKET, 'team/empty/', '');
    s3.putObject(BUCKET, 'team/keep.txt', 'k');
    s3.putObject(BUCKET, 'team/bigger.txt', 'k');  // shares the folder's name as a prefix, not its folder
    const { progress, last } = await stream(svc, '/api/deletions', { folders: ['big'], keys: ['empty/', 'gone.txt'] });
    assert.deepEqual(last, { deleted: 2502, failed: [] });
    for (const p of progress) assert.deepEqual(Object.keys(p), ['deleted', 'failed']);
    const batches = ops(s3, 'DeleteObjects');
    assert.equal(batches.length, 3);
    assert.deepEqual(batches.map((b) => b.deleteKeys.length).sort(), [1000, 1000, 502]);
    assert.ok(batches.every((b) => b.signatureOk && b.headers['content-md5']));
    assert.equal(ops(s3, 'DeleteObject').length, 0);
    assert.deepEqual(s3.listKeys(BUCKET), ['team/bigger.txt', 'team/keep.txt']);
  });

  test('deletions: keys the store refuses and a failing batch come back as failed', async () => {
    for (const k of ['a', 'b', 'c']) s3.putObject(BUCKET, `team/d/${k}`, 'x');
    s3.inject({ op: 'DeleteObjects', failKeys: ['team/d/b'] });
    let { last } = await stream(svc, '/api/deletions', { folders: ['d/'] });
    assert.equal(last.deleted, 2);
    assert.deepEqual(last.failed, [{ key: 'd/b', error: 'AccessDenied: Access Denied' }]);
    s3.inject({ op: 'DeleteObjects', status: 403, code: 'AccessDenied', times: Infinity });
    ({ last } = await stream(svc, '/api/deletions', { keys: ['d/b'] }));
    assert.equal(last.deleted, 0);
    assert.equal(last.failed[0].key, 'd/b');
    assert.match(last.failed[0].error, /DeleteObjects.*AccessDenied/);
    assert.deepEqual(s3.listKeys(BUCKET), ['team/d/b']);
  });

  test('deletions and moves: bounds and bad bodies are refused before the store is asked', async () => {
    const many = Array.from({ length: 10001 }, (_, i) => `k${i}`);
    const cases = [
      ['/api/deletions', { keys: 'a' }, 400], ['/api/deletions', { keys: [1] }, 400], ['/api/deletions', { folders: [' / '] }, 400],
      ['/api/deletions', { keys: ['x'.repeat(1100)] }, 400], ['/api/deletions', 'not json', 400],
      ['/api/deletions', { keys: many }, 413], ['/api/deletions', { keys: ['a'], pad: 'x'.repeat(9 * MiB) }, 413],
      ['/api/moves', { items: [{ from: 'docs/', to: 'docs/sub/' }] }, 400], ['/api/moves', { items: [{ from: 'a/b/', to: 'a/' }] }, 400],
      ['/api/moves', { items: [{ from: 'a.txt', to: ' a.txt' }] }, 400], ['/api/moves', { items: [{ from: 'a.txt', to: 'dir/' }] }, 400],
      ['/api/moves', { items: [{ from: 'a.txt' }] }, 400], ['/api/moves', { items: [{ from: 'a', to: 'b' }], replace: 'yes' }, 400],
      ['/api/moves', { items: many.map((k) => ({ from: k, to: k + 'x' })) }, 413],
    ];
    for (const [path, body, status] of cases) {
      const r = await post(svc, path, body);
      assert.equal(r.status, status, `${path} ${JSON.stringify(body).slice(0, 80)}`);
      assert.match(JSON.parse(r.text).error, /^read (deletions|moves): /);
    }
    assert.equal(s3.requests.length, 0);
  });

  test('moves: a folder of 1,200 objects (one copied in parts) and a file, keeping type and metadata', async () => {
    for (let i = 0; i < 1197; i++) s3.putObject(BUCKET, `team/docs/f${i}.txt`, `body ${i}`, { contentType: 'text/plain' });
    s3.putObject(BUCKET, 'team/docs/', '');
    s3.putObject(BUCKET, 'team/docs/sub/', '');
    const big = { size: 5 * MiB + 1, pattern: 'big!' };
    s3.putObject(BUCKET, 'team/docs/big.bin', big, { contentType: 'application/x-big', meta: { 'x-amz-meta-owner': 'ann' } });
    s3.putObject(BUCKET, 'team/one.txt', 'one', { contentType: 'text/csv', meta: { 'x-amz-meta-k': 'v' } });
    const bigBody = s3.getObject(BUCKET, 'team/docs/big.bin').body;
    const { progress, last } = await stream(svc, '/api/moves', {
      items: [{ from: 'docs/', to: 'archive/docs/' }, { from: 'one.txt', to: 'archive/one.txt' }],
    });
    assert.deepEqual(last, { moved: 1201, skipped: [], failed: [] });
    for (const p of progress) assert.deepEqual(Object.keys(p), ['moved', 'total']);
    const keys = s3.listKeys(BUCKET);
    assert.equal(keys.length, 1201);
    assert.ok(keys.every((k) => k.startsWith('team/archive/')));
    assert.equal(s3.getObject(BUCKET, 'team/archive/docs/f7.txt').body.toString(), 'body 7');
    assert.equal(s3.getObject(BUCKET, 'team/archive/docs/f7.txt').contentType, 'text/plain');
    assert.ok(s3.getObject(BUCKET, 'team/archive/docs/sub/'));
    const moved = s3.getObject(BUCKET, 'team/archive/docs/big.bin');
    assert.ok(moved.body.equals(bigBody));
    assert.equal(moved.contentType, 'application/x-big');
    assert.deepEqual(moved.meta, { 'x-amz-meta-owner': 'ann' });
    assert.deepEqual(s3.getObject(BUCKET, 'team/archive/one.txt').meta, { 'x-amz-meta-k': 'v' });
    // The big one in two part copies, never one CopyObject; the rest one copy each.
    const parts = ops(s3, 'UploadPartCopy');
    assert.deepEqual(parts.map((p) => p.headers['x-amz-copy-source-range']).sort(), [`bytes=0-${5 * MiB - 1}`, `bytes=${5 * MiB}-${5 * MiB}`]);
    assert.equal(ops(s3, 'CompleteMultipartUpload').length, 1);
    assert.ok(!ops(s3, 'CopyObject').some((c) => c.key.endsWith('big.bin')));
    assert.equal(ops(s3, 'CopyObject').length, 1200);
    assert.deepEqual(s3.pendingUploads(), []);
    // An empty target: no look-up per object before its copy, only the check of what landed after it.
    const copiedAt = new Map();
    s3.requests.forEach((x, i) => { if (x.op === 'CopyObject' && !copiedAt.has(x.key)) copiedAt.set(x.key, i); });
    const heads = s3.requests.map((x, i) => [x, i]).filter(([x]) => x.op === 'HeadObject' && x.key.startsWith('team/archive/docs/'));
    assert.equal(heads.length, 1199);
    assert.ok(heads.every(([x, i]) => copiedAt.get(x.key) < i));
  });

  test('moves: an existing target is skipped unless replace is true', async () => {
    s3.putObject(BUCKET, 'team/a/x.txt', 'new');
    s3.putObject(BUCKET, 'team/a/y.txt', 'new');
    s3.putObject(BUCKET, 'team/b/x.txt', 'old');
    let { last } = await stream(svc, '/api/moves', { items: [{ from: 'a/', to: 'b/' }] });
    assert.deepEqual(last, { moved: 1, skipped: [{ from: 'a/x.txt', to: 'b/x.txt' }], failed: [] });
    assert.equal(s3.getObject(BUCKET, 'team/b/x.txt').body.toString(), 'old');
    assert.equal(s3.getObject(BUCKET, 'team/a/x.txt').body.toString(), 'new');
    ({ last } = await stream(svc, '/api/moves', { items: [{ from: 'a/x.txt', to: 'b/x.txt' }], replace: true }));
    assert.deepEqual(last, { moved: 1, skipped: [], failed: [] });
    assert.equal(s3.getObject(BUCKET, 'team/b/x.txt').body.toString(), 'new');
    ({ last } = await stream(svc, '/api/moves', { items: [{ from: 'nope.txt', to: 'b/nope.txt' }] }));
    assert.equal(last.moved, 0);
    assert.match(last.failed[0].error, /NotFound/);
  });

  test('moves: a store failing halfway leaves every object in one place or both, intact', async () => {
    const src = (i) => `team/m/f${i}.txt`;
    const dst = (i) => `team/n/f${i}.txt`;
    // Copies fail from the 601st on (past the first page of 1,000); or every source delete fails.
    for (const [failing, name, n] of [[{ op: 'CopyObject', skip: 600, status: 400, code: 'InvalidRequest', times: Infinity }, 'copies', 1100],
      [{ op: 'DeleteObjects', skip: 0, status: 400, code: 'InvalidRequest', times: Infinity }, 'deletes', 300]]) {
      s3.reset();
      for (let i = 0; i < n; i++) s3.putObject(BUCKET, src(i), `content ${i}`);
      s3.inject(failing);
      const { last } = await stream(svc, '/api/moves', { items: [{ from: 'm/', to: 'n/' }] });
      let both = 0;
      for (let i = 0; i < n; i++) {
        const a = s3.getObject(BUCKET, src(i)), b = s3.getObject(BUCKET, dst(i));
        assert.ok(a || b, `${name}: f${i} is nowhere`);
        for (const o of [a, b]) if (o) assert.equal(o.body.toString(), `content ${i}`);
        if (a && b) both++;
      }
      assert.equal(last.moved + last.failed.length + (last.failedNotListed ?? 0), n, name);
      if (name === 'copies') assert.equal(last.moved, 600);
      else assert.equal(both, n);
    }
  });

  test('a client that goes away stops a deletion at once and a move after the copies in flight', async () => {
    // 20 batches, 4 in flight, 400 ms each: left alone, 12 would be sent within the wait below.
    for (let i = 0; i < 20000; i++) s3.putObject(BUCKET, `team/del/f${i}`, 'x');
    s3.inject({ op: 'DeleteObjects', delayMs: 400, times: Infinity });
    let ac = new AbortController();
    let res = await fetch(`${svc.url}/api/deletions`, { method: 'POST', body: JSON.stringify({ folders: ['del/'] }), signal: ac.signal });
    assert.equal(res.status, 200);
    await new Promise((r) => setTimeout(r, 150));
    ac.abort();
    await new Promise((r) => setTimeout(r, 1200));
    // A closed client is found out by the reply's next line (a client that only
    // half-closed still reads it), so the batches in flight may finish and one
    // more round may start before the work stops.
    const sent = ops(s3, 'DeleteObjects').length;
    assert.ok(sent <= 8, `${sent} batch deletes`);
    assert.ok(s3.listKeys(BUCKET).length >= 20000 - 8000, 'the deletion stopped');

    s3.reset();
    for (let i = 0; i < 400; i++) s3.putObject(BUCKET, `team/mv/f${i}`, `c${i}`);
    s3.inject({ op: 'CopyObject', delayMs: 300, times: Infinity });
    ac = new AbortController();
    res = await fetch(`${svc.url}/api/moves`, { method: 'POST', body: JSON.stringify({ items: [{ from: 'mv/', to: 'to/' }] }), signal: ac.signal });
    await new Promise((r) => setTimeout(r, 100));
    ac.abort();
    await new Promise((r) => setTimeout(r, 1500));
    // 16 in flight, 300 ms each: left alone, about 80 would be sent within the wait.
    const copies = ops(s3, 'CopyObject');
    assert.ok(copies.length <= 32, `${copies.length} copies`);
    assert.ok(copies.every((c) => c.status === 200), 'the copies in flight finished');
    let moved = 0;
    for (let i = 0; i < 400; i++) {
      const a = s3.getObject(BUCKET, `team/mv/f${i}`), b = s3.getObject(BUCKET, `team/to/f${i}`);
      assert.ok(!!a !== !!b, `f${i} in exactly one place`);
      if (b) moved++;
    }
    assert.equal(moved, copies.length);
  });

  test('cross-origin: the three POSTs from a foreign page are refused; the front end passes', async () => {
    const bodies = { '/api/folders': { path: 'x' }, '/api/deletions': { keys: ['x'] }, '/api/moves': { items: [{ from: 'x', to: 'y' }] } };
    for (const [path, body] of Object.entries(bodies)) {
      const r = await post(svc, path, body, { Origin: 'http://evil.example', 'Sec-Fetch-Site': 'cross-site' });
      assert.equal(r.status, 403, path);
      assert.deepEqual(JSON.parse(r.text), { error: 'cross-origin request refused' });
    }
    assert.equal(s3.requests.length, 0);
    const ok = await post(svc, '/api/folders', { path: 'x' }, { Origin: ORIGIN, 'Sec-Fetch-Site': 'cross-site' });
    assert.equal(ok.status, 201);
    assert.equal(ok.headers.get('access-control-allow-origin'), ORIGIN);
  });
});

describe('folder routes against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team' } });
  const put = (Key, Body = 'x', extra = {}) => s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key, Body, ...extra }));
  const keysUnder = async (Prefix) => {
    const out = [];
    let ContinuationToken;
    do {
      const r = await s.client.send(new ListObjectsV2Command({ Bucket: s.bucket, Prefix, ContinuationToken }));
      out.push(...(r.Contents ?? []).map((c) => c.Key));
      ContinuationToken = r.NextContinuationToken;
    } while (ContinuationToken);
    return out.sort();
  };

  test('new folder, browse with markers and paging, move keeping the content type, delete', async () => {
    assert.equal((await post(svc, '/api/folders', { path: 'docs/empty' })).status, 201);
    assert.equal((await post(svc, '/api/folders', { path: 'docs/empty' })).status, 200);
    const puts = [];
    for (let i = 0; i < 600; i++) puts.push(put(`team/docs/f${String(i).padStart(4, '0')}.txt`));
    await Promise.all(puts);
    await put('team/docs/a b.csv', 'a,b', { ContentType: 'text/csv', Metadata: { owner: 'ann' } });
    const pages = await browseAll(svc, 'docs/', 500);
    assert.equal(pages.length, 2);
    assert.deepEqual(pages.flatMap((p) => p.folders), [{ name: 'empty', key: 'docs/empty/' }]);
    assert.equal(pages.flatMap((p) => p.files).length, 601);

    const moved = await stream(svc, '/api/moves', { items: [{ from: 'docs/', to: 'old/docs/' }] });
    assert.deepEqual(moved.last, { moved: 602, skipped: [], failed: [] });
    const head = await s.client.send(new HeadObjectCommand({ Bucket: s.bucket, Key: 'team/old/docs/a b.csv' }));
    assert.equal(head.ContentType, 'text/csv');
    assert.deepEqual(head.Metadata, { owner: 'ann' });
    assert.deepEqual(await keysUnder('team/docs/'), []);

    const gone = await stream(svc, '/api/deletions', { folders: ['old/'], keys: ['nothing.txt'] });
    assert.deepEqual(gone.last, { deleted: 603, failed: [] });
    assert.deepEqual(await keysUnder('team/'), []);
  });
});

describe('deletion and move bodies against the form budget', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { BUCKETDESK_FORM_MEMORY: '5MiB' } } });

  // A body announced at 8 MiB - 1 of which `bytes` are sent; the socket stays open.
  // reply() resolves with the reply's text once one has come.
  function stalled(path, bytes) {
    const sock = net.connect(svc.port, '127.0.0.1');
    let got = '';
    let arrived;
    const replied = new Promise((r) => { arrived = r; });
    sock.on('data', (d) => { got += d.toString('latin1'); if (got.includes('\r\n\r\n')) arrived(); });
    sock.on('error', () => {});
    sock.write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${8 * MiB - 1}\r\n\r\n`);
    sock.write(`{"keys":["a"],"pad":"${'x'.repeat(bytes - 21)}`);
    return { sock, replied, text: () => got };
  }

  test('stalled bodies hold the budget as they arrive; past it one is refused, and closing gives it back', { timeout: 30000 }, async () => {
    const a = stalled('/api/deletions', 3 * MiB);
    const b = stalled('/api/moves', 3 * MiB);
    // 6 MiB do not fit in 5: whichever came second is refused as soon as it runs out.
    await Promise.race([a.replied, b.replied]);
    const [refused, holding] = a.text() ? [a, b] : [b, a];
    const op = refused === a ? 'deletions' : 'moves';
    assert.match(refused.text(), /^HTTP\/1\.1 413 /);
    assert.ok(refused.text().endsWith(`{"error":"read ${op}: the service has no memory left for this request; try again later","code":"too_large"}\n`), refused.text());
    assert.equal(holding.text(), '', 'the other one is still being read');
    refused.sock.destroy();

    // Closing the one that holds gives its share back: a whole 1 MiB body (its
    // text, then the parsed string, about 3 MiB with the string's spare room)
    // goes through, which would not fit beside the 3 MiB held.
    holding.sock.destroy();
    const body = JSON.stringify({ keys: ['gone.txt'], pad: 'y'.repeat(MiB) });
    let r;
    for (let i = 0; i < 100; i++) {
      r = await post(svc, '/api/deletions', body);
      if (r.status !== 413) break;
      await sleep(50);  // the service sees the close when it next reads
    }
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text.trimEnd().split('\n').at(-1), '{"deleted":1,"failed":[]}');
    assert.equal(ops(s3, 'DeleteObjects').length, 1);
  });
});
