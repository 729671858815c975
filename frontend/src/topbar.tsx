// The header: the name and the upload buttons (with their hidden file inputs).
import { Icon } from './shared/icons';
import { usePage } from './store';
import { filesFromInput } from './transfers/drop';

export function TopBar() {
  const { filePicker, folderPicker, uploads, covered } = usePage();
  const onPicked = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    if (input.files) uploads.start(filesFromInput(input.files));
    input.value = '';
  };
  return (
    <header class="topbar" inert={covered}>
      <h1 class="brand">
        <a href="#/" aria-label="bucketdesk: all files">
          <Icon name="folder" /> bucketdesk
        </a>
      </h1>
      <div class="top-actions">
        <button type="button" class="button primary" onClick={() => filePicker.current?.click()}>
          <Icon name="upload" /> Upload<span class="wide-only"> files</span>
        </button>
        <button type="button" class="button" onClick={() => folderPicker.current?.click()}>
          <Icon name="folderUp" /> <span class="wide-only">Upload folder</span>
          <span class="narrow-label" aria-hidden="true">Folder</span>
        </button>
        <input ref={filePicker} type="file" multiple hidden onChange={onPicked} data-testid="file-input" />
        <input ref={folderPicker} type="file" multiple hidden onChange={onPicked} data-testid="folder-input" {...{ webkitdirectory: true }} />
      </div>
    </header>
  );
}
