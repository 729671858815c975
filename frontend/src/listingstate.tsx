// The listing area: loading, the error with Retry, the empty folder, or the
// rows (with a note when the filter matches nothing).
import type { RowAction } from './actions';
import { ErrorNote } from './errors';
import { FileList, type FileListProps } from './filelist';
import { formatSize } from './format';
import type { IndexState } from './hooks/useBucketIndex';
import type { ListingState } from './hooks/useListing';
import type { Selection } from './hooks/useSelection';
import { Icon } from './icons';
import type { Folder, Row, SortColumn, SortOrder } from './tree';

export interface ListingViewProps {
  listing: ListingState;
  refreshing: boolean;
  onRetry(): void;
  folder: Folder | null;
  rows: Row[];
  query: string;
  searchAll: boolean;
  onSearchAll(): void;
  order: SortOrder;
  onSort(column: SortColumn): void;
  selection: Selection;
  onOpen(row: Row): void;
  rowActions: RowAction[];
  current: string | null;
  onPickFiles(): void;
  index: IndexState; // the whole bucket, for the search
  handlers: Pick<FileListProps, 'onRange' | 'onSelectAll' | 'onMenu' | 'onRename' | 'onDelete' | 'onParent' | 'onDragStart'>;
}

export function ListingView(p: ListingViewProps) {
  const searching = p.searchAll && p.query.trim() !== '';
  if (p.listing.state === 'loading') {
    return (
      <div class="state" role="status">
        <span class="spinner" aria-hidden="true" /> Loading files…
      </div>
    );
  }
  if (p.listing.state === 'error') {
    return (
      <div class="state error" role="alert">
        <p class="state-title">The files could not be listed.</p>
        <div class="error-text">
          <ErrorNote error={p.listing.error} suffix={p.listing.retryIn ? ' — retrying' : ''} />
        </div>
        <button type="button" class="button primary" onClick={p.onRetry} disabled={p.refreshing}>
          <Icon name="refresh" /> {p.refreshing ? 'Retrying…' : p.listing.retryIn ? 'Retry now' : 'Retry'}
        </button>
      </div>
    );
  }
  if (searching && p.index.state !== 'ready') {
    return p.index.state === 'error' ? (
      <div class="state error" role="alert">
        <p class="state-title">The bucket could not be searched.</p>
        <div class="error-text"><ErrorNote error={p.index.error} /></div>
      </div>
    ) : (
      <div class="state" role="status">
        <span class="spinner" aria-hidden="true" /> Reading the whole bucket to search it…
        {p.index.state === 'loading' && p.index.bytes > 0 ? ` ${formatSize(p.index.bytes)} read` : ''}
      </div>
    );
  }
  const folder = p.folder!;
  if (folder.files.length === 0 && folder.folders.size === 0 && !searching) {
    return (
      <div class="state">
        <p class="state-title">{folder.parent ? 'This folder is empty.' : 'This bucket is empty.'}</p>
        <p>Drop files or folders anywhere on this page, or choose them with “Upload files”.</p>
        <button type="button" class="button primary" onClick={p.onPickFiles}>
          <Icon name="upload" /> Upload files
        </button>
      </div>
    );
  }
  const q = p.query.trim();
  return (
    <>
      <FileList
        rows={p.rows}
        order={p.order}
        showPaths={searching}
        selected={p.selection.selected}
        onSort={p.onSort}
        onToggle={p.selection.toggle}
        onToggleAll={p.selection.toggleAll}
        onOpen={p.onOpen}
        actions={p.rowActions}
        current={p.current}
        {...p.handlers}
      />
      {p.rows.length === 0 && (
        <div class="state overlay-state">
          <p>{searching ? `No file in the bucket matches “${q}”.` : `Nothing in this folder matches “${q}”.`}</p>
          {!p.searchAll && (
            <button type="button" class="button" onClick={p.onSearchAll}>
              Search the whole bucket
            </button>
          )}
        </div>
      )}
    </>
  );
}
