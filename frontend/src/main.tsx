import { render } from 'preact';
import { ApiClient, loadConfig } from './api';
import { App } from './app';
import { ApiContext } from './context';
import './style.css';

const mount = document.getElementById('app')!;
loadConfig().then(
  (apiBase) =>
    render(
      <ApiContext.Provider value={new ApiClient(apiBase)}>
        <App />
      </ApiContext.Provider>,
      mount,
    ),
  (e: Error) => {
    mount.textContent = '';
    const p = document.createElement('p');
    p.className = 'fatal';
    p.textContent = `The page could not start: ${e.message}`;
    mount.append(p);
  },
);
