// The bucket's listing: one request at a time (a refresh asked for meanwhile
// runs once after it), the folder tree built once per listing.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { isApiError } from '../api';
import { useApi } from '../context';
import { buildTree, type Folder } from '../tree';

export type ListingState =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; root: Folder; arrivedAt: number };

declare global {
  interface Window {
    // Read by the browser tests' benchmark.
    bucketdeskTimings?: { listingToView: number[] };
  }
}

export interface ListingControl {
  listing: ListingState;
  refreshing: boolean;
  load(): void;
  // Soon, once a burst of changes (finished uploads, deletions) has settled.
  scheduleRefresh(): void;
}

export function useListing(onUnreachable: () => void): ListingControl {
  const api = useApi();
  const [listing, setListing] = useState<ListingState>({ state: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const st = useRef({ inFlight: false, again: false, timer: 0 }).current;
  const unreachable = useRef(onUnreachable);
  unreachable.current = onUnreachable;

  const load = useCallback(() => {
    if (st.inFlight) {
      st.again = true;
      return;
    }
    st.inFlight = true;
    setRefreshing(true);
    api
      .listFiles()
      .then(
        ({ files, arrivedAt }) => {
          performance.mark('listing-parsed');
          const root = buildTree(files);
          performance.mark('tree-built');
          setListing({ state: 'ready', root, arrivedAt });
        },
        (e: unknown) => {
          setListing({ state: 'error', message: e instanceof Error ? e.message : String(e) });
          if (isApiError(e, 'unreachable')) unreachable.current();
        },
      )
      .finally(() => {
        st.inFlight = false;
        setRefreshing(false);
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

  useEffect(load, []);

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

  return { listing, refreshing, load, scheduleRefresh };
}
