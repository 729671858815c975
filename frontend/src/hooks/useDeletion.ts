// Deleting rows: the question first (what, how many files, how large), then one
// deletion task per file.
import { useState } from 'preact/hooks';
import { plural } from '../format';
import type { Transfers } from '../transfers';
import { isFolder, keysBeneath, nameOf, sizeOf, type Row } from '../tree';

export interface DeleteQuestion {
  keys: string[];
  what: string;
  size: number;
}

export interface Deletion {
  ask(targets: Row[]): void;
  question: DeleteQuestion | null;
  confirm(): void;
  cancel(): void;
}

export function useDeletion(transfers: Transfers, onDeleting: (keys: string[]) => void): Deletion {
  const [question, setQuestion] = useState<DeleteQuestion | null>(null);
  return {
    question,
    ask(targets) {
      if (targets.length === 0) return;
      // Targets are rows of one view, so no folder holds another target.
      const keys = new Set<string>();
      let size = 0;
      for (const r of targets) {
        if (isFolder(r)) for (const k of keysBeneath(r)) keys.add(k);
        else keys.add(r.key);
        size += sizeOf(r);
      }
      const one = targets[0];
      const what =
        targets.length === 1
          ? isFolder(one) ? `the folder “${one.name}” and everything in it` : `“${nameOf(one)}”`
          : plural(targets.length, 'selected item');
      setQuestion({ keys: [...keys], what, size });
    },
    confirm() {
      if (!question) return;
      setQuestion(null);
      onDeleting(question.keys);
      transfers.addDeletes(question.keys);
    },
    cancel: () => setQuestion(null),
  };
}
