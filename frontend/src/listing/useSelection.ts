// The checked rows of the view, by row id, and the anchor a Shift-click
// extends from.
import { useMemo, useRef, useState } from 'preact/hooks';
import { rowId, type Row } from '../shared/tree';

export interface Selection {
  selected: ReadonlySet<string>;
  count: number; // checked rows among those in view
  toggle(r: Row): void;
  range(r: Row, from?: Row): void; // from the anchor (else `from`) to r, in view order
  toggleAll(): void;
  selectAll(): void;
  clear(): void;
  rows(): Row[]; // the checked rows in view
}

export function useSelection(rows: Row[]): Selection {
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const anchor = useRef<string | null>(null);
  const count = useMemo(
    () => (selected.size === 0 ? 0 : rows.reduce((n, r) => n + (selected.has(rowId(r)) ? 1 : 0), 0)),
    [rows, selected],
  );
  return {
    selected,
    count,
    toggle(r) {
      const id = rowId(r);
      const next = new Set(selected);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      anchor.current = id;
      setSelected(next);
    },
    range(r, start) {
      const id = rowId(r);
      if (anchor.current === null && start) anchor.current = rowId(start);
      const to = rows.indexOf(r);
      const from = anchor.current === null ? -1 : rows.findIndex((x) => rowId(x) === anchor.current);
      if (from < 0 || to < 0) {
        anchor.current = id;
        setSelected(new Set([...selected, id]));
        return;
      }
      const next = new Set(selected);
      for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(rowId(rows[i]));
      setSelected(next);
    },
    toggleAll() {
      const all = rows.length > 0 && rows.every((r) => selected.has(rowId(r)));
      setSelected(all ? new Set() : new Set(rows.map(rowId)));
    },
    selectAll: () => setSelected(new Set(rows.map(rowId))),
    clear() {
      anchor.current = null;
      if (selected.size) setSelected(new Set());
    },
    rows: () => rows.filter((r) => selected.has(rowId(r))),
  };
}
