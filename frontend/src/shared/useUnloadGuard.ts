// Asks before the page is left while `busy()` says work would be lost.
import { useEffect, useRef } from 'preact/hooks';

export function useUnloadGuard(busy: () => boolean) {
  const ref = useRef(busy);
  ref.current = busy;
  useEffect(() => {
    const onUnload = (e: BeforeUnloadEvent) => {
      if (!ref.current()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, []);
}
