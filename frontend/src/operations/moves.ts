// Where rows go when they are moved or renamed, and which targets the folder
// picker refuses. Folders are prefixes ("a/b/"), so "beneath" is a prefix test.
import type { MoveItem } from '../api/client';
import { folderOf, parentPath } from '../shared/keys';
import { isFolder, nameOf, type Row } from '../shared/tree';

// The folder a row is in.
export const dirOf = (r: Row): string => (isFolder(r) ? parentPath(r.path) : folderOf(r.key));

const fromOf = (r: Row): string => (isFolder(r) ? r.path : r.key);

// The rows moved into folder `to`. A folder never goes into itself or beneath
// itself, and a row already in `to` stays: neither is sent.
export function moveItems(rows: Row[], to: string): MoveItem[] {
  const items: MoveItem[] = [];
  for (const r of rows) {
    if (isFolder(r) ? to.startsWith(r.path) : false) continue;
    if (dirOf(r) === to) continue;
    items.push({ from: fromOf(r), to: to + nameOf(r) + (isFolder(r) ? '/' : '') });
  }
  return items;
}

// A row under a new name in the same folder.
export function renameItem(r: Row, name: string): MoveItem {
  return { from: fromOf(r), to: dirOf(r) + name + (isFolder(r) ? '/' : '') };
}

// Why the picker cannot move there: into (or beneath) a moved folder, or into
// the folder they are in; null when it can.
export function refusedTarget(at: string, from: string, folders: string[]): 'inside' | 'here' | null {
  if (folders.some((f) => at.startsWith(f))) return 'inside';
  return at === from ? 'here' : null;
}
