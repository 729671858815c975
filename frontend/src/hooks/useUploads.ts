// Files picked or dropped become upload tasks under the open folder. Just before
// they start, the store is listed afresh and, when some would replace files
// already there (compared as the service will store their keys), the replace
// question comes first.
import { useRef, useState } from 'preact/hooks';
import type { PickedFile } from '../drop';
import { freeKey, joinKey, storedKey } from '../keys';
import type { Transfers } from '../transfers';
import { type FileEntry, type Folder } from '../tree';

export interface UploadItem {
  key: string;
  file: File;
}

export interface Conflict {
  item: UploadItem;
  existing: FileEntry;
}

export interface ReplaceQuestion {
  items: UploadItem[];
  conflicts: Conflict[];
  taken: Map<string, FileEntry>;
}

export type ReplaceChoice = 'cancel' | 'skip' | 'replace' | 'keep-both';

export interface Uploads {
  start(picked: PickedFile[]): Promise<void>;
  question: ReplaceQuestion | null;
  answer(choice: ReplaceChoice): void;
}

function filesBeneath(root: Folder): Map<string, FileEntry> {
  const out = new Map<string, FileEntry>();
  const walk = (f: Folder) => {
    for (const file of f.files) out.set(file.key, file);
    for (const sub of f.folders.values()) walk(sub);
  };
  walk(root);
  return out;
}

export function useUploads(
  transfers: Transfers,
  root: Folder | null,
  folderPath: string,
  fresh: () => Promise<Folder | null>,
): Uploads {
  const [question, setQuestion] = useState<ReplaceQuestion | null>(null);
  // Built when an upload first asks, not with every listing.
  const cache = useRef<{ root: Folder | null; files: Map<string, FileEntry> }>({ root: null, files: new Map() });
  const existing = (r: Folder | null) => {
    if (cache.current.root !== r) cache.current = { root: r, files: r ? filesBeneath(r) : new Map() };
    return cache.current.files;
  };

  return {
    question,
    async start(picked) {
      const byKey = new Map<string, File>();
      for (const p of picked) {
        const key = storedKey(joinKey(folderPath, p.path));
        if (key) byKey.set(key, p.file);
      }
      const items = [...byKey].map(([key, file]) => ({ key, file }));
      if (items.length === 0) return;
      // Files may have come from elsewhere since the view was listed.
      const taken = existing((await fresh()) ?? root);
      const conflicts: Conflict[] = [];
      for (const item of items) {
        const e = taken.get(item.key);
        if (e) conflicts.push({ item, existing: e });
      }
      if (conflicts.length) setQuestion({ items, conflicts, taken });
      else transfers.addUploads(items);
    },
    answer(choice) {
      const q = question;
      setQuestion(null);
      if (!q || choice === 'cancel') return;
      if (choice === 'replace') return transfers.addUploads(q.items);
      const clashing = new Set(q.conflicts.map((c) => c.item.key));
      if (choice === 'skip') return transfers.addUploads(q.items.filter((i) => !clashing.has(i.key)));
      // Keep both: each clashing file goes up as "name (1).ext", the first free name.
      const used = new Set(q.items.map((i) => i.key));
      const taken = (k: string) => q.taken.has(k) || used.has(k);
      transfers.addUploads(
        q.items.map((i) => {
          if (!clashing.has(i.key)) return i;
          const key = freeKey(i.key, taken);
          used.add(key);
          return { key, file: i.file };
        }),
      );
    },
  };
}
