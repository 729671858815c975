// A name typed in a dialog: New folder and Rename. The name is checked as the
// service will store it; the service's own refusal shows under the field.
import { useState } from 'preact/hooks';
import { Dialog } from './dialog';
import type { NameQuestion } from './questions';

export function NameDialog({ q, onClose }: { q: NameQuestion; onClose(): void }) {
  const [name, setName] = useState(q.initial);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const trimmed = name.trim();
  const bad = trimmed === '' ? '' : /\//.test(trimmed) ? 'A name cannot contain “/”.' : trimmed === '.' || trimmed === '..' ? 'That name is reserved.' : '';
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!trimmed || bad || busy) return;
    setBusy(true);
    const err = await q.submit(trimmed);
    setBusy(false);
    if (err) setError(err);
    else onClose();
  };
  const shown = bad || error;
  return (
    <Dialog
      title={q.title}
      onCancel={onClose}
      actions={
        <>
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" form="name-form" class="button primary" disabled={!trimmed || !!bad || busy}>{q.action}</button>
        </>
      }
    >
      <form id="name-form" onSubmit={onSubmit}>
        <label class="field-label" for="name-input">{q.label}</label>
        <input id="name-input" class="text-input" type="text" value={name} data-autofocus autoComplete="off" spellcheck={false}
          aria-invalid={shown ? true : undefined} aria-describedby={shown ? 'name-error' : undefined}
          onInput={(e) => { setName(e.currentTarget.value); setError(''); }}
          ref={(el) => {
            // The name without its extension is selected, ready to be typed over.
            if (el && !el.dataset.ready) {
              el.dataset.ready = '1';
              const dot = q.initial.lastIndexOf('.');
              requestAnimationFrame(() => el.setSelectionRange(0, dot > 0 ? dot : q.initial.length));
            }
          }} />
        {shown && <p id="name-error" class="field-error" role="alert">{shown}</p>}
      </form>
    </Dialog>
  );
}
