// Deleting rows: the question first (what), then one request for all of it:
// the files by key, the folders whole.
import { useState } from 'preact/hooks';
import { plural } from '../shared/format';
import { isFolder, nameOf, type Row } from '../shared/tree';
import type { Operation } from './useOperation';

export interface DeleteQuestion {
  keys: string[];
  folders: string[];
  title: string;
  what: string;
}

export interface Deletion {
  ask(targets: Row[]): void;
  question: DeleteQuestion | null;
  confirm(): void;
  cancel(): void;
}

export function useDeletion(operation: Operation, onDeleting: (keys: string[], folders: string[]) => void): Deletion {
  const [question, setQuestion] = useState<DeleteQuestion | null>(null);
  return {
    question,
    ask(targets) {
      if (targets.length === 0) return;
      const keys = targets.flatMap((r) => (isFolder(r) ? [] : [r.key]));
      const folders = targets.flatMap((r) => (isFolder(r) ? [r.path] : []));
      const one = targets[0];
      const n = targets.length;
      const title = n > 1 ? `Delete ${plural(n, 'item')}?` : isFolder(one) ? `Delete the folder “${one.name}”?` : 'Delete 1 file?';
      const what =
        n === 1
          ? isFolder(one) ? `the folder “${one.name}” and everything in it` : `“${nameOf(one)}”`
          : `${plural(n, 'selected item')}` + (folders.length ? ', folders with everything in them' : '');
      setQuestion({ keys, folders, title, what });
    },
    confirm() {
      const q = question;
      if (!q) return;
      setQuestion(null);
      onDeleting(q.keys, q.folders);
      const n = q.keys.length + q.folders.length;
      operation.run({ kind: 'delete', keys: q.keys, folders: q.folders }, plural(n, 'item'), q.folders.length ? null : q.keys.length);
    },
    cancel: () => setQuestion(null),
  };
}
