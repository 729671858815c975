// Many requests at once on separate connections, which the service spreads over its
// threads: uploads (in one piece and in parts), downloads, listings and deletions of
// one service share its logger, its storage client, the form memory budget and the
// content-type table. Run on the ThreadSanitizer
// build, this is where a race between those threads shows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { BUCKET, formBody, onFakeS3 } from './lib/suites.mjs';

const KiB = 1024;
const PART = 5 * 1024 * KiB;
const TS = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;

describe('uploads and downloads at once', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'team' } } });

  test('every request gets its own bytes back, and every log line is whole', async () => {
    // The first uploads are the service's first: the content-type table is built
    // while other threads may want it too.
    const uploads = [
      { key: 'up/a.txt', size: 3 * KiB, type: 'text/plain; charset=utf-8' },
      { key: 'up/b.png', size: 200 * KiB, type: 'image/png' },
      { key: 'up/c.pdf', size: 1, type: 'application/pdf' },
      { key: 'up/d.bin', size: PART + 1 },  // in parts, five workers
      { key: 'up/e.json', size: PART + 4 * KiB, type: 'application/json' },
    ].map((u) => ({ ...u, data: crypto.randomBytes(u.size) }));
    const downloads = Array.from({ length: 6 }, (_, i) => ({ key: `down/${i}.bin`, data: crypto.randomBytes(64 * KiB * (i + 1)) }));
    for (const d of downloads) s3.putObject(BUCKET, `team/${d.key}`, d.data, { contentType: 'application/octet-stream' });
    const deletions = ['gone/1.txt', 'gone/2.txt', 'gone/3.txt'];
    for (const k of deletions) s3.putObject(BUCKET, `team/${k}`, 'x');

    const sent = [
      ...uploads.map(async (u) => {
        const form = formBody([{ name: 'key', data: u.key }, { name: 'file', filename: 'f', data: u.data }]);
        const res = await fetch(`${svc.url}/api/files`, { method: 'POST', headers: { 'Content-Type': form.contentType }, body: form.body });
        return { what: `upload ${u.key}`, status: res.status, json: await res.json() };
      }),
      ...downloads.map(async (d) => {
        const res = await fetch(`${svc.url}/api/files/${d.key}`);
        return { what: `download ${d.key}`, status: res.status, body: Buffer.from(await res.arrayBuffer()), d };
      }),
      ...deletions.map(async (k) => {
        const res = await fetch(`${svc.url}/api/files/${k}`, { method: 'DELETE' });
        return { what: `delete ${k}`, status: res.status, json: await res.json() };
      }),
      ...[1, 2].map(async (i) => {
        const res = await fetch(`${svc.url}/api/files`);
        return { what: `listing ${i}`, status: res.status, json: await res.json() };
      }),
    ];
    const replies = await Promise.all(sent);

    for (const r of replies) {
      if (r.what.startsWith('upload')) {
        assert.equal(r.status, 201, `${r.what}: ${JSON.stringify(r.json)}`);
      } else if (r.what.startsWith('download')) {
        assert.equal(r.status, 200, r.what);
        assert.ok(r.body.equals(r.d.data), `${r.what}: bytes differ`);
      } else if (r.what.startsWith('delete')) {
        assert.equal(r.status, 200, `${r.what}: ${JSON.stringify(r.json)}`);
        assert.deepEqual(r.json, { deleted: r.what.slice('delete '.length) });
      } else {
        // What else is listed depends on the order; the objects that stay are there.
        assert.equal(r.status, 200, `${r.what}: ${JSON.stringify(r.json)}`);
        const keys = r.json.files.map((f) => f.key);
        for (const d of downloads) assert.ok(keys.includes(d.key), `${r.what}: ${d.key} missing`);
      }
    }
    for (const k of deletions) assert.equal(s3.getObject(BUCKET, `team/${k}`), undefined, k);
    for (const u of uploads) {
      const obj = s3.getObject(BUCKET, `team/${u.key}`);
      assert.ok(obj?.body.equals(u.data), `${u.key}: stored bytes differ`);
      assert.equal(obj.contentType, u.type ?? 'application/octet-stream', u.key);
    }
    assert.deepEqual(s3.pendingUploads(), []);
    assert.equal(s3.requests.filter((q) => q.op === 'UploadPart').length, 4);

    // One request line per request, none torn or interleaved with another.
    const want = replies.length;
    const re = new RegExp(`^${TS} (GET|POST|DELETE) /api/files(/\\S+)? \\S+$`);
    let lines = [];
    for (let i = 0; i < 50; i++) {  // a line may trail its reply a little
      lines = svc.stderr().split('\n').filter((l) => l.includes('/api/files'));
      if (lines.length >= want) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(lines.length, want, lines.join('\n'));
    for (const l of lines) assert.match(l, re);
  });
});

describe('writes at once on a store that ignores flexible checksums', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { s3: { ignoreChecksums: true } });

  test('two waves of uploads land whole; every write of the second carries Content-MD5', async () => {
    const wave = async (n) => {
      const uploads = [1, 2, 3].flatMap((i) => [
        { key: `w${n}/small-${i}.bin`, data: crypto.randomBytes(10 * KiB * i) },
        { key: `w${n}/parts-${i}.bin`, data: crypto.randomBytes(PART + i) },
      ]);
      const statuses = await Promise.all(uploads.map(async (u) => {
        const form = formBody([{ name: 'key', data: u.key }, { name: 'file', filename: 'f', data: u.data }]);
        const res = await fetch(`${svc.url}/api/files`, { method: 'POST', headers: { 'Content-Type': form.contentType }, body: form.body });
        return res.status;
      }));
      assert.deepEqual(statuses, uploads.map(() => 201));
      for (const u of uploads) assert.ok(s3.getObject(BUCKET, u.key)?.body.equals(u.data), `${u.key}: stored bytes differ`);
    };
    await wave(1);
    s3.requests.length = 0;
    await wave(2);
    const writes = s3.requests.filter((q) => q.op === 'PutObject' || q.op === 'UploadPart');
    assert.equal(writes.length, 9);
    assert.deepEqual(writes.filter((q) => !q.headers['content-md5']).map((q) => q.key), []);
  });
});
