// The path of the open folder, each ancestor a link.
import { hashForFolder } from './keys';
import { ancestors, type Folder } from './tree';

export function Breadcrumbs(props: { folder: Folder | null; onOpen(path: string): void; inert: boolean }) {
  const crumbs = props.folder ? ancestors(props.folder) : [];
  return (
    <nav class="crumbs" aria-label="Folder path" inert={props.inert}>
      <ol>
        {crumbs.map((c, i) => {
          const label = c.parent ? c.name : 'All files';
          return (
            <li key={c.path}>
              {i === crumbs.length - 1 ? (
                <span aria-current="page">{label}</span>
              ) : (
                <a href={hashForFolder(c.path)} onClick={(e) => { e.preventDefault(); props.onOpen(c.path); }}>
                  {label}
                </a>
              )}
            </li>
          );
        })}
        {crumbs.length === 0 && (
          <li>
            <span aria-current="page">All files</span>
          </li>
        )}
      </ol>
    </nav>
  );
}
