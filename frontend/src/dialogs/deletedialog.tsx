import type { DeleteQuestion } from '../operations/useDeletion';
import { Dialog } from './dialog';

export function DeleteDialog({ q, onCancel, onConfirm }: { q: DeleteQuestion; onCancel(): void; onConfirm(): void }) {
  return (
    <Dialog
      title={q.title}
      onCancel={onCancel}
      actions={
        <>
          <button type="button" class="button" data-autofocus onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="button danger solid" onClick={onConfirm}>
            Delete
          </button>
        </>
      }
    >
      <p>This deletes {q.what}. It cannot be undone.</p>
    </Dialog>
  );
}
