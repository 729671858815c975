import { render } from 'preact';
import { ApiClient, loadConfig } from './api/client';
import { ApiContext } from './api/context';
import { App } from './app';
import './style.css';

// index.html's policy lets the page reach any http(s) origin, for it cannot know
// the API's before config.json is read; from here on only the API's (thumbnails,
// media previews and the zip form reach it too).
function allowOnlyApi(apiBase: string) {
  let origin = '';
  try {
    origin = apiBase ? new URL(apiBase, location.href).origin : '';
  } catch {
    // a malformed base: the page's own origin only, and the API calls fail visibly
  }
  const meta = document.createElement('meta');
  meta.httpEquiv = 'Content-Security-Policy';
  const api = origin ? ' ' + origin : '';
  meta.content = `connect-src 'self'${api}; img-src 'self' blob: data:${api}; media-src 'self'${api}; form-action 'self'${api}`;
  document.head.append(meta);
}

const mount = document.getElementById('app')!;
loadConfig().then(
  (apiBase) => {
    allowOnlyApi(apiBase);
    mount.textContent = ''; // the first paint from index.html
    render(
      <ApiContext.Provider value={new ApiClient(apiBase)}>
        <App />
      </ApiContext.Provider>,
      mount,
    );
  },
  (e: Error) => {
    mount.textContent = '';
    const p = document.createElement('p');
    p.className = 'fatal';
    p.textContent = `The page could not start: ${e.message}`;
    mount.append(p);
  },
);
