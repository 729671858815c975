// Files picked or dropped become upload tasks under the open folder; when some
// would replace files already there, the replace question comes first.
import { useRef, useState } from 'preact/hooks';
import type { PickedFile } from '../drop';
import { joinKey } from '../keys';
import type { Transfers } from '../transfers';
import { keysBeneath, type Folder } from '../tree';

export interface UploadItem {
  key: string;
  file: File;
}

export interface ReplaceQuestion {
  items: UploadItem[];
  conflicts: string[];
}

export interface Uploads {
  start(picked: PickedFile[]): void;
  question: ReplaceQuestion | null;
  answer(choice: 'cancel' | 'skip' | 'replace'): void;
}

export function useUploads(transfers: Transfers, root: Folder | null, folderPath: string): Uploads {
  const [question, setQuestion] = useState<ReplaceQuestion | null>(null);
  // Built when an upload first asks, not with every listing.
  const existing = useRef<{ root: Folder | null; keys: Set<string> }>({ root: null, keys: new Set() });
  const existingKeys = () => {
    if (existing.current.root !== root) existing.current = { root, keys: new Set(root ? keysBeneath(root) : []) };
    return existing.current.keys;
  };

  return {
    question,
    start(picked) {
      const byKey = new Map<string, File>();
      for (const p of picked) {
        const key = joinKey(folderPath, p.path);
        if (key) byKey.set(key, p.file);
      }
      const items = [...byKey].map(([key, file]) => ({ key, file }));
      if (items.length === 0) return;
      const have = existingKeys();
      const conflicts = items.filter((i) => have.has(i.key)).map((i) => i.key);
      if (conflicts.length) setQuestion({ items, conflicts });
      else transfers.addUploads(items);
    },
    answer(choice) {
      if (question && choice === 'replace') transfers.addUploads(question.items);
      if (question && choice === 'skip') {
        const skip = new Set(question.conflicts);
        transfers.addUploads(question.items.filter((i) => !skip.has(i.key)));
      }
      setQuestion(null);
    },
  };
}
