// Video and audio in the side panel, played from the content route: the
// browser asks for ranges, so it can seek without loading the whole file.
import { contentUrl } from '../api/content';
import { useApi } from '../api/context';
import type { FileEntry } from '../shared/tree';

export function MediaPreview({ file, kind, name }: { file: FileEntry; kind: 'video' | 'audio'; name: string }) {
  const api = useApi();
  const src = contentUrl(api.base, file.key, true);
  return kind === 'video' ? (
    <video class="preview-media" controls preload="metadata" src={src} aria-label={`Preview of ${name}`} />
  ) : (
    <audio class="preview-media" controls preload="metadata" src={src} aria-label={`Preview of ${name}`} />
  );
}
