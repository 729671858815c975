// Files picked or dropped become upload tasks under the open folder (or the
// folder row they were dropped on). Just before they start, the folders they
// go into are read afresh and, when some would replace files already there
// (compared as the service will store their keys), the replace question comes
// first. A dropped folder's empty sub-folders become folder markers.
import { useRef, useState } from 'preact/hooks';
import type { PickedFile } from '../drop';
import type { ApiClient } from '../api';
import { useApi } from '../context';
import { freeKey, joinKey, storedKey } from '../keys';
import type { Transfers } from '../transfers';
import { type FileEntry } from '../tree';

// Past this many target folders, one listing of the bucket is cheaper.
const MAX_FOLDERS_READ = 100;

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
  start(picked: PickedFile[], emptyFolders?: string[], into?: string): Promise<void>;
  question: ReplaceQuestion | null;
  answer(choice: ReplaceChoice): void;
}

// The stored files in these folders (not beneath them), by key.
async function filesIn(api: ApiClient, dirs: string[]): Promise<Map<string, FileEntry>> {
  const out = new Map<string, FileEntry>();
  if (dirs.length > MAX_FOLDERS_READ) {
    const wanted = new Set(dirs);
    for (const f of (await api.listAll(() => {})).files) if (wanted.has(f.key.slice(0, f.key.lastIndexOf('/') + 1))) out.set(f.key, f);
    return out;
  }
  for (const dir of dirs) {
    let cursor: string | null = null;
    do {
      const page = await api.browse(dir, cursor);
      for (const f of page.files) out.set(f.key, f);
      cursor = page.cursor;
    } while (cursor);
  }
  return out;
}

export function useUploads(transfers: Transfers, folderPath: string, onFolders: () => void): Uploads {
  const api = useApi();
  const [question, setQuestion] = useState<ReplaceQuestion | null>(null);
  const here = useRef(folderPath);
  here.current = folderPath;

  return {
    question,
    async start(picked, emptyFolders = [], into = here.current) {
      const byKey = new Map<string, File>();
      for (const p of picked) {
        const key = storedKey(joinKey(into, p.path));
        if (key) byKey.set(key, p.file);
      }
      if (emptyFolders.length) {
        for (const f of emptyFolders) {
          const path = storedKey(joinKey(into, f));
          if (path) await api.createFolder(path).catch(() => {}); // a folder that cannot be made shows as missing
        }
        onFolders();
      }
      const items = [...byKey].map(([key, file]) => ({ key, file }));
      if (items.length === 0) return;
      // Files may have come from elsewhere since the view was listed.
      const dirs = [...new Set(items.map((i) => i.key.slice(0, i.key.lastIndexOf('/') + 1)))];
      const taken = await filesIn(api, dirs).catch(() => new Map<string, FileEntry>());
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
