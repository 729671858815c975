// Files and folders dropped anywhere on the page; true while a drag with files
// is over it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { filesFromDrop, type PickedFile } from '../drop';

export function useDropTarget(onDrop: (picked: PickedFile[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const handler = useRef(onDrop);
  handler.current = onDrop;

  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth++;
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer!.dropEffect = 'copy';
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
      filesFromDrop(e.dataTransfer!).then((picked) => handler.current(picked));
    };
    const on = { dragenter: enter, dragleave: leave, dragover: over, drop } as const;
    for (const [name, fn] of Object.entries(on)) window.addEventListener(name, fn as EventListener);
    return () => {
      for (const [name, fn] of Object.entries(on)) window.removeEventListener(name, fn as EventListener);
    };
  }, []);

  return dragging;
}
