// The bucket's listing: one request at a time (a refresh asked for meanwhile
// runs once after it), the folder tree built once per listing. It stays fresh
// on its own: when the tab is shown again, every 30 s while it is visible, and
// after a failure with a growing pause, until the store answers again.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { isApiError } from '../api';
import { useApi } from '../context';
import { describeError, type Described } from '../errors';
import { buildTree, type Folder } from '../tree';

export type ListingState =
  | { state: 'loading' }
  | { state: 'error'; error: Described; retryIn: number }
  | { state: 'ready'; root: Folder; arrivedAt: number };

declare global {
  interface Window {
    // Read by the browser tests' benchmark.
    bucketdeskTimings?: { listingToView: number[] };
  }
}

export const REFRESH_EVERY_MS = 30_000;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30_000;

export interface ListingControl {
  listing: ListingState;
  refreshing: boolean;
  load(): void;
  // Soon, once a burst of changes (finished uploads, deletions) has settled.
  scheduleRefresh(): void;
  // A listing started now: the tree as the store has it, or null if it failed.
  fresh(): Promise<Folder | null>;
}

type Waiter = (root: Folder | null) => void;

export function useListing(onUnreachable: () => void): ListingControl {
  const api = useApi();
  const [listing, setListing] = useState<ListingState>({ state: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const st = useRef({ inFlight: false, again: false, timer: 0, retryTimer: 0, failures: 0, next: [] as Waiter[] }).current;
  const unreachable = useRef(onUnreachable);
  unreachable.current = onUnreachable;

  const load = useCallback(() => {
    if (st.inFlight) {
      st.again = true;
      return;
    }
    st.inFlight = true;
    clearTimeout(st.retryTimer);
    const waiters = st.next;
    st.next = [];
    let root: Folder | null = null;
    setRefreshing(true);
    api
      .listFiles()
      .then(
        ({ files, arrivedAt }) => {
          performance.mark('listing-parsed');
          root = buildTree(files);
          performance.mark('tree-built');
          st.failures = 0;
          setListing({ state: 'ready', root, arrivedAt });
        },
        (e: unknown) => {
          const error = describeError(e);
          const retryIn = error.transient ? Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** st.failures++) : 0;
          if (retryIn) st.retryTimer = window.setTimeout(load, retryIn);
          setListing({ state: 'error', error, retryIn });
          if (isApiError(e, 'unreachable')) unreachable.current();
        },
      )
      .finally(() => {
        st.inFlight = false;
        setRefreshing(false);
        for (const w of waiters) w(root);
        if (st.again) {
          st.again = false;
          load();
        }
      });
  }, [api]);

  const scheduleRefresh = useCallback(() => {
    clearTimeout(st.timer);
    st.timer = window.setTimeout(load, 300);
  }, [load]);

  const fresh = useCallback(() => {
    const p = new Promise<Folder | null>((resolve) => st.next.push(resolve));
    if (st.inFlight) st.again = true;
    else load();
    return p;
  }, [load]);

  useEffect(() => {
    load();
    const onShow = () => document.visibilityState === 'visible' && load();
    const every = window.setInterval(onShow, REFRESH_EVERY_MS);
    document.addEventListener('visibilitychange', onShow);
    return () => {
      clearInterval(every);
      clearTimeout(st.retryTimer);
      document.removeEventListener('visibilitychange', onShow);
    };
  }, []);

  // The time from the listing's arrival to the folder view on screen.
  useEffect(() => {
    if (listing.state !== 'ready') return;
    const start = listing.arrivedAt;
    performance.mark('view-committed');
    requestAnimationFrame(() =>
      setTimeout(() => {
        const ms = performance.now() - start;
        (window.bucketdeskTimings ??= { listingToView: [] }).listingToView.push(ms);
      }, 0),
    );
  }, [listing]);

  return { listing, refreshing, load, scheduleRefresh, fresh };
}
