// The file shown in the side panel, as a step in the history: Back closes it
// (on a phone it covers the page, and Back must not leave the page instead).
// Focus goes back where it was when the preview closes.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { folderOf } from '../shared/keys';
import { findFolder, type FileEntry, type Folder } from '../shared/tree';

export interface Preview {
  key: string | null;
  file: FileEntry | null;
  open(key: string): void;
  close(): void;
  forget(keys: string[]): void; // the keys are going: close if one is shown
}

const previewIn = (state: unknown): string | null =>
  typeof state === 'object' && state !== null && typeof (state as { preview?: unknown }).preview === 'string'
    ? (state as { preview: string }).preview
    : null;

// The file is looked up in the open folder, else in the whole bucket's tree
// when a search has read it.
export function usePreview(folder: Folder | null, root: Folder | null): Preview {
  const [key, setKey] = useState<string | null>(() => previewIn(history.state));
  const opener = useRef<HTMLElement | null>(null);
  const file = useMemo(() => {
    if (key === null) return null;
    const dir = folderOf(key);
    const inFolder = folder && folder.path === dir ? folder.files.find((f) => f.key === key) : undefined;
    if (inFolder || !root) return inFolder ?? null;
    return findFolder(root, dir).files.find((f) => f.key === key) ?? null;
  }, [folder, root, key]);

  useEffect(() => {
    const onPop = () => {
      const k = previewIn(history.state);
      setKey(k);
      if (k === null) restoreFocus();
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  const restoreFocus = () => {
    const el = opener.current;
    if (el?.isConnected) el.focus();
    else document.getElementById('file-list')?.focus();
  };

  const close = () => {
    if (previewIn(history.state) !== null) history.back(); // popstate clears it
    else {
      setKey(null);
      restoreFocus();
    }
  };

  return {
    key,
    file,
    open(k) {
      if (previewIn(history.state) !== null) history.replaceState({ preview: k }, '');
      else {
        opener.current = document.activeElement as HTMLElement;
        history.pushState({ preview: k }, '');
      }
      setKey(k);
    },
    close,
    forget(keys) {
      if (key !== null && keys.includes(key)) close();
    },
  };
}
