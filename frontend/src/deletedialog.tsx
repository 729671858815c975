import { Dialog } from './dialog';
import { formatSize, plural } from './format';
import type { DeleteQuestion } from './hooks/useDeletion';

export function DeleteDialog({ q, onCancel, onConfirm }: { q: DeleteQuestion; onCancel(): void; onConfirm(): void }) {
  const files = plural(q.keys.length, 'file');
  return (
    <Dialog
      title={`Delete ${files}?`}
      onCancel={onCancel}
      actions={
        <>
          <button type="button" class="button" data-autofocus onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="button danger solid" onClick={onConfirm}>
            Delete {files}
          </button>
        </>
      }
    >
      <p>
        This deletes {q.what}: {files}, {formatSize(q.size)}. It cannot be undone.
      </p>
    </Dialog>
  );
}
