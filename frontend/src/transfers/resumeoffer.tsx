// After a reload: the resumable uploads that did not finish, each with a way to
// resume it (the browser cannot reopen a file by itself, so the user picks the
// same file again) or to discard it (its stored parts are removed).
import { useEffect, useState } from 'preact/hooks';
import { discardUpload, storedOffset, unfinishedUploads, type Unfinished } from '../api/resumable';
import { formatSize, plural } from '../shared/format';
import { usePage } from '../store';

export function ResumeOffer() {
  const { api, transfers, listing } = usePage();
  const [items, setItems] = useState<Unfinished[]>(() => unfinishedUploads(api.base));
  const [uploaded, setUploaded] = useState<string[]>([]);
  const [error, setError] = useState('');
  // The saved figures first, then what the service says it holds. All of it: the
  // upload is complete (the service finished it), so there is nothing to resume.
  useEffect(() => {
    let live = true;
    for (const u of items)
      void storedOffset(u).then((sent) => {
        if (!live) return;
        if (sent === u.size) {
          setItems((all) => all.filter((x) => x.fingerprint !== u.fingerprint));
          setUploaded((keys) => [...keys, u.key]);
          listing.scheduleRefresh();
        } else setItems((all) => all.map((x) => (x.fingerprint === u.fingerprint ? { ...x, sent } : x)));
      });
    return () => {
      live = false;
    };
  }, []);
  if (items.length === 0 && uploaded.length === 0) return null;
  const drop = (u: Unfinished) => setItems((all) => all.filter((x) => x !== u));

  const pick = (u: Unfinished, input: HTMLInputElement) => {
    const f = input.files?.[0];
    input.value = '';
    if (!f) return;
    if (f.name !== u.name || f.size !== u.size || f.lastModified !== u.lastModified) {
      setError(`“${f.name}” is not the file that was being uploaded to “${u.key}”: pick ${u.name} (${formatSize(u.size)}).`);
      return;
    }
    setError('');
    drop(u);
    transfers.addUploads([{ key: u.key, file: f }]);
  };

  return (
    <section class="resume-offer" aria-label="Unfinished uploads">
      {uploaded.map((k) => (
        <p key={k} role="status">
          “<span class="resume-key">{k}</span>” was uploaded after all.
        </p>
      ))}
      {items.length > 0 && (
        <p>
          {plural(items.length, 'upload')} did not finish. Pick the same file again to resume where it stopped.
        </p>
      )}
      {items.length > 0 && (
        <ul>
          {items.map((u) => (
            <li key={u.fingerprint}>
              <span class="resume-key">{u.key}</span>
              <span class="resume-progress">
                {formatSize(u.sent)} of {formatSize(u.size)}
              </span>
              <label class="button">
                Resume…
                <input type="file" class="visually-hidden" aria-label={`Resume ${u.key}`} onChange={(e) => pick(u, e.currentTarget)} />
              </label>
              <button
                type="button"
                class="button"
                onClick={() => {
                  drop(u);
                  void discardUpload(u);
                }}
              >
                Discard
              </button>
            </li>
          ))}
        </ul>
      )}
      {error && <p role="alert">{error}</p>}
    </section>
  );
}
