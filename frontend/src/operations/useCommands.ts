// What can be done to rows, in one place for the row buttons, the toolbar,
// the row's menu, the keys and drag and drop: open, download, rename, move,
// delete, and New folder.
import { useRef, useState } from 'preact/hooks';
import { archiveUrl, contentUrl, startDownload, submitArchive } from '../api/content';
import { useApi } from '../api/context';
import { describeError } from '../api/errors';
import type { MenuAt, MenuItem, MoveQuestion, NameQuestion } from '../dialogs/questions';
import type { Selection } from '../listing/useSelection';
import { plural } from '../shared/format';
import { joinKey } from '../shared/keys';
import { isFolder, nameOf, type Row } from '../shared/tree';
import type { RowAction, SelectionAction } from './actions';
import { dirOf, moveItems, renameItem } from './moves';
import type { Deletion } from './useDeletion';
import type { Operation } from './useOperation';

export interface Commands {
  rowActions: RowAction[];
  selectionActions: SelectionAction[];
  name: NameQuestion | null;
  closeName(): void;
  move: MoveQuestion | null;
  closeMove(): void;
  confirmMove(to: string): void;
  menu: MenuAt | null;
  closeMenu(): void;
  openMenu(r: Row, x: number, y: number): void;
  newFolder(): void;
  rename(r: Row): void;
  dragStart(r: Row): void;
  dropRows(into: string): void;
  remove(r: Row | null): void;
}

const describe = (rows: Row[]) => (rows.length === 1 ? `“${nameOf(rows[0])}${isFolder(rows[0]) ? '/' : ''}”` : plural(rows.length, 'item'));

export function useCommands(o: {
  folderPath: string;
  selection: Selection;
  deletion: Deletion;
  operation: Operation;
  onOpen(r: Row): void;
  reload(): void;
}): Commands {
  const api = useApi();
  const [name, setName] = useState<NameQuestion | null>(null);
  const [move, setMove] = useState<MoveQuestion | null>(null);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const moving = useRef<Row[]>([]);
  const dragged = useRef<Row[]>([]);

  // The row and, when it is one of the checked rows, all of them.
  const targetsOf = (r: Row) => (o.selection.selected.size > 1 && o.selection.rows().includes(r) ? o.selection.rows() : [r]);

  const moveRows = (rows: Row[], to: string) => {
    const items = moveItems(rows, to);
    if (items.length === 0) return;
    o.selection.clear();
    o.operation.run({ kind: 'move', items, replace: false }, `${describe(rows)} to “${to || 'All files'}”`, null);
  };

  const askMove = (rows: Row[]) => {
    moving.current = rows;
    setMove({ what: describe(rows), from: dirOf(rows[0]), folders: rows.flatMap((r) => (isFolder(r) ? [r.path] : [])) });
  };

  const rename = (r: Row) => {
    const old = nameOf(r);
    setName({
      title: `Rename ${describe([r])}`, label: 'New name', initial: old, action: 'Rename',
      async submit(n) {
        if (n === old) return null;
        o.operation.run({ kind: 'move', items: [renameItem(r, n)], replace: false, rename: true }, `${describe([r])} to “${n}”`, null);
        return null;
      },
    });
  };

  const remove = (r: Row | null) => {
    const rows = o.selection.count > 0 ? o.selection.rows() : r ? [r] : [];
    o.deletion.ask(rows);
  };

  const menuItems = (r: Row): MenuItem[] => {
    const rows = targetsOf(r);
    const one = rows.length === 1;
    const items: MenuItem[] = [];
    if (one) items.push({ id: 'open', label: 'Open', run: () => o.onOpen(r) });
    if (one && !isFolder(r)) items.push({ id: 'download', label: 'Download', run: () => startDownload(contentUrl(api.base, r.key)) });
    if (one && isFolder(r)) items.push({ id: 'zip', label: 'Download as zip', run: () => startDownload(archiveUrl(api.base, r.path)) });
    if (one) items.push({ id: 'rename', label: 'Rename…', run: () => rename(r) });
    items.push({ id: 'move', label: 'Move to…', run: () => askMove(rows) });
    items.push({ id: 'delete', label: one ? 'Delete' : `Delete ${plural(rows.length, 'item')}`, danger: true, run: () => o.deletion.ask(rows) });
    return items;
  };

  const openMenu = (r: Row, x: number, y: number) => setMenu({ x, y, label: `Actions for ${describe(targetsOf(r))}`, items: menuItems(r) });

  return {
    rowActions: [
      { id: 'zip', label: (r) => `Download ${nameOf(r)}/ as zip`, title: 'Download as zip', icon: 'download',
        applies: isFolder, run: (r) => startDownload(archiveUrl(api.base, isFolder(r) ? r.path : '')) },
      { id: 'delete', label: (r) => `Delete ${nameOf(r)}${isFolder(r) ? '/' : ''}`, title: 'Delete', icon: 'trash', danger: true,
        run: (r) => o.deletion.ask([r]) },
      { id: 'menu', label: (r) => `More actions for ${nameOf(r)}${isFolder(r) ? '/' : ''}`, title: 'More actions', icon: 'more',
        run(r) {
          const b = (document.activeElement as HTMLElement).getBoundingClientRect();
          openMenu(r, b.right - 200, b.bottom + 2);
        } },
    ],
    selectionActions: [
      { id: 'zip', label: 'Download as zip', icon: 'download', run: () => {
        const rows = o.selection.rows();
        submitArchive(api.base, rows.flatMap((r) => (isFolder(r) ? [] : [r.key])), rows.flatMap((r) => (isFolder(r) ? [r.path] : [])));
      } },
      { id: 'move', label: 'Move to…', run: () => askMove(o.selection.rows()) },
      { id: 'delete', label: 'Delete selected', icon: 'trash', danger: true, run: () => o.deletion.ask(o.selection.rows()) },
    ],
    name,
    closeName: () => setName(null),
    move,
    closeMove: () => setMove(null),
    confirmMove(to) {
      setMove(null);
      moveRows(moving.current, to);
    },
    menu,
    closeMenu: () => setMenu(null),
    openMenu,
    newFolder() {
      setName({
        title: 'New folder', label: 'Folder name', initial: '', action: 'Create',
        async submit(n) {
          try {
            await api.createFolder(joinKey(o.folderPath, n));
            o.reload();
            return null;
          } catch (e) {
            return describeError(e).summary;
          }
        },
      });
    },
    rename,
    dragStart(r) {
      dragged.current = targetsOf(r);
    },
    dropRows: (into) => moveRows(dragged.current, into),
    remove,
  };
}
