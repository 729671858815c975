// Key rules shared by the views: keys are "/"-separated paths; folders exist
// only as prefixes of keys.

// The item routes percent-decode the path twice, so a "%" in a key must travel
// as "%2525" and every other reserved byte is encoded once more on top.
export function encodeKeySegment(segment: string): string {
  return encodeURIComponent(segment.replaceAll('%', '%25'));
}

export function itemPath(key: string): string {
  return '/api/files/' + key.split('/').map(encodeKeySegment).join('/');
}

// "a/b/c.txt" -> ["a", "b", "c.txt"]; empty segments (from "a//b" or a
// trailing "/") are dropped, as the service drops them.
export function splitKey(key: string): string[] {
  return key.split('/').filter((s) => s !== '');
}

// The folder path ("" for the root, otherwise "a/b/") joined with a relative
// path that may itself contain "/".
export function joinKey(folder: string, relative: string): string {
  return splitKey(folder).concat(splitKey(relative)).join('/');
}

// "a/b/c.txt" -> "a/b/", "c.txt" -> "": the folder a key is in.
export function folderOf(key: string): string {
  return key.slice(0, key.lastIndexOf('/') + 1);
}

// "a/b/" -> "a/", "a/" -> "", "" -> "".
export function parentPath(path: string): string {
  const i = path.lastIndexOf('/', path.length - 2);
  return i < 0 ? '' : path.slice(0, i + 1);
}

export function extensionOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i <= 0 ? '' : name.slice(i + 1).toLowerCase();
}

// The current folder lives in the location hash as "#/a/b/" so that reload,
// back and forward keep the place. Segments are URI-encoded there.
export function folderFromHash(hash: string): string {
  // What follows "?" is the view (sort, filter): see viewFromHash.
  const raw = hash.replace(/^#\/?/, '').split('?')[0];
  const parts: string[] = [];
  for (const seg of raw.split('/')) {
    if (seg === '') continue;
    try {
      parts.push(decodeURIComponent(seg));
    } catch {
      parts.push(seg);
    }
  }
  return parts.length ? parts.join('/') + '/' : '';
}

export function hashForFolder(folder: string): string {
  const parts = splitKey(folder);
  return '#/' + parts.map((p) => encodeURIComponent(p) + '/').join('');
}

// What the service does to a key before storing it: each segment loses its
// leading and trailing white space (Unicode's White_Space set), and empty,
// "." and ".." segments drop out. Compare keys in this form.
const SPACE = '\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000';
const TRIM = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g');
export function storedKey(key: string): string {
  return key
    .split('/')
    .map((s) => s.replace(TRIM, ''))
    .filter((s) => s !== '' && s !== '.' && s !== '..')
    .join('/');
}

// "a/b.txt" -> "a/b (1).txt", the first such name not in `taken`.
export function freeKey(key: string, taken: (k: string) => boolean): string {
  const slash = key.lastIndexOf('/') + 1;
  const name = key.slice(slash);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; n++) {
    const k = `${key.slice(0, slash)}${stem} (${n})${ext}`;
    if (!taken(k)) return k;
  }
}
