// The running deletion or move (runner.ts) as the page's state.
import { useMemo, useRef, useState } from 'preact/hooks';
import { useApi } from '../api/context';
import { OperationRunner, type OpRequest, type OpState } from './runner';

export interface Operation {
  op: OpState | null;
  run(req: OpRequest, what: string, total: number | null): void;
  stop(): void;
  retryFailed(): void;
  replaceSkipped(): void;
  dismiss(): void;
}

export function useOperation(onSettled: () => void): Operation {
  const api = useApi();
  const [op, setOp] = useState<OpState | null>(null);
  const settled = useRef(onSettled);
  settled.current = onSettled;
  const runner = useMemo(() => new OperationRunner(api, setOp, () => settled.current()), [api]);
  const { run, stop, retryFailed, replaceSkipped, dismiss } = runner;
  return { op, run, stop, retryFailed, replaceSkipped, dismiss };
}
