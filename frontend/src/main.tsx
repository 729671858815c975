import { render } from 'preact';
import { loadConfig } from './api';
import { App } from './app';
import './style.css';

const mount = document.getElementById('app')!;
loadConfig().then(
  (apiBase) => render(<App apiBase={apiBase} />, mount),
  (e: Error) => {
    mount.textContent = '';
    const p = document.createElement('p');
    p.className = 'fatal';
    p.textContent = `The page could not start: ${e.message}`;
    mount.append(p);
  },
);
