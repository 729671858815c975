// Files picked or dropped become upload tasks under the open folder (or the
// folder row they were dropped on). Just before they start, the folders they
// go into are read afresh and, when some would replace files already there,
// the replace question comes first. A dropped folder's empty sub-folders
// become folder markers.
import { useRef, useState } from 'preact/hooks';
import type { ApiClient } from '../api/client';
import { useApi } from '../api/context';
import { folderOf, joinKey, storedKey } from '../shared/keys';
import type { FileEntry } from '../shared/tree';
import type { PickedFile } from './drop';
import { answered, conflictsOf, targetFolders, uploadItems, type ReplaceChoice, type ReplaceQuestion } from './plan';
import type { Transfers } from './transfers';

// Past this many target folders, one listing of the bucket is cheaper.
const MAX_FOLDERS_READ = 100;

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
    for (const f of (await api.listFiles(() => {})).files) if (wanted.has(folderOf(f.key))) out.set(f.key, f);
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
      if (emptyFolders.length) {
        for (const f of emptyFolders) {
          const path = storedKey(joinKey(into, f));
          if (path) await api.createFolder(path).catch(() => {}); // a folder that cannot be made shows as missing
        }
        onFolders();
      }
      const items = uploadItems(picked, into);
      if (items.length === 0) return;
      // Files may have come from elsewhere since the view was listed.
      const taken = await filesIn(api, targetFolders(items)).catch(() => new Map<string, FileEntry>());
      const conflicts = conflictsOf(items, taken);
      if (conflicts.length) setQuestion({ items, conflicts, taken });
      else transfers.addUploads(items);
    },
    answer(choice) {
      const items = question ? answered(question, choice) : [];
      setQuestion(null);
      if (items.length) transfers.addUploads(items);
    },
  };
}
