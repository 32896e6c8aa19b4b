import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { useMap } from '../store/map';
import { useQueue } from '../store/queue';
import { isDarkTheme, setDarkTheme } from '../theme';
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
  const [dark, setDark] = useState(isDarkTheme);
  const closeHelp = useCallback(() => setHelpOpen(false), []);

  const toggleTheme = () => {
    const next = !dark;
    setDarkTheme(next);
    setDark(next);
  };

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
