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

export function baseName(key: string): string {
  const i = key.lastIndexOf('/');
  return i < 0 ? key : key.slice(i + 1);
}

export function extensionOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i <= 0 ? '' : name.slice(i + 1).toLowerCase();
}

// The current folder lives in the location hash as "#/a/b/" so that reload,
// back and forward keep the place. Segments are URI-encoded there.
export function folderFromHash(hash: string): string {
  const raw = hash.replace(/^#\/?/, '');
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
