// "Move to…": a folder picker over GET /api/browse, one folder at a time.
import { useEffect, useState } from 'preact/hooks';
import { useApi } from '../api/context';
import { describeError } from '../api/errors';
import { readPages } from '../listing/folderpage';
import { refusedTarget } from '../operations/moves';
import { Icon } from '../shared/icons';
import { splitKey } from '../shared/keys';
import { Dialog } from './dialog';
import type { MoveQuestion } from './questions';

// Past this many entries (files and folders) the picker lists the first folders only.
const MAX_ENTRIES = 10_000;

export function MoveDialog({ q, onCancel, onMove }: { q: MoveQuestion; onCancel(): void; onMove(to: string): void }) {
  const api = useApi();
  const [at, setAt] = useState(q.from);
  const [subs, setSubs] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const ctl = new AbortController();
    setSubs(null);
    setError('');
    const names: string[] = [];
    readPages((p, c) => api.browse(p, c, ctl.signal), at, MAX_ENTRIES, (page) => {
      names.push(...page.folders.map((f) => f.name));
      return !ctl.signal.aborted;
    })
      .then(() => !ctl.signal.aborted && setSubs(names))
      .catch((e) => !ctl.signal.aborted && setError(describeError(e).summary));
    return () => ctl.abort();
  }, [at]);

  const names = splitKey(at);
  const refused = refusedTarget(at, q.from, q.folders);
  const label = names.length ? names[names.length - 1] : 'All files';
  return (
    <Dialog
      title={`Move ${q.what}`}
      onCancel={onCancel}
      actions={
        <>
          <button type="button" class="button" data-autofocus onClick={onCancel}>Cancel</button>
          <button type="button" class="button primary" disabled={refused !== null} onClick={() => onMove(at)}>
            Move to “{label}”
          </button>
        </>
      }
    >
      <nav class="picker-path" aria-label="Target folder">
        {[{ path: '', label: 'All files' }, ...names.map((n, i) => ({ path: names.slice(0, i + 1).join('/') + '/', label: n }))].map((c, i, all) =>
          i === all.length - 1 ? (
            <span key={c.path} aria-current="location">{c.label}</span>
          ) : (
            <span key={c.path}>
              <button type="button" class="link-button" onClick={() => setAt(c.path)}>{c.label}</button>
              <span aria-hidden="true"> / </span>
            </span>
          ),
        )}
      </nav>
      <ul class="picker" aria-label={`Folders in ${label}`} aria-busy={subs === null && !error}>
        {error && <li class="field-error">{error}</li>}
        {subs === null && !error && <li class="muted">Loading…</li>}
        {subs?.length === 0 && <li class="muted">No folders here</li>}
        {subs?.map((n) => (
          <li key={n}>
            <button type="button" class="picker-item" onClick={() => setAt(at + n + '/')}>
              <Icon name="folder" /> <span class="key-text">{n}</span>
            </button>
          </li>
        ))}
      </ul>
      <p class="muted" role="status">
        {refused === 'inside' ? 'A folder cannot move into itself.' : refused === 'here' ? 'They are in this folder already.' : `Into ${at ? at : 'the top folder'}`}
      </p>
    </Dialog>
  );
}
