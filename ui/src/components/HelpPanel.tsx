import { useEffect, useId, useRef, useState } from 'react';
import { useQueue } from '../store/queue';

const kFocusable = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function HelpPanel({ onClose }: { onClose: () => void }) {
  const panelRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const headingId = useId();
  const resetSettings = useQueue((s) => s.resetSettings);
  const [resetDone, setResetDone] = useState(false);

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    closeRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      } else if (e.key === 'Tab' && panelRef.current) {
        // Keep Tab inside the panel while it is open.
        const items = Array.from(panelRef.current.querySelectorAll<HTMLElement>(kFocusable));
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        const inside = panelRef.current.contains(document.activeElement);
        if (e.shiftKey && (document.activeElement === first || !inside)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      opener?.focus();
    };
  }, [onClose]);

  return (
    <div
      className="help-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="help-panel" ref={panelRef} role="dialog" aria-modal="true" aria-labelledby={headingId}>
        <button ref={closeRef} type="button" className="help-close iconbtn" aria-label="Close help" onClick={onClose}>
          ✕
        </button>
        <h2 id={headingId} className="gradient-text">
          Help &amp; info
        </h2>
        <p className="muted">
          Turn <strong>GeoTIFFs / TIFFs</strong> into Cloud-Optimized GeoTIFFs or PMTiles for Quillet, right on your
          machine. Also handles COG, MBTiles and Esri tile packages. Nothing is uploaded.
        </p>

        <h3>How to use</h3>
        <ol>
          <li>
            Drag files in, or click <strong>Choose files</strong>.
          </li>
          <li>
            Pick the output format and zoom range (defaults to <strong>all levels</strong>).
          </li>
          <li>
            Output is saved next to each input file by default — use <strong>Save to → Change…</strong> to pick one
            folder for everything. Then click <strong>Convert all</strong>.
          </li>
          <li>Add as many files as you like — they convert one after another.</li>
        </ol>

        <h3>Supported inputs</h3>
        <ul>
          <li>
            <strong>GeoTIFF / TIFF</strong> → COG (default) or PMTiles — the main use
          </li>
          <li>
            <strong>COG</strong> → recognised by its structure, whatever wrote it; as COG in its own system it is
            kept as it is (copied), or rewritten when you pick another compression or Web Mercator; or re-tiled to
            PMTiles
          </li>
          <li>
            <strong>MBTiles</strong> → PMTiles (fast repack)
          </li>
          <li>
            <strong>PMTiles</strong> → inspected and shown on the map; already web-ready, no conversion
          </li>
          <li>
            <strong>Esri tile packages</strong> → PMTiles — <code>.tpkx</code> (current format) and{' '}
            <code>.tpk</code> (legacy). Web Mercator, 256{'\u00a0'}px caches only. If a <code>.tpk</code>{' '}
            uses a non-standard tiling scheme, re-export it as <code>.tpkx</code> from ArcGIS Pro.
          </li>
          <li>
            Raster files <strong>must have a coordinate system</strong>. If a <code>.prj</code>/<code>.tfw</code>{' '}
            sidecar came with a <code>.tif</code>, keep it in the same folder.
          </li>
        </ul>

        <h3>COG vs PMTiles</h3>
        <p>
          <strong>COG</strong> keeps the original pixels and is the recommended default for imagery and data
          rasters. <strong>PMTiles</strong> renders a fixed image pyramid — good for self-contained basemap-style
          overlays, but it&apos;s lossy (WebP/JPEG), usually larger, and slower to produce.
        </p>

        <h3>Supported systems</h3>
        <ul>
          <li>Windows 10 / 11 (64-bit)</li>
          <li>Linux (64-bit)</li>
        </ul>

        <h3>Minimum hardware</h3>
        <ul>
          <li>4 GB RAM (8 GB recommended for files over ~1 GB)</li>
          <li>Dual-core CPU (more cores = faster)</li>
          <li>
            Free disk space of at least <strong>2–3×</strong> the largest file you&apos;re converting
          </li>
        </ul>

        <h3>Good to know</h3>
        <ul>
          <li>Large rasters can take a few minutes — progress is shown per file.</li>
          <li>Size estimates are approximate until the file is written.</li>
          <li>
            <strong>Map</strong> on a card shows where the file lies before converting, and the result after it.
          </li>
          <li>No internet connection is required.</li>
          <li>
            The theme, the output folder, the window&apos;s size and each kind of file&apos;s last choices are kept
            for next time.
          </li>
        </ul>

        <h3>Settings</h3>
        <p>
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              resetSettings();
              setResetDone(true);
            }}
          >
            Reset to defaults
          </button>{' '}
          {resetDone && (
            <span className="muted" role="status">
              Settings are back to their defaults.
            </span>
          )}
        </p>
      </div>
    </div>
  );
}
