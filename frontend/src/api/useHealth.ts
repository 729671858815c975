// Polls the API's health: often while it is down, and calls onBack when it
// answers again. checkNow() asks at once (after a request found it unreachable).
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApi } from './context';

const HEALTH_EVERY_MS = 5000;
const HEALTH_WHEN_DOWN_MS = 2000;

export function useHealth(onBack: () => void): { down: boolean; checkNow(): void } {
  const api = useApi();
  const [down, setDown] = useState(false);
  const back = useRef(onBack);
  back.current = onBack;
  const check = useRef<() => void>(() => {});

  useEffect(() => {
    let timer = 0;
    let stopped = false;
    let running = false;
    let wasDown = false;
    const run = () => {
      if (running || stopped) return;
      running = true;
      clearTimeout(timer);
      api.health().then((ok) => {
        running = false;
        if (stopped) return;
        if (wasDown && ok) back.current();
        wasDown = !ok;
        setDown(!ok);
        timer = window.setTimeout(run, ok ? HEALTH_EVERY_MS : HEALTH_WHEN_DOWN_MS);
      });
    };
    check.current = run;
    run();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [api]);

  return { down, checkNow: () => check.current() };
}
