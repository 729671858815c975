// The page: its regions, each taking what it needs from the page's store.
import { ContextMenu } from './dialogs/contextmenu';
import { DeleteDialog } from './dialogs/deletedialog';
import { MoveDialog } from './dialogs/movedialog';
import { NameDialog } from './dialogs/namedialog';
import { ReplaceDialog } from './dialogs/replacedialog';
import { Breadcrumbs } from './listing/breadcrumbs';
import { ListingView } from './listing/listingview';
import { Toolbar } from './listing/toolbar';
import { OpPanel } from './operations/oppanel';
import { PreviewPanel } from './preview/previewpanel';
import { formatCount, formatSize, plural } from './shared/format';
import { Icon } from './shared/icons';
import { PageContext, usePage, usePageStore } from './store';
import { TopBar } from './topbar';
import { ResumeOffer } from './transfers/resumeoffer';
import { TransfersPanel } from './transfers/transferspanel';

export function App() {
  return (
    <PageContext.Provider value={usePageStore()}>
      <Layout />
    </PageContext.Provider>
  );
}

function Layout() {
  const { api, apiDown, preview, covered, drag, view, commands, deletion, uploads, listing } = usePage();
  return (
    <div class={'app' + (preview.file ? ' with-preview' : '')}>
      <TopBar />
      {apiDown && (
        <div class="banner" role="alert">
          Cannot reach the API at <span class="key-text">{api.base}</span>. Retrying every few seconds…
        </div>
      )}
      <main class="main">
        <Breadcrumbs />
        <Toolbar />
        <div class="content">
          <div class="listing" inert={covered}>
            <ListingView />
          </div>
          {preview.file && <PreviewPanel file={preview.file} onClose={preview.close} onDelete={(f) => deletion.ask([f])} />}
        </div>
        <Summary />
      </main>
      <ResumeOffer />
      <OpPanel />
      <TransfersPanel />
      {drag.dragging && (
        <div class="drop-overlay" aria-hidden="true">
          <div>
            <Icon name="upload" />
            <p>Drop to upload to “{drag.into ?? (view.path || 'All files')}”</p>
          </div>
        </div>
      )}
      {commands.menu && <ContextMenu menu={commands.menu} onClose={commands.closeMenu} />}
      {deletion.question && <DeleteDialog q={deletion.question} onCancel={deletion.cancel} onConfirm={deletion.confirm} />}
      {commands.name && <NameDialog q={commands.name} onClose={commands.closeName} />}
      {commands.move && <MoveDialog q={commands.move} onCancel={commands.closeMove} onMove={commands.confirmMove} />}
      {uploads.question && <ReplaceDialog q={uploads.question} onAnswer={uploads.answer} />}
      <div class="visually-hidden" role="status">
        {listing.listing.state === 'ready' && listing.refreshing ? 'Refreshing' : ''}
      </div>
    </div>
  );
}

// Under the list: what is here, or what the filter or the search matched.
function Summary() {
  const { folder, searching, index, rows, view, listing } = usePage();
  const here = folder ? folder.folders.size + folder.files.length : 0;
  if (!folder || !(here > 0 || searching)) return null;
  const complete = listing.listing.state === 'ready' && listing.listing.complete;
  return (
    <p class="summary">
      {searching
        ? index.index.state === 'ready' ? `${plural(rows.length, 'match', 'matches')} in the whole bucket` : 'Searching the whole bucket…'
        : view.query.trim()
        ? `${formatCount(rows.length)} of ${plural(here, 'item')} here match`
        : `${plural(folder.folders.size, 'folder')} · ${plural(folder.files.length, 'file')} here, ${formatSize(folder.totalSize)}`}
      {!searching && !complete && <span class="muted"> · reading more…</span>}
    </p>
  );
}

