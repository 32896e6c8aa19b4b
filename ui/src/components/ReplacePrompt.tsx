import { useEffect, useId, useRef } from 'react';
import { useQueue } from '../store/queue';

/** Asked once before a run that would replace files: "Replace 2 existing files?" */
export function ReplacePrompt() {
  const prompt = useQueue((s) => s.replacePrompt);
  const answer = useQueue((s) => s.answerReplace);
  const titleId = useId();
  const noRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!prompt) return undefined;
    // Keeping the files is the safe answer, so it has the focus.
    const before = document.activeElement as HTMLElement | null;
    noRef.current?.focus();
    return () => before?.focus();
  }, [prompt]);

  if (!prompt) return null;
  const n = prompt.names.length;
  return (
    <div className="prompt-overlay">
      <div
        className="prompt card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onKeyDown={(e) => {
          if (e.key === 'Escape') answer(false);
        }}
      >
        <h2 id={titleId}>{`Replace ${n} existing file${n === 1 ? '' : 's'}?`}</h2>
        <ul>
          {prompt.names.map((name) => (
            <li key={name}>{name}</li>
          ))}
        </ul>
        <p className="muted">Choosing No leaves those files as they are and their jobs in the queue.</p>
        <div className="prompt-actions">
          <button type="button" className="btn" ref={noRef} onClick={() => answer(false)}>
            No
          </button>
          <button type="button" className="btn btn-primary" onClick={() => answer(true)}>
            Replace
          </button>
        </div>
      </div>
    </div>
  );
}
