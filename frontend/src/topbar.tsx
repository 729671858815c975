// The header: the name and the upload buttons (with their hidden file inputs).
import type { RefObject } from 'preact';
import { Icon } from './icons';

export interface Pickers {
  files: RefObject<HTMLInputElement>;
  folder: RefObject<HTMLInputElement>;
  onPicked(e: Event): void;
}

export function TopBar({ pickers, inert }: { pickers: Pickers; inert: boolean }) {
  return (
    <header class="topbar" inert={inert}>
      <h1 class="brand">
        <a href="#/" aria-label="bucketdesk: all files">
          <Icon name="folder" /> bucketdesk
        </a>
      </h1>
      <div class="top-actions">
        <button type="button" class="button primary" onClick={() => pickers.files.current?.click()}>
          <Icon name="upload" /> Upload<span class="wide-only"> files</span>
        </button>
        <button type="button" class="button" onClick={() => pickers.folder.current?.click()}>
          <Icon name="folderUp" /> <span class="wide-only">Upload folder</span>
          <span class="narrow-label" aria-hidden="true">Folder</span>
        </button>
        <input ref={pickers.files} type="file" multiple hidden onChange={pickers.onPicked} data-testid="file-input" />
        <input ref={pickers.folder} type="file" multiple hidden onChange={pickers.onPicked} data-testid="folder-input" {...{ webkitdirectory: true }} />
      </div>
    </header>
  );
}
