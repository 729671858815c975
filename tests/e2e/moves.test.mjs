// What a move promises, end to end against the fake S3: no request, alone or beside
// others, deletes a source unless its bytes are at a target that holds exactly what
// was copied. Each case seeds objects with bytes of their own and checks, after the
// move, that every one of those byte sequences is still somewhere in the bucket and
// that the reply says what became of each item.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { BUCKET, onFakeS3 } from './lib/suites.mjs';

const MiB = 1024 * 1024;
const SWITCH = 5 * MiB;  // copies above this go in parts (BUCKETDESK_TEST_COPY_SWITCH_BYTES)

async function move(svc, body) {
  const res = await fetch(`${svc.url}/api/moves`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return JSON.parse(text.trimEnd().split('\n').at(-1));
}

// Seeds relative keys (under the prefix "team") with bytes unique to each; returns
// the bytes by key.
function seed(s3, keys) {
  const bodies = new Map();
  for (const k of keys) {
    const b = Buffer.concat([Buffer.from(`${k}:`), crypto.randomBytes(16)]);
    s3.putObject(BUCKET, `team/${k}`, b);
    bodies.set(k, b);
  }
  return bodies;
}

// Every seeded byte sequence is held by some object of the bucket.
function assertNothingLost(s3, bodies, what) {
  const held = s3.listKeys(BUCKET).map((k) => s3.getObject(BUCKET, k).body);
  for (const [k, b] of bodies) assert.ok(held.some((h) => h.equals(b)), `${what}: the bytes of ${k} are gone`);
}

const at = (s3, k) => s3.getObject(BUCKET, `team/${k}`)?.body;
const ops = (s3, op) => s3.requests.filter((x) => x.op === op);

// Items of one request that meet each other: the reply's outcome (the failed items
// with the reason's end, the skipped ones), and where each original ends up.
const SAME_TARGET = 'target meets the target of another item of this move: ';
const ONTO_SOURCE = 'target meets the source of another item of this move: ';
const FROM_TARGET = 'source meets the target of another item of this move: ';
const collisions = [
  ...[false, true].map((replace) => ({
    name: 'two items with one target', replace,
    keys: ['x/a.txt', 'y/a.txt'],
    items: [{ from: 'x/a.txt', to: 'z/a.txt' }, { from: 'y/a.txt', to: 'z/a.txt' }],
    moved: 1, failed: [['y/a.txt', 'z/a.txt', SAME_TARGET + 'x/a.txt']],
    where: { 'x/a.txt': 'z/a.txt', 'y/a.txt': 'y/a.txt' },
  })),
  ...[false, true].map((replace) => ({
    name: 'two folders onto one target folder', replace,
    keys: ['x/f/a.txt', 'x/f/b.txt', 'y/f/a.txt', 'y/f/c.txt'],
    items: [{ from: 'x/f/', to: 'z/f/' }, { from: 'y/f/', to: 'z/f/' }],
    moved: 2, failed: [['y/f/', 'z/f/', SAME_TARGET + 'x/f/']],
    where: { 'x/f/a.txt': 'z/f/a.txt', 'x/f/b.txt': 'z/f/b.txt', 'y/f/a.txt': 'y/f/a.txt', 'y/f/c.txt': 'y/f/c.txt' },
  })),
  {
    name: 'a file onto a key that a folder item moves there', replace: true,
    keys: ['x/f/a.txt', 'w.txt'],
    items: [{ from: 'x/f/', to: 'z/' }, { from: 'w.txt', to: 'z/a.txt' }],
    moved: 1, failed: [['w.txt', 'z/a.txt', SAME_TARGET + 'x/f/']],
    where: { 'x/f/a.txt': 'z/a.txt', 'w.txt': 'w.txt' },
  },
  {
    name: 'a swap', replace: true,
    keys: ['a', 'b'],
    items: [{ from: 'a', to: 'b' }, { from: 'b', to: 'a' }],
    moved: 0, failed: [['a', 'b', ONTO_SOURCE + 'b'], ['b', 'a', ONTO_SOURCE + 'a']],
    where: { a: 'a', b: 'b' },
  },
  {
    // Without replace the first item runs and finds its target taken.
    name: 'a swap', replace: false,
    keys: ['a', 'b'],
    items: [{ from: 'a', to: 'b' }, { from: 'b', to: 'a' }],
    moved: 0, skipped: ['a'], failed: [['b', 'a', ONTO_SOURCE + 'a']],
    where: { a: 'a', b: 'b' },
  },
  {
    name: 'a chain', replace: true,
    keys: ['a', 'b'],
    items: [{ from: 'a', to: 'b' }, { from: 'b', to: 'c' }],
    moved: 0, failed: [['a', 'b', ONTO_SOURCE + 'b'], ['b', 'c', FROM_TARGET + 'a']],
    where: { a: 'a', b: 'b' },
  },
  {
    name: 'a chain', replace: false,
    keys: ['a', 'b'],
    items: [{ from: 'a', to: 'b' }, { from: 'b', to: 'c' }],
    moved: 0, skipped: ['a'], failed: [['b', 'c', FROM_TARGET + 'a']],
    where: { a: 'a', b: 'b' },
  },
  {
    name: 'a chain in the other order', replace: true,
    keys: ['a', 'b'],
    items: [{ from: 'b', to: 'c' }, { from: 'a', to: 'b' }],
    moved: 1, failed: [['a', 'b', ONTO_SOURCE + 'b']],
    where: { a: 'a', b: 'c' },
  },
  {
    name: 'a folder into a folder that another item moves away', replace: true,
    keys: ['p/one.txt', 'q/p/one.txt'],
    items: [{ from: 'p/', to: 'q/p/' }, { from: 'q/', to: 'r/' }],
    moved: 0, failed: [['p/', 'q/p/', ONTO_SOURCE + 'q/'], ['q/', 'r/', FROM_TARGET + 'p/']],
    where: { 'p/one.txt': 'p/one.txt', 'q/p/one.txt': 'q/p/one.txt' },
  },
];

// Polls until `cond` holds; fails after `ms`.
async function waitFor(cond, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) assert.fail(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

for (const mode of ['honour', 'ignore']) {
  describe(`moves with the store's conditional writes ${mode === 'honour' ? 'honoured' : 'ignored'}`, () => {
    let s3, svc, other;
    onFakeS3((got) => ({ s3, svc, other } = got), {
      services: {
        svc: { S3_PREFIX: 'team', BUCKETDESK_TEST_COPY_SWITCH_BYTES: String(SWITCH) },
        other: { S3_PREFIX: 'team' },  // a second replica on the same bucket
      },
    });
    const setMode = () => s3.setConditionalWrites(mode);

    test('items of one request that meet are refused, saying which, and nothing of them is lost', async () => {
      for (const c of collisions) {
        const what = `${c.name}, replace ${c.replace}`;
        s3.reset();
        setMode();
        const bodies = seed(s3, c.keys);
        const last = await move(svc, { items: c.items, replace: c.replace });
        assert.equal(last.moved, c.moved, `${what}: ${JSON.stringify(last)}`);
        assert.deepEqual(last.skipped.map((x) => x.from), c.skipped ?? [], what);
        assert.deepEqual(last.failed, c.failed.map(([from, to, why]) => ({ from, to, error: `not moved: its ${why}` })), what);
        assertNothingLost(s3, bodies, what);
        for (const [k, to] of Object.entries(c.where)) assert.ok(at(s3, to)?.equals(bodies.get(k)), `${what}: ${k} is not at ${to}`);
      }
    });

    test('a collision across pages of a folder is refused before the first page is copied', async () => {
      setMode();
      const keys = Array.from({ length: 1001 }, (_, i) => `x/f${String(i).padStart(4, '0')}`);
      const bodies = seed(s3, [...keys, 'w.txt']);
      // The last object of x/ is on the second page; the file's target is its target.
      const last = await move(svc, { items: [{ from: 'x/', to: 'z/' }, { from: 'w.txt', to: 'z/f1000' }], replace: true });
      assert.equal(last.moved, 1001);
      assert.deepEqual(last.failed.map((f) => f.from), ['w.txt']);
      assertNothingLost(s3, bodies, 'across pages');
      assert.ok(at(s3, 'z/f1000').equals(bodies.get('x/f1000')));
      assert.ok(at(s3, 'w.txt').equals(bodies.get('w.txt')));
    });

    test('two requests at once onto the same free key: one moves, the other keeps its source', async () => {
      setMode();
      const bodies = seed(s3, ['x/a.txt', 'y/a.txt']);
      // Both look-ups of the target are in flight together, so both would find it free.
      s3.inject({ op: 'HeadObject', key: 'team/z/a.txt', delayMs: 300, times: 2 });
      const replies = await Promise.all([
        move(svc, { items: [{ from: 'x/a.txt', to: 'z/a.txt' }] }),
        move(svc, { items: [{ from: 'y/a.txt', to: 'z/a.txt' }] }),
      ]);
      assertNothingLost(s3, bodies, 'two requests');
      assert.equal(replies[0].moved + replies[1].moved, 1, JSON.stringify(replies));
      const loser = replies.find((r) => r.moved === 0);
      const said = [...loser.failed.map((f) => f.error), ...loser.skipped.map(() => 'skipped')];
      assert.equal(said.length, 1, JSON.stringify(loser));
      assert.match(said[0], /^(skipped|another move of the same key is in progress; the source was kept)$/);
    });

    test('two requests at once that swap two files with replace: the file moved is not lost', async () => {
      setMode();
      const bodies = seed(s3, ['a', 'b']);
      // Both copies in flight together, so both would pass their checks and both delete.
      s3.inject({ op: 'CopyObject', delayMs: 300, times: 2 });
      const replies = await Promise.all([
        move(svc, { items: [{ from: 'a', to: 'b' }], replace: true }),
        move(svc, { items: [{ from: 'b', to: 'a' }], replace: true }),
      ]);
      // Each asked to overwrite the other's file, so one of the two is gone as asked: whichever
      // request moved first, the file it moved must be at its target.
      const left = s3.listKeys(BUCKET);
      assert.equal(left.length, 1, JSON.stringify(replies));
      const [key] = left;
      assert.ok(s3.getObject(BUCKET, key).body.equals(bodies.get(key === 'team/b' ? 'a' : 'b')), `${key} holds the other's bytes`);
      const busy = replies.flatMap((r) => r.failed);
      assert.ok(busy.length <= 1 && busy.every((f) => /another move of the same key is in progress/.test(f.error)), JSON.stringify(replies));
    });

    test('a target overwritten between the copy and the check keeps the source', async () => {
      setMode();
      const bodies = seed(s3, ['x/a.txt']);
      let release;
      // A folder into a folder that holds nothing: the only look-up of the target is the check after the copy.
      s3.inject({ op: 'HeadObject', key: 'team/z/a.txt', holdUntil: new Promise((r) => { release = r; }) });
      const pending = move(svc, { items: [{ from: 'x/', to: 'z/' }] });
      await waitFor(() => ops(s3, 'HeadObject').some((h) => h.key === 'team/z/a.txt'), 'the check of the target');
      const outsider = Buffer.from('written by someone else');
      s3.putObject(BUCKET, 'team/z/a.txt', outsider);
      release();
      const last = await pending;
      assert.equal(last.moved, 0);
      assert.deepEqual(last.failed.map((f) => [f.from, f.to]), [['x/a.txt', 'z/a.txt']]);
      assert.match(last.failed[0].error, /target changed/);
      assert.ok(at(s3, 'x/a.txt').equals(bodies.get('x/a.txt')));
      assert.ok(at(s3, 'z/a.txt').equals(outsider));
    });

    test('a source replaced in the middle of a copy in parts fails that item, keeps the new source, leaves no upload', async () => {
      setMode();
      const first = crypto.randomBytes(SWITCH + 1);
      s3.putObject(BUCKET, 'team/big.bin', first);
      let release;
      s3.inject({ op: 'UploadPartCopy', partNumber: 2, holdUntil: new Promise((r) => { release = r; }) });
      const pending = move(svc, { items: [{ from: 'big.bin', to: 'moved/big.bin' }] });
      await waitFor(() => ops(s3, 'UploadPartCopy').some((p) => p.query.partNumber === '2'), 'the second part');
      const pinned = s3.getObject(BUCKET, 'team/big.bin').etag;
      const second = crypto.randomBytes(SWITCH + 1);
      s3.putObject(BUCKET, 'team/big.bin', second);
      release();
      const last = await pending;
      assert.equal(last.moved, 0);
      assert.equal(last.failed.length, 1);
      assert.match(last.failed[0].error, /source changed during the copy/);
      assert.ok(at(s3, 'big.bin').equals(second));
      assert.equal(at(s3, 'moved/big.bin'), undefined);
      assert.deepEqual(s3.pendingUploads(), []);
      assert.deepEqual(ops(s3, 'UploadPartCopy').map((p) => p.headers['x-amz-copy-source-if-match']), [pinned, pinned]);
    });

    if (mode === 'honour') {
      test('two replicas at once onto the same free key: the conditional copy lets one through', async () => {
        setMode();
        const bodies = seed(s3, ['x/a.txt', 'y/a.txt']);
        // Both look-ups find the key free: each is held until the other has arrived.
        let release;
        s3.inject({ op: 'HeadObject', key: 'team/z/a.txt', holdUntil: new Promise((r) => { release = r; }), times: 2 });
        const pending = Promise.all([
          move(svc, { items: [{ from: 'x/a.txt', to: 'z/a.txt' }] }),
          move(other, { items: [{ from: 'y/a.txt', to: 'z/a.txt' }] }),
        ]);
        await waitFor(() => ops(s3, 'HeadObject').filter((h) => h.key === 'team/z/a.txt').length === 2, 'both look-ups');
        release();
        const replies = await pending;
        assertNothingLost(s3, bodies, 'two replicas');
        assert.equal(replies[0].moved + replies[1].moved, 1, JSON.stringify(replies));
        const loser = replies.find((r) => r.moved === 0);
        assert.equal(loser.skipped.length, 1, JSON.stringify(loser));
        const copies = ops(s3, 'CopyObject');
        assert.ok(copies.every((c) => c.headers['if-none-match'] === '*'));
        assert.deepEqual(copies.map((c) => c.status).sort(), [200, 412]);
      });

      test('a copy in parts onto a key taken meanwhile is skipped at its completion', async () => {
        setMode();
        const big = crypto.randomBytes(SWITCH + 1);
        s3.putObject(BUCKET, 'team/big.bin', big);
        let release;
        s3.inject({ op: 'CompleteMultipartUpload', holdUntil: new Promise((r) => { release = r; }) });
        const pending = move(svc, { items: [{ from: 'big.bin', to: 'moved/big.bin' }] });
        await waitFor(() => ops(s3, 'CompleteMultipartUpload').length > 0, 'the completion');
        const outsider = Buffer.from('taken');
        s3.putObject(BUCKET, 'team/moved/big.bin', outsider);
        release();
        const last = await pending;
        assert.deepEqual(last, { moved: 0, skipped: [{ from: 'big.bin', to: 'moved/big.bin' }], failed: [] });
        assert.ok(at(s3, 'big.bin').equals(big));
        assert.ok(at(s3, 'moved/big.bin').equals(outsider));
        assert.deepEqual(s3.pendingUploads(), []);
      });
    }
  });
}

describe('moves against a store that does not implement conditional copies', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { S3_PREFIX: 'team' } } });

  test('the first refusal turns the condition off; the move still happens and later ones go without it', async () => {
    s3.setConditionalWrites('refuse');
    const bodies = seed(s3, ['a.txt', 'b.txt']);
    let last = await move(svc, { items: [{ from: 'a.txt', to: 'm/a.txt' }] });
    assert.deepEqual(last, { moved: 1, skipped: [], failed: [] });
    last = await move(svc, { items: [{ from: 'b.txt', to: 'm/b.txt' }] });
    assert.deepEqual(last, { moved: 1, skipped: [], failed: [] });
    assertNothingLost(s3, bodies, 'refused condition');
    assert.deepEqual(ops(s3, 'CopyObject').map((c) => [c.key, c.headers['if-none-match'] ?? null, c.status]), [
      ['team/m/a.txt', '*', 501], ['team/m/a.txt', null, 200], ['team/m/b.txt', null, 200],
    ]);
  });
});
