import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ApiClient, type Lines } from '../src/api/client';
import { ApiError } from '../src/api/errors';

// A fetch that answers with these body chunks (or fails), and keeps what it was asked.
function answer(chunks: (string | Uint8Array)[] | Error, status = 200) {
  const asked: { url: string; init: RequestInit }[] = [];
  globalThis.fetch = async (url: string | URL | Request, init?: RequestInit) => {
    asked.push({ url: String(url), init: init ?? {} });
    if (chunks instanceof Error) throw chunks;
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const x of chunks) c.enqueue(typeof x === 'string' ? enc.encode(x) : x);
        c.close();
      },
    });
    return new Response(body, { status });
  };
  return asked;
}

async function drain<P, R>(lines: Lines<P, R>): Promise<{ progress: P[]; result: R }> {
  const progress: P[] = [];
  for (;;) {
    const n = await lines.next();
    if (n.done) return { progress, result: n.value };
    progress.push(n.value);
  }
}

const api = new ApiClient('http://127.0.0.1:9');
const signal = () => new AbortController().signal;

test('moves and deletions post their request and yield typed lines, the result last', async () => {
  const items = [{ from: 'docs/', to: 'old/docs/' }];
  // Lines cut anywhere, a character's bytes split between two chunks.
  const e = new TextEncoder().encode('{"from":"é","to":"x/é","error":"no"}');
  const cut = e.indexOf(0xc3) + 1;
  let asked = answer(['{"moved":0,"tot', 'al":2}\n\n{"moved":1,"total":2}\n{"moved":1,"skipped":[],"failed":[', e.slice(0, cut), e.slice(cut), ']}']);
  const moved = await drain(api.moves(items, true, signal()));
  assert.deepEqual(moved.progress, [{ moved: 0, total: 2 }, { moved: 1, total: 2 }]);
  assert.deepEqual(moved.result, { moved: 1, skipped: [], failed: [{ from: 'é', to: 'x/é', error: 'no' }] });
  assert.equal(asked[0].url, 'http://127.0.0.1:9/api/moves');
  assert.equal(asked[0].init.method, 'POST');
  assert.deepEqual(asked[0].init.headers, { 'Content-Type': 'application/json' });
  assert.deepEqual(JSON.parse(String(asked[0].init.body)), { items, replace: true });

  asked = answer(['{"deleted":3,"failed":0}\n', '{"deleted":4,"failed":[{"key":"k","error":"e"}]}\n']);
  const deleted = await drain(api.deletions(['a'], ['docs/'], signal()));
  assert.deepEqual(deleted.progress, [{ deleted: 3, failed: 0 }]);
  assert.deepEqual(deleted.result, { deleted: 4, failed: [{ key: 'k', error: 'e' }] });
  assert.equal(asked[0].url, 'http://127.0.0.1:9/api/deletions');
  assert.deepEqual(JSON.parse(String(asked[0].init.body)), { keys: ['a'], folders: ['docs/'] });
});

test('a reply that is not a whole result fails as what it is', async (t) => {
  const aborted = new AbortController();
  aborted.abort();
  const cases: { name: string; reply: (string | Uint8Array)[] | Error; status?: number; signal?: AbortSignal; error: [string, string, number] }[] = [
    { name: 'it ends before its result', reply: ['{"moved":1,"total":2}\n'], error: ['unreachable', 'move: the reply ended before its result', 0] },
    { name: 'a progress line after the result', reply: ['{"moved":1,"skipped":[],"failed":[]}\n{"moved":1,"total":1}\n'], error: ['unreachable', 'move: the reply ended before its result', 0] },
    { name: 'an empty reply', reply: [], error: ['unreachable', 'move: the reply ended before its result', 0] },
    { name: 'a line that is not JSON', reply: ['{"moved":1}\n<html>\n'], error: ['http', 'move: a reply line is not JSON', 0] },
    { name: 'a line past 4 MiB', reply: ['{"moved":1,"x":"', 'x'.repeat(4 << 20), '"}'], error: ['too-large', 'move: a line longer than 4194304 characters in the reply', 0] },
    { name: 'the API refuses with its JSON error', reply: ['{"error":"items: more than 10000"}'], status: 413, error: ['http', 'items: more than 10000', 413] },
    { name: 'an error that is not JSON', reply: ['Bad Gateway'], status: 502, error: ['http', 'move: HTTP 502 Bad Gateway', 502] },
    { name: 'no answer at all', reply: new TypeError('Failed to fetch'), error: ['unreachable', 'move: cannot reach the API at http://127.0.0.1:9', 0] },
    { name: 'stopped by the page', reply: new DOMException('aborted', 'AbortError'), signal: aborted.signal, error: ['canceled', 'canceled', 0] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      answer(c.reply, c.status);
      await assert.rejects(drain(api.moves([], false, c.signal ?? signal())), (e: unknown) => {
        assert.ok(e instanceof ApiError);
        assert.deepEqual([e.kind, e.message, e.status], c.error);
        return true;
      });
    });
  }
});

test('capabilities: the reply typed; what an older service leaves out is unknown, with the page\'s own threshold', async () => {
  const MiB = 1024 * 1024;
  let asked = answer(['{"ranges":"supported","resumableUploads":"unsupported","shares":"supported",',
    '"uploads":{"maxResumableSize":5497558138880,"partSize":8388608,"resumableAbove":33554432},"versioning":"unknown"}\n']);
  assert.deepEqual(await api.capabilities(), {
    resumableUploads: 'unsupported', ranges: 'supported', versioning: 'unknown',
    uploads: { resumableAbove: 32 * MiB, partSize: 8 * MiB, maxResumableSize: 5 * 2 ** 40 },
  });
  assert.equal(asked[0].url, 'http://127.0.0.1:9/api/capabilities');
  answer(['{"resumableUploads":"maybe","uploads":{"resumableAbove":-1}}']);
  const old = await api.capabilities();
  assert.equal(old.resumableUploads, 'unknown');
  assert.equal(old.ranges, 'unknown');
  assert.equal(old.uploads.resumableAbove, 64 * MiB);
  answer(['404 page not found\n'], 404);
  await assert.rejects(api.capabilities(), { kind: 'http', status: 404 });
});
