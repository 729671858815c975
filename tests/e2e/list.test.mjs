// GET /api/files end to end: against a real store (a real prefix with folder markers)
// and against the project's fake S3 (paging, failures, odd pages).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { PutObjectCommand } from '@aws-sdk/client-s3';
import { BUCKET, formBody, onFakeS3, onStore } from './lib/suites.mjs';

const MiB = 1024 * 1024;
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;

async function list(svc) {
  const res = await fetch(`${svc.url}/api/files`);
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

// `pages` pages of 1,000 keys of about 900 bytes (1 MB of reply each: 16 pages are
// more than the socket buffers of both ends hold), and the exact reply they must give.
function bigListing(pages) {
  const keys = [];
  for (let i = 0; i < pages * 1000; i++) keys.push(`d${i % 13}/${String(i).padStart(6, '0')}-${'x'.repeat(880)}${i % 2 ? '-b' : '/b'}`);
  const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const reply = '{"files":[' + sorted.map((k) => `{"key":"${k}","size":${k.length},"lastModified":"2024-05-01T12:34:56Z"}`).join(',') + ']}\n';
  const script = (order) => Array.from({ length: pages }, (_, p) => ({
    IsTruncated: p < pages - 1,
    NextContinuationToken: p < pages - 1 ? `t${p}` : undefined,
    Contents: order.slice(p * 1000, (p + 1) * 1000).map((k) => ({ Key: `p/${k}`, Size: k.length, LastModified: '2024-05-01T12:34:56.000Z' })),
  }));
  return { keys, sorted, reply, script };
}

// The service's temporary files in `dir` (they have no names: through its descriptors).
function tempFiles(svc, dir) {
  const got = { files: 0, bytes: 0 };
  for (const fd of fs.readdirSync(`/proc/${svc.pid}/fd`)) {
    try {
      if (!fs.readlinkSync(`/proc/${svc.pid}/fd/${fd}`).startsWith(dir + '/')) continue;
      got.files++;
      got.bytes += fs.statSync(`/proc/${svc.pid}/fd/${fd}`).size;
    } catch { /* closed meanwhile */ }
  }
  return got;
}

describe('listing against a real store', () => {
  let s, svc;
  onStore((got) => ({ s, svc } = got), { env: { S3_PREFIX: 'team' } });

  test('empty prefix gives null', async () => {
    const r = await list(svc);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.equal(r.text, '{"files":null}\n');
  });

  test('files under the prefix, markers skipped, sorted byte-wise', async () => {
    const objects = {
      'team/': '', 'team/dir/': '', 'team/b.txt': 'bb', 'team/a.txt': 'a', 'team/B.txt': 'BBB',
      'team/dir/c.txt': 'cccc', 'team/a-b': '1', 'team/a/x': '12', teamx: 'no', 'teamx/c.txt': 'no', team: 'no',
      'other/z.txt': 'no',
    };
    for (const [Key, Body] of Object.entries(objects)) {
      await s.client.send(new PutObjectCommand({ Bucket: s.bucket, Key, Body }));
    }
    const r = await list(svc);
    assert.equal(r.status, 200);
    const { files } = JSON.parse(r.text);
    assert.deepEqual(files.map((f) => [f.key, f.size]), [
      ['B.txt', 3], ['a-b', 1], ['a.txt', 1], ['a/x', 2], ['b.txt', 2], ['dir/c.txt', 4],
    ]);
    for (const f of files) {
      assert.deepEqual(Object.keys(f), ['key', 'size', 'lastModified']);
      assert.match(f.lastModified, RFC3339);
      assert.ok(Math.abs(Date.parse(f.lastModified) - Date.now()) < 5 * 60 * 1000, f.lastModified);
    }
  });
});

describe('listing against the fake S3', () => {
  let s3, svc, bare;
  onFakeS3((got) => ({ s3, svc, bare } = got), { services: { svc: { S3_PREFIX: '/p/' }, bare: {} } });

  test('pages through the store, carrying each token, and sorts across pages', async () => {
    s3.scriptList([
      { IsTruncated: true, NextContinuationToken: 'tok 1/+=%', Contents: [{ Key: 'p/z.txt', Size: 1, LastModified: '2024-05-01T12:34:56.000Z' }] },
      // The same token again does not stop the paging.
      { IsTruncated: true, NextContinuationToken: 'tok 1/+=%', Contents: [{ Key: 'p/m/', Size: 0 }, { Key: 'p/a0', Size: 2, LastModified: '2024-05-01T12:34:56.120Z' }] },
      { IsTruncated: true, NextContinuationToken: 'ü-3', Contents: [{ Key: 'p/a', Size: 3, LastModified: '2024-05-01T12:34:56.5Z' }] },
      { IsTruncated: false, NextContinuationToken: 'ignored', Contents: [{ Key: 'p/a/b', Size: 4, LastModified: '2024-05-01T12:34:56+05:30' }] },
    ]);
    const r = await list(svc);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text,
      '{"files":[' +
      '{"key":"a","size":3,"lastModified":"2024-05-01T12:34:56.5Z"},' +
      '{"key":"a/b","size":4,"lastModified":"2024-05-01T12:34:56+05:30"},' +
      '{"key":"a0","size":2,"lastModified":"2024-05-01T12:34:56.12Z"},' +
      '{"key":"z.txt","size":1,"lastModified":"2024-05-01T12:34:56Z"}]}\n');
    const reqs = s3.requests.filter((q) => q.op === 'ListObjectsV2');
    assert.deepEqual(reqs.map((q) => q.query['continuation-token']), [undefined, 'tok 1/+=%', 'tok 1/+=%', 'ü-3']);
    for (const q of reqs) {
      assert.equal(q.query.prefix, 'p/');
      assert.equal(q.query['list-type'], '2');
      assert.equal(q.query.delimiter, undefined);
      assert.equal(q.query['max-keys'], undefined);
      assert.equal(q.query['start-after'], undefined);
      assert.ok(q.signatureOk);
    }
  });

  test('real paging with the store\'s own tokens', async () => {
    s3.setListPageSize(2);
    for (const k of ['e', 'd', 'c', 'b', 'a']) s3.putObject(BUCKET, `p/${k}.txt`, k);
    s3.putObject(BUCKET, 'px/c.txt', 'no');
    s3.putObject(BUCKET, 'p', 'no');
    const r = await list(svc);
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.text).files.map((f) => f.key), ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt']);
    const tokens = s3.requests.filter((q) => q.op === 'ListObjectsV2').map((q) => q.query['continuation-token']);
    assert.equal(tokens.length, 3);
    assert.equal(tokens[0], undefined);
    assert.ok(tokens[1] && tokens[2] && tokens[1] !== tokens[2]);
  });

  test('a failed later page gives 502 and nothing of the earlier pages', async () => {
    s3.scriptList([
      { IsTruncated: true, NextContinuationToken: 'ct-ok', Contents: [{ Key: 'p/one.txt', Size: 1 }] },
      // The fake refuses this token once the script has run out.
      { IsTruncated: true, NextContinuationToken: 'not-a-token', Contents: [{ Key: 'p/two.txt', Size: 1 }] },
    ]);
    const r = await list(svc);
    assert.equal(r.status, 502);
    const body = JSON.parse(r.text);
    assert.deepEqual(Object.keys(body), ['error']);
    assert.match(body.error, /^list files: .*InvalidArgument/);
    assert.doesNotMatch(r.text, /one\.txt|two\.txt/);
    assert.equal(s3.requests.filter((q) => q.op === 'ListObjectsV2').length, 3);
  });

  test('pages that end the listing without an error', async () => {
    const cases = [
      { name: 'truncated without a token', page: { IsTruncated: true } },
      { name: 'truncated with an empty token', page: { IsTruncated: true, NextContinuationToken: '' } },
      { name: 'token without the truncated flag', page: { NextContinuationToken: 'next' } },
    ];
    for (const c of cases) {
      s3.reset();
      s3.scriptList([{ ...c.page, Contents: [{ Key: 'p/k', Size: 1 }] }, { Contents: [{ Key: 'p/second-page' }] }]);
      const r = await list(svc);
      assert.equal(r.status, 200, c.name);
      assert.deepEqual(JSON.parse(r.text).files.map((f) => f.key), ['k'], c.name);
      assert.equal(s3.requests.filter((q) => q.op === 'ListObjectsV2').length, 1, c.name);
    }
  });

  test('objects without size or time get the defaults; keys and markers', async () => {
    s3.scriptList([{
      Contents: [{ Key: 'p/nothing' }, { Key: 'p/' }, { Key: 'p/dir/' }, { Key: 'p//slash' }, { Key: 'p/<&>"' }],
    }]);
    const r = await list(svc);
    assert.equal(r.status, 200);
    assert.equal(r.text,
      '{"files":[' +
      '{"key":"/slash","size":0,"lastModified":"0001-01-01T00:00:00Z"},' +
      '{"key":"\\u003c\\u0026\\u003e\\"","size":0,"lastModified":"0001-01-01T00:00:00Z"},' +
      '{"key":"nothing","size":0,"lastModified":"0001-01-01T00:00:00Z"}]}\n');
  });

  test('a prefix holding only markers gives null', async () => {
    s3.scriptList([{ Contents: [{ Key: 'p/' }, { Key: 'p/a/' }, { Key: 'p/a/b/' }] }]);
    const r = await list(svc);
    assert.equal(r.text, '{"files":null}\n');
  });

  test('an empty prefix sends no prefix parameter, and lists the whole bucket', async () => {
    s3.putObject(BUCKET, 'top.txt', 'x');
    s3.putObject(BUCKET, '/lead.txt', 'y');
    s3.putObject(BUCKET, 'dir/', '');
    const r = await list(bare);
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.text).files.map((f) => f.key), ['lead.txt', 'top.txt']);
    const [q] = s3.requests.filter((x) => x.op === 'ListObjectsV2');
    assert.ok(!('prefix' in q.query), JSON.stringify(q.query));
  });

  test('a time that cannot be written: status 200, empty body, log line', async () => {
    s3.scriptList([{ Contents: [{ Key: 'p/ok', Size: 1 }, { Key: 'p/far', Size: 1, LastModified: '2024-05-01T00:00:00+24:00' }] }]);
    const r = await list(svc);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.equal(r.text, '');
    await svc.waitForLog(/write json: .*timezone hour outside of range/);
  });
});

describe('listing deadline (slow)', { skip: process.env.BUCKETDESK_SLOW_TESTS !== '1' }, () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got));

  test('a store that keeps every page truncated ends with 502 after 30 s', async () => {
    s3.inject({ op: 'ListObjectsV2', delayMs: 1000, times: Infinity });
    s3.scriptList(Array.from({ length: 60 }, (_, i) => ({ IsTruncated: true, NextContinuationToken: `t${i}`, Contents: [{ Key: `k${i}` }] })));
    const t0 = Date.now();
    const r = await list(svc);
    const took = Date.now() - t0;
    assert.equal(r.status, 502);
    assert.match(JSON.parse(r.text).error, /^list files: .*context deadline exceeded/);
    assert.ok(took >= 29000 && took < 40000, `${took} ms`);
  });
});

describe('listing bounds against the fake S3', () => {
  let s3, svc, tmp;
  onFakeS3((got) => ({ s3, svc, tmp } = got), {
    tmp: true,
    services: { svc: { S3_PREFIX: 'p', BUCKETDESK_LIST_CONCURRENCY: '1', BUCKETDESK_TEST_LIST_SEND_STALL_MS: '3000' } },
  });

  test('a large listing comes out byte-exact, from a store in byte order or not', async () => {
    const big = bigListing(3);
    for (const [name, order] of [['byte order', big.sorted], ['store order', big.keys], ['reversed', [...big.sorted].reverse()]]) {
      s3.reset();
      s3.scriptList(big.script(order));
      const res = await fetch(`${svc.url}/api/files`);
      const text = await res.text();
      assert.equal(res.status, 200, name);
      assert.equal(res.headers.get('content-type'), 'application/json', name);
      assert.equal(text.length, big.reply.length, name);
      assert.ok(text === big.reply, name);
      assert.equal(s3.requests.filter((q) => q.op === 'ListObjectsV2').length, 3, name);
    }
  });

  test('a store out of order past the sort\'s memory: sorted in pieces on disk, byte-exact, nothing left', async () => {
    // 8,000 entries of about 1 KB in memory: two pieces of 4 MiB and the rest.
    const big = bigListing(8);
    const shuffled = [...big.keys];
    for (let i = shuffled.length - 1; i > 0; i--) {
      const j = (i * 7919) % (i + 1);
      [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
    }
    for (const [name, order] of [['reversed', [...big.sorted].reverse()], ['shuffled', shuffled]]) {
      s3.reset();
      s3.scriptList(big.script(order));
      const res = await fetch(`${svc.url}/api/files`);
      const text = await res.text();
      assert.equal(res.status, 200, name);
      assert.equal(text.length, big.reply.length, name);
      assert.ok(text === big.reply, name);
      // The pieces go once merged, the spool once the reply is out.
      for (let i = 0; i < 100 && tempFiles(svc, tmp).files; i++) await sleep(20);
      assert.deepEqual(tempFiles(svc, tmp), { files: 0, bytes: 0 }, name);
    }
  });

  test('listings beyond BUCKETDESK_LIST_CONCURRENCY wait their turn', async () => {
    s3.putObject(BUCKET, 'p/a.txt', 'a');
    s3.inject({ op: 'ListObjectsV2', delayMs: 400, times: 3 });
    const replies = await Promise.all([1, 2, 3].map(() => list(svc)));
    for (const r of replies) {
      assert.equal(r.status, 200);
      assert.equal(r.text, '{"files":[{"key":"a.txt","size":1,"lastModified":' + JSON.stringify(JSON.parse(r.text).files[0].lastModified) + '}]}\n');
    }
    const reqs = s3.requests.filter((q) => q.op === 'ListObjectsV2').sort((a, b) => a.startedAt - b.startedAt);
    assert.equal(reqs.length, 3);
    // One at a time: each starts only once the one before has been answered.
    for (let i = 1; i < reqs.length; i++) assert.ok(reqs[i].startedAt >= reqs[i - 1].endedAt, JSON.stringify(reqs.map((q) => [q.startedAt, q.endedAt])));
  });

  test('a client that takes none of its reply is cut off; other listings go on meanwhile', async () => {
    const big = bigListing(16);
    s3.scriptList(big.script(big.sorted));
    const sock = net.connect(svc.port, '127.0.0.1');
    sock.pause();
    sock.write('GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    const t0 = Date.now();
    while (s3.requests.filter((q) => q.op === 'ListObjectsV2' && q.endedAt).length < 16 && Date.now() - t0 < 20000) await sleep(20);
    // Its place is free while it stalls: a listing of one file goes through at once.
    s3.scriptList([{ Contents: [{ Key: 'p/one', Size: 1, LastModified: '2024-05-01T12:34:56Z' }] }]);
    const other = await list(svc);
    assert.equal(other.text, '{"files":[{"key":"one","size":1,"lastModified":"2024-05-01T12:34:56Z"}]}\n');
    await svc.waitForLog(/write json: .*in time/, 15000);
    // What it gets when it reads at last: a reply visibly cut short, then the end of the connection.
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.resume();
    await new Promise((resolve) => sock.on('close', resolve));
    const got = Buffer.concat(chunks).toString('latin1');
    assert.match(got, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(got, /\r\nTransfer-Encoding: chunked\r\n/);
    assert.ok(got.length < big.reply.length, `${got.length}`);
    assert.ok(!got.endsWith('0\r\n\r\n'));
  });
});

describe('the spill budget: a share for listings that uploads cannot take', () => {
  let s3, svc, tmp;
  // 8 MiB to spill, of which uploads may use 6: the default share is a quarter.
  onFakeS3((got) => ({ s3, svc, tmp } = got), {
    tmp: true, services: { svc: { S3_PREFIX: 'p', BUCKETDESK_SPILL_LIMIT: '8MiB', BUCKETDESK_FORM_MEMORY: '0' } },
  });

  // An upload whose file part announces 8 MiB and sends `bytes` of them, then holds.
  // The reply, if the service gives one before the body ends: {status, json}.
  function stalledUpload(bytes) {
    const { body } = formBody([{ name: 'file', filename: 'big.bin', data: Buffer.alloc(8 * MiB, 'u') }], 'spillshare');
    const req = http.request(`${svc.url}/api/files`, {
      method: 'POST', headers: { 'Content-Type': 'multipart/form-data; boundary=spillshare', 'Content-Length': body.length },
    });
    const reply = new Promise((resolve) => {
      req.on('response', (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
      });
      req.on('error', () => {});
    });
    req.write(body.subarray(0, bytes + 200));
    return { req, reply };
  }
  const spilled = () => tempFiles(svc, tmp).bytes;

  test('uploads stalled at their limit leave a listing room to spill; a listing past the rest still gets 507', { timeout: 30000 }, async () => {
    const held = stalledUpload(5.5 * MiB);
    // All but what the form reader holds back (less than its 256 KiB buffer).
    for (let i = 0; i < 500 && spilled() < 5.2 * MiB; i++) await sleep(20);
    assert.ok(spilled() >= 5.2 * MiB, `the stalled upload spilled: ${spilled()}`);
    try {
      // 2 MiB more would fit in the 8 MiB, not in the uploads' 6.
      const second = stalledUpload(2 * MiB);
      const refused = await Promise.race([second.reply, sleep(10000).then(() => ({ status: 'none within 10 s' }))]);
      second.req.destroy();
      assert.equal(refused.status, 507, JSON.stringify(refused.json));
      assert.deepEqual(refused.json, { error: 'parse upload payload: multipart: no space left on device for this upload; try again later' });

      // About 0.9 MiB to spill: inside the listings' share.
      const one = bigListing(1);
      s3.scriptList(one.script(one.sorted));
      const res = await fetch(`${svc.url}/api/files`);
      const text = await res.text();
      assert.equal(res.status, 200, text.slice(0, 200));
      assert.ok(text === one.reply, 'the listing is exact');

      // About 2.7 MiB: past what the uploads left (under 2.5 MiB).
      const three = bigListing(3);
      s3.scriptList(three.script(three.sorted));
      const over = await list(svc);
      assert.equal(over.status, 507);
      assert.equal(over.text, '{"error":"list files: no room for the listing in temporary files"}\n');
    } finally {
      held.req.destroy();
    }
  });
});
