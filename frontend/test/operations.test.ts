import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { MoveItem } from '../src/api/client';
import { ApiError } from '../src/api/errors';
import { OperationRunner, type OpApi, type OpRequest, type OpState } from '../src/operations/runner';

// A service that answers each request from a script: its progress lines, then
// its result, a failure, or nothing until the request is aborted.
interface Script {
  lines?: object[];
  result?: object;
  error?: unknown;
  hold?: boolean;
}
interface Sent {
  route: 'deletions' | 'moves';
  body: unknown;
  signal: AbortSignal;
}

function service(scripts: Script[]) {
  const sent: Sent[] = [];
  async function* reply(s: Script, signal: AbortSignal): AsyncGenerator<never, never> {
    for (const l of s.lines ?? []) {
      await Promise.resolve();
      yield l as never;
    }
    if (s.hold) await new Promise((_, reject) => signal.addEventListener('abort', () => reject(new ApiError('canceled', 'canceled'))));
    if (s.error) throw s.error;
    return s.result as never;
  }
  const next = (route: Sent['route'], body: unknown, signal: AbortSignal) => {
    const s = scripts.shift();
    assert.ok(s, `an unexpected request to ${route}: ${JSON.stringify(body)}`);
    sent.push({ route, body, signal });
    return reply(s, signal);
  };
  const api: OpApi = {
    deletions: (keys, folders, signal) => next('deletions', { keys, folders }, signal),
    moves: (items, replace, signal) => next('moves', { items, replace }, signal),
  };
  return { api, sent };
}

// A runner whose every shown state is kept; settled(n) resolves once n requests have ended.
function runner(scripts: Script[]) {
  const { api, sent } = service(scripts);
  const states: (OpState | null)[] = [];
  let ended = 0;
  const waiting: (() => void)[] = [];
  const r = new OperationRunner(api, (op) => states.push(op), () => {
    ended++;
    for (const w of waiting.splice(0)) w();
  });
  const settled = (n: number): Promise<void> =>
    new Promise((resolve) => {
      const check = () => (ended >= n ? resolve() : waiting.push(check));
      check();
    });
  return { r, sent, states, settled };
}

const progress = (s: OpState | null) => s && { state: s.state, done: s.done, total: s.total, failedSoFar: s.failedSoFar };

test('a reply of JSON lines becomes one progress and one end', async (t) => {
  const cases: { name: string; req: OpRequest; total: number | null; script: Script; shown: object[]; end: Partial<OpState> }[] = [
    {
      name: 'a deletion with its count known',
      req: { kind: 'delete', keys: ['a', 'b', 'c'], folders: [] },
      total: 3,
      script: { lines: [{ deleted: 1, failed: 0 }, { deleted: 2, failed: 1 }], result: { deleted: 2, failed: [{ key: 'c', error: 'AccessDenied' }] } },
      shown: [
        { state: 'running', done: 0, total: 3, failedSoFar: 0 },
        { state: 'running', done: 1, total: 3, failedSoFar: 0 },
        { state: 'running', done: 2, total: 3, failedSoFar: 1 },
        { state: 'done', done: 2, total: 3, failedSoFar: 1 },
      ],
      end: { failed: [{ key: 'c', error: 'AccessDenied' }], skipped: [], error: null },
    },
    {
      name: 'a folder deletion: the count stays unknown, the result says what went',
      req: { kind: 'delete', keys: [], folders: ['docs/'] },
      total: null,
      script: { lines: [{ deleted: 1000, failed: 0 }], result: { deleted: 1500, failed: [] } },
      shown: [
        { state: 'running', done: 0, total: null, failedSoFar: 0 },
        { state: 'running', done: 1000, total: null, failedSoFar: 0 },
        { state: 'done', done: 1500, total: null, failedSoFar: 0 },
      ],
      end: { failed: [], skipped: [] },
    },
    {
      name: 'a move learns its total from the service and ends with what it skipped',
      req: { kind: 'move', items: [{ from: 'docs/', to: 'old/docs/' }], replace: false },
      total: null,
      script: {
        lines: [{ moved: 0, total: 4 }, { moved: 3, total: 4 }],
        result: { moved: 3, skipped: [{ from: 'docs/a', to: 'old/docs/a' }], failed: [] },
      },
      shown: [
        { state: 'running', done: 0, total: null, failedSoFar: 0 },
        { state: 'running', done: 0, total: 4, failedSoFar: 0 },
        { state: 'running', done: 3, total: 4, failedSoFar: 0 },
        { state: 'done', done: 3, total: 4, failedSoFar: 0 },
      ],
      end: { skipped: [{ from: 'docs/a', to: 'old/docs/a' }], failed: [] },
    },
    {
      name: 'the store refuses: an error that says so, nothing claimed done',
      req: { kind: 'delete', keys: ['a'], folders: [] },
      total: 1,
      script: { error: new ApiError('store: AccessDenied: no', 'http', 502, 'store_refused') },
      shown: [
        { state: 'running', done: 0, total: 1, failedSoFar: 0 },
        { state: 'error', done: 0, total: 1, failedSoFar: 0 },
      ],
      end: { error: { summary: 'The storage service refused the request', details: 'store: AccessDenied: no', transient: false } },
    },
    {
      name: 'the API goes away mid-reply: an error, the progress so far kept',
      req: { kind: 'move', items: [{ from: 'a', to: 'b/a' }], replace: false },
      total: null,
      script: { lines: [{ moved: 0, total: 1 }], error: new ApiError('move: the connection to the API broke off', 'unreachable') },
      shown: [
        { state: 'running', done: 0, total: null, failedSoFar: 0 },
        { state: 'running', done: 0, total: 1, failedSoFar: 0 },
        { state: 'error', done: 0, total: 1, failedSoFar: 0 },
      ],
      end: { error: { summary: 'The API cannot be reached', details: 'move: the connection to the API broke off', transient: true } },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { r, sent, states, settled } = runner([c.script]);
      r.run(c.req, 'it', c.total);
      await settled(1);
      assert.deepEqual(states.map(progress), c.shown);
      const end = states.at(-1)!;
      for (const [k, v] of Object.entries(c.end)) assert.deepEqual(end[k as keyof OpState], v, k);
      const body = c.req.kind === 'delete' ? { keys: c.req.keys, folders: c.req.folders } : { items: c.req.items, replace: c.req.replace };
      assert.deepEqual(sent.map((s) => [s.route, s.body]), [[c.req.kind === 'delete' ? 'deletions' : 'moves', body]]);
    });
  }
});

test('Stop aborts the request and ends it as stopped; Close then clears it', async () => {
  const { r, sent, states, settled } = runner([{ lines: [{ deleted: 5, failed: 0 }], hold: true }]);
  r.run({ kind: 'delete', keys: [], folders: ['big/'] }, '1 item', null);
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(r.op?.state, 'running');
  r.dismiss(); // not while it runs
  assert.notEqual(r.op, null);
  assert.equal(sent[0].signal.aborted, false);
  r.stop();
  await settled(1);
  assert.equal(sent[0].signal.aborted, true);
  assert.deepEqual(progress(states.at(-1)!), { state: 'stopped', done: 5, total: null, failedSoFar: 0 });
  r.dismiss();
  assert.equal(r.op, null);
  assert.equal(states.at(-1), null);
});

// What was sent last, after the first request ended as `result` and the panel's button was pressed.
test('Retry failed and Replace send again exactly what failed or was skipped', async (t) => {
  const item = (from: string, to: string): MoveItem => ({ from, to });
  const cases: {
    name: string;
    req: OpRequest;
    result: object;
    press: 'retryFailed' | 'replaceSkipped';
    again: [string, unknown] | null;
    what?: string;
    total?: number | null;
  }[] = [
    { name: 'a deletion retries the failed keys only, the folders not again',
      req: { kind: 'delete', keys: ['x', 'y'], folders: ['docs/'] }, result: { deleted: 8, failed: [{ key: 'docs/a', error: 'e' }, { key: 'y', error: 'e' }] },
      press: 'retryFailed', again: ['deletions', { keys: ['docs/a', 'y'], folders: [] }], what: '2 items again', total: 2 },
    { name: 'a move retries the failed items, not the moved or skipped ones',
      req: { kind: 'move', items: [item('a', 'b/a'), item('c', 'b/c'), item('d', 'b/d')], replace: false }, result: { moved: 1, skipped: [item('d', 'b/d')], failed: [{ ...item('c', 'b/c'), error: 'e' }] },
      press: 'retryFailed', again: ['moves', { items: [item('c', 'b/c')], replace: false }], what: '1 item again', total: null },
    { name: 'a failed replace is retried as a replace',
      req: { kind: 'move', items: [item('a', 'b/a')], replace: true }, result: { moved: 0, skipped: [], failed: [{ ...item('a', 'b/a'), error: 'e' }] },
      press: 'retryFailed', again: ['moves', { items: [item('a', 'b/a')], replace: true }] },
    { name: 'Replace sends the skipped items with replace',
      req: { kind: 'move', items: [item('a', 'b/a'), item('docs/', 'b/docs/')], replace: false }, result: { moved: 1, skipped: [item('docs/', 'b/docs/')], failed: [] },
      press: 'replaceSkipped', again: ['moves', { items: [item('docs/', 'b/docs/')], replace: true }], what: '1 item' },
    { name: 'nothing failed: Retry failed sends nothing',
      req: { kind: 'delete', keys: ['a'], folders: [] }, result: { deleted: 1, failed: [] },
      press: 'retryFailed', again: null },
    { name: 'nothing skipped: Replace sends nothing',
      req: { kind: 'move', items: [item('a', 'b/a')], replace: false }, result: { moved: 0, skipped: [], failed: [{ ...item('a', 'b/a'), error: 'e' }] },
      press: 'replaceSkipped', again: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { r, sent, settled } = runner([{ result: c.result }, { result: { deleted: 0, moved: 0, skipped: [], failed: [] } }]);
      r.run(c.req, 'first', null);
      await settled(1);
      r[c.press]();
      if (c.again === null) {
        assert.equal(sent.length, 1);
        assert.equal(r.op?.what, 'first');
        return;
      }
      assert.equal(r.op?.state, 'running');
      if (c.what !== undefined) assert.equal(r.op?.what, c.what);
      if (c.total !== undefined) assert.equal(r.op?.total, c.total);
      await settled(2);
      assert.deepEqual([sent[1].route, sent[1].body], c.again);
    });
  }
});

test('one operation at a time: one asked for meanwhile waits, then runs', async () => {
  const { r, sent, states, settled } = runner([{ hold: true }, { result: { moved: 1, skipped: [], failed: [] } }]);
  r.run({ kind: 'delete', keys: ['a'], folders: [] }, 'first', 1);
  r.run({ kind: 'move', items: [{ from: 'b', to: 'c/b' }], replace: false }, 'second', null);
  await Promise.resolve();
  assert.equal(sent.length, 1, 'the second waits');
  assert.equal(r.op?.what, 'first');
  assert.equal(r.op?.waiting, 1);
  r.stop();
  await settled(2);
  assert.deepEqual(sent.map((s) => s.route), ['deletions', 'moves']);
  const firstEnd = states.find((s) => s?.what === 'first' && s.state !== 'running');
  assert.equal(firstEnd?.state, 'stopped');
  assert.deepEqual([r.op?.what, r.op?.state, r.op?.waiting], ['second', 'done', 0]);
});
