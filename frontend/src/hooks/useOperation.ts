// A deletion or a move as one request to the service, its JSON-lines reply
// turned into one overall progress: Stop aborts the request (the service stops
// the work), and what failed (or, for a move, was skipped as already there)
// can be sent again. One runs at a time; one asked for meanwhile (each is a
// person's confirmed command) waits its turn.
import { useRef, useState } from 'preact/hooks';
import { isApiError, type OpFailure, type OpLine } from '../api';
import { useApi } from '../context';
import { describeError, type Described } from '../errors';
import { plural } from '../format';

export interface MoveItem {
  from: string;
  to: string;
}

export type OpRequest =
  | { kind: 'delete'; keys: string[]; folders: string[] }
  | { kind: 'move'; items: MoveItem[]; replace: boolean; rename?: boolean };

export interface OpState {
  req: OpRequest;
  what: string; // "3 items", "“a.txt” to “docs/”": the panel's heading adds the verb
  done: number;
  total: number | null; // null while the service has not said
  failedSoFar: number;
  state: 'running' | 'done' | 'stopped' | 'error';
  failed: OpFailure[];
  skipped: MoveItem[];
  error: Described | null; // the request itself failed
  waiting: number; // asked for while this one runs
}

export interface Operation {
  op: OpState | null;
  run(req: OpRequest, what: string, total: number | null): void;
  stop(): void;
  retryFailed(): void;
  replaceSkipped(): void;
  dismiss(): void;
}

export function useOperation(onSettled: () => void): Operation {
  const api = useApi();
  const [op, setOp] = useState<OpState | null>(null);
  const ctl = useRef<AbortController | null>(null);
  const settled = useRef(onSettled);
  settled.current = onSettled;
  const queue = useRef<{ req: OpRequest; what: string; total: number | null }[]>([]);
  const running = useRef(false);

  const run = (req: OpRequest, what: string, total: number | null) => {
    if (running.current) {
      queue.current.push({ req, what, total });
      setOp((o) => o && { ...o, waiting: queue.current.length });
      return;
    }
    running.current = true;
    ctl.current?.abort();
    const c = (ctl.current = new AbortController());
    let cur: OpState = { req, what, done: 0, total, failedSoFar: 0, state: 'running', failed: [], skipped: [], error: null, waiting: queue.current.length };
    const update = (change: Partial<OpState>) => {
      cur = { ...cur, ...change, waiting: queue.current.length };
      if (ctl.current === c) setOp(cur);
    };
    update({});
    const body = req.kind === 'delete' ? { keys: req.keys, folders: req.folders } : { items: req.items, replace: req.replace };
    const onLine = (l: OpLine) => {
      const done = l.deleted ?? l.moved ?? cur.done;
      update({ done, total: l.total ?? cur.total, failedSoFar: typeof l.failed === 'number' ? l.failed : cur.failedSoFar });
    };
    api
      .postLines(req.kind === 'delete' ? 'deletions' : 'moves', body, onLine, c.signal)
      .then(
        (last) => {
          const failed = Array.isArray(last.failed) ? last.failed : [];
          update({ state: 'done', failed, failedSoFar: failed.length, skipped: last.skipped ?? [] });
        },
        (e: unknown) => update(isApiError(e, 'canceled') ? { state: 'stopped' } : { state: 'error', error: describeError(e) }),
      )
      .finally(() => {
        running.current = false;
        settled.current();
        const next = queue.current.shift();
        if (next) run(next.req, next.what, next.total);
      });
  };

  return {
    op,
    run,
    stop: () => ctl.current?.abort(),
    retryFailed() {
      if (!op || op.failed.length === 0) return;
      if (op.req.kind === 'delete') {
        const keys = op.failed.flatMap((f) => (f.key ? [f.key] : []));
        run({ kind: 'delete', keys, folders: [] }, `${plural(keys.length, 'item')} again`, keys.length);
      } else {
        const items = op.failed.flatMap((f) => (f.from && f.to ? [{ from: f.from, to: f.to }] : []));
        run({ kind: 'move', items, replace: op.req.replace }, `${plural(items.length, 'item')} again`, null);
      }
    },
    replaceSkipped() {
      if (!op || op.skipped.length === 0) return;
      run({ kind: 'move', items: op.skipped, replace: true }, plural(op.skipped.length, 'item'), null);
    },
    dismiss() {
      if (running.current) return;
      ctl.current?.abort();
      ctl.current = null;
      setOp(null);
    },
  };
}
