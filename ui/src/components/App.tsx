import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { useMap } from '../store/map';
import { useQueue } from '../store/queue';
import { prefersDark, setDarkTheme } from '../theme';
import { ActionBar } from './ActionBar';
import { DropZone } from './DropZone';
import { HelpPanel } from './HelpPanel';
import { LogoMark } from './LogoMark';
import { QueueItem } from './QueueItem';
import { ReplacePrompt } from './ReplacePrompt';

function ResumedNotice() {
  const resumed = useQueue((s) => s.resumed);
  const dismiss = useQueue((s) => s.dismissResumed);
  if (resumed === 0) return null;
  return (
    <div className="skipped" role="status">
      <span>
        The window reloaded its page. {resumed === 1 ? 'The conversion' : `The ${resumed} conversions`} of this
        session {resumed === 1 ? 'is' : 'are'} shown as {resumed === 1 ? 'it' : 'they'} went on.
      </span>
      <button type="button" className="btn btn-ghost btn-sm" aria-label="Dismiss" title="Dismiss" onClick={dismiss}>
        ✕
      </button>
    </div>
  );
}

const kTabbable = 'button, [href], input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';
// The map library is large: its chunk loads only when a map opens.
const MapView = lazy(() => import('./MapView'));

export function App() {
  const jobs = useQueue((s) => s.jobs);
  const mapOpen = useMap((s) => s.target !== null);
  const resumeJobs = useQueue((s) => s.resumeJobs);
  // A page loaded again (its web process ended) finds the conversions that went on without it.
  useEffect(() => {
    void resumeJobs();
  }, [resumeJobs]);
  const [helpOpen, setHelpOpen] = useState(false);
  const theme = useQueue((s) => s.theme);
  const setTheme = useQueue((s) => s.setTheme);
  const dark = theme === 'dark' || (theme === null && prefersDark());
  const closeHelp = useCallback(() => setHelpOpen(false), []);

  useEffect(() => setDarkTheme(dark), [dark]);

  // Tab past the last control comes round to the first: the window has nothing else to focus,
  // and a focus that left the page would be lost from sight.
  useEffect(() => {
    if (helpOpen) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const items = Array.from(document.querySelectorAll<HTMLElement>(kTabbable)).filter(
        (el) => !el.hasAttribute('disabled') && el.offsetParent !== null,
      );
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      } else if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [helpOpen]);

  const toggleTheme = () => setTheme(dark ? 'light' : 'dark');

  return (
    <div className="app">
      <header className="app-header">
        <LogoMark />
        <div className="app-title">
          <h1>Quillet Tile Converter</h1>
          <p>Tile GeoTIFFs &amp; TIFFs — plus COG &amp; MBTiles — locally, no upload</p>
        </div>
        <div className="header-spacer" />
        <button type="button" className="iconbtn" aria-label="Toggle theme" title="Toggle light/dark" onClick={toggleTheme}>
          {dark ? '☀' : '☾'}
        </button>
        <button
          type="button"
          className="iconbtn"
          aria-label="Help"
          title="Help & info"
          aria-haspopup="dialog"
          aria-expanded={helpOpen}
          onClick={() => setHelpOpen(true)}
        >
          ?
        </button>
      </header>

      <DropZone />

      <ResumedNotice />

      <main className="queue" aria-label="Queue">
        {jobs.length === 0 ? (
          <p className="queue-empty">No files yet — drop some in to get started.</p>
        ) : (
          jobs.map((job) => <QueueItem key={job.id} job={job} />)
        )}
      </main>

      <ActionBar />

      <ReplacePrompt />

      {helpOpen && <HelpPanel onClose={closeHelp} />}

      {mapOpen && (
        <Suspense fallback={<p className="mapview mapview-loading">Loading the map…</p>}>
          <MapView />
        </Suspense>
      )}
    </div>
  );
}
