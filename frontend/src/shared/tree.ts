// The flat key list as a folder tree, built in one pass per listing, plus the
// sorting and filtering of one folder's rows.
import { splitKey } from './keys';

export interface ApiFile {
  key: string;
  size: number;
  lastModified: string;
}

// Times arrive as RFC 3339 text. Parsing 100,000 of them per listing costs
// more than the rest of the tree, so a file's time is parsed when something
// reads it, and a folder keeps the latest text beneath it: two UTC texts of
// the same length compare as text in time order.
export function laterTime(a: string, b: string): boolean {
  if (b === '') return a !== '';
  if (a.charCodeAt(a.length - 1) === 90 && b.charCodeAt(b.length - 1) === 90) { // both UTC ('Z')
    if (a.length === b.length) return a > b;
    // Fractions of a second differ in length: the whole seconds decide unless equal.
    if (a.length >= 20 && b.length >= 20) {
      for (let i = 0; i < 19; i++) {
        const d = a.charCodeAt(i) - b.charCodeAt(i);
        if (d !== 0) return d > 0;
      }
    }
  }
  const ta = Date.parse(a);
  const tb = Date.parse(b);
  return Number.isNaN(tb) ? !Number.isNaN(ta) : ta > tb;
}

// A file is the listing's own object: a tree of 100,000 files makes no object
// per file. What the views derive from one (its name, its time) is cut from
// the key or parsed when asked, for the rows in view or the folder being sorted.
export type FileEntry = ApiFile;

export class Folder {
  readonly path: string; // "" for the root, else "a/b/"
  readonly lower: string;
  readonly folders = new Map<string, Folder>();
  readonly files: FileEntry[] = [];
  fileCount = 0; // every file beneath, at any depth
  totalSize = 0;
  latest = ''; // the time text of the latest file beneath
  counted = true; // false for a folder seen in a browse reply: its totals are unknown
  constructor(
    readonly name: string,
    readonly parent: Folder | null,
  ) {
    this.path = parent ? parent.path + name + '/' : '';
    this.lower = name.toLowerCase();
  }
  get modified(): number {
    return this.latest === '' ? NaN : Date.parse(this.latest);
  }
}

export type Row = Folder | FileEntry;

export function isFolder(r: Row): r is Folder {
  return r instanceof Folder;
}

// A row's identity in the view (selection, list keys): a folder and a file never share one.
export function rowId(r: Row): string {
  return isFolder(r) ? 'd:' + r.path : 'f:' + r.key;
}

export function nameOf(r: Row): string {
  return r instanceof Folder ? r.name : r.key.slice(r.key.lastIndexOf('/') + 1);
}

// Bytes; a folder's are every file's beneath it.
export function sizeOf(r: Row): number {
  if (r instanceof Folder) return r.totalSize;
  return Number.isFinite(r.size) && r.size > 0 ? r.size : 0;
}

// ms since the epoch, NaN when unknown; a folder's is its latest file's.
export function timeOf(r: Row): number {
  return r instanceof Folder ? r.modified : Date.parse(r.lastModified);
}

function newFolder(name: string, parent: Folder | null): Folder {
  return new Folder(name, parent);
}

export function buildTree(files: readonly FileEntry[]): Folder {
  const root = newFolder('', null);
  // The listing is sorted, so neighbours mostly share a folder: remember the
  // last one by the key's folder part.
  let lastDirPart = '';
  let lastDir = root;
  for (const f of files) {
    const key = f.key;
    const slash = key.lastIndexOf('/');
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
    if (slash === key.length - 1) continue; // "a/" is a folder marker, not a file
    dir.fileCount++;
    dir.totalSize += sizeOf(f);
    const time = f.lastModified;
    if (typeof time === 'string' && time !== dir.latest && laterTime(time, dir.latest)) dir.latest = time;
    dir.files.push(f);
  }
  addUp(root);
  return root;
}

// Each folder has counted its own files; add in its sub-folders' totals.
function addUp(dir: Folder) {
  for (const sub of dir.folders.values()) {
    addUp(sub);
    dir.fileCount += sub.fileCount;
    dir.totalSize += sub.totalSize;
    if (laterTime(sub.latest, dir.latest)) dir.latest = sub.latest;
  }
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

function folderOrder(column: SortColumn): (a: Folder, b: Folder) => number {
  const byName = (a: Folder, b: Folder) => (a.lower !== b.lower ? (a.lower < b.lower ? -1 : 1) : a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  if (column === 'name') return byName;
  if (column === 'size') return (a, b) => a.totalSize - b.totalSize || byName(a, b);
  return (a, b) => {
    const ta = Number.isNaN(a.modified) ? -Infinity : a.modified;
    const tb = Number.isNaN(b.modified) ? -Infinity : b.modified;
    return ta === tb ? byName(a, b) : ta < tb ? -1 : 1;
  };
}

// Files are sorted through an index over arrays of what is compared, made
// for this sort only: nothing is added to the listing's objects.
function sortFiles(files: readonly FileEntry[], order: SortOrder): FileEntry[] {
  const n = files.length;
  const lower = new Array<string>(n);
  for (let i = 0; i < n; i++) lower[i] = nameOf(files[i]).toLowerCase();
  const byName = (i: number, j: number): number => {
    if (lower[i] !== lower[j]) return lower[i] < lower[j] ? -1 : 1;
    const ki = files[i].key;
    const kj = files[j].key;
    return ki < kj ? -1 : ki > kj ? 1 : 0;
  };
  let cmp = byName;
  if (order.column === 'size') {
    const size = new Float64Array(n);
    for (let i = 0; i < n; i++) size[i] = sizeOf(files[i]);
    cmp = (i, j) => size[i] - size[j] || byName(i, j);
  } else if (order.column === 'modified') {
    const time = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const t = Date.parse(files[i].lastModified);
      time[i] = Number.isNaN(t) ? -Infinity : t;
    }
    cmp = (i, j) => (time[i] === time[j] ? byName(i, j) : time[i] < time[j] ? -1 : 1);
  }
  const idx = new Array<number>(n);
  for (let i = 0; i < n; i++) idx[i] = i;
  idx.sort(order.descending ? (i, j) => cmp(j, i) : cmp);
  const out = new Array<FileEntry>(n);
  for (let i = 0; i < n; i++) out[i] = files[idx[i]];
  return out;
}

// Folders first, then files, each group in the chosen order.
export function sortRows(folders: readonly Folder[], files: readonly FileEntry[], order: SortOrder): Row[] {
  const fc = folderOrder(order.column);
  const fo = folders.slice().sort(order.descending ? (a, b) => fc(b, a) : fc);
  return (fo as Row[]).concat(sortFiles(files, order));
}

// The rows of one folder whose names contain `query` (case-insensitive).
export function folderRows(folder: Folder, query: string, order: SortOrder): Row[] {
  const q = query.trim().toLowerCase();
  let folders = [...folder.folders.values()];
  let files = folder.files;
  if (q) {
    folders = folders.filter((f) => f.lower.includes(q));
    files = files.filter((f) => nameOf(f).toLowerCase().includes(q));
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
