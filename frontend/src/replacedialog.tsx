import { Dialog } from './dialog';
import { plural } from './format';
import type { ReplaceQuestion } from './hooks/useUploads';

const SHOWN = 8;

export function ReplaceDialog({ q, onAnswer }: { q: ReplaceQuestion; onAnswer(choice: 'cancel' | 'skip' | 'replace'): void }) {
  const n = q.conflicts.length;
  return (
    <Dialog
      title={n === 1 ? 'Replace an existing file?' : `Replace ${n.toLocaleString('en')} existing files?`}
      onCancel={() => onAnswer('cancel')}
      actions={
        <>
          <button type="button" class="button" data-autofocus onClick={() => onAnswer('cancel')}>
            Cancel
          </button>
          {q.items.length > n && (
            <button type="button" class="button" onClick={() => onAnswer('skip')}>
              Skip existing
            </button>
          )}
          <button type="button" class="button primary" onClick={() => onAnswer('replace')}>
            Replace
          </button>
        </>
      }
    >
      <p>{n === 1 ? 'This file already exists and would be replaced:' : 'These files already exist and would be replaced:'}</p>
      <ul class="conflicts">
        {q.conflicts.slice(0, SHOWN).map((k) => (
          <li key={k} class="key-text">{k}</li>
        ))}
        {n > SHOWN && <li>and {plural(n - SHOWN, 'more')}</li>}
      </ul>
    </Dialog>
  );
}
