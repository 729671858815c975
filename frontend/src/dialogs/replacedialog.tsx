// The question before uploads that would replace files: which ones (the new and
// the stored file's size and date side by side), and what to do.
import { formatCount, formatDate, formatSize, plural } from '../shared/format';
import type { ReplaceChoice, ReplaceQuestion } from '../transfers/plan';
import { Dialog } from './dialog';

const SHOWN = 8;

export function ReplaceDialog({ q, onAnswer }: { q: ReplaceQuestion; onAnswer(choice: ReplaceChoice): void }) {
  const n = q.conflicts.length;
  return (
    <Dialog
      title={n === 1 ? 'Replace an existing file?' : `Replace ${formatCount(n)} existing files?`}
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
          <button type="button" class="button" onClick={() => onAnswer('keep-both')}>
            Keep both
          </button>
          <button type="button" class="button primary" onClick={() => onAnswer('replace')}>
            Replace
          </button>
        </>
      }
    >
      <p>{n === 1 ? 'This file already exists and would be replaced:' : 'These files already exist and would be replaced:'}</p>
      <ul class="conflicts">
        {q.conflicts.slice(0, SHOWN).map(({ item, existing }) => (
          <li key={item.key}>
            <span class="key-text">{item.key}</span>
            <span class="conflict-sides">
              Stored: {formatSize(existing.size)}, {formatDate(Date.parse(existing.lastModified))} · New:{' '}
              {formatSize(item.file.size)}, {formatDate(item.file.lastModified)}
            </span>
          </li>
        ))}
        {n > SHOWN && <li>and {plural(n - SHOWN, 'more')}</li>}
      </ul>
      <p class="muted">“Keep both” uploads each of them under a new name, such as “name (1).ext”.</p>
    </Dialog>
  );
}
