import { memo, useEffect, useId, useState } from 'react';
import { errorText } from '../bridge';
import { copyText } from '../lib/clipboard';
import { clampZoom, defaultMaxZoom, kMaxZoom } from '../lib/estimate';
import { formatBytes, formatClock, shortenMiddle } from '../lib/format';
import { secondsLeft } from '../lib/timeLeft';
import { keepsOwnSystem } from '../lib/offers';
import { crsLabel, formatLabel, kindLabel, outputCrsLabel } from '../lib/labels';
import { mapTargetOf, useMap } from '../store/map';
import { isFinished, useQueue } from '../store/queue';
import { TerrainHint, TileChoice, tilesOf } from './TerrainChoice';
import { kWebMercator, type Job } from '../types';
import { CardMore, CogToCogHint, RunDetails } from './CardChoices';

const kReprojectValue = String(kWebMercator.epsg);

const kBadges: Partial<Record<Job['status'], { text: string; tone: string }>> = {
  ready: { text: '✓ Ready', tone: 'ready' },
  done: { text: '✓ Done', tone: 'done' },
  error: { text: 'Failed', tone: 'error' },
  cancelled: { text: 'Cancelled', tone: 'error' },
};

function Meta({ job }: { job: Job }) {
  if (job.status === 'validating') return <div className="qi-meta">Inspecting…</div>;
  const { inspection } = job;
  const hasCrs = inspection.crsName !== '' || inspection.epsg !== null;
  return (
    <div className="qi-meta">
      {kindLabel(inspection.kind)} <span className="dot">•</span> {formatBytes(inspection.sizeBytes)}
      {hasCrs && (
        <>
          {' '}
          <span className="dot">•</span> <span title="Input coordinate system">{crsLabel(inspection)}</span>
        </>
      )}
      {inspection.crsSource && (
        <>
          {' '}
          <span className="dot">•</span> coordinate system from {inspection.crsSource}
        </>
      )}
      {inspection.tileFormat !== undefined && inspection.nativeMaxZoom !== null && (
        <>
          {' '}
          <span className="dot">•</span> z{inspection.minZoomFloor}–{inspection.nativeMaxZoom},{' '}
          {inspection.tileCount ?? 0} {inspection.tileFormat || ''} tiles
        </>
      )}
    </div>
  );
}

function Controls({ job, running }: { job: Job; running: boolean }) {
  const setOutputFormat = useQueue((s) => s.setOutputFormat);
  const setReproject = useQueue((s) => s.setReproject);
  const setZoom = useQueue((s) => s.setZoom);
  const uid = useId();
  const allLevels = job.zoom.min === null && job.zoom.max === null;
  const { inspection } = job;
  const pmtiles = job.outputFormat === 'pmtiles';
  const ownCrsOnly = keepsOwnSystem(inspection);
  const topZoom = job.zoom.max ?? defaultMaxZoom(inspection);
  const upsampled = pmtiles && !allLevels && inspection.nativeMaxZoom !== null && topZoom > inspection.nativeMaxZoom;
  const bands = Number.parseInt(inspection.bandSummary, 10);

  return (
    <>
      <div className="qi-controls">
        {job.inspection.outputs.length > 1 && (
          <div className="ctl">
            <label htmlFor={`${uid}-fmt`}>Output</label>
            <select
              id={`${uid}-fmt`}
              value={job.outputFormat}
              disabled={running}
              onChange={(e) => setOutputFormat(job.id, e.target.value)}
            >
              {job.inspection.outputs.map((o) => (
                <option key={o} value={o}>
                  {formatLabel(o)}
                </option>
              ))}
            </select>
          </div>
        )}
        {job.inspection.outputs.length === 1 && <div className="ctl">Output: {formatLabel(job.outputFormat)}</div>}

        {job.outputFormat === 'cog' && job.inspection.epsg !== kWebMercator.epsg && !ownCrsOnly ? (
          <div className="ctl">
            <label htmlFor={`${uid}-crs`}>Output CRS</label>
            <select
              id={`${uid}-crs`}
              value={job.reproject ? kReprojectValue : 'source'}
              disabled={running}
              onChange={(e) => setReproject(job.id, e.target.value === kReprojectValue)}
            >
              <option value="source">Same as input{job.inspection.crsName ? ` — ${job.inspection.crsName}` : ''}</option>
              <option value={kReprojectValue}>{kWebMercator.label}</option>
            </select>
          </div>
        ) : (
          <div className="ctl" title="Output coordinate system">
            Output CRS: {outputCrsLabel(job)}
          </div>
        )}

        <TileChoice job={job} running={running} />

        {pmtiles && (
          <div className="ctl zoom-range">
            <label>
              <input
                type="checkbox"
                checked={allLevels}
                disabled={running}
                onChange={(e) =>
                  setZoom(
                    job.id,
                    e.target.checked ? { min: null, max: null } : { min: 0, max: defaultMaxZoom(job.inspection) },
                  )
                }
              />
              All zoom levels
            </label>
            {!allLevels && (
              <>
                <span aria-hidden="true">z</span>
                <input
                  type="number"
                  min={0}
                  max={kMaxZoom}
                  aria-label="Lowest zoom level"
                  value={job.zoom.min ?? 0}
                  disabled={running}
                  onChange={(e) => setZoom(job.id, { min: clampZoom(e.target.value) })}
                />
                <span aria-hidden="true">–</span>
                <input
                  type="number"
                  min={0}
                  max={kMaxZoom}
                  aria-label="Highest zoom level"
                  value={job.zoom.max ?? defaultMaxZoom(job.inspection)}
                  disabled={running}
                  onChange={(e) => setZoom(job.id, { max: clampZoom(e.target.value) })}
                />
              </>
            )}
          </div>
        )}

        <div className="est" title={estimateTitle(job)}>
          Est. output <strong>{estimateLabel(job)}</strong>
        </div>
      </div>

      {job.estimate && !job.estimate.fits && job.estimate.message !== null && (
        <div className="qi-warn" role="alert">
          ⚠ {job.estimate.message}
        </div>
      )}

      <TerrainHint job={job} />
      {job.inspection.dataRaster && job.outputFormat === 'pmtiles' && tilesOf(job) === 'picture' && (
        <div className="qi-warn">
          ⚠ This is a {job.inspection.bandSummary || 'data'} raster. PMTiles bakes it to a fixed image — its values are
          stretched {bands >= 3 ? 'band by band to colours' : 'to grey'} from lowest to highest, and you&apos;ll lose
          stretch &amp; styling in the app. Use <strong>COG</strong> to keep it editable.
        </div>
      )}
      <CogToCogHint job={job} />
      <CardMore job={job} running={running} />
      {upsampled && (
        <div className="qi-hint">
          This file&apos;s own detail ends at z{inspection.nativeMaxZoom}; the levels above it up to z{topZoom} are
          enlarged from it, not sharper.
        </div>
      )}
      {ownCrsOnly && (
        <div className="qi-hint">
          This map isn&apos;t of the Earth, so it can&apos;t go on a web map: it converts to COG in its own coordinate
          system.
        </div>
      )}
    </>
  );
}

// Long enough to keep the folder recognisable, short enough for the narrowest window.
const kShownPathChars = 64;
// Without a move for this long the bar shows that the tool is still at work.
const kStillWorkingMs = 3000;

/** The clock, re-read every second while `active`. */
function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

/**
 * "0:42 elapsed · about 1:10 left"; the time left once the run's progress gives it a basis,
 * counting down between reports.
 */
export function timeText(job: Pick<Job, 'progress' | 'startedAt' | 'timeLeft'>, now: number): string {
  if (job.startedAt === undefined) return '';
  const elapsed = now - job.startedAt;
  const parts = [`${formatClock(elapsed)} elapsed`];
  const left = job.progress < 1 ? secondsLeft(job.timeLeft, elapsed / 1000) : null;
  if (left !== null) parts.push(`about ${formatClock(left * 1000)} left`);
  return parts.join(' \u00b7 ');
}

// A range wider than this share either way is shown as a range, not as one figure.
const kRangeShown = 1.3;

/**
 * "about 12 MB" from the back end's measurement, "8.0 MB–15 MB" when its sample leaves the size
 * that open; the page's own rule of thumb until the back end has answered.
 */
export function estimateLabel(job: Pick<Job, 'estimate' | 'estOutputBytes'>): string {
  const e = job.estimate;
  if (!e) return formatBytes(job.estOutputBytes);
  if (e.highBytes > e.estimatedBytes * kRangeShown || e.lowBytes * kRangeShown < e.estimatedBytes) {
    return `${formatBytes(e.lowBytes)}–${formatBytes(e.highBytes)}`;
  }
  return `about ${formatBytes(e.estimatedBytes)}`;
}

function estimateTitle(job: Pick<Job, 'estimate'>): string | undefined {
  const e = job.estimate;
  if (!e) return undefined;
  const free = e.freeBytes === null ? '' : `, ${formatBytes(e.freeBytes)} free`;
  return `The run needs about ${formatBytes(e.neededBytes)} in the output folder${free}`;
}

function Progress({ job }: { job: Job }) {
  const now = useNow(true);
  const percent = Math.round(job.progress * 100);
  const lastMove = job.movedAt ?? job.startedAt ?? now;
  const stalled = job.progress === 0 || now - lastMove >= kStillWorkingMs;
  return (
    <div className="qi-progress">
      <div
        className={stalled ? 'bar busy' : 'bar'}
        role="progressbar"
        aria-label={`Converting ${job.fileName}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
      <div className="lbl">
        <span>{job.message || 'Converting…'}</span>
        <span>{percent}%</span>
      </div>
      <div className="qi-time">{timeText(job, now)}</div>
      {job.note && (
        <p className="qi-stage-note" role="status">
          {job.note}
        </p>
      )}
    </div>
  );
}

/** For a raster without a coordinate system: an EPSG code the back end checks and names. */
function AssignCrs({ job }: { job: Job }) {
  const assignCrs = useQueue((s) => s.assignCrs);
  const uid = useId();
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = () => {
    const epsg = Number.parseInt(code.trim().replace(/^epsg:/i, ''), 10);
    if (!Number.isInteger(epsg) || epsg <= 0) {
      setError('Enter an EPSG code, for example 4326.');
      return;
    }
    setBusy(true);
    setError('');
    assignCrs(job.id, epsg)
      .catch((err: unknown) => setError(errorText(err)))
      .finally(() => setBusy(false));
  };
  return (
    <form
      className="qi-assign"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label htmlFor={`${uid}-epsg`}>Assign coordinate system</label>
      <span className="muted">EPSG:</span>
      <input
        id={`${uid}-epsg`}
        type="text"
        inputMode="numeric"
        placeholder="4326"
        value={code}
        disabled={busy}
        onChange={(e) => setCode(e.target.value)}
      />
      <button type="submit" className="btn btn-sm" disabled={busy}>
        Assign
      </button>
      {error && (
        <span className="qi-assign-error" role="alert">
          {error}
        </span>
      )}
    </form>
  );
}

function DoneActions({ path }: { path: string }) {
  const reveal = useQueue((s) => s.backend().reveal);
  const [note, setNote] = useState('');
  const act = (work: Promise<void>, success: string) => {
    work.then(
      () => setNote(success),
      (err: unknown) => {
        console.error(err);
        setNote(typeof err === 'string' ? err : 'That did not work.');
      },
    );
  };
  return (
    <>
      {note && (
        <span className="qi-note" role="status">
          {note}
        </span>
      )}
      {reveal && (
        <button type="button" className="btn btn-sm" onClick={() => act(reveal(path), '')}>
          Show in folder
        </button>
      )}
      <button type="button" className="btn btn-sm" onClick={() => act(copyText(path), 'Copied')}>
        Copy path
      </button>
    </>
  );
}

function MapButton({ job }: { job: Job }) {
  const open = useMap((s) => s.open);
  const target = mapTargetOf(job);
  if (!target) return null;
  return (
    <button type="button" className="btn btn-sm" onClick={() => open(target)}>
      Map
    </button>
  );
}

export const QueueItem = memo(function QueueItem({ job }: { job: Job }) {
  const running = useQueue((s) => s.running);
  const remove = useQueue((s) => s.remove);
  const cancel = useQueue((s) => s.cancel);
  const enableConversion = useQueue((s) => s.enableConversion);
  const retry = useQueue((s) => s.retry);
  const badge = kBadges[job.status];
  const nameId = useId();

  return (
    <article className={job.status === 'invalid' ? 'card qitem invalid' : 'card qitem'} aria-labelledby={nameId}>
      <div className="qi-name" id={nameId}>
        {job.fileName}
      </div>
      <Meta job={job} />
      <div className="qi-actions">
        {badge && <span className={`badge ${badge.tone}`}>{badge.text}</span>}
        {job.status !== 'validating' && job.status !== 'converting' && <MapButton job={job} />}
        {job.status === 'done' && job.outputPath && <DoneActions path={job.outputPath} />}
        {(job.status === 'error' || job.status === 'cancelled') && (
          <button type="button" className="btn btn-sm" onClick={() => retry(job.id)}>
            Retry
          </button>
        )}
        {job.status === 'converting' ? (
          <button type="button" className="btn btn-sm" onClick={() => cancel(job.id)}>
            Cancel
          </button>
        ) : (
          <button
            type="button"
            className="btn btn-ghost btn-sm btn-danger"
            aria-label="Remove"
            title="Remove"
            onClick={() => remove(job.id)}
          >
            ✕
          </button>
        )}
      </div>

      {job.status === 'invalid' && <div className="qi-error">{job.inspection.validation.message}</div>}
      {job.status === 'invalid' && job.inspection.validation.code === 'no_crs' && <AssignCrs job={job} />}

      {job.status === 'ready' && job.inspection.kind === 'pmtiles' && (
        <div className="qi-ready">
          <span>
            ✓ Already a PMTiles archive — <strong>web-ready as it is</strong>. No conversion needed.
          </span>
        </div>
      )}

      {job.status === 'ready' && job.inspection.kind !== 'pmtiles' && (
        <div className="qi-ready">
          <span>
            ✓ Already a Cloud-Optimized GeoTIFF — <strong>ready to use in Quillet as-is</strong>. No conversion
            needed.
          </span>
          <button
            type="button"
            className="btn btn-sm"
            disabled={running}
            onClick={() => enableConversion(job.id)}
          >
            Re-process…
          </button>
        </div>
      )}

      {job.status === 'queued' && <Controls job={job} running={running} />}

      {job.status === 'converting' && <Progress job={job} />}

      {job.status === 'done' && job.outputPath && (
        <div className="qi-progress">
          <div className="lbl">
            <span title={job.outputPath}>Saved → {shortenMiddle(job.outputPath, kShownPathChars)}</span>
            <span>{formatBytes(job.estOutputBytes)}</span>
          </div>
        </div>
      )}

      {job.status === 'error' && job.message && <div className="qi-error">{job.message}</div>}
      {isFinished(job) && <RunDetails job={job} />}
    </article>
  );
});
