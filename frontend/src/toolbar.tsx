// The filter (this folder or the whole bucket), the commands on the checked
// rows, and Refresh.
import type { SelectionAction } from './actions';
import { Icon } from './icons';

export interface ToolbarProps {
  query: string;
  searchAll: boolean;
  onQuery(q: string): void;
  onSearchAll(all: boolean): void;
  selectedCount: number;
  selectionActions: SelectionAction[];
  onClearSelection(): void;
  refreshing: boolean;
  onRefresh(): void;
  onNewFolder(): void;
  onZipFolder?: () => void; // "Download as zip" for the folder shown
  inert: boolean;
}

export function Toolbar(p: ToolbarProps) {
  return (
    <div class="toolbar" inert={p.inert}>
      <div class="search">
        <label class="visually-hidden" for="filter">
          {p.searchAll ? 'Search the whole bucket' : 'Filter names in this folder'}
        </label>
        <input id="filter" type="search" placeholder={p.searchAll ? 'Search the whole bucket' : 'Filter this folder'}
          value={p.query} onInput={(e) => p.onQuery(e.currentTarget.value)} />
        <label class="switch">
          <input type="checkbox" role="switch" checked={p.searchAll} onChange={(e) => p.onSearchAll(e.currentTarget.checked)} />
          Whole bucket
        </label>
      </div>
      <div class="toolbar-actions">
        {p.selectedCount > 0 && (
          <>
            <span class="muted">{p.selectedCount.toLocaleString('en')} selected</span>
            {p.selectionActions.map((a) => (
              <button key={a.id} type="button" class={'button' + (a.danger ? ' danger' : '')} onClick={a.run}>
                {a.icon && <Icon name={a.icon} />} {a.label}
              </button>
            ))}
            <button type="button" class="button" onClick={p.onClearSelection}>
              Clear selection
            </button>
          </>
        )}
        <button type="button" class="button" onClick={p.onNewFolder} aria-label="New folder" title="New folder">
          <Icon name="newFolder" />
          <span class="wide-only">New folder</span>
        </button>
        {p.onZipFolder && (
          <button type="button" class="button" onClick={p.onZipFolder} aria-label="Download as zip: this folder" title="Download this folder as zip">
            <Icon name="download" />
            <span class="wide-only">Download as zip</span>
          </button>
        )}
        <button type="button" class="button" onClick={p.onRefresh} disabled={p.refreshing}
          aria-label={p.refreshing ? 'Refreshing the listing' : 'Refresh the listing'} title="Refresh">
          <Icon name="refresh" />
          <span class="wide-only">{p.refreshing ? 'Refreshing…' : 'Refresh'}</span>
        </button>
      </div>
    </div>
  );
}
