import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { UploadCallbacks } from '../src/api/client';
import { ApiError } from '../src/api/errors';
import { answered, conflictsOf, targetFolders, uploadItems, type ReplaceChoice, type ReplaceQuestion } from '../src/transfers/plan';
import type { ApiClient } from '../src/api/client';
import { MAX_UPLOADS, sendFile, Transfers, uploadWays, type Task } from '../src/transfers/transfers';

// The views are told once per frame; here a frame is a timer.
Object.assign(globalThis, { requestAnimationFrame: (f: () => void) => setTimeout(f, 0) });

// A sender whose uploads end when the test says: each started upload is kept
// with its callbacks and its ends; abort() ends it as the client does, canceled.
interface Sending {
  key: string;
  file: File;
  cb: UploadCallbacks;
  ok(): void;
  fail(e: unknown): void;
  aborted: boolean;
}
function fakeSender() {
  const started: Sending[] = [];
  const send = (key: string, file: File, cb: UploadCallbacks) => {
    let ok!: () => void;
    let fail!: (e: unknown) => void;
    const done = new Promise<void>((resolve, reject) => ((ok = resolve), (fail = reject)));
    const s: Sending = { key, file, cb, ok, fail, aborted: false };
    started.push(s);
    return {
      done,
      abort() {
        s.aborted = true;
        fail(new ApiError('canceled', 'canceled'));
      },
    };
  };
  return { send, started };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const fileOf = (name: string, size = 10) => new File([new Uint8Array(size)], name);
const states = (tr: Transfers) => Object.fromEntries(tr.tasks.map((t) => [t.key, t.state]));
const running = (tr: Transfers) => tr.tasks.filter((t) => t.state === 'running').length;
const byKey = (tr: Transfers, key: string) => tr.tasks.find((t) => t.key === key)!;
const keys = 'abcde'.split('');

function setUp() {
  const { send, started } = fakeSender();
  const finished: [string, Task['state']][] = [];
  const tr = new Transfers(send, (t) => finished.push([t.key, t.state]));
  tr.addUploads(keys.map((k) => ({ key: k, file: fileOf(k) })));
  const sending = (key: string) => started.filter((s) => s.key === key).at(-1)!;
  return { tr, started, finished, sending };
}

test('the queue: at most three run, the rest wait in order and start as others end', async () => {
  const { tr, started, finished, sending } = setUp();
  assert.equal(MAX_UPLOADS, 3);
  assert.deepEqual(started.map((s) => s.key), ['a', 'b', 'c']);
  assert.deepEqual(states(tr), { a: 'running', b: 'running', c: 'running', d: 'queued', e: 'queued' });
  assert.equal(tr.activeUploads, 5);

  sending('a').ok();
  await settle();
  assert.deepEqual(started.map((s) => s.key), ['a', 'b', 'c', 'd']);
  sending('b').fail(new ApiError('the store said no', 'http', 502));
  await settle();
  assert.deepEqual(started.map((s) => s.key), ['a', 'b', 'c', 'd', 'e']);
  assert.equal(running(tr), 3);
  for (const k of ['c', 'd', 'e']) sending(k).ok();
  await settle();
  assert.deepEqual(states(tr), { a: 'done', b: 'failed', c: 'done', d: 'done', e: 'done' });
  assert.deepEqual(finished.map(([k, s]) => k + ':' + s), ['a:done', 'b:failed', 'c:done', 'd:done', 'e:done']);
  assert.equal(tr.activeUploads, 0);
  assert.equal(tr.failedCount, 1);
  const b = byKey(tr, 'b');
  assert.equal(b.error, 'the store said no');
  assert.equal(b.failure?.summary, 'The storage service cannot be reached');

  tr.clearFinished();
  assert.deepEqual(tr.tasks, []);
});

test('retries: a failed upload keeps its file and goes again through the queue; nothing else is sent again', async (t) => {
  const cases: { name: string; retry: (tr: Transfers) => void; again: string[] }[] = [
    { name: 'Retry on one row', retry: (tr) => tr.retry(byKey(tr, 'b').id), again: ['b'] },
    { name: 'Retry failed', retry: (tr) => tr.retryFailed(), again: ['b', 'd'] },
    { name: 'Retry on a done row does nothing', retry: (tr) => tr.retry(byKey(tr, 'a').id), again: [] },
    { name: 'Retry on a canceled row does nothing', retry: (tr) => tr.retry(byKey(tr, 'e').id), again: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { tr, started, sending } = setUp();
      sending('a').ok();
      sending('b').fail(new ApiError('upload file: cannot reach the API at x', 'unreachable'));
      sending('c').cb.onProgress(5, 10);
      await settle();
      sending('d').fail(new ApiError('no', 'http', 500));
      tr.cancel(byKey(tr, 'e').id);
      await settle();
      assert.deepEqual(states(tr), { a: 'done', b: 'failed', c: 'running', d: 'failed', e: 'canceled' });
      assert.equal(byKey(tr, 'a').file, undefined, 'a finished upload lets go of its file');
      assert.equal(byKey(tr, 'e').file, undefined);
      const before = started.length;
      c.retry(tr);
      assert.deepEqual(started.slice(before).map((s) => s.key), c.again);
      for (const k of c.again) {
        const task = byKey(tr, k);
        assert.deepEqual([task.state, task.sent, task.error, task.failure], ['running', 0, '', undefined], k);
        assert.equal(sending(k).file.name, k, 'the same file goes again');
      }
      assert.ok(running(tr) <= MAX_UPLOADS);
    });
  }
});

test('a retry waits its turn while three run', async () => {
  const { tr, started, sending } = setUp();
  sending('a').fail(new ApiError('no', 'http', 500));
  await settle(); // d starts in its place
  tr.retry(byKey(tr, 'a').id);
  assert.equal(byKey(tr, 'a').state, 'queued');
  assert.deepEqual(started.map((s) => s.key), ['a', 'b', 'c', 'd']);
  for (const k of ['b', 'c']) {
    sending(k).ok();
    await settle();
    assert.equal(running(tr), 3, `after ${k} ended`);
  }
  assert.deepEqual(started.slice(4).map((s) => s.key).sort(), ['a', 'e'], 'each started once, one as each slot came free');
});

test('cancel: a waiting upload is never sent, a running one is aborted; Cancel all does both', async () => {
  const { tr, started, sending } = setUp();
  tr.cancel(byKey(tr, 'd').id);
  tr.cancel(byKey(tr, 'a').id);
  assert.equal(sending('a').aborted, true);
  await settle();
  assert.deepEqual(started.map((s) => s.key), ['a', 'b', 'c', 'e'], 'd was never sent, e took a’s place');
  tr.cancelAll();
  await settle();
  assert.deepEqual(states(tr), { a: 'canceled', b: 'canceled', c: 'canceled', d: 'canceled', e: 'canceled' });
  assert.ok(started.every((s) => s.aborted || s.key === 'd'));
  assert.equal(tr.activeUploads, 0);
});

test('progress: the form is a little larger than the file, so it is scaled to the file', async () => {
  const { send, started } = fakeSender();
  const tr = new Transfers(send, () => {});
  let told = 0;
  tr.subscribe(() => told++);
  tr.addUploads([{ key: 'big', file: fileOf('big', 1000) }]);
  const t = byKey(tr, 'big');
  const cases: [number, number, number][] = [
    [0, 1200, 0],
    [600, 1200, 500],
    [1200, 1200, 1000],
    [1300, 1200, 1000], // never more than the file
    [250, 0, 250], // no total known: as reported
  ];
  for (const [loaded, total, sent] of cases) {
    started[0].cb.onProgress(loaded, total);
    assert.equal(t.sent, sent, `${loaded} of ${total}`);
  }
  await settle();
  assert.equal(told, 1, 'many progress events, one redraw a frame');
  started[0].cb.onProgress(500, 1000);
  started[0].ok();
  await settle();
  assert.deepEqual([t.state, t.sent], ['done', 1000]);
});

// Uploads into "docs/": keys as the service stores them, and what each answer to the replace question sends.
test('picked files become one upload a stored key', () => {
  const [a1, a2, b, c] = [fileOf('a1'), fileOf('a2'), fileOf('b'), fileOf('c')];
  const items = uploadItems(
    [
      { path: 'a.txt', file: a1 },
      { path: 'photos/ b.jpg ', file: b }, // the service trims each segment
      { path: ' a.txt', file: a2 }, // the same stored key: the later pick wins
      { path: '../c.txt', file: c }, // ".." drops out: no way up
      { path: ' / ', file: c }, // stores as nothing: not as the key "docs"
      { path: '\u00a0', file: c },
    ],
    'docs/',
  );
  assert.deepEqual(items.map((i) => [i.key, i.file]), [['docs/a.txt', a2], ['docs/photos/b.jpg', b], ['docs/c.txt', c]]);
  assert.deepEqual(targetFolders(items), ['docs/', 'docs/photos/']);
  assert.deepEqual(uploadItems([{ path: 'x', file: c }, { path: ' ', file: c }], '').map((i) => i.key), ['x']);
});

test('the replace question: cancel, skip, replace and keep both', async (t) => {
  const stored = (key: string) => ({ key, size: 1, lastModified: '2024-01-01T00:00:00Z' });
  const items = ['docs/a.txt', 'docs/a (1).txt', 'docs/b.txt', 'docs/c'].map((key) => ({ key, file: fileOf(key) }));
  const taken = new Map(['docs/a.txt', 'docs/b.txt', 'docs/b (1).txt', 'docs/c', 'docs/other.txt'].map((k) => [k, stored(k)]));
  const conflicts = conflictsOf(items, taken);
  assert.deepEqual(conflicts.map((c) => c.item.key), ['docs/a.txt', 'docs/b.txt', 'docs/c']);
  const q: ReplaceQuestion = { items, conflicts, taken };
  const cases: [ReplaceChoice, [string, string][]][] = [
    ['cancel', []],
    ['replace', items.map((i) => [i.key, i.key])],
    ['skip', [['docs/a (1).txt', 'docs/a (1).txt']]],
    // The first name neither stored nor taken by another upload of the batch.
    ['keep-both', [['docs/a (2).txt', 'docs/a.txt'], ['docs/a (1).txt', 'docs/a (1).txt'], ['docs/b (2).txt', 'docs/b.txt'], ['docs/c (1)', 'docs/c']]],
  ];
  for (const [choice, want] of cases) {
    await t.test(choice, () => {
      assert.deepEqual(answered(q, choice).map((i) => [i.key, i.file.name]), want);
    });
  }
});

test('where the store cannot resume, large files go as one form and the page is told', async (t) => {
  const MiB = 1024 * 1024;
  // A file of which only the size is read.
  const sized = (name: string, size: number) => ({ name, size }) as File;
  const setUpSend = () => {
    const form = fakeSender();
    const tus = fakeSender();
    const api = { base: 'http://api', uploadFile: form.send } as unknown as ApiClient;
    const ways = uploadWays();
    let told = 0;
    const send = sendFile(api, ways, () => told++, (_base, key, file, cb) => tus.send(key, file, cb));
    const cb = { onProgress() {} };
    return { form, tus, ways, send, cb, told: () => told };
  };

  await t.test('a 501 from the resumable route: the same file goes again as a form, and so does every later one', async () => {
    const { form, tus, ways, send, cb, told } = setUpSend();
    const h = send('big.bin', sized('big.bin', 65 * MiB), cb);
    assert.equal(tus.started.length, 1);
    tus.started[0].fail(new ApiError('append upload: this store cannot resume uploads', 'http', 501));
    await settle();
    assert.deepEqual(form.started.map((s) => s.key), ['big.bin']);
    assert.equal(ways.resumable, 'unsupported');
    form.started[0].ok();
    await h.done;
    send('next.bin', sized('next.bin', 100 * MiB), cb);
    assert.equal(tus.started.length, 1, 'not tried again');
    assert.deepEqual(form.started.map((s) => s.key), ['big.bin', 'next.bin']);
    assert.equal(told(), 2);
  });

  await t.test('other failures stay failures; small files never go resumable', async () => {
    const { form, tus, send, cb, told } = setUpSend();
    send('small.bin', sized('small.bin', 64 * MiB), cb);
    assert.equal(form.started.length, 1);
    const h = send('big.bin', sized('big.bin', 65 * MiB), cb);
    tus.started[0].fail(new ApiError('append upload: bad gateway', 'http', 502));
    await assert.rejects(h.done, { status: 502 });
    assert.equal(form.started.length, 1);
    assert.equal(told(), 0);
  });

  await t.test('capabilities said so at start: no resumable request at all, and the service\'s threshold', () => {
    const { form, tus, ways, send, cb, told } = setUpSend();
    Object.assign(ways, { resumable: 'unsupported', resumableAbove: 10 * MiB });
    send('a.bin', sized('a.bin', 10 * MiB), cb);
    send('b.bin', sized('b.bin', 11 * MiB), cb);
    assert.equal(tus.started.length, 0);
    assert.deepEqual(form.started.map((s) => s.key), ['a.bin', 'b.bin']);
    assert.equal(told(), 1, 'only the large one was sent so for want of resuming');
  });

  await t.test('canceled while trying resumable: nothing goes as a form', async () => {
    const { form, tus, send, cb } = setUpSend();
    const h = send('big.bin', sized('big.bin', 65 * MiB), cb);
    h.abort();
    await assert.rejects(h.done, { kind: 'canceled' });
    assert.equal(tus.started[0].aborted, true);
    assert.equal(form.started.length, 0);
  });
});

