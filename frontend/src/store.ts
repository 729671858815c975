// The page's state in one place: each feature's hook, tied to the others here
// and nowhere else (a finished upload or operation refreshes the listing, a
// deletion closes its preview...). Views take what they need with usePage().
import { createContext } from 'preact';
import { useContext, useEffect, useMemo, useRef } from 'preact/hooks';
import type { ApiClient } from './api/client';
import { useApi } from './api/context';
import { useHealth } from './api/useHealth';
import { useBucketIndex, type BucketIndex } from './listing/useBucketIndex';
import { useListing, type ListingControl, type ListingState } from './listing/useListing';
import { useLocationFolder, type LocationView } from './listing/useLocationFolder';
import { useSelection, type Selection } from './listing/useSelection';
import { useCommands, type Commands } from './operations/useCommands';
import { useDeletion, type Deletion } from './operations/useDeletion';
import { useOperation, type Operation } from './operations/useOperation';
import { usePreview, type Preview } from './preview/usePreview';
import { parentPath } from './shared/keys';
import { folderRows, isFolder, searchBucket, type Folder, type Row, type SortColumn } from './shared/tree';
import { useMedia } from './shared/useMedia';
import { useUnloadGuard } from './shared/useUnloadGuard';
import { sendFile, Transfers, uploadWays } from './transfers/transfers';
import { useDropTarget, type DropState } from './transfers/useDropTarget';
import { useUploads, type Uploads } from './transfers/useUploads';

export interface Page {
  api: ApiClient;
  apiDown: boolean;
  view: LocationView; // the open folder, the filter, the sort
  listing: ListingControl;
  shown: ListingState; // the listing, or loading while another folder's is still in
  folder: Folder | null; // the open folder once its listing is in
  index: BucketIndex; // the whole bucket, for the search
  searching: boolean; // the filter searches the whole bucket
  rows: Row[]; // what the list shows, filtered and sorted
  selection: Selection;
  preview: Preview;
  covered: boolean; // on a phone the preview covers the page: what is under it is out of reach
  transfers: Transfers;
  uploads: Uploads;
  operation: Operation;
  deletion: Deletion;
  commands: Commands;
  drag: DropState; // desktop files dragged over the page, and the folder they would go into
  filePicker: { current: HTMLInputElement | null };
  folderPicker: { current: HTMLInputElement | null };
  refresh(): void;
  openFolder(path: string): void;
  openParent(): void;
  open(row: Row): void; // a folder opens, a file shows in the preview
  sort(column: SortColumn): void;
  query(q: string): void;
  searchAll(all: boolean): void;
}

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const page = useContext(PageContext);
  if (!page) throw new Error('usePage outside PageContext');
  return page;
}

export function usePageStore(): Page {
  const api = useApi();
  const view = useLocationFolder();
  const { path: folderPath, query, order } = view;
  const health = useHealth(() => listing.load());
  const listing = useListing(folderPath, () => health.checkNow());
  const searching = view.searchAll && query.trim() !== '';
  const index = useBucketIndex(searching);
  const reloadIndex = () => index.index.state !== 'idle' && index.reload();
  const narrow = useMedia('(max-width: 640px)');

  // Finished uploads change the listing; refresh once they settle.
  const ways = useMemo(uploadWays, []);
  const transfers = useMemo(() => {
    const tr: Transfers = new Transfers(sendFile(api, ways, () => tr.noteFormOnly()), (t) => t.state === 'done' && listing.scheduleRefresh());
    return tr;
  }, []);
  // Once, at start: until it answers (or when it cannot), large files try the
  // resumable route, which answers 501 where the store cannot resume.
  useEffect(() => {
    api.capabilities().then(
      (c) => Object.assign(ways, { resumable: c.resumableUploads, resumableAbove: c.uploads.resumableAbove }),
      () => {},
    );
  }, [api]);

  // The listing of another folder stays out of view while this one loads.
  const l = listing.listing;
  const folder = l.state === 'ready' && l.root.path === folderPath ? l.root : null;
  const shown = folder ? l : l.state === 'ready' ? { state: 'loading' as const } : l;
  const indexRoot = index.index.state === 'ready' ? index.index.root : null;
  const rows: Row[] = useMemo(() => {
    if (searching) return indexRoot ? searchBucket(indexRoot, query, order) : [];
    return folder ? folderRows(folder, query, order) : [];
  }, [folder, l.state === 'ready' && l.version, indexRoot, query, searching, order]);

  const selection = useSelection(rows);
  const preview = usePreview(folder, indexRoot);
  const uploads = useUploads(transfers, folderPath, listing.scheduleRefresh);
  const operation = useOperation(() => {
    listing.scheduleRefresh();
    reloadIndex();
  });
  const deletion = useDeletion(operation, (keys, folders) => {
    selection.clear();
    preview.forget(keys);
    if (preview.key && folders.some((f) => preview.key!.startsWith(f))) preview.close();
  });

  // The opened folder's list takes the focus once its first page is shown.
  const focusList = useRef(false);
  const openFolder = (path: string) => {
    selection.clear();
    view.go(path);
    focusList.current = true;
  };
  useEffect(() => {
    if (!folder || !focusList.current) return;
    focusList.current = false;
    document.getElementById('file-list')?.focus({ preventScroll: true });
  }, [folder]);
  const open = (r: Row) => (isFolder(r) ? openFolder(r.path) : preview.open(r.key));
  const commands = useCommands({ folderPath, selection, deletion, operation, onOpen: open, reload: listing.load });
  const drag = useDropTarget({
    onFiles: (picked, into) => uploads.start(picked.files, picked.emptyFolders, into ?? folderPath),
    onRows: commands.dropRows,
  });
  useUnloadGuard(() => transfers.activeUploads > 0 || operation.op?.state === 'running');
  useEffect(() => {
    const name = folderPath.split('/').filter(Boolean).pop();
    document.title = name ? `${name} – bucketdesk` : 'bucketdesk';
  }, [folderPath]);

  return {
    api,
    apiDown: health.down,
    view,
    listing,
    shown,
    folder,
    index,
    searching,
    rows,
    selection,
    preview,
    covered: narrow && preview.file !== null,
    transfers,
    uploads,
    operation,
    deletion,
    commands,
    drag,
    filePicker: useRef<HTMLInputElement>(null),
    folderPicker: useRef<HTMLInputElement>(null),
    refresh() {
      listing.load();
      reloadIndex();
    },
    openFolder,
    openParent: () => folderPath && openFolder(parentPath(folderPath)),
    open,
    sort: (column) => view.set({ order: { column, descending: order.column === column ? !order.descending : column !== 'name' } }),
    query(q) {
      view.set({ query: q });
      selection.clear();
    },
    searchAll(all) {
      view.set({ searchAll: all });
      selection.clear();
    },
  };
}
