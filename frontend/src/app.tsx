// The page: composes the hooks that hold its state and the regions that show it.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { Breadcrumbs } from './breadcrumbs';
import { archiveUrl, startDownload } from './content';
import { ContextMenu } from './contextmenu';
import { useApi } from './context';
import { DeleteDialog } from './deletedialog';
import { filesFromInput } from './drop';
import { parentPath } from './folderpage';
import { formatCount, formatSize, plural } from './format';
import { useBucketIndex } from './hooks/useBucketIndex';
import { useCommands } from './hooks/useCommands';
import { useDeletion } from './hooks/useDeletion';
import { useDropTarget } from './hooks/useDropTarget';
import { useHealth } from './hooks/useHealth';
import { useListing } from './hooks/useListing';
import { useLocationFolder } from './hooks/useLocationFolder';
import { useMedia } from './hooks/useMedia';
import { useOperation } from './hooks/useOperation';
import { usePreview } from './hooks/usePreview';
import { useSelection } from './hooks/useSelection';
import { useUnloadGuard } from './hooks/useUnloadGuard';
import { useUploads } from './hooks/useUploads';
import { Icon } from './icons';
import { ListingView } from './listingstate';
import { MoveDialog } from './movedialog';
import { NameDialog } from './namedialog';
import { OpPanel } from './oppanel';
import { PreviewPanel } from './previewpanel';
import { ReplaceDialog } from './replacedialog';
import { ResumeOffer } from './resume-offer';
import { Toolbar } from './toolbar';
import { TopBar } from './topbar';
import { Transfers } from './transfers';
import { TransfersPanel } from './transferspanel';
import { folderRows, isFolder, searchBucket, type Row, type SortColumn } from './tree';

export function App() {
  const api = useApi();
  const view = useLocationFolder();
  const { path: folderPath, query, searchAll, order } = view;
  const health = useHealth(() => load());
  const { listing, refreshing, load, scheduleRefresh } = useListing(folderPath, () => health.checkNow());
  const searching = searchAll && query.trim() !== '';
  const { index, reload: reloadIndex } = useBucketIndex(searching);
  const refresh = () => {
    load();
    if (index.state !== 'idle') reloadIndex();
  };
  // On a phone the preview covers the page: what is under it is out of reach.
  const narrow = useMedia('(max-width: 640px)');

  // Finished uploads change the listing; refresh once they settle.
  const transfers = useMemo(() => new Transfers(api, (t) => t.state === 'done' && scheduleRefresh()), []);

  // The listing of another folder stays out of view while this one loads.
  const folder = listing.state === 'ready' && listing.root.path === folderPath ? listing.root : null;
  const shown = folder ? listing : listing.state === 'ready' ? { state: 'loading' as const } : listing;
  const indexRoot = index.state === 'ready' ? index.root : null;
  const rows: Row[] = useMemo(() => {
    if (searching) return indexRoot ? searchBucket(indexRoot, query, order) : [];
    return folder ? folderRows(folder, query, order) : [];
  }, [folder, listing.state === 'ready' && listing.version, indexRoot, query, searching, order]);

  const selection = useSelection(rows);
  const preview = usePreview(folder, indexRoot);
  const uploads = useUploads(transfers, folderPath, scheduleRefresh);
  const operation = useOperation(() => {
    scheduleRefresh();
    if (index.state !== 'idle') reloadIndex();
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
  const onOpen = (r: Row) => (isFolder(r) ? openFolder(r.path) : preview.open(r.key));
  const commands = useCommands({ folderPath, selection, deletion, operation, onOpen, reload: load });
  const drag = useDropTarget({
    onFiles: (picked, into) => uploads.start(picked.files, picked.emptyFolders, into ?? folderPath),
    onRows: commands.dropRows,
  });
  useUnloadGuard(() => transfers.activeUploads > 0 || operation.op?.state === 'running');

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

  const sort = (column: SortColumn) =>
    view.set({ order: { column, descending: order.column === column ? !order.descending : column !== 'name' } });

  useEffect(() => {
    const name = folderPath.split('/').filter(Boolean).pop();
    document.title = name ? `${name} – bucketdesk` : 'bucketdesk';
  }, [folderPath]);

  const covered = narrow && preview.file !== null;
  const complete = listing.state === 'ready' && listing.complete;
  const here = folder ? folder.folders.size + folder.files.length : 0;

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
          selectionActions={commands.selectionActions}
          onClearSelection={selection.clear}
          refreshing={refreshing}
          onRefresh={refresh}
          onNewFolder={commands.newFolder}
          onZipFolder={folder && here > 0 ? () => startDownload(archiveUrl(api.base, folder.path)) : undefined}
          inert={covered}
        />
        <div class="content">
          <div class="listing" inert={covered}>
            <ListingView
              listing={shown} refreshing={refreshing} onRetry={load}
              folder={folder} rows={rows} query={query} searchAll={searchAll} onSearchAll={() => view.set({ searchAll: true })}
              order={order} onSort={sort} selection={selection} onOpen={onOpen} rowActions={commands.rowActions}
              current={preview.key} onPickFiles={() => fileInput.current?.click()} index={index}
              handlers={{
                onRange: selection.range, onSelectAll: selection.selectAll, onMenu: commands.openMenu, onRename: commands.rename,
                onDelete: commands.remove, onParent: () => folderPath && openFolder(parentPath(folderPath)), onDragStart: commands.dragStart,
              }}
            />
          </div>
          {preview.file && <PreviewPanel file={preview.file} onClose={preview.close} onDelete={(f) => deletion.ask([f])} />}
        </div>
        {folder && (here > 0 || searching) && (
          <p class="summary">
            {searching
              ? indexRoot ? `${plural(rows.length, 'match', 'matches')} in the whole bucket` : 'Searching the whole bucket…'
              : query.trim()
              ? `${formatCount(rows.length)} of ${plural(here, 'item')} here match`
              : `${plural(folder.folders.size, 'folder')} · ${plural(folder.files.length, 'file')} here, ${formatSize(folder.totalSize)}`}
            {!searching && !complete && <span class="muted"> · reading more…</span>}
          </p>
        )}
      </main>
      <ResumeOffer transfers={transfers} onUploaded={scheduleRefresh} />
      <OpPanel operation={operation} />
      <TransfersPanel transfers={transfers} />
      {drag.dragging && (
        <div class="drop-overlay" aria-hidden="true">
          <div>
            <Icon name="upload" />
            <p>Drop to upload to “{drag.into ?? (folderPath || 'All files')}”</p>
          </div>
        </div>
      )}
      {commands.menu && <ContextMenu menu={commands.menu} onClose={commands.closeMenu} />}
      {deletion.question && <DeleteDialog q={deletion.question} onCancel={deletion.cancel} onConfirm={deletion.confirm} />}
      {commands.name && <NameDialog q={commands.name} onClose={commands.closeName} />}
      {commands.move && <MoveDialog q={commands.move} onCancel={commands.closeMove} onMove={commands.confirmMove} />}
      {uploads.question && <ReplaceDialog q={uploads.question} onAnswer={uploads.answer} />}
      <div class="visually-hidden" role="status">
        {listing.state === 'ready' && refreshing ? 'Refreshing' : ''}
      </div>
    </div>
  );
}
