// One folder as GET /api/browse gives it, page by page: its own files, and its
// sub-folders by name only (what is beneath them is not read).
import type { BrowsePage } from '../api/client';
import { folderAt, Folder, laterTime, sizeOf, type ApiFile } from '../shared/tree';

export function emptyFolder(path: string): Folder {
  return folderAt(new Folder('', null), path);
}

export function addPage(folder: Folder, page: Pick<BrowsePage, 'folders' | 'files'>): void {
  for (const f of page.folders) {
    if (f.name === '' || folder.folders.has(f.name)) continue;
    const sub = new Folder(f.name, folder);
    sub.counted = false;
    folder.folders.set(f.name, sub);
  }
  for (const f of page.files as ApiFile[]) {
    if (f.key.endsWith('/')) continue; // a marker is a folder, never a file
    folder.files.push(f);
    folder.fileCount++;
    folder.totalSize += sizeOf(f);
    if (typeof f.lastModified === 'string' && laterTime(f.lastModified, folder.latest)) folder.latest = f.lastModified;
  }
}

export type BrowseFn = (path: string, cursor: string | null) => Promise<BrowsePage>;

// Reads a folder page by page until its last page or `max` entries, whichever
// comes first (a folder holds any number of files; the page keeps a bounded
// number). onPage returns false to stop.
export async function readPages(
  browse: BrowseFn,
  path: string,
  max: number,
  onPage: (page: BrowsePage, last: boolean) => boolean,
): Promise<void> {
  let cursor: string | null = null;
  let n = 0;
  do {
    const page = await browse(path, cursor);
    n += page.files.length + page.folders.length;
    cursor = n < max ? page.cursor : null;
    if (!onPage(page, cursor === null)) return;
  } while (cursor !== null);
}
