// The rows of the current folder (or of a bucket-wide search) as a table that
// renders only the rows in view: a folder of 100,000 files costs a few dozen
// DOM rows.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { RowAction } from './actions';
import { FileRow } from './filerow';
import { isFolder, type Row, type SortColumn, type SortOrder } from './tree';

export const ROW_HEIGHT = 52;
const OVERSCAN = 8;

export function rowId(r: Row): string {
  return isFolder(r) ? 'd:' + r.path : 'f:' + r.key;
}

export interface FileListProps {
  rows: Row[];
  order: SortOrder;
  showPaths: boolean; // bucket-wide search: show each file's folder
  selected: ReadonlySet<string>;
  current: string | null; // the file in the preview
  onSort(column: SortColumn): void;
  onToggle(row: Row): void;
  onToggleAll(): void;
  onOpen(row: Row): void;
  onRange(row: Row, from?: Row): void; // Shift-click, Shift+arrow (from: the anchor when there is none)
  onSelectAll(): void;
  onMenu(row: Row, x: number, y: number): void;
  onRename(row: Row): void;
  onDelete(row: Row | null): void; // the selection, else this row
  onParent(): void;
  onDragStart(row: Row): void;
  actions: RowAction[]; // commands on each row, after Download
}

const COLUMNS: { column: SortColumn; label: string; cls: string }[] = [
  { column: 'name', label: 'Name', cls: 'c-name' },
  { column: 'size', label: 'Size', cls: 'c-size' },
  { column: 'modified', label: 'Last modified', cls: 'c-date' },
];

export function FileList(p: FileListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const focusIndex = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current!;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A new folder or search starts at the top.
  const first = p.rows[0];
  useEffect(() => {
    const el = scroller.current!;
    el.scrollTop = 0;
    setView((v) => ({ ...v, top: 0 }));
  }, [p.rows.length === 0 ? '' : rowId(first), p.showPaths]);

  const start = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(p.rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);

  // Arrow keys move between rows; a row scrolled out of the DOM is brought
  // back first, then focused once it is rendered.
  useLayoutEffect(() => {
    const i = focusIndex.current;
    if (i === null) return;
    const el = scroller.current!.querySelector<HTMLElement>(`[data-index="${i}"] .name-button`);
    if (el) {
      focusIndex.current = null;
      el.focus();
    }
  });

  const moveFocus = (to: number) => {
    const i = Math.max(0, Math.min(p.rows.length - 1, to));
    const el = scroller.current!;
    const top = i * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
    // A rendered row takes the focus at once, so that fast key presses add up.
    const target = el.querySelector<HTMLElement>(`[data-index="${i}"] .name-button`);
    if (target) {
      target.focus();
      return;
    }
    focusIndex.current = i;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const rowEl = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
    // The list itself has the focus after a folder opens: arrows enter it.
    if (!rowEl && e.target !== e.currentTarget) return;
    const i = rowEl ? Number(rowEl.dataset.index) : -1;
    const r = rowEl ? p.rows[i] : null;
    const mod = e.ctrlKey || e.metaKey;
    // Keys of the list, from a row (its checkbox included) or the list itself.
    const cmd =
      (e.key === 'a' || e.key === 'A') && mod ? () => p.onSelectAll()
      : e.key === 'Backspace' || (e.key === 'ArrowUp' && e.altKey) ? () => p.onParent()
      : e.key === 'Delete' ? () => p.onDelete(r)
      : r && e.key === 'F2' ? () => p.onRename(r)
      // Space on the row's name selects; on its checkbox it is the checkbox's own.
      : r && e.key === ' ' && !(e.target instanceof HTMLInputElement) ? () => p.onToggle(r)
      : r && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) ? () => {
          const b = rowEl!.querySelector('.name-button')!.getBoundingClientRect();
          p.onMenu(r, b.left + 24, b.bottom);
        }
      : null;
    if (cmd && !(e.target instanceof HTMLInputElement && e.target.type !== 'checkbox')) {
      e.preventDefault();
      cmd();
      return;
    }
    if (e.altKey) return;
    const page = Math.max(1, Math.floor(view.height / ROW_HEIGHT) - 1);
    const to =
      e.key === 'ArrowDown' ? i + 1 : e.key === 'ArrowUp' ? i - 1 : e.key === 'PageDown' ? i + page
      : e.key === 'PageUp' ? i - page : e.key === 'Home' && e.ctrlKey ? 0 : e.key === 'End' && e.ctrlKey ? p.rows.length - 1 : null;
    if (to === null) return;
    e.preventDefault();
    // Shift with an arrow takes the rows on the way into the selection.
    const j = Math.max(0, Math.min(p.rows.length - 1, to));
    if (e.shiftKey && r && (e.key === 'ArrowDown' || e.key === 'ArrowUp') && j !== i) p.onRange(p.rows[j], r);
    moveFocus(to);
  };

  // Scrolling re-renders often: count the selected rows only when they change.
  const { allSelected, someSelected } = useMemo(() => {
    if (p.selected.size === 0 || p.rows.length === 0) return { allSelected: false, someSelected: false };
    let n = 0;
    for (const r of p.rows) if (p.selected.has(rowId(r))) n++;
    return { allSelected: n === p.rows.length, someSelected: n > 0 && n < p.rows.length };
  }, [p.rows, p.selected]);

  const rendered = [];
  for (let i = start; i < end; i++) rendered.push(<FileRow key={rowId(p.rows[i])} row={p.rows[i]} index={i} {...p} />);

  return (
    <div class="table" role="table" aria-label={p.showPaths ? 'Search results' : 'Files'} aria-rowcount={p.rows.length + 1}>
      <div class="thead" role="rowgroup">
        <div class="tr" role="row" aria-rowindex={1}>
          <div class="c-check" role="columnheader">
            <input
              type="checkbox"
              aria-label="Select all rows"
              checked={allSelected}
              indeterminate={someSelected}
              disabled={p.rows.length === 0}
              onChange={p.onToggleAll}
            />
          </div>
          {COLUMNS.map((c) => {
            const active = p.order.column === c.column;
            return (
              <div class={c.cls} role="columnheader" aria-sort={active ? (p.order.descending ? 'descending' : 'ascending') : 'none'}>
                <button type="button" class="sort-button" onClick={() => p.onSort(c.column)}>
                  {c.label}
                  <span class="sort-mark" aria-hidden="true">{active ? (p.order.descending ? '▼' : '▲') : ''}</span>
                </button>
              </div>
            );
          })}
          <div class="c-actions" role="columnheader">
            <span class="visually-hidden">Actions</span>
          </div>
        </div>
      </div>
      <div class="tbody" role="rowgroup" ref={scroller} id="file-list" tabIndex={-1}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          setView({ top: el.scrollTop, height: el.clientHeight });
        }}
        onKeyDown={onKeyDown}
      >
        <div style={{ height: `${p.rows.length * ROW_HEIGHT}px`, position: 'relative' }}>
          <div style={{ transform: `translateY(${start * ROW_HEIGHT}px)` }}>{rendered}</div>
        </div>
      </div>
    </div>
  );
}
