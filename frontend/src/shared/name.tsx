// A file name as text, with bidirectional control characters shown as small
// marked codes, so that no name can pass for another.
import { BIDI_CONTROL } from '../api/content';

export function Name({ text }: { text: string }) {
  if (!BIDI_CONTROL.test(text)) return <>{text}</>;
  const parts = text.split(/([\u202A-\u202E\u2066-\u2069])/);
  return (
    <>
      {parts.map((p, i) => {
        if (i % 2 === 0) return p;
        const code = 'U+' + p.codePointAt(0)!.toString(16).toUpperCase();
        return (
          <abbr key={i} class="bidi" title={`Bidirectional control character ${code}`}>
            {code}
          </abbr>
        );
      })}
    </>
  );
}
