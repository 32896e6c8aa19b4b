import { useId, useState } from 'react';
import { anyAdvanced, isRaster, keptAsItIs, takesLossy } from '../lib/advanced';
import { kindLabel } from '../lib/labels';
import { kCompressions, kResamplings, kTileSizes } from '../lib/settings';
import { useQueue } from '../store/queue';
import type { Job } from '../types';

const kDefault = 'default';

const kCompressionLabels: Record<string, string> = {
  deflate: 'DEFLATE (lossless)',
  zstd: 'ZSTD (lossless)',
  jpeg: 'JPEG (lossy)',
  webp: 'WebP (lossy)',
};

/** "ZSTD · 512 px · cubic · WebP 60": the knobs set on a card, for when its options are closed. */
export function advancedSummary(job: Pick<Job, 'advanced'>): string {
  const a = job.advanced;
  const parts: string[] = [];
  if (a.compression) parts.push(a.compression.toUpperCase());
  if (a.tileSize) parts.push(`${a.tileSize} px`);
  if (a.resampling) parts.push(a.resampling);
  if (a.webpQuality) parts.push(`WebP ${a.webpQuality}`);
  return parts.join(' \u00b7 ');
}

/** One row under the choices: the advanced options' toggle and "Apply to all"; the options below it. */
export function CardMore({ job, running }: { job: Job; running: boolean }) {
  // Open while the user has not said otherwise and something is chosen (by Apply to all too).
  const [toggled, setToggled] = useState<boolean | null>(null);
  const open = toggled ?? anyAdvanced(job.advanced);
  const setOpen = (next: boolean) => setToggled(next);
  const uid = useId();
  const raster = isRaster(job);
  const chosen = advancedSummary(job);
  return (
    <>
      <div className="qi-more">
        {raster && (
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            aria-expanded={open}
            aria-controls={`${uid}-panel`}
            onClick={() => setOpen(!open)}
          >
            {open ? '▾' : '▸'} Advanced options
          </button>
        )}
        {raster && !open && chosen && <span className="qi-note">{chosen}</span>}
        <ApplyToAll job={job} running={running} />
      </div>
      {raster && open && <AdvancedOptions job={job} running={running} id={`${uid}-panel`} />}
    </>
  );
}

/** Resampling, WebP quality, tile size and COG compression, each where the file can take it. */
function AdvancedOptions({ job, running, id }: { job: Job; running: boolean; id: string }) {
  const setAdvanced = useQueue((s) => s.setAdvanced);
  const uid = useId();
  const cog = job.outputFormat === 'cog';
  const lossy = takesLossy(job);
  const webp = job.outputFormat === 'pmtiles' || job.advanced.compression === 'webp';
  const a = job.advanced;
  return (
    <div className="qi-advanced">
        <div className="qi-controls" id={id}>
          <div className="ctl">
            <label htmlFor={`${uid}-rs`}>Resampling</label>
            <select
              id={`${uid}-rs`}
              value={a.resampling ?? kDefault}
              disabled={running}
              onChange={(e) => setAdvanced(job.id, { resampling: e.target.value === kDefault ? null : e.target.value })}
            >
              <option value={kDefault}>Default</option>
              {kResamplings.map((r) => (
                <option key={r} value={r}>
                  {r[0].toUpperCase() + r.slice(1)}
                </option>
              ))}
            </select>
          </div>
          {cog && (
            <div className="ctl">
              <label htmlFor={`${uid}-cmp`}>Compression</label>
              <select
                id={`${uid}-cmp`}
                value={a.compression ?? kDefault}
                disabled={running}
                onChange={(e) =>
                  setAdvanced(job.id, { compression: e.target.value === kDefault ? null : e.target.value })
                }
              >
                <option value={kDefault}>Default (DEFLATE)</option>
                {kCompressions
                  .filter((c) => lossy || (c !== 'jpeg' && c !== 'webp'))
                  .map((c) => (
                    <option key={c} value={c}>
                      {kCompressionLabels[c]}
                    </option>
                  ))}
              </select>
            </div>
          )}
          <div className="ctl">
            <label htmlFor={`${uid}-ts`}>Tile size</label>
            <select
              id={`${uid}-ts`}
              value={a.tileSize === null ? kDefault : String(a.tileSize)}
              disabled={running}
              onChange={(e) =>
                setAdvanced(job.id, { tileSize: e.target.value === kDefault ? null : Number(e.target.value) })
              }
            >
              <option value={kDefault}>Default</option>
              {kTileSizes.map((t) => (
                <option key={t} value={String(t)}>
                  {t} px
                </option>
              ))}
            </select>
          </div>
          {webp && (
            <div className="ctl">
              <label htmlFor={`${uid}-q`}>WebP quality</label>
              <input
                id={`${uid}-q`}
                type="number"
                min={1}
                max={100}
                placeholder="75"
                value={a.webpQuality ?? ''}
                disabled={running}
                onChange={(e) => {
                  const q = Number.parseInt(e.target.value, 10);
                  setAdvanced(job.id, { webpQuality: Number.isInteger(q) ? Math.min(100, Math.max(1, q)) : null });
                }}
              />
            </div>
          )}
          {cog && !lossy && (
            <p className="qi-hint">JPEG and WebP are offered for 8-bit pictures only: they would change measured values.</p>
          )}
        </div>
    </div>
  );
}

/** "Apply to all": this card's output, zoom range, output CRS and advanced options for the others. */
function ApplyToAll({ job, running }: { job: Job; running: boolean }) {
  const applyToAll = useQueue((s) => s.applyToAll);
  const jobs = useQueue((s) => s.jobs);
  const others = jobs.filter((j) => j.id !== job.id && (j.status === 'queued' || j.status === 'ready'));
  const [said, setSaid] = useState('');
  if (others.length === 0) return null;
  const sameKind = others.filter((j) => j.inspection.kind === job.inspection.kind).length;
  const apply = (onlyKind: boolean) => {
    const n = applyToAll(job.id, onlyKind);
    setSaid(`Applied to ${n} other file${n === 1 ? '' : 's'}, as far as each can take it.`);
  };
  return (
    <>
      <button type="button" className="btn btn-sm" disabled={running} onClick={() => apply(false)}>
        Apply to all
      </button>
      {sameKind > 0 && sameKind < others.length && (
        <button type="button" className="btn btn-sm" disabled={running} onClick={() => apply(true)}>
          Apply to all {kindLabel(job.inspection.kind)} files
        </button>
      )}
      {said && (
        <span className="qi-note" role="status">
          {said}
        </span>
      )}
    </>
  );
}

/** What a COG to COG card says about its bytes. */
export function CogToCogHint({ job }: { job: Job }) {
  if (job.inspection.kind !== 'cog' || job.outputFormat !== 'cog') return null;
  if (keptAsItIs(job)) {
    return (
      <div className="qi-hint">
        already a COG: kept as it is. It is copied as <code>_cog</code> without being written again; choose another
        compression or the Web Mercator system to rewrite it.
      </div>
    );
  }
  return (
    <div className="qi-hint">
      Rewritten with a full overview pyramid and the chosen options. Saved as <code>_cog</code> so your original is kept.
    </div>
  );
}

/** What the last conversion ran: each stage's command line and the last lines the tool wrote. */
export function RunDetails({ job }: { job: Job }) {
  const [open, setOpen] = useState(false);
  const uid = useId();
  const details = job.details ?? [];
  if (details.length === 0) return null;
  return (
    <div className="qi-details">
      <button
        type="button"
        className="btn btn-ghost btn-sm"
        aria-expanded={open}
        aria-controls={`${uid}-details`}
        onClick={() => setOpen(!open)}
      >
        {open ? '▾' : '▸'} Details
      </button>
      {open && (
        <ol id={`${uid}-details`} aria-label="What ran">
          {details.map((d, i) => (
            <li key={i}>
              <div className="qi-details-stage">
                {d.stage}
                {d.ok ? '' : ' — failed'}
              </div>
              <pre>
                <code>{d.command}</code>
              </pre>
              {d.messages.length > 0 && <pre className="qi-details-messages">{d.messages.join('\n')}</pre>}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
