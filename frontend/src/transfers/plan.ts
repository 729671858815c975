// Which files go up under which keys, and what the replace question's answers
// do: keys are compared as the service will store them.
import { folderOf, freeKey, joinKey, storedKey } from '../shared/keys';
import type { FileEntry } from '../shared/tree';
import type { PickedFile } from './drop';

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
  taken: Map<string, FileEntry>; // the stored files in the folders they go into
}

export type ReplaceChoice = 'cancel' | 'skip' | 'replace' | 'keep-both';

// Picked files into folder `into`, one upload a stored key (the last file
// picked for a key wins). A path that stores as nothing (a name of spaces) is
// left out: joined to `into` it would name the folder itself.
export function uploadItems(picked: PickedFile[], into: string): UploadItem[] {
  const byKey = new Map<string, File>();
  for (const p of picked) {
    const path = storedKey(p.path);
    if (path) byKey.set(storedKey(joinKey(into, path)), p.file);
  }
  return [...byKey].map(([key, file]) => ({ key, file }));
}

// The folders the uploads go into, each once.
export const targetFolders = (items: UploadItem[]): string[] => [...new Set(items.map((i) => folderOf(i.key)))];

export function conflictsOf(items: UploadItem[], taken: Map<string, FileEntry>): Conflict[] {
  return items.flatMap((item) => {
    const existing = taken.get(item.key);
    return existing ? [{ item, existing }] : [];
  });
}

// What goes up after the answer. Keep both: each clashing file goes up as
// "name (1).ext", the first name neither stored nor taken by another upload.
export function answered(q: ReplaceQuestion, choice: ReplaceChoice): UploadItem[] {
  if (choice === 'cancel') return [];
  if (choice === 'replace') return q.items;
  const clashing = new Set(q.conflicts.map((c) => c.item.key));
  if (choice === 'skip') return q.items.filter((i) => !clashing.has(i.key));
  const used = new Set(q.items.map((i) => i.key));
  const taken = (k: string) => q.taken.has(k) || used.has(k);
  return q.items.map((i) => {
    if (!clashing.has(i.key)) return i;
    const key = freeKey(i.key, taken);
    used.add(key);
    return { key, file: i.file };
  });
}
