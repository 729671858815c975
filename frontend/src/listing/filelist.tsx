// The rows of the current folder (or of a bucket-wide search) as a table that
// renders only the rows in view: a folder of 100,000 files costs a few dozen
// DOM rows.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { rowId, type SortColumn } from '../shared/tree';
import { usePage } from '../store';
import { FileRow } from './filerow';

export const ROW_HEIGHT = 52;
const OVERSCAN = 8;

const COLUMNS: { column: SortColumn; label: string; cls: string }[] = [
  { column: 'name', label: 'Name', cls: 'c-name' },
  { column: 'size', label: 'Size', cls: 'c-size' },
  { column: 'modified', label: 'Last modified', cls: 'c-date' },
];

export function FileList() {
  const { rows, view: { order }, searching: showPaths, selection, commands, sort, openParent } = usePage();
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
  const first = rows[0];
  useEffect(() => {
    const el = scroller.current!;
    el.scrollTop = 0;
    setView((v) => ({ ...v, top: 0 }));
  }, [rows.length === 0 ? '' : rowId(first), showPaths]);

  const start = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);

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
    const i = Math.max(0, Math.min(rows.length - 1, to));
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
    const r = rowEl ? rows[i] : null;
    const mod = e.ctrlKey || e.metaKey;
    // Keys of the list, from a row (its checkbox included) or the list itself.
    const cmd =
      (e.key === 'a' || e.key === 'A') && mod ? () => selection.selectAll()
      : e.key === 'Backspace' || (e.key === 'ArrowUp' && e.altKey) ? () => openParent()
      : e.key === 'Delete' ? () => commands.remove(r)
      : r && e.key === 'F2' ? () => commands.rename(r)
      // Space on the row's name selects; on its checkbox it is the checkbox's own.
      : r && e.key === ' ' && !(e.target instanceof HTMLInputElement) ? () => selection.toggle(r)
      : r && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) ? () => {
          const b = rowEl!.querySelector('.name-button')!.getBoundingClientRect();
          commands.openMenu(r, b.left + 24, b.bottom);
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
      : e.key === 'PageUp' ? i - page : e.key === 'Home' && e.ctrlKey ? 0 : e.key === 'End' && e.ctrlKey ? rows.length - 1 : null;
    if (to === null) return;
    e.preventDefault();
    // Shift with an arrow takes the rows on the way into the selection.
    const j = Math.max(0, Math.min(rows.length - 1, to));
    if (e.shiftKey && r && (e.key === 'ArrowDown' || e.key === 'ArrowUp') && j !== i) selection.range(rows[j], r);
    moveFocus(to);
  };

  // Scrolling re-renders often: count the selected rows only when they change.
  const { allSelected, someSelected } = useMemo(() => {
    if (selection.selected.size === 0 || rows.length === 0) return { allSelected: false, someSelected: false };
    let n = 0;
    for (const r of rows) if (selection.selected.has(rowId(r))) n++;
    return { allSelected: n === rows.length, someSelected: n > 0 && n < rows.length };
  }, [rows, selection.selected]);

  const rendered = [];
  for (let i = start; i < end; i++) rendered.push(<FileRow key={rowId(rows[i])} row={rows[i]} index={i} />);

  return (
    <div class="table" role="table" aria-label={showPaths ? 'Search results' : 'Files'} aria-rowcount={rows.length + 1}>
      <div class="thead" role="rowgroup">
        <div class="tr" role="row" aria-rowindex={1}>
          <div class="c-check" role="columnheader">
            <input
              type="checkbox"
              aria-label="Select all rows"
              checked={allSelected}
              indeterminate={someSelected}
              disabled={rows.length === 0}
              onChange={selection.toggleAll}
            />
          </div>
          {COLUMNS.map((c) => {
            const active = order.column === c.column;
            return (
              <div class={c.cls} role="columnheader" aria-sort={active ? (order.descending ? 'descending' : 'ascending') : 'none'}>
                <button type="button" class="sort-button" onClick={() => sort(c.column)}>
                  {c.label}
                  <span class="sort-mark" aria-hidden="true">{active ? (order.descending ? '▼' : '▲') : ''}</span>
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
        <div style={{ height: `${rows.length * ROW_HEIGHT}px`, position: 'relative' }}>
          <div style={{ transform: `translateY(${start * ROW_HEIGHT}px)` }}>{rendered}</div>
        </div>
      </div>
    </div>
  );
}
