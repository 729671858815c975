// The file shown in the side panel, and where the focus goes back when it closes.
import { useMemo, useRef, useState } from 'preact/hooks';
import { findFolder, type FileEntry, type Folder } from '../tree';

export interface Preview {
  key: string | null;
  file: FileEntry | null;
  open(key: string): void;
  close(): void;
  forget(keys: string[]): void; // the keys are going: close if one is shown
}

export function usePreview(root: Folder | null): Preview {
  const [key, setKey] = useState<string | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const file = useMemo(() => {
    if (!root || key === null) return null;
    const dir = findFolder(root, key.slice(0, key.lastIndexOf('/') + 1));
    return dir.files.find((f) => f.key === key) ?? null;
  }, [root, key]);
  return {
    key,
    file,
    open(k) {
      opener.current = document.activeElement as HTMLElement;
      setKey(k);
    },
    close() {
      setKey(null);
      const el = opener.current;
      if (el?.isConnected) el.focus();
      else document.getElementById('file-list')?.focus();
    },
    forget(keys) {
      if (key !== null && keys.includes(key)) setKey(null);
    },
  };
}
