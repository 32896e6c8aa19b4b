import type { InspectResult, Job } from '../types';

export const kMaxZoom = 24;
const kDefaultMaxZoom = 16;

type ZoomFields = Pick<Job, 'zoom'> & { inspection: Pick<InspectResult, 'nativeMaxZoom' | 'minZoomFloor'> };
type RasterFields = Pick<InspectResult, 'sizeBytes' | 'width' | 'height' | 'bandSummary' | 'compression'>;
type EstimateFields = Pick<Job, 'zoom' | 'outputFormat'> & Partial<Pick<Job, 'tiles'>> & {
  inspection: Pick<InspectResult, 'nativeMaxZoom' | 'minZoomFloor' | 'sizeBytes' | 'kind'> & Partial<RasterFields>;
};

const kBytesPerSample: Record<string, number> = {
  Byte: 1,
  Int8: 1,
  UInt16: 2,
  Int16: 2,
  CInt16: 4,
  UInt32: 4,
  Int32: 4,
  Float32: 4,
  CInt32: 8,
  CFloat32: 8,
  Float64: 8,
  UInt64: 8,
  Int64: 8,
  CFloat64: 16,
};
// Compressions that throw pixels away: the COG stores them decoded and losslessly.
const kLossy = /jpeg|webp|jxl|lerc/i;
// DEFLATE with a pyramid over decoded pixels, over uncompressed ones, and over pixels that
// are already losslessly compressed; plus the header and layout a COG always carries.
// Measured with GDAL 3.6 on the sample rasters (see the estimate tests).
const kFromDecoded = 0.7;
const kFromUncompressed = 0.75;
const kFromLossless = 1.0;
const kCogOverheadBytes = 600;
// Terrain tiles are lossless: about 0.66 bytes a pixel at the top level on the Mt Hood DEM,
// and a third more for the levels below.
const kTerrainBytesPerPixel = 0.9;

/** Pixel bytes of a raster from its size and "3-band Byte" summary; null when either is unknown. */
export function rawRasterBytes(r: Partial<RasterFields>): number | null {
  const m = /^(\d+)-band (\w+)$/.exec(r.bandSummary ?? '');
  const sample = m ? kBytesPerSample[m[2]] : undefined;
  if (!m || !sample || !r.width || !r.height) return null;
  return r.width * r.height * Number(m[1]) * sample;
}

/** The size of the COG a raster becomes: its pixels, their type and how they are stored now. */
function cogBytes(r: Pick<InspectResult, 'sizeBytes'> & Partial<RasterFields>): number {
  const compression = r.compression ?? '';
  const raw = rawRasterBytes(r);
  if (raw !== null && kLossy.test(compression)) return Math.round(raw * kFromDecoded + kCogOverheadBytes);
  if (raw !== null && (compression === '' || /^none$/i.test(compression))) {
    return Math.round(r.sizeBytes * kFromUncompressed + kCogOverheadBytes);
  }
  if (raw !== null) return Math.round(r.sizeBytes * kFromLossless + kCogOverheadBytes);
  return Math.round(r.sizeBytes * 1.33);
}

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
  if (job.outputFormat === 'cog') return cogBytes(job.inspection);
  const terrain = job.tiles === 'terrain-rgb' || job.tiles === 'terrarium';
  const { width, height } = job.inspection;
  if (job.outputFormat === 'pmtiles' && terrain && width && height) {
    return Math.round(width * height * kTerrainBytesPerPixel);
  }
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
