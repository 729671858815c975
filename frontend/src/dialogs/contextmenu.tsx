// The row's menu, at the pointer or under the row: arrow keys move, Enter runs,
// Escape or a click elsewhere closes, and focus goes back to where it was.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { MenuAt } from './questions';

export function ContextMenu({ menu, onClose }: { menu: MenuAt; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: menu.x, top: menu.y });
  const opener = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    opener.current = document.activeElement as HTMLElement | null;
    const el = ref.current!;
    const r = el.getBoundingClientRect();
    setPos({ left: Math.max(4, Math.min(menu.x, innerWidth - r.width - 4)), top: Math.max(4, Math.min(menu.y, innerHeight - r.height - 4)) });
    el.querySelector<HTMLElement>('[role=menuitem]')?.focus();
  }, [menu]);

  const close = (refocus = true) => {
    onClose();
    if (refocus && opener.current?.isConnected) opener.current.focus();
  };

  useEffect(() => {
    const away = (e: Event) => !ref.current?.contains(e.target as Node) && close(false);
    const blur = () => close(false);
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('blur', blur);
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const items = Array.from(ref.current!.querySelectorAll<HTMLElement>('[role=menuitem]'));
    const i = items.indexOf(document.activeElement as HTMLElement);
    const to = e.key === 'ArrowDown' ? (i + 1) % items.length : e.key === 'ArrowUp' ? (i - 1 + items.length) % items.length
      : e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : -1;
    if (to >= 0) items[to].focus();
    else if (e.key === 'Escape' || e.key === 'Tab') close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div ref={ref} class="menu" role="menu" aria-label={menu.label} style={{ left: `${pos.left}px`, top: `${pos.top}px` }} onKeyDown={onKeyDown}>
      {menu.items.map((m) => (
        <button key={m.id} type="button" role="menuitem" tabIndex={-1} class={'menu-item' + (m.danger ? ' danger' : '')}
          onClick={() => { close(); m.run(); }}>
          {m.label}
        </button>
      ))}
    </div>
  );
}
