// The page: composes the hooks that hold its state and the regions that show it.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import type { RowAction, SelectionAction } from './actions';
import { Breadcrumbs } from './breadcrumbs';
import { archiveUrl, startDownload, submitArchive } from './content';
import { useApi } from './context';
import { DeleteDialog } from './deletedialog';
import { filesFromInput } from './drop';
import { formatCount, formatSize, plural } from './format';
import { useDeletion } from './hooks/useDeletion';
import { useDropTarget } from './hooks/useDropTarget';
import { useHealth } from './hooks/useHealth';
import { useListing } from './hooks/useListing';
import { useLocationFolder } from './hooks/useLocationFolder';
import { useMedia } from './hooks/useMedia';
import { usePreview } from './hooks/usePreview';
import { useSelection } from './hooks/useSelection';
import { useUnloadGuard } from './hooks/useUnloadGuard';
import { useUploads } from './hooks/useUploads';
import { Icon } from './icons';
import { ListingView } from './listingstate';
import { PreviewPanel } from './previewpanel';
import { ReplaceDialog } from './replacedialog';
import { ResumeOffer } from './resume-offer';
import { Toolbar } from './toolbar';
import { TopBar } from './topbar';
import { Transfers } from './transfers';
import { TransfersPanel } from './transferspanel';
import { folderAt, folderRows, isFolder, nameOf, searchBucket, type Row, type SortColumn } from './tree';

export function App() {
  const api = useApi();
  const health = useHealth(() => load());
  const { listing, refreshing, load, scheduleRefresh, fresh } = useListing(() => health.checkNow());
  const view = useLocationFolder();
  const { path: folderPath, query, searchAll, order } = view;
  // On a phone the preview covers the page: what is under it is out of reach.
  const narrow = useMedia('(max-width: 640px)');

  // Finished uploads and deletions change the listing; refresh once they settle.
  const transfers = useMemo(() => new Transfers(api, (t) => t.state === 'done' && scheduleRefresh()), []);

  const root = listing.state === 'ready' ? listing.root : null;
  const folder = root ? folderAt(root, folderPath) : null;
  const searching = searchAll && query.trim() !== '';
  const rows: Row[] = useMemo(() => {
    if (!root || !folder) return [];
    return searching ? searchBucket(root, query, order) : folderRows(folder, query, order);
  }, [root, folder, query, searching, order]);

  const selection = useSelection(rows);
  const preview = usePreview(root);
  const uploads = useUploads(transfers, root, folderPath, fresh);
  const deletion = useDeletion(transfers, (keys) => {
    selection.clear();
    preview.forget(keys);
  });
  const dragging = useDropTarget(uploads.start);
  useUnloadGuard(() => transfers.activeUploads > 0);

  const fileInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);
  const pickers = {
    files: fileInput,
    folder: folderInput,
    onPicked(e: Event) {
      const input = e.currentTarget as HTMLInputElement;
      if (input.files) uploads.start(filesFromInput(input.files));
      input.value = '';
    },
  };

  const openFolder = (path: string) => {
    selection.clear();
    view.go(path);
    document.getElementById('file-list')?.focus({ preventScroll: true });
  };
  const onOpen = (r: Row) => (isFolder(r) ? openFolder(r.path) : preview.open(r.key));
  const sort = (column: SortColumn) =>
    view.set({ order: { column, descending: order.column === column ? !order.descending : column !== 'name' } });

  // A folder that looks empty may only be unknown to a stale view: ask the store.
  useEffect(() => {
    if (folder && folder.fileCount === 0 && folder.parent) load();
  }, [folderPath]);

  useEffect(() => {
    const name = folderPath.split('/').filter(Boolean).pop();
    document.title = name ? `${name} – bucketdesk` : 'bucketdesk';
  }, [folderPath]);

  // Where commands on rows and on the checked rows are added.
  const rowActions: RowAction[] = [
    { id: 'zip', label: (r) => `Download ${nameOf(r)}/ as zip`, title: 'Download as zip', icon: 'download',
      applies: isFolder, run: (r) => startDownload(archiveUrl(api.base, isFolder(r) ? r.path : '')) },
    { id: 'delete', label: (r) => `Delete ${nameOf(r)}${isFolder(r) ? '/' : ''}`, title: 'Delete', icon: 'trash', danger: true,
      run: (r) => deletion.ask([r]) },
  ];
  const selectionActions: SelectionAction[] = [
    { id: 'zip', label: 'Download as zip', icon: 'download', run: () => {
      const rows = selection.rows();
      submitArchive(api.base, rows.flatMap((r) => (isFolder(r) ? [] : [r.key])), rows.flatMap((r) => (isFolder(r) ? [r.path] : [])));
    } },
    { id: 'delete', label: 'Delete selected', icon: 'trash', danger: true, run: () => deletion.ask(selection.rows()) },
  ];

  const covered = narrow && preview.file !== null;

  return (
    <div class={'app' + (preview.file ? ' with-preview' : '')}>
      <TopBar pickers={pickers} inert={covered} />
      {health.down && (
        <div class="banner" role="alert">
          Cannot reach the API at <span class="key-text">{api.base}</span>. Retrying every few seconds…
        </div>
      )}
      <main class="main">
        <Breadcrumbs path={folderPath} onOpen={openFolder} inert={covered} />
        <Toolbar
          query={query}
          searchAll={searchAll}
          onQuery={(q) => { view.set({ query: q }); selection.clear(); }}
          onSearchAll={(all) => { view.set({ searchAll: all }); selection.clear(); }}
          selectedCount={selection.count}
          selectionActions={selectionActions}
          onClearSelection={selection.clear}
          refreshing={refreshing}
          onRefresh={load}
          onZipFolder={folder && folder.fileCount > 0 ? () => startDownload(archiveUrl(api.base, folder.path)) : undefined}
          inert={covered}
        />
        <div class="content">
          <div class="listing" inert={covered}>
            <ListingView
              listing={listing} refreshing={refreshing} onRetry={load}
              folder={folder} rows={rows} query={query} searchAll={searchAll} onSearchAll={() => view.set({ searchAll: true })}
              order={order} onSort={sort} selection={selection} onOpen={onOpen} rowActions={rowActions}
              current={preview.key} onPickFiles={() => fileInput.current?.click()}
            />
          </div>
          {preview.file && <PreviewPanel file={preview.file} onClose={preview.close} onDelete={(f) => deletion.ask([f])} />}
        </div>
        {folder && folder.fileCount > 0 && (
          <p class="summary">
            {searching
              ? `${plural(rows.length, 'match', 'matches')} in the whole bucket`
              : query.trim()
              ? `${formatCount(rows.length)} of ${plural(folder.folders.size + folder.files.length, 'item')} here match`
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
      {deletion.question && <DeleteDialog q={deletion.question} onCancel={deletion.cancel} onConfirm={deletion.confirm} />}
      {uploads.question && <ReplaceDialog q={uploads.question} onAnswer={uploads.answer} />}
      <div class="visually-hidden" role="status">
        {listing.state === 'ready' && refreshing ? 'Refreshing' : ''}
      </div>
    </div>
  );
}
