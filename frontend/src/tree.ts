// The flat key list as a folder tree, built in one pass per listing, plus the
// sorting and filtering of one folder's rows.
import { splitKey } from './keys';


export interface ApiFile {
  key: string;
  size: number;
  lastModified: string;
}

export interface FileEntry {
  kind: 'file';
  key: string;
  name: string;
  lower: string; // filled in when the file's folder is first sorted or filtered
  size: number;
  modified: number; // ms since the epoch, NaN when unknown
}

export interface Folder {
  kind: 'folder';
  path: string; // "" for the root, else "a/b/"
  name: string;
  lower: string;
  parent: Folder | null;
  folders: Map<string, Folder>;
  files: FileEntry[];
  fileCount: number; // every file beneath, at any depth
  totalSize: number;
  modified: number; // the latest file beneath
}

export type Row = Folder | FileEntry;

function newFolder(name: string, parent: Folder | null): Folder {
  return {
    kind: 'folder',
    path: parent ? parent.path + name + '/' : '',
    name,
    lower: name.toLowerCase(),
    parent,
    folders: new Map(),
    files: [],
    fileCount: 0,
    totalSize: 0,
    modified: -Infinity,
  };
}

export function buildTree(files: readonly ApiFile[]): Folder {
  const root = newFolder('', null);
  // The listing is sorted, so neighbours mostly share a folder: remember the
  // last one by the key's folder part.
  let lastDirPart = '';
  let lastDir = root;
  let lastTimeText = '';
  let lastTime = NaN;
  for (const f of files) {
    const key = f.key;
    const slash = key.lastIndexOf('/');
    const name = slash < 0 ? key : key.slice(slash + 1);
    let dir: Folder;
    if (slash < 0) dir = root;
    else if (slash === lastDirPart.length && key.startsWith(lastDirPart)) dir = lastDir;
    else {
      const dirPart = key.slice(0, slash);
      dir = root;
      for (const seg of dirPart.split('/')) {
        if (seg === '') continue;
        let sub = dir.folders.get(seg);
        if (!sub) {
          sub = newFolder(seg, dir);
          dir.folders.set(seg, sub);
        }
        dir = sub;
      }
      lastDirPart = dirPart;
      lastDir = dir;
    }
    if (name === '') continue; // "a/" is a folder marker, not a file
    const size = Number.isFinite(f.size) && f.size > 0 ? f.size : 0;
    // Objects stored together share their time; skip parsing it again.
    if (f.lastModified !== lastTimeText) {
      lastTimeText = f.lastModified;
      lastTime = Date.parse(lastTimeText);
    }
    const modified = lastTime;
    for (let up: Folder | null = dir; up; up = up.parent) {
      up.fileCount++;
      up.totalSize += size;
      if (modified > up.modified) up.modified = modified;
    }
    dir.files.push({ kind: 'file', key, name, lower: '', size, modified });
  }
  return root;
}

// The folder at "a/b/", or the deepest existing folder on the way there (a
// folder vanishes when its last file is deleted).
export function findFolder(root: Folder, path: string): Folder {
  let dir = root;
  for (const seg of splitKey(path)) {
    const sub = dir.folders.get(seg);
    if (!sub) break;
    dir = sub;
  }
  return dir;
}

// The folder at "a/b/"; one that holds no file yet (a link to it, or its last
// file just deleted) is an empty folder outside the tree, so that uploads
// still go where the user is.
export function folderAt(root: Folder, path: string): Folder {
  let dir = root;
  for (const seg of splitKey(path)) dir = dir.folders.get(seg) ?? newFolder(seg, dir);
  return dir;
}

export function ancestors(folder: Folder): Folder[] {
  const out: Folder[] = [];
  for (let f: Folder | null = folder; f; f = f.parent) out.push(f);
  return out.reverse();
}

export type SortColumn = 'name' | 'size' | 'modified';
export interface SortOrder {
  column: SortColumn;
  descending: boolean;
}

function byName(a: Row, b: Row): number {
  if (a.lower !== b.lower) return a.lower < b.lower ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

function bySize(a: Row, b: Row): number {
  const sa = a.kind === 'file' ? a.size : a.totalSize;
  const sb = b.kind === 'file' ? b.size : b.totalSize;
  return sa - sb || byName(a, b);
}

function byModified(a: Row, b: Row): number {
  const ma = Number.isNaN(a.modified) ? -Infinity : a.modified;
  const mb = Number.isNaN(b.modified) ? -Infinity : b.modified;
  return ma === mb ? byName(a, b) : ma < mb ? -1 : 1;
}

const comparators = { name: byName, size: bySize, modified: byModified };

// Folders first, then files, each group in the chosen order.
export function sortRows(folders: readonly Folder[], files: readonly FileEntry[], order: SortOrder): Row[] {
  const cmp = comparators[order.column];
  const c = order.descending ? (a: Row, b: Row) => cmp(b, a) : cmp;
  const fo = folders.slice().sort(c);
  const fi = files.slice().sort(c);
  return (fo as Row[]).concat(fi);
}

// Lower-cased names cost a string per file: made only for folders in view.
function lowerNames(files: readonly FileEntry[]) {
  for (const f of files) if (f.lower === '') f.lower = f.name.toLowerCase();
}

// The rows of one folder whose names contain `query` (case-insensitive).
export function folderRows(folder: Folder, query: string, order: SortOrder): Row[] {
  const q = query.trim().toLowerCase();
  lowerNames(folder.files);
  let folders = [...folder.folders.values()];
  let files = folder.files;
  if (q) {
    folders = folders.filter((f) => f.lower.includes(q));
    files = files.filter((f) => f.lower.includes(q));
  }
  return sortRows(folders, files, order);
}

// Every file in the bucket whose key contains `query` (case-insensitive).
export function searchBucket(root: Folder, query: string, order: SortOrder): Row[] {
  const q = query.trim().toLowerCase();
  const hits: FileEntry[] = [];
  const walk = (dir: Folder) => {
    for (const f of dir.files) if (!q || f.key.toLowerCase().includes(q)) hits.push(f);
    for (const sub of dir.folders.values()) walk(sub);
  };
  walk(root);
  lowerNames(hits);
  return sortRows([], hits, order);
}

// Every key at or beneath a folder, for deleting it whole.
export function keysBeneath(folder: Folder): string[] {
  const out: string[] = [];
  const walk = (dir: Folder) => {
    for (const f of dir.files) out.push(f.key);
    for (const sub of dir.folders.values()) walk(sub);
  };
  walk(folder);
  return out;
}
