import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { health, listFiles } from './api';
import { Dialog } from './dialog';
import { filesFromDrop, filesFromInput, type PickedFile } from './drop';
import { FileList, rowId } from './filelist';
import { formatSize, plural } from './format';
import { Icon } from './icons';
import { folderFromHash, hashForFolder, joinKey } from './keys';
import { PreviewPanel, TransfersPanel } from './panels';
import { ResumeOffer } from './resume-offer';
import { Transfers } from './transfers';
import {
  ancestors, buildTree, findFolder, folderAt, folderRows, isFolder, keysBeneath, nameOf, searchBucket, sizeOf,
  type FileEntry, type Folder, type Row, type SortColumn, type SortOrder,
} from './tree';

type Listing =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; root: Folder; arrivedAt: number };

type DialogState =
  | { kind: 'delete'; keys: string[]; what: string; size: number }
  | { kind: 'replace'; items: { key: string; file: File }[]; conflicts: string[] };

const HEALTH_EVERY_MS = 5000;
const HEALTH_WHEN_DOWN_MS = 2000;

declare global {
  interface Window {
    // Read by the browser tests' benchmark.
    bucketdeskTimings?: { listingToView: number[] };
  }
}

function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => matchMedia(query).matches);
  useEffect(() => {
    const mq = matchMedia(query);
    const on = () => setMatches(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, [query]);
  return matches;
}

export function App({ apiBase }: { apiBase: string }) {
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const [folderPath, setFolderPath] = useState(() => folderFromHash(location.hash));
  const [query, setQuery] = useState('');
  const [searchAll, setSearchAll] = useState(false);
  const [order, setOrder] = useState<SortOrder>({ column: 'name', descending: false });
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [previewKey, setPreviewKey] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [apiDown, setApiDown] = useState(false);
  const [dragging, setDragging] = useState(false);
  const previewOpener = useRef<HTMLElement | null>(null);
  // On a phone the preview covers the page: what is under it is out of reach.
  const narrow = useMedia('(max-width: 640px)');

  // ---- listing ------------------------------------------------------------
  const loadState = useRef({ inFlight: null as AbortController | null, again: false, timer: 0 });
  const checkHealth = useRef<() => void>(() => {});

  const load = useCallback(() => {
    const st = loadState.current;
    if (st.inFlight) {
      st.again = true;
      return;
    }
    const ac = new AbortController();
    st.inFlight = ac;
    setRefreshing(true);
    listFiles(ac.signal)
      .then(
        ({ files, arrivedAt }) => {
          performance.mark('listing-parsed');
          const root = buildTree(files);
          performance.mark('tree-built');
          setListing({ state: 'ready', root, arrivedAt });
        },
        (e: { message?: string; status?: number }) => {
          setListing({ state: 'error', message: e.message ?? String(e) });
          if (e.status === 0) checkHealth.current();
        },
      )
      .finally(() => {
        st.inFlight = null;
        setRefreshing(false);
        if (st.again) {
          st.again = false;
          load();
        }
      });
  }, []);

  // Finished uploads and deletions change the listing; refresh once they settle.
  const scheduleRefresh = useCallback(() => {
    const st = loadState.current;
    clearTimeout(st.timer);
    st.timer = window.setTimeout(load, 300);
  }, [load]);

  const transfers = useMemo(() => new Transfers((t) => t.state === 'done' && scheduleRefresh()), []);

  useEffect(load, []);

  // The time from the listing's arrival to the folder view on screen.
  useEffect(() => {
    if (listing.state !== 'ready') return;
    const start = listing.arrivedAt;
    performance.mark('view-committed');
    requestAnimationFrame(() =>
      setTimeout(() => {
        const ms = performance.now() - start;
        (window.bucketdeskTimings ??= { listingToView: [] }).listingToView.push(ms);
      }, 0),
    );
  }, [listing]);

  // ---- health -----------------------------------------------------------------
  useEffect(() => {
    let timer = 0;
    let stopped = false;
    let running = false;
    const check = () => {
      if (running || stopped) return;
      running = true;
      clearTimeout(timer);
      health().then((ok) => {
        running = false;
        if (stopped) return;
        setApiDown((wasDown) => {
          if (wasDown && ok) load();
          return !ok;
        });
        timer = window.setTimeout(check, ok ? HEALTH_EVERY_MS : HEALTH_WHEN_DOWN_MS);
      });
    };
    checkHealth.current = check;
    check();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  // ---- navigation -----------------------------------------------------------
  useEffect(() => {
    const onHash = () => setFolderPath(folderFromHash(location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const root = listing.state === 'ready' ? listing.root : null;
  const folder = root ? folderAt(root, folderPath) : null;

  const openFolder = (path: string) => {
    setSelected(new Set());
    setQuery('');
    setSearchAll(false);
    location.hash = hashForFolder(path);
    setFolderPath(path);
    document.getElementById('file-list')?.focus({ preventScroll: true });
  };

  const rows: Row[] = useMemo(() => {
    if (!root || !folder) return [];
    return searchAll && query.trim() ? searchBucket(root, query, order) : folderRows(folder, query, order);
  }, [root, folder, query, searchAll, order]);

  const previewFile = useMemo(() => {
    if (!root || previewKey === null) return null;
    const dir = findFolder(root, previewKey.slice(0, previewKey.lastIndexOf('/') + 1));
    return dir.files.find((f) => f.key === previewKey) ?? null;
  }, [root, previewKey]);

  const closePreview = () => {
    setPreviewKey(null);
    const el = previewOpener.current;
    if (el?.isConnected) el.focus();
    else document.getElementById('file-list')?.focus();
  };

  // ---- uploads --------------------------------------------------------------
  // Built when an upload first asks, not with every listing.
  const existing = useRef<{ root: Folder | null; keys: Set<string> }>({ root: null, keys: new Set() });
  const existingKeys = () => {
    if (existing.current.root !== root) existing.current = { root, keys: new Set(root ? keysBeneath(root) : []) };
    return existing.current.keys;
  };

  const startUploads = (picked: PickedFile[]) => {
    const base = folderPath;
    const byKey = new Map<string, File>();
    for (const p of picked) {
      const key = joinKey(base, p.path);
      if (key) byKey.set(key, p.file);
    }
    const items = [...byKey].map(([key, file]) => ({ key, file }));
    if (items.length === 0) return;
    const have = existingKeys();
    const conflicts = items.filter((i) => have.has(i.key)).map((i) => i.key);
    if (conflicts.length) setDialog({ kind: 'replace', items, conflicts });
    else transfers.addUploads(items);
  };

  const fileInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);
  const onPicked = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    if (input.files) startUploads(filesFromInput(input.files));
    input.value = '';
  };

  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth++;
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer!.dropEffect = 'copy';
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
      filesFromDrop(e.dataTransfer!).then((picked) => startUploadsRef.current(picked));
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragleave', leave);
    window.addEventListener('dragover', over);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
    };
  }, []);
  const startUploadsRef = useRef(startUploads);
  startUploadsRef.current = startUploads;

  useEffect(() => {
    const onUnload = (e: BeforeUnloadEvent) => {
      if (transfers.activeUploads === 0) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, []);

  // ---- selection and deletion ---------------------------------------------------
  const toggle = (r: Row) => {
    const id = rowId(r);
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };
  const toggleAll = () => {
    const all = rows.length > 0 && rows.every((r) => selected.has(rowId(r)));
    setSelected(all ? new Set() : new Set(rows.map(rowId)));
  };

  const askDelete = (targets: Row[]) => {
    // Targets are rows of one view, so no folder holds another target.
    const keys = new Set<string>();
    let size = 0;
    for (const r of targets) {
      if (isFolder(r)) for (const k of keysBeneath(r)) keys.add(k);
      else keys.add(r.key);
      size += sizeOf(r);
    }
    const what =
      targets.length === 1
        ? isFolder(targets[0]) ? `the folder “${targets[0].name}” and everything in it` : `“${nameOf(targets[0])}”`
        : `${plural(targets.length, 'selected item')}`;
    setDialog({ kind: 'delete', keys: [...keys], what, size });
  };

  const deleteSelected = () => {
    const byId = new Map(rows.map((r) => [rowId(r), r]));
    askDelete([...selected].map((id) => byId.get(id)).filter((r): r is Row => !!r));
  };

  const confirmDelete = (keys: string[]) => {
    setDialog(null);
    setSelected(new Set());
    if (previewKey !== null && keys.includes(previewKey)) setPreviewKey(null);
    transfers.addDeletes(keys);
  };

  // ---- views ----------------------------------------------------------------
  const onOpen = (r: Row) => {
    if (isFolder(r)) openFolder(r.path);
    else {
      previewOpener.current = document.activeElement as HTMLElement;
      setPreviewKey(r.key);
    }
  };

  const sort = (column: SortColumn) =>
    setOrder((o) => ({ column, descending: o.column === column ? !o.descending : column !== 'name' }));

  const selectedCount = useMemo(
    () => (selected.size === 0 ? 0 : rows.reduce((n, r) => n + (selected.has(rowId(r)) ? 1 : 0), 0)),
    [rows, selected],
  );
  const searching = searchAll && query.trim() !== '';
  const crumbs = folder ? ancestors(folder) : [];

  let main;
  if (listing.state === 'loading') {
    main = (
      <div class="state" role="status">
        <span class="spinner" aria-hidden="true" /> Loading files…
      </div>
    );
  } else if (listing.state === 'error') {
    main = (
      <div class="state error" role="alert">
        <p class="state-title">The files could not be listed.</p>
        <p class="error-text key-text">{listing.message}</p>
        <button type="button" class="button primary" onClick={load} disabled={refreshing}>
          <Icon name="refresh" /> {refreshing ? 'Retrying…' : 'Retry'}
        </button>
      </div>
    );
  } else if (folder!.fileCount === 0 && !searching) {
    main = (
      <div class="state">
        <p class="state-title">{folder!.parent ? 'This folder is empty.' : 'This bucket is empty.'}</p>
        <p>Drop files or folders anywhere on this page, or choose them with “Upload files”.</p>
        <button type="button" class="button primary" onClick={() => fileInput.current!.click()}>
          <Icon name="upload" /> Upload files
        </button>
      </div>
    );
  } else {
    main = (
      <>
        <FileList
          rows={rows}
          order={order}
          showPaths={searching}
          selected={selected}
          onSort={sort}
          onToggle={toggle}
          onToggleAll={toggleAll}
          onOpen={onOpen}
          onDelete={(r) => askDelete([r])}
          current={previewKey}
        />
        {rows.length === 0 && (
          <div class="state overlay-state">
            <p>{searching ? `No file in the bucket matches “${query.trim()}”.` : `Nothing in this folder matches “${query.trim()}”.`}</p>
            {!searchAll && (
              <button type="button" class="button" onClick={() => setSearchAll(true)}>
                Search the whole bucket
              </button>
            )}
          </div>
        )}
      </>
    );
  }

  const covered = narrow && previewFile !== null;

  return (
    <div class={'app' + (previewFile ? ' with-preview' : '')}>
      <header class="topbar" inert={covered}>
        <h1 class="brand">
          <Icon name="folder" /> bucketdesk
        </h1>
        <div class="top-actions">
          <button type="button" class="button primary" onClick={() => fileInput.current!.click()}>
            <Icon name="upload" /> Upload<span class="wide-only"> files</span>
          </button>
          <button type="button" class="button" onClick={() => folderInput.current!.click()}>
            <Icon name="folderUp" /> <span class="wide-only">Upload folder</span>
            <span class="narrow-label" aria-hidden="true">Folder</span>
          </button>
          <input ref={fileInput} type="file" multiple hidden onChange={onPicked} data-testid="file-input" />
          <input ref={folderInput} type="file" multiple hidden onChange={onPicked} data-testid="folder-input" {...{ webkitdirectory: true }} />
        </div>
      </header>
      {apiDown && (
        <div class="banner" role="alert">
          Cannot reach the API at <span class="key-text">{apiBase}</span>. Retrying every few seconds…
        </div>
      )}
      <main class="main">
        <nav class="crumbs" aria-label="Folder path" inert={covered}>
          <ol>
            {crumbs.map((c, i) => {
              const last = i === crumbs.length - 1;
              return (
                <li key={c.path}>
                  {last ? (
                    <span aria-current="page">{c.parent ? c.name : 'All files'}</span>
                  ) : (
                    <a href={hashForFolder(c.path)} onClick={(e) => { e.preventDefault(); openFolder(c.path); }}>
                      {c.parent ? c.name : 'All files'}
                    </a>
                  )}
                </li>
              );
            })}
            {crumbs.length === 0 && (
              <li>
                <span aria-current="page">All files</span>
              </li>
            )}
          </ol>
        </nav>
        <div class="toolbar" inert={covered}>
          <div class="search">
            <label class="visually-hidden" for="filter">
              {searchAll ? 'Search the whole bucket' : 'Filter names in this folder'}
            </label>
            <input
              id="filter"
              type="search"
              placeholder={searchAll ? 'Search the whole bucket' : 'Filter this folder'}
              value={query}
              onInput={(e) => {
                setQuery(e.currentTarget.value);
                setSelected(new Set());
              }}
            />
            <label class="switch">
              <input type="checkbox" role="switch" checked={searchAll} onChange={(e) => { setSearchAll(e.currentTarget.checked); setSelected(new Set()); }} />
              Whole bucket
            </label>
          </div>
          <div class="toolbar-actions">
            {selectedCount > 0 && (
              <>
                <span class="muted">{selectedCount} selected</span>
                <button type="button" class="button danger" onClick={deleteSelected}>
                  <Icon name="trash" /> Delete selected
                </button>
                <button type="button" class="button" onClick={() => setSelected(new Set())}>
                  Clear selection
                </button>
              </>
            )}
            <button type="button" class="button" onClick={load} disabled={refreshing}
              aria-label={refreshing ? 'Refreshing the listing' : 'Refresh the listing'} title="Refresh">
              <Icon name="refresh" />
              <span class="wide-only">{refreshing ? 'Refreshing…' : 'Refresh'}</span>
            </button>
          </div>
        </div>
        <div class="content">
          <div class="listing" inert={covered}>
            {main}
          </div>
          {previewFile && <PreviewPanel file={previewFile} onClose={closePreview} onDelete={(f: FileEntry) => askDelete([f])} />}
        </div>
        {folder && folder.fileCount > 0 && (
          <p class="summary">
            {searching
              ? `${plural(rows.length, 'match', 'matches')} in the whole bucket`
              : `${plural(folder.folders.size, 'folder')} · ${plural(folder.files.length, 'file')} here · ${plural(folder.fileCount, 'file')} in all, ${formatSize(folder.totalSize)}`}
          </p>
        )}
      </main>
      <ResumeOffer transfers={transfers} />
      <TransfersPanel transfers={transfers} />
      {dragging && (
        <div class="drop-overlay" aria-hidden="true">
          <div>
            <Icon name="upload" />
            <p>Drop to upload to “{folder?.path || 'All files'}”</p>
          </div>
        </div>
      )}
      {dialog?.kind === 'delete' && (
        <Dialog
          title={`Delete ${plural(dialog.keys.length, 'file')}?`}
          onCancel={() => setDialog(null)}
          actions={
            <>
              <button type="button" class="button" data-autofocus onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button type="button" class="button danger solid" onClick={() => confirmDelete(dialog.keys)}>
                Delete {plural(dialog.keys.length, 'file')}
              </button>
            </>
          }
        >
          <p>
            This deletes {dialog.what}: {plural(dialog.keys.length, 'file')}, {formatSize(dialog.size)}. It cannot be undone.
          </p>
        </Dialog>
      )}
      {dialog?.kind === 'replace' && (
        <Dialog
          title={dialog.conflicts.length === 1 ? 'Replace an existing file?' : `Replace ${dialog.conflicts.length} existing files?`}
          onCancel={() => setDialog(null)}
          actions={
            <>
              <button type="button" class="button" data-autofocus onClick={() => setDialog(null)}>
                Cancel
              </button>
              {dialog.items.length > dialog.conflicts.length && (
                <button
                  type="button"
                  class="button"
                  onClick={() => {
                    const skip = new Set(dialog.conflicts);
                    transfers.addUploads(dialog.items.filter((i) => !skip.has(i.key)));
                    setDialog(null);
                  }}
                >
                  Skip existing
                </button>
              )}
              <button
                type="button"
                class="button primary"
                onClick={() => {
                  transfers.addUploads(dialog.items);
                  setDialog(null);
                }}
              >
                Replace
              </button>
            </>
          }
        >
          <p>{dialog.conflicts.length === 1 ? 'This file already exists and would be replaced:' : 'These files already exist and would be replaced:'}</p>
          <ul class="conflicts">
            {dialog.conflicts.slice(0, 8).map((k) => (
              <li key={k} class="key-text">{k}</li>
            ))}
            {dialog.conflicts.length > 8 && <li>and {plural(dialog.conflicts.length - 8, 'more')}</li>}
          </ul>
        </Dialog>
      )}
      <div class="visually-hidden" role="status">
        {listing.state === 'ready' ? (refreshing ? 'Refreshing' : '') : ''}
      </div>
    </div>
  );
}
