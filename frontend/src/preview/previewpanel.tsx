// The preview side panel: the file's content where the page can show it, its
// details, Download and Delete.
import { useEffect, useRef, useState } from 'preact/hooks';
import { contentUrl } from '../api/content';
import { useApi } from '../api/context';
import { formatDate, formatExactDate, formatSize } from '../shared/format';
import { Icon } from '../shared/icons';
import { Name } from '../shared/name';
import { nameOf, timeOf, type FileEntry } from '../shared/tree';
import { MediaPreview } from './mediapreview';
import { PREVIEW_LIMIT, previewKind } from './preview';

type Loaded = { kind: 'image' | 'pdf'; url: string } | { kind: 'text'; text: string } | { kind: 'error'; text: string };

export function PreviewPanel(props: { file: FileEntry; onClose: () => void; onDelete: (f: FileEntry) => void }) {
  const f = props.file;
  const name = nameOf(f);
  const time = timeOf(f);
  const kind = previewKind(name);
  const media = kind?.kind === 'video' || kind?.kind === 'audio';
  const tooBig = !media && f.size > PREVIEW_LIMIT;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const api = useApi();

  useEffect(() => {
    closeRef.current?.focus();
  }, [f.key]);

  useEffect(() => {
    setLoaded(null);
    if (!kind || tooBig || media || f.size === 0) return;
    const ac = new AbortController();
    let url = '';
    api.content(f.key, kind.type, PREVIEW_LIMIT, ac.signal).then(
      async (blob) => {
        if (kind.kind === 'text') setLoaded({ kind: 'text', text: await blob.text() });
        else {
          url = URL.createObjectURL(blob);
          setLoaded({ kind: kind.kind === 'pdf' ? 'pdf' : 'image', url });
        }
      },
      (e) => {
        if (!ac.signal.aborted) setLoaded({ kind: 'error', text: e instanceof Error ? e.message : String(e) });
      },
    );
    return () => {
      ac.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [f.key, f.size, f.lastModified]);

  const revoke = () => loaded && 'url' in loaded && URL.revokeObjectURL(loaded.url);

  let body;
  if (f.size === 0) body = <p class="muted">Empty file.</p>;
  else if (!kind) body = <p class="muted">No preview for this kind of file.</p>;
  else if (kind.kind === 'video' || kind.kind === 'audio') body = <MediaPreview file={f} kind={kind.kind} name={name} />;
  else if (tooBig) body = <p class="muted">Too large to preview ({formatSize(f.size)}; the limit is {formatSize(PREVIEW_LIMIT)}).</p>;
  else if (!loaded) body = <p class="muted" role="status">Loading preview…</p>;
  else if (loaded.kind === 'error') body = <p class="error-text" role="alert">{loaded.text}</p>;
  else if (loaded.kind === 'text') body = <pre class="preview-text" tabIndex={0} aria-label={`Contents of ${name}`}>{loaded.text}</pre>;
  // Once the image is decoded its object URL goes: an SVG opened on its own
  // ("Open image in new tab") would run its script with the page's origin.
  else if (loaded.kind === 'image')
    body = <img class="preview-image" src={loaded.url} alt={`Preview of ${name}`} onLoad={revoke} onError={revoke} />;
  else body = <iframe class="preview-pdf" src={loaded.url} title={`Preview of ${name}`} />;

  return (
    <aside class="preview" aria-labelledby="preview-title"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      <div class="preview-head">
        <h2 id="preview-title" title={f.key}><Name text={name} /></h2>
        <button type="button" class="icon-button" ref={closeRef} aria-label="Close preview" title="Close" onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </div>
      <div class="preview-body">{body}</div>
      <dl class="preview-meta">
        <dt>Size</dt>
        <dd>{formatSize(f.size)}</dd>
        <dt>Last modified</dt>
        <dd title={formatExactDate(time)}>{formatDate(time)}</dd>
        <dt>Key</dt>
        <dd class="key-text">{f.key}</dd>
      </dl>
      <div class="preview-actions">
        <a class="button primary" href={contentUrl(api.base, f.key)} download={name}>
          <Icon name="download" /> Download
        </a>
        <button type="button" class="button danger" onClick={() => props.onDelete(f)}>
          <Icon name="trash" /> Delete
        </button>
      </div>
    </aside>
  );
}
