// The running deletion or move: one progress bar over the whole request, Stop,
// and once it is over what failed (Retry failed) or was already there (Replace).
import { ErrorNote } from '../shared/errornote';
import { formatCount, plural } from '../shared/format';
import { usePage } from '../store';
import { failedName, type OpState } from './runner';

const SHOWN = 5;

const VERBS = { delete: ['Deleting', 'Deleted'], move: ['Moving', 'Moved'], replace: ['Replacing', 'Replaced'], rename: ['Renaming', 'Renamed'] } as const;

// The heading says what is going on, and once it is over, how it ended.
export function titleOf(op: OpState): string {
  const r = op.req;
  const [doing, did] = VERBS[r.kind === 'move' && r.replace ? 'replace' : r.kind === 'move' && r.rename ? 'rename' : r.kind];
  switch (op.state) {
    case 'running':
      return `${doing} ${op.what}`;
    case 'stopped':
      return `Stopped ${doing.toLowerCase()} ${op.what}`;
    case 'error':
      return `${doing} ${op.what} failed`;
    default:
      // Not all of it went: "Moved 3 items" would claim too much.
      return op.failed.length || op.skipped.length ? `Finished ${doing.toLowerCase()} ${op.what}` : `${did} ${op.what}`;
  }
}

export function OpPanel() {
  const { operation } = usePage();
  const op = operation.op;
  if (!op) return null;
  const verb = op.req.kind === 'delete' ? 'deleted' : 'moved';
  const running = op.state === 'running';
  const title = titleOf(op);
  const counts = op.total !== null ? `${formatCount(op.done)} of ${formatCount(op.total)} ${verb}` : `${formatCount(op.done)} ${verb}`;
  const status =
    op.state === 'running' ? counts + (op.failedSoFar ? `, ${formatCount(op.failedSoFar)} failed` : '')
    : op.state === 'stopped' ? `Stopped: ${counts}`
    : op.state === 'error' ? 'Failed'
    : `Done: ${counts}` + (op.failed.length ? `, ${formatCount(op.failed.length)} failed` : '') + (op.skipped.length ? `, ${formatCount(op.skipped.length)} skipped` : '');
  return (
    <section class="transfers oppanel" aria-labelledby="op-title" data-state={op.state}>
      <div class="transfers-head">
        <h2 id="op-title">{title}{op.waiting > 0 ? ` (${formatCount(op.waiting)} more waiting)` : ''}</h2>
        <div class="transfers-actions">
          {running ? (
            <button type="button" class="button" onClick={operation.stop}>Stop</button>
          ) : (
            <button type="button" class="button" onClick={operation.dismiss}>Close</button>
          )}
        </div>
      </div>
      <div class="task">
        {op.total !== null ? (
          <progress aria-label={title} max={Math.max(1, op.total)} value={Math.min(op.done, op.total)} />
        ) : running ? (
          <progress aria-label={title} />
        ) : (
          <progress aria-label={title} max={1} value={1} />
        )}
        <p class="task-status" role="status">{status}</p>
        {op.error && <p class="op-error"><ErrorNote error={op.error} /></p>}
        {op.failed.length > 0 && (
          <>
            <ul class="op-list" aria-label="Failed">
              {op.failed.slice(0, SHOWN).map((f) => (
                <li key={failedName(f)}><span class="key-text">{failedName(f)}</span>: {f.error}</li>
              ))}
              {op.failed.length > SHOWN && <li>and {plural(op.failed.length - SHOWN, 'more')}</li>}
            </ul>
            <button type="button" class="button" onClick={operation.retryFailed}>Retry failed</button>
          </>
        )}
        {op.skipped.length > 0 && (
          <>
            <p>{op.skipped.length === 1 ? 'Already there, so not moved:' : `${formatCount(op.skipped.length)} already there, so not moved:`}</p>
            <ul class="op-list" aria-label="Skipped">
              {op.skipped.slice(0, SHOWN).map((s) => <li key={s.from}><span class="key-text">{s.to}</span></li>)}
              {op.skipped.length > SHOWN && <li>and {plural(op.skipped.length - SHOWN, 'more')}</li>}
            </ul>
            <button type="button" class="button" onClick={operation.replaceSkipped}>Replace them</button>
          </>
        )}
      </div>
    </section>
  );
}
