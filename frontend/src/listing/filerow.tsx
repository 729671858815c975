// One row of the file list: its checkbox, name, size, date and commands. Folder
// rows take drops (rows to move, files to upload) and the whole row opens the
// row's menu on right click. The name is the row's one tab stop: from the
// keyboard, Space selects and the row's menu has every command.
import { contentUrl } from '../api/content';
import { formatDate, formatExactDate, formatSize, plural } from '../shared/format';
import { Icon } from '../shared/icons';
import { folderOf } from '../shared/keys';
import { Name } from '../shared/name';
import { isFolder, nameOf, rowId, sizeOf, timeOf, type Row } from '../shared/tree';
import { usePage } from '../store';
import { ROW_DRAG } from '../transfers/drop';
import { FileIcon } from './fileicon';
import { ROW_HEIGHT } from './filelist';

let ranged = false;

export function FileRow({ row, index }: { row: Row; index: number }) {
  const { api, selection, commands, open, preview, searching: showPaths } = usePage();
  const selected = selection.selected.has(rowId(row));
  const isFile = !isFolder(row);
  const size = isFile || row.counted ? formatSize(sizeOf(row)) : '';
  const time = timeOf(row);
  const date = Number.isFinite(time) ? formatDate(time) : '';
  const exact = Number.isFinite(time) ? formatExactDate(time) : '';
  const name = nameOf(row);
  const label = isFile ? name : `${name}/`;
  const where = isFile && showPaths ? `in ${folderOf(row.key) || 'the top folder'}` : '';
  // The second click of a double click lands on whatever the first one brought
  // under the pointer (the first row of the folder it opened): it opens nothing.
  return (
    <div class={'tr' + (selected ? ' selected' : '') + (isFile && preview.key === row.key ? ' current' : '')} role="row" aria-rowindex={index + 2}
      data-index={index} data-drop-folder={isFile ? undefined : row.path} style={{ height: `${ROW_HEIGHT}px` }} draggable
      onDragStart={(e) => {
        e.dataTransfer!.setData(ROW_DRAG, label);
        e.dataTransfer!.effectAllowed = 'move';
        commands.dragStart(row);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        commands.openMenu(row, e.clientX, e.clientY);
      }}>
      <div class="c-check" role="cell">
        <input type="checkbox" aria-label={`Select ${label}`} checked={selected} tabIndex={-1}
          onClick={(e) => {
            // The click comes before the change: a Shift-click is a range instead.
            ranged = e.shiftKey;
            if (ranged) selection.range(row);
          }}
          onChange={() => (ranged ? (ranged = false) : selection.toggle(row))} />
      </div>
      <div class="c-name" role="cell">
        <button type="button" class="name-button" title={isFile ? row.key : undefined}
          onClick={(e) => {
            if (e.shiftKey) selection.range(row);
            else if (e.ctrlKey || e.metaKey) selection.toggle(row);
            else if (e.detail < 2) open(row);
          }}>
          {isFile ? <FileIcon file={row} name={name} /> : <Icon name="folder" />}
          <span class="name-text">
            <span class="name-main"><Name text={label} /></span>
            {isFile || row.counted ? null : <span class="name-sub">Folder</span>}
            {isFile ? (
              <span class="name-sub">
                {where}
                <span class="narrow-only">
                  {where ? ' · ' : ''}
                  {size}
                  {date ? ` · ${date}` : ''}
                </span>
              </span>
            ) : row.counted ? (
              <span class="name-sub">
                {plural(row.fileCount, 'file')} · {size}
              </span>
            ) : null}
          </span>
        </button>
      </div>
      <div class="c-size" role="cell">{size}</div>
      <div class="c-date" role="cell">
        <span title={exact}>{date}</span>
      </div>
      <div class="c-actions" role="cell">
        {isFile && (
          <a class="icon-button" href={contentUrl(api.base, row.key)} download={name} aria-label={`Download ${name}`} title="Download" tabIndex={-1}>
            <Icon name="download" />
          </a>
        )}
        {commands.rowActions.map((a) =>
          a.applies && !a.applies(row) ? null : (
            <button key={a.id} type="button" class={'icon-button' + (a.danger ? ' danger' : '')} aria-label={a.label(row)} title={a.title} tabIndex={-1} onClick={() => a.run(row)}>
              <Icon name={a.icon} />
            </button>
          ),
        )}
      </div>
    </div>
  );
}
