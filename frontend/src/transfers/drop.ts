// Files from a drop or a file input, each with its path relative to what the
// user chose, so that a dropped folder keeps its sub-folders in the keys.

export interface PickedFile {
  path: string;
  file: File;
}

export interface Picked {
  files: PickedFile[];
  emptyFolders: string[]; // dropped folders with nothing in them, "a/b"
}

// The drag's type for rows of the list; what is dragged stays in the page.
export const ROW_DRAG = 'application/x-bucketdesk-rows';

// A folder's entries arrive in batches; a bound keeps a pathological tree from
// running forever.
const MAX_FILES = 100_000;

const byName = new Intl.Collator('en', { numeric: true });

function readAll(reader: FileSystemDirectoryReader): Promise<FileSystemEntry[]> {
  return new Promise((resolve, reject) => {
    const out: FileSystemEntry[] = [];
    const next = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0 || out.length >= MAX_FILES) resolve(out);
        else {
          out.push(...batch);
          next();
        }
      }, reject);
    next();
  });
}

function fileOf(entry: FileSystemFileEntry): Promise<File> {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

async function walk(entry: FileSystemEntry, out: PickedFile[], empty: string[]): Promise<void> {
  if (out.length + empty.length >= MAX_FILES) return;
  if (entry.isFile) {
    out.push({ path: entry.fullPath.replace(/^\/+/, ''), file: await fileOf(entry as FileSystemFileEntry) });
  } else if (entry.isDirectory) {
    const children = await readAll((entry as FileSystemDirectoryEntry).createReader());
    // Entries come in the file system's order: upload in name order.
    if (children.length === 0) empty.push(entry.fullPath.replace(/^\/+/, ''));
    children.sort((a, b) => byName.compare(a.name, b.name));
    for (const c of children) await walk(c, out, empty);
  }
}

// Must be called while the drop event is being dispatched: the items are
// emptied once it returns.
export function filesFromDrop(dt: DataTransfer): Promise<Picked> {
  const entries: FileSystemEntry[] = [];
  const plain: File[] = [];
  for (const item of Array.from(dt.items)) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry?.();
    if (entry) entries.push(entry);
    else {
      const f = item.getAsFile();
      if (f) plain.push(f);
    }
  }
  return (async () => {
    const out: PickedFile[] = plain.map((file) => ({ path: file.name, file }));
    const empty: string[] = [];
    entries.sort((a, b) => byName.compare(a.name, b.name));
    for (const e of entries) await walk(e, out, empty);
    return { files: out, emptyFolders: empty };
  })();
}

export function filesFromInput(list: FileList): PickedFile[] {
  return Array.from(list, (file) => ({ path: file.webkitRelativePath || file.name, file })).sort((a, b) =>
    byName.compare(a.path, b.path),
  );
}
