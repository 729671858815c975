// The whole bucket as a tree, for the bucket-wide search only: read with
// GET /api/files when a search first needs it, kept until a refresh.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApi } from '../api/context';
import { describeError, type Described } from '../api/errors';
import { buildTree, type Folder } from '../shared/tree';
import { timeToFrame } from './useListing';

export type IndexState =
  | { state: 'idle' }
  | { state: 'loading'; bytes: number }
  | { state: 'error'; error: Described }
  | { state: 'ready'; root: Folder; arrivedAt: number };

export interface BucketIndex {
  index: IndexState;
  reload(): void;
}

export function useBucketIndex(wanted: boolean): BucketIndex {
  const api = useApi();
  const [index, setIndex] = useState<IndexState>({ state: 'idle' });
  const ctl = useRef<AbortController | null>(null);
  const reload = () => {
    ctl.current?.abort();
    const c = (ctl.current = new AbortController());
    let last = 0;
    setIndex({ state: 'loading', bytes: 0 });
    api
      .listFiles((bytes) => {
        const now = performance.now();
        if (now - last > 200) {
          last = now;
          if (!c.signal.aborted) setIndex({ state: 'loading', bytes });
        }
      }, c.signal)
      .then(
        ({ files, arrivedAt }) => !c.signal.aborted && setIndex({ state: 'ready', root: buildTree(files), arrivedAt }),
        (e: unknown) => !c.signal.aborted && setIndex({ state: 'error', error: describeError(e) }),
      );
  };
  useEffect(() => {
    if (wanted && (index.state === 'idle' || index.state === 'error')) reload();
  }, [wanted]);
  useEffect(() => () => ctl.current?.abort(), []);
  useEffect(() => {
    if (index.state === 'ready') timeToFrame(index.arrivedAt, 'searchToView');
  }, [index]);
  return { index, reload };
}
