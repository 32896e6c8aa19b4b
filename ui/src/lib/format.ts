const kUnits = ['KB', 'MB', 'GB', 'TB'] as const;

/** Human-readable size: "1023 B", "1.5 KB", "10 KB", "—" for no value. */
export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${kUnits[unit]}`;
}

/** Last non-empty component of a path, split at both separators. */
export function lastPathPart(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** Folder of a path: the text before its last separator, "" when it has none. */
export function dirOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? '' : path.slice(0, cut);
}

/**
 * A path cut in the middle to at most `max` characters, keeping its file name whole:
 * "/home/ann/…/tiles/map.pmtiles". A file name longer than `max` is kept as it is.
 */
export function shortenMiddle(path: string, max: number): string {
  if (path.length <= max) return path;
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const tail = path.slice(cut); // the separator and the file name
  const room = max - tail.length - 1; // one for the ellipsis
  if (cut < 0 || room <= 0) return cut < 0 ? path : `…${tail}`;
  return `${path.slice(0, room)}…${tail}`;
}

/** A duration as "m:ss", or "h:mm:ss" from an hour up; negative or absent counts as 0. */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}
