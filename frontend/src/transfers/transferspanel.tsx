// The transfers panel: uploads, the most telling ones first.
import { useEffect, useState } from 'preact/hooks';
import { ErrorNote } from '../shared/errornote';
import { formatCount, formatDuration, formatRate, formatSize, plural } from '../shared/format';
import { Icon } from '../shared/icons';
import { usePage } from '../store';
import { timeLeft, type Task } from './transfers';

// However many tasks there are, the panel draws only the most telling ones.
const SHOWN_TASKS = 200;
const stateRank = { failed: 0, running: 1, queued: 2, canceled: 3, done: 4 };

export function TransfersPanel() {
  const { transfers } = usePage();
  const [, redraw] = useState(0);
  const [open, setOpen] = useState(true);
  useEffect(() => transfers.subscribe(() => redraw((n) => n + 1)), [transfers]);
  const tasks = transfers.tasks;
  if (tasks.length === 0) return null;

  const count = (...states: Task['state'][]) => tasks.filter((t) => states.includes(t.state)).length;
  const parts = [`Uploads: ${formatCount(count('done'))} of ${formatCount(tasks.length)} done`];
  const failed = count('failed');
  if (failed) parts.push(`${formatCount(failed)} failed`);
  const busy = tasks.some((t) => t.state === 'running' || t.state === 'queued');

  const shown = tasks
    .map((t, i) => ({ t, i }))
    .sort((a, b) => stateRank[a.t.state] - stateRank[b.t.state] || a.i - b.i)
    .slice(0, SHOWN_TASKS)
    .map((x) => x.t);

  return (
    <section class="transfers" aria-labelledby="transfers-title">
      <div class="transfers-head">
        <h2 id="transfers-title">
          <button type="button" class="link-button" aria-expanded={open} aria-controls="transfers-list" onClick={() => setOpen(!open)}>
            <span class="chevron" aria-hidden="true">{open ? '▾' : '▸'}</span> {parts.join(' · ')}
          </button>
        </h2>
        <div class="transfers-actions">
          {failed > 0 && (
            <button type="button" class="button small" onClick={() => transfers.retryFailed()}>
              Retry failed
            </button>
          )}
          {busy ? (
            <button type="button" class="button small" onClick={() => transfers.cancelAll()}>
              Cancel all
            </button>
          ) : (
            <button type="button" class="button small" onClick={() => transfers.clearFinished()}>
              Clear
            </button>
          )}
        </div>
      </div>
      {transfers.formOnly && (
        <p class="transfers-note">
          This store cannot resume uploads: large files go up in one piece, and an upload that is cut starts again.
        </p>
      )}
      <p class="visually-hidden" role="status">
        {busy ? '' : parts.join(', ')}
      </p>
      {open && (
        <ul id="transfers-list" class="transfers-list">
          {shown.map((t) => (
            <TaskRow key={t.id} task={t} onCancel={() => transfers.cancel(t.id)} onRetry={() => transfers.retry(t.id)} />
          ))}
          {tasks.length > shown.length && <li class="task more">and {plural(tasks.length - shown.length, 'more file')}</li>}
        </ul>
      )}
    </section>
  );
}

function taskText(t: Task): string {
  const verb = 'upload';
  switch (t.state) {
    case 'queued':
      return `Waiting · ${formatSize(t.size)}`;
    case 'running': {
      if (t.sent >= t.size && t.size > 0) return `${formatSize(t.size)} sent · finishing…`;
      const left = timeLeft(t);
      const bits = [`${formatSize(t.sent)} of ${formatSize(t.size)}`];
      if (t.rate > 0) bits.push(formatRate(t.rate));
      if (Number.isFinite(left)) bits.push(`${formatDuration(left)} left`);
      return bits.join(' · ');
    }
    case 'done':
      return `Uploaded · ${formatSize(t.size)}`;
    case 'canceled':
      return `Canceled ${verb}`;
    case 'failed':
      return t.failure?.summary ?? t.error;
  }
}

function TaskRow({ task: t, onCancel, onRetry }: { task: Task; onCancel: () => void; onRetry: () => void }) {
  const what = 'upload';
  const cancellable = t.state === 'queued' || t.state === 'running';
  return (
    <li class={`task ${t.state}`} data-key={t.key} data-state={t.state}>
      <div class="task-line">
        <span class="task-name" title={t.key}>
          <Icon name="upload" />
          <span class="task-key">{t.key}</span>
        </span>
        {cancellable && (
          <button type="button" class="button small" aria-label={`Cancel upload of ${t.key}`} onClick={onCancel}>
            Cancel
          </button>
        )}
        {t.state === 'failed' && t.file && (
          <button type="button" class="button small" aria-label={`Retry ${what} of ${t.key}`} onClick={onRetry}>
            Retry
          </button>
        )}
      </div>
      {t.state === 'running' && (
        <progress max={t.size || 1} value={t.size ? t.sent : 0} aria-label={`Upload progress of ${t.key}`} />
      )}
      {t.state === 'failed' && t.failure ? (
        <div class="task-status error-text"><ErrorNote error={t.failure} /></div>
      ) : (
        <div class="task-status">{taskText(t)}</div>
      )}
    </li>
  );
}
