// The picture at the start of a row: a lazy thumbnail for a small image (the
// list renders only the rows in view), else an icon marked with the file's type.
import { contentUrl } from '../api/content';
import { useApi } from '../api/context';
import { Icon } from '../shared/icons';
import { extensionOf } from '../shared/keys';
import type { FileEntry } from '../shared/tree';

export const THUMBNAIL_LIMIT = 3 * 1024 * 1024;

const TYPES: Record<string, string> = {
  png: 'image', jpg: 'image', jpeg: 'image', gif: 'image', webp: 'image', avif: 'image', bmp: 'image', svg: 'image',
  mp4: 'video', webm: 'video', mov: 'video', mkv: 'video', m4v: 'video', ogv: 'video',
  mp3: 'audio', wav: 'audio', ogg: 'audio', oga: 'audio', flac: 'audio', m4a: 'audio', opus: 'audio',
  pdf: 'pdf', zip: 'archive', gz: 'archive', tgz: 'archive', xz: 'archive', '7z': 'archive', tar: 'archive', rar: 'archive',
  txt: 'text', md: 'text', csv: 'text', json: 'text', log: 'text', xml: 'text', yaml: 'text', yml: 'text',
  doc: 'doc', docx: 'doc', odt: 'doc', xls: 'doc', xlsx: 'doc', ods: 'doc', ppt: 'doc', pptx: 'doc', odp: 'doc',
};

export function typeOf(name: string): string {
  return TYPES[extensionOf(name)] ?? 'other';
}

export function FileIcon({ file, name }: { file: FileEntry; name: string }) {
  const api = useApi();
  const type = typeOf(name);
  // SVG is never loaded as an image from the bucket.
  if (type === 'image' && extensionOf(name) !== 'svg' && file.size > 0 && file.size <= THUMBNAIL_LIMIT) {
    return <img class="thumb" src={contentUrl(api.base, file.key, true)} alt="" loading="lazy" decoding="async" width={20} height={20} />;
  }
  const ext = extensionOf(name);
  return (
    <span class={`type-icon t-${type}`}>
      <Icon name="file" />
      {ext && <span class="type-tag">{ext.slice(0, 4)}</span>}
    </span>
  );
}
