// A failure as people read it (describeError): the summary, the full text behind "Details".

export function ErrorNote({ error, suffix = '' }: { error: { summary: string; details: string }; suffix?: string }) {
  return (
    <>
      <span class="error-summary">{error.summary + suffix}</span>
      {error.details !== error.summary && (
        <details class="error-details">
          <summary>Details</summary>
          <span class="key-text">{error.details}</span>
        </details>
      )}
    </>
  );
}
