// The open folder, read with GET /api/browse: the first page is shown as soon
// as it arrives, the rest are added as they come. A refresh of the same folder
// reads it afresh beside the one shown and swaps it in once complete, so rows
// do not jump. One read at a time: opening another folder stops the last one.
// It stays fresh on its own: when the tab is shown again, every 30 s while it
// is visible (a folder of up to AUTO_REFRESH_MAX entries: a larger one costs
// a read of every page each time), and after a failure with a growing pause.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useApi } from '../api/context';
import { describeError, isApiError, type Described } from '../api/errors';
import type { Folder } from '../shared/tree';
import { addPage, emptyFolder, readPages } from './folderpage';

export type ListingState =
  | { state: 'loading' }
  | { state: 'error'; error: Described; retryIn: number }
  | { state: 'ready'; root: Folder; arrivedAt: number; complete: boolean; version: number };

declare global {
  interface Window {
    // Read by the browser tests' benchmark.
    // listingToView: a folder's first page arriving to its rows on screen;
    // folderComplete: to its last page on screen; searchToView: the whole
    // bucket's listing arriving to the search's rows on screen.
    bucketdeskTimings?: { listingToView: number[]; folderComplete: number[]; searchToView: number[] };
  }
}

export const REFRESH_EVERY_MS = 30_000;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30_000;
// Later pages re-sort the rows: at most this often.
const SHOW_EVERY_MS = 250;
// A folder holds any number of files; the page keeps at most this many.
export const MAX_FOLDER_ENTRIES = 1_000_000;
export const AUTO_REFRESH_MAX = 10_000;

// Pushes the time from `start` to the next frame drawn.
export function timeToFrame(start: number, what: 'listingToView' | 'folderComplete' | 'searchToView') {
  requestAnimationFrame(() =>
    setTimeout(() => {
      const t = (window.bucketdeskTimings ??= { listingToView: [], folderComplete: [], searchToView: [] });
      t[what].push(performance.now() - start);
    }, 0),
  );
}

export interface ListingControl {
  listing: ListingState;
  refreshing: boolean;
  load(): void;
  // Soon, once a burst of changes (finished uploads, deletions) has settled.
  scheduleRefresh(): void;
}

export function useListing(path: string, onUnreachable: () => void): ListingControl {
  const api = useApi();
  const [listing, setListing] = useState<ListingState>({ state: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const st = useRef({ ctl: null as AbortController | null, path: null as string | null, timer: 0, retryTimer: 0, failures: 0, version: 0, entries: 0 }).current;
  const unreachable = useRef(onUnreachable);
  unreachable.current = onUnreachable;
  const pathRef = useRef(path);
  pathRef.current = path;

  const load = useCallback(() => {
    const want = pathRef.current;
    const same = st.path === want;
    st.ctl?.abort();
    const ctl = (st.ctl = new AbortController());
    st.path = want;
    clearTimeout(st.retryTimer);
    if (!same) setListing({ state: 'loading' });
    setRefreshing(true);
    const folder = emptyFolder(want);
    let first = true;
    let shown = 0;
    let arrivedAt = 0;
    readPages((p, c) => api.browse(p, c, ctl.signal), want, MAX_FOLDER_ENTRIES, (page, last) => {
      if (ctl.signal.aborted) return false;
      addPage(folder, page);
      if (first) arrivedAt = page.arrivedAt;
      if (last) st.entries = folder.files.length + folder.folders.size;
      // A new folder shows its first page at once, then at most every SHOW_EVERY_MS.
      const now = performance.now();
      if (same ? last : first || last || now - shown > SHOW_EVERY_MS) {
        shown = now;
        setListing({ state: 'ready', root: folder, arrivedAt, complete: last, version: ++st.version });
      }
      if (last) st.failures = 0;
      first = false;
      return true;
    })
      .catch((e: unknown) => {
        if (ctl.signal.aborted) return;
        const error = describeError(e);
        const retryIn = error.transient ? Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** st.failures++) : 0;
        if (retryIn) st.retryTimer = window.setTimeout(load, retryIn);
        setListing({ state: 'error', error, retryIn });
        if (isApiError(e, 'unreachable')) unreachable.current();
      })
      .finally(() => {
        if (st.ctl === ctl) {
          st.ctl = null;
          setRefreshing(false);
        }
      });
  }, [api]);

  const scheduleRefresh = useCallback(() => {
    clearTimeout(st.timer);
    st.timer = window.setTimeout(load, 300);
  }, [load]);

  useEffect(() => {
    load();
  }, [path]);

  useEffect(() => {
    const onShow = () => document.visibilityState === 'visible' && !st.ctl && load();
    const every = window.setInterval(() => st.entries <= AUTO_REFRESH_MAX && onShow(), REFRESH_EVERY_MS);
    document.addEventListener('visibilitychange', onShow);
    return () => {
      clearInterval(every);
      clearTimeout(st.retryTimer);
      st.ctl?.abort();
      document.removeEventListener('visibilitychange', onShow);
    };
  }, []);

  // The time from the first page's arrival to the folder view on screen, and
  // to the whole folder on screen.
  const timed = useRef({ first: 0, complete: 0 });
  useEffect(() => {
    if (listing.state !== 'ready') return;
    const start = listing.arrivedAt;
    if (timed.current.first !== start) {
      timed.current.first = start;
      performance.mark('view-committed');
      timeToFrame(start, 'listingToView');
    }
    if (listing.complete && timed.current.complete !== start) {
      timed.current.complete = start;
      timeToFrame(start, 'folderComplete');
    }
  }, [listing]);

  return { listing, refreshing, load, scheduleRefresh };
}
