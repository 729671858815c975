// The listing area: loading, the error with Retry, the empty folder, or the
// rows (with a note when the filter matches nothing).
import { ErrorNote } from '../shared/errornote';
import { formatSize } from '../shared/format';
import { Icon } from '../shared/icons';
import { usePage } from '../store';
import { FileList } from './filelist';

export function ListingView() {
  const { shown: listing, listing: { refreshing, load }, index: { index }, folder: open, rows, view, searching, filePicker } = usePage();
  if (listing.state === 'loading') {
    return (
      <div class="state" role="status">
        <span class="spinner" aria-hidden="true" /> Loading files…
      </div>
    );
  }
  if (listing.state === 'error') {
    return (
      <div class="state error" role="alert">
        <p class="state-title">The files could not be listed.</p>
        <div class="error-text">
          <ErrorNote error={listing.error} suffix={listing.retryIn ? ' — retrying' : ''} />
        </div>
        <button type="button" class="button primary" onClick={load} disabled={refreshing}>
          <Icon name="refresh" /> {refreshing ? 'Retrying…' : listing.retryIn ? 'Retry now' : 'Retry'}
        </button>
      </div>
    );
  }
  if (searching && index.state !== 'ready') {
    return index.state === 'error' ? (
      <div class="state error" role="alert">
        <p class="state-title">The bucket could not be searched.</p>
        <div class="error-text"><ErrorNote error={index.error} /></div>
      </div>
    ) : (
      <div class="state" role="status">
        <span class="spinner" aria-hidden="true" /> Reading the whole bucket to search it…
        {index.state === 'loading' && index.bytes > 0 ? ` ${formatSize(index.bytes)} read` : ''}
      </div>
    );
  }
  const folder = open!; // the listing is in
  if (folder.files.length === 0 && folder.folders.size === 0 && !searching) {
    return (
      <div class="state">
        <p class="state-title">{folder.parent ? 'This folder is empty.' : 'This bucket is empty.'}</p>
        <p>Drop files or folders anywhere on this page, or choose them with “Upload files”.</p>
        <button type="button" class="button primary" onClick={() => filePicker.current?.click()}>
          <Icon name="upload" /> Upload files
        </button>
      </div>
    );
  }
  const q = view.query.trim();
  return (
    <>
      <FileList />
      {rows.length === 0 && (
        <div class="state overlay-state">
          <p>{searching ? `No file in the bucket matches “${q}”.` : `Nothing in this folder matches “${q}”.`}</p>
          {!view.searchAll && (
            <button type="button" class="button" onClick={() => view.set({ searchAll: true })}>
              Search the whole bucket
            </button>
          )}
        </div>
      )}
    </>
  );
}
