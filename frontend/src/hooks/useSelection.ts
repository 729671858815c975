// The checked rows of the view, by row id.
import { useMemo, useState } from 'preact/hooks';
import { rowId } from '../filelist';
import type { Row } from '../tree';

export interface Selection {
  selected: ReadonlySet<string>;
  count: number; // checked rows among those in view
  toggle(r: Row): void;
  toggleAll(): void;
  clear(): void;
  rows(): Row[]; // the checked rows in view
}

export function useSelection(rows: Row[]): Selection {
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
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
      setSelected(next);
    },
    toggleAll() {
      const all = rows.length > 0 && rows.every((r) => selected.has(rowId(r)));
      setSelected(all ? new Set() : new Set(rows.map(rowId)));
    },
    clear: () => selected.size && setSelected(new Set()),
    rows: () => rows.filter((r) => selected.has(rowId(r))),
  };
}
