// The path of the open folder, each ancestor a link. Drawn from the path alone,
// so that it stays while the listing is loading or failing. Rows dropped on an
// ancestor move there.
import { hashForFolder, splitKey } from '../shared/keys';
import { usePage } from '../store';

export function Breadcrumbs() {
  const { view, openFolder, covered } = usePage();
  const names = splitKey(view.path);
  const crumbs = [{ path: '', label: 'All files' }, ...names.map((n, i) => ({ path: names.slice(0, i + 1).join('/') + '/', label: n }))];
  return (
    <nav class="crumbs" aria-label="Folder path" inert={covered}>
      <ol>
        {crumbs.map((c, i) => (
          <li key={c.path}>
            {i === crumbs.length - 1 ? (
              <span aria-current="page">{c.label}</span>
            ) : (
              <a href={hashForFolder(c.path)} data-drop-folder={c.path} onClick={(e) => { e.preventDefault(); openFolder(c.path); }}>
                {c.label}
              </a>
            )}
          </li>
        ))}
      </ol>
    </nav>
  );
}
