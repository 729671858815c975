// Drops on the page: files and folders from the desktop upload into the open
// folder, or into the folder row (or breadcrumb) they land on; rows of the
// list dragged onto a folder row or a breadcrumb move there. Returns whether
// a drag with files is over the page, and the folder it would go into.
import { useEffect, useRef, useState } from 'preact/hooks';
import { filesFromDrop, ROW_DRAG, type Picked } from './drop';

export interface DropHandlers {
  onFiles(picked: Picked, into: string | null): void;
  onRows(into: string): void;
}

const targetOf = (e: DragEvent): HTMLElement | null =>
  (e.target instanceof Element ? e.target.closest<HTMLElement>('[data-drop-folder]') : null);

export interface DropState {
  dragging: boolean;
  into: string | null;
}

export function useDropTarget(handlers: DropHandlers): DropState {
  const [state, setState] = useState<DropState>({ dragging: false, into: null });
  const h = useRef(handlers);
  h.current = handlers;

  useEffect(() => {
    let depth = 0;
    let marked: HTMLElement | null = null;
    const mark = (el: HTMLElement | null) => {
      if (marked === el) return;
      marked?.classList.remove('drop-target');
      el?.classList.add('drop-target');
      marked = el;
    };
    const kind = (e: DragEvent) => {
      const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
      return types.includes(ROW_DRAG) ? 'rows' : types.includes('Files') ? 'files' : null;
    };
    const enter = (e: DragEvent) => {
      if (kind(e) !== 'files') return;
      depth++;
      setState((s) => (s.dragging ? s : { dragging: true, into: null }));
    };
    const leave = (e: DragEvent) => {
      if (!kind(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) {
        mark(null);
        setState({ dragging: false, into: null });
      }
    };
    const over = (e: DragEvent) => {
      const k = kind(e);
      if (!k) return;
      const t = targetOf(e);
      mark(t);
      if (k === 'rows') {
        if (!t) return; // rows drop only on a folder
        e.preventDefault();
        e.dataTransfer!.dropEffect = 'move';
        return;
      }
      e.preventDefault();
      e.dataTransfer!.dropEffect = 'copy';
      const into = t?.dataset.dropFolder ?? null;
      setState((s) => (s.into === into && s.dragging ? s : { dragging: true, into }));
    };
    const drop = (e: DragEvent) => {
      const k = kind(e);
      if (!k) return;
      e.preventDefault();
      const into = targetOf(e)?.dataset.dropFolder ?? null;
      depth = 0;
      mark(null);
      setState({ dragging: false, into: null });
      if (k === 'rows') {
        if (into !== null) h.current.onRows(into);
      } else {
        filesFromDrop(e.dataTransfer!).then((picked) => h.current.onFiles(picked, into));
      }
    };
    const end = () => mark(null);
    const on = { dragenter: enter, dragleave: leave, dragover: over, drop, dragend: end } as const;
    for (const [name, fn] of Object.entries(on)) window.addEventListener(name, fn as EventListener);
    return () => {
      for (const [name, fn] of Object.entries(on)) window.removeEventListener(name, fn as EventListener);
    };
  }, []);

  return state;
}
