import { Fragment } from 'react';
import { summaryText } from '../lib/labels';
import { isFinished, useQueue } from '../store/queue';
import { OutputLocation } from './OutputLocation';

export function ActionBar() {
  const jobs = useQueue((s) => s.jobs);
  const running = useQueue((s) => s.running);
  const convertAll = useQueue((s) => s.convertAll);
  const clearFinished = useQueue((s) => s.clearFinished);
  const backend = useQueue((s) => s.backend());
  const queued = jobs.filter((j) => j.status === 'queued').length;
  const anyFinished = jobs.some(isFinished);

  return (
    <footer className="actionbar">
      <span className="summary" role="status">
        {/* A short bar wraps the summary between its parts, never inside one ("as-is"). */}
        {summaryText(jobs)
          .split(' · ')
          .map((part, i) => (
            <Fragment key={i}>
              {i > 0 && ' · '}
              <span className="summary-part">{part}</span>
            </Fragment>
          ))}
      </span>
      <OutputLocation />
      {!backend.isNative && (
        <span className="backend-note" title="Install the desktop build for real conversion">
          ⚠ {backend.label} — conversions are simulated
        </span>
      )}
      <span className="grow" />
      {anyFinished && (
        <button type="button" className="btn btn-sm" disabled={running} onClick={clearFinished}>
          Clear finished
        </button>
      )}
      {/* Never truly disabled: a disabled button drops the keyboard focus when a run starts. */}
      <button
        type="button"
        className="btn btn-primary"
        aria-disabled={running || queued === 0}
        onClick={() => {
          if (!running && queued > 0) void convertAll();
        }}
      >
        {running ? 'Converting…' : queued > 0 ? `Convert all (${queued})` : 'Convert all'}
      </button>
    </footer>
  );
}
