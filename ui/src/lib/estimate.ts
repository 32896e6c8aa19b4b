import type { InspectResult, Job } from '../types';

export const kMaxZoom = 24;
const kDefaultMaxZoom = 16;

type ZoomFields = Pick<Job, 'zoom'> & { inspection: Pick<InspectResult, 'nativeMaxZoom' | 'minZoomFloor'> };
type EstimateFields = Pick<Job, 'zoom' | 'outputFormat'> & {
  inspection: Pick<InspectResult, 'nativeMaxZoom' | 'minZoomFloor' | 'sizeBytes' | 'kind'>;
};

/** Number of zoom levels the chosen range covers; at least 1 even for an inverted range. */
export function zoomLevelCount(job: ZoomFields): number {
  const highest = job.zoom.max ?? job.inspection.nativeMaxZoom ?? kDefaultMaxZoom;
  const lowest = job.zoom.min ?? job.inspection.minZoomFloor ?? 0;
  return Math.max(1, highest - lowest + 1);
}

/** Rough output size in bytes, or null when there is nothing to base it on. */
export function estimateOutputBytes(job: EstimateFields): number | null {
  const { sizeBytes, kind } = job.inspection;
  if (!sizeBytes) return null;
  const tilePackage = kind === 'mbtiles' || kind === 'tpk' || kind === 'tpkx';
  if (tilePackage && job.outputFormat === 'pmtiles') return Math.round(sizeBytes * 1.02);
  if (job.outputFormat === 'cog') return Math.round(sizeBytes * 1.33);
  if (job.outputFormat === 'pmtiles') {
    const levels = zoomLevelCount(job);
    const factor = Math.min(3.5, 1.4 + 0.12 * Math.max(0, levels - 1));
    return Math.round(sizeBytes * factor);
  }
  return null;
}

/** A zoom field's text as a level: its leading base-10 digits, 0 without any, clamped to 0..24. */
export function clampZoom(text: string): number {
  const n = Number.parseInt(text, 10);
  if (Number.isNaN(n)) return 0;
  return Math.min(kMaxZoom, Math.max(0, n));
}

/** Default highest zoom for a job when none is chosen. */
export function defaultMaxZoom(inspection: Pick<InspectResult, 'nativeMaxZoom'>): number {
  return inspection.nativeMaxZoom ?? kDefaultMaxZoom;
}
