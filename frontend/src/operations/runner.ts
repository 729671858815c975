// A deletion or a move as one request to the service, its JSON-lines reply
// turned into one overall progress: Stop aborts the request (the service stops
// the work), and what failed (or, for a move, was skipped as already there)
// can be sent again. One runs at a time; one asked for meanwhile (each is a
// person's confirmed command) waits its turn.
import type { ApiClient, DeletionFailure, Lines, MoveFailure, MoveItem } from '../api/client';
import { describeError, isApiError, type Described } from '../api/errors';
import { plural } from '../shared/format';

export type OpRequest =
  | { kind: 'delete'; keys: string[]; folders: string[] }
  | { kind: 'move'; items: MoveItem[]; replace: boolean; rename?: boolean };

export type OpFailure = DeletionFailure | MoveFailure;

// What failed: the key, or the moved key or folder.
export const failedName = (f: OpFailure): string => ('key' in f ? f.key : f.from);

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

// What the runner needs of the client.
export type OpApi = Pick<ApiClient, 'deletions' | 'moves'>;

interface Progress {
  done: number;
  total?: number;
  failed?: number;
}
interface Result {
  done: number;
  failed: OpFailure[];
  skipped?: MoveItem[];
}

function send(api: OpApi, req: OpRequest, signal: AbortSignal): Lines<Progress, Result> {
  // Both routes' lines in one shape: what is done, of how many, what failed.
  async function* as<P, R>(lines: Lines<P, R>, progress: (p: P) => Progress, result: (r: R) => Result): Lines<Progress, Result> {
    for (let n = await lines.next(); ; n = await lines.next()) {
      if (n.done) return result(n.value);
      yield progress(n.value);
    }
  }
  if (req.kind === 'delete')
    return as(api.deletions(req.keys, req.folders, signal), (p) => ({ done: p.deleted, failed: p.failed }), (r) => ({ done: r.deleted, failed: r.failed }));
  return as(api.moves(req.items, req.replace, signal), (p) => ({ done: p.moved, total: p.total }), (r) => ({ done: r.moved, failed: r.failed, skipped: r.skipped }));
}

export class OperationRunner {
  op: OpState | null = null;
  private ctl: AbortController | null = null;
  private queue: { req: OpRequest; what: string; total: number | null }[] = [];
  private running = false;

  constructor(
    private api: OpApi,
    private onChange: (op: OpState | null) => void,
    private onSettled: () => void,
  ) {}

  private show(op: OpState | null) {
    this.op = op;
    this.onChange(op);
  }

  run = (req: OpRequest, what: string, total: number | null): void => {
    if (this.running) {
      this.queue.push({ req, what, total });
      if (this.op) this.show({ ...this.op, waiting: this.queue.length });
      return;
    }
    this.running = true;
    this.ctl?.abort();
    const c = (this.ctl = new AbortController());
    let cur: OpState = { req, what, done: 0, total, failedSoFar: 0, state: 'running', failed: [], skipped: [], error: null, waiting: 0 };
    const update = (change: Partial<OpState>) => {
      cur = { ...cur, ...change, waiting: this.queue.length };
      if (this.ctl === c) this.show(cur);
    };
    update({});
    void (async () => {
      try {
        const lines = send(this.api, req, c.signal);
        for (let n = await lines.next(); ; n = await lines.next()) {
          if (n.done) {
            const r = n.value;
            update({ state: 'done', done: r.done, failed: r.failed, failedSoFar: r.failed.length, skipped: r.skipped ?? [] });
            break;
          }
          const p = n.value;
          update({ done: p.done, total: p.total ?? cur.total, failedSoFar: p.failed ?? cur.failedSoFar });
        }
      } catch (e) {
        update(isApiError(e, 'canceled') ? { state: 'stopped' } : { state: 'error', error: describeError(e) });
      }
      this.running = false;
      this.onSettled();
      const next = this.queue.shift();
      if (next) this.run(next.req, next.what, next.total);
    })();
  };

  stop = (): void => this.ctl?.abort();

  retryFailed = (): void => {
    const op = this.op;
    if (!op || op.failed.length === 0) return;
    if (op.req.kind === 'delete') {
      const keys = op.failed.flatMap((f) => ('key' in f ? [f.key] : []));
      this.run({ kind: 'delete', keys, folders: [] }, `${plural(keys.length, 'item')} again`, keys.length);
    } else {
      const items = op.failed.flatMap((f) => ('from' in f ? [{ from: f.from, to: f.to }] : []));
      this.run({ kind: 'move', items, replace: op.req.replace }, `${plural(items.length, 'item')} again`, null);
    }
  };

  replaceSkipped = (): void => {
    const op = this.op;
    if (!op || op.skipped.length === 0) return;
    this.run({ kind: 'move', items: op.skipped, replace: true }, plural(op.skipped.length, 'item'), null);
  };

  dismiss = (): void => {
    if (this.running) return;
    this.ctl?.abort();
    this.ctl = null;
    this.show(null);
  };
}
