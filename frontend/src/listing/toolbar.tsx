// The filter (this folder or the whole bucket), the commands on the checked
// rows, New folder, the folder as a zip, and Refresh.
import { archiveUrl, startDownload } from '../api/content';
import { Icon } from '../shared/icons';
import { usePage } from '../store';

export function Toolbar() {
  const { api, view, selection, commands, listing, folder, covered, refresh, query, searchAll } = usePage();
  const { refreshing } = listing;
  const zip = folder && folder.folders.size + folder.files.length > 0 ? folder : null;
  return (
    <div class="toolbar" inert={covered}>
      <div class="search">
        <label class="visually-hidden" for="filter">
          {view.searchAll ? 'Search the whole bucket' : 'Filter names in this folder'}
        </label>
        <input id="filter" type="search" placeholder={view.searchAll ? 'Search the whole bucket' : 'Filter this folder'}
          value={view.query} onInput={(e) => query(e.currentTarget.value)} />
        <label class="switch">
          <input type="checkbox" role="switch" checked={view.searchAll} onChange={(e) => searchAll(e.currentTarget.checked)} />
          Whole bucket
        </label>
      </div>
      <div class="toolbar-actions">
        {selection.count > 0 && (
          <>
            <span class="muted">{selection.count.toLocaleString('en')} selected</span>
            {commands.selectionActions.map((a) => (
              <button key={a.id} type="button" class={'button' + (a.danger ? ' danger' : '')} onClick={a.run}>
                {a.icon && <Icon name={a.icon} />} {a.label}
              </button>
            ))}
            <button type="button" class="button" onClick={selection.clear}>
              Clear selection
            </button>
          </>
        )}
        <button type="button" class="button" onClick={commands.newFolder} aria-label="New folder" title="New folder">
          <Icon name="newFolder" />
          <span class="wide-only">New folder</span>
        </button>
        {zip && (
          <button type="button" class="button" onClick={() => startDownload(archiveUrl(api.base, zip.path))}
            aria-label="Download as zip: this folder" title="Download this folder as zip">
            <Icon name="download" />
            <span class="wide-only">Download as zip</span>
          </button>
        )}
        <button type="button" class="button" onClick={refresh} disabled={refreshing}
          aria-label={refreshing ? 'Refreshing the listing' : 'Refresh the listing'} title="Refresh">
          <Icon name="refresh" />
          <span class="wide-only">{refreshing ? 'Refreshing…' : 'Refresh'}</span>
        </button>
      </div>
    </div>
  );
}
