// The open folder and how it is viewed live in the location hash
// ("#/a/b/?q=report&sort=size-desc"), so that reload, Back, Forward and a
// copied link keep them. Opening a folder is a history step; typing in the
// filter or sorting only rewrites the current one.
import { useEffect, useState } from 'preact/hooks';
import { folderFromHash, hashForFolder } from '../shared/keys';
import type { SortColumn, SortOrder } from '../shared/tree';

export interface ViewOptions {
  query: string;
  searchAll: boolean;
  order: SortOrder;
}

const COLUMNS: SortColumn[] = ['name', 'size', 'modified'];
const DEFAULT: ViewOptions = { query: '', searchAll: false, order: { column: 'name', descending: false } };

export function viewFromHash(hash: string): ViewOptions {
  const i = hash.indexOf('?');
  if (i < 0) return DEFAULT;
  const q = new URLSearchParams(hash.slice(i + 1));
  const [col, dir] = (q.get('sort') ?? '').split('-');
  const column = COLUMNS.includes(col as SortColumn) ? (col as SortColumn) : 'name';
  return { query: q.get('q') ?? '', searchAll: q.get('in') === 'all', order: { column, descending: dir === 'desc' } };
}

export function hashFor(path: string, v: ViewOptions): string {
  const q = new URLSearchParams();
  if (v.query) q.set('q', v.query);
  if (v.searchAll) q.set('in', 'all');
  if (v.order.column !== 'name' || v.order.descending) q.set('sort', `${v.order.column}-${v.order.descending ? 'desc' : 'asc'}`);
  const query = q.toString();
  return hashForFolder(path) + (query ? '?' + query : '');
}

export interface LocationView extends ViewOptions {
  path: string;
  go(path: string): void; // opens a folder with the default view
  set(change: Partial<ViewOptions>): void;
}

export function useLocationFolder(): LocationView {
  const read = () => ({ path: folderFromHash(location.hash), ...viewFromHash(location.hash) });
  const [state, setState] = useState(read);
  useEffect(() => {
    const onHash = () => setState(read());
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);
  return {
    ...state,
    go(path) {
      location.hash = hashFor(path, { ...DEFAULT, order: state.order });
      setState({ path, ...DEFAULT, order: state.order });
    },
    set(change) {
      const next = { ...state, ...change };
      history.replaceState(history.state, '', hashFor(next.path, next));
      setState(next);
    },
  };
}
