// The open folder lives in the location hash ("#/a/b/"), so that reload, Back
// and Forward keep the place.
import { useEffect, useState } from 'preact/hooks';
import { folderFromHash, hashForFolder } from '../keys';

export function useLocationFolder(): [string, (path: string) => void] {
  const [folderPath, setFolderPath] = useState(() => folderFromHash(location.hash));
  useEffect(() => {
    const onHash = () => setFolderPath(folderFromHash(location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);
  const go = (path: string) => {
    location.hash = hashForFolder(path);
    setFolderPath(path);
  };
  return [folderPath, go];
}
