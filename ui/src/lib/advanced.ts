// Which advanced options a file can take, and what its request carries.

import { kNoAdvanced, type AdvancedChoice, type Job } from '../types';

type Target = Pick<Job, 'inspection' | 'outputFormat' | 'reproject'>;

export function isRaster(job: Pick<Job, 'inspection'>): boolean {
  return job.inspection.kind === 'geotiff' || job.inspection.kind === 'cog';
}

/** JPEG and WebP change pixel values: only for 8-bit pictures. */
export function takesLossy(job: Pick<Job, 'inspection'>): boolean {
  return isRaster(job) && !job.inspection.dataRaster && !job.inspection.bandSummary.startsWith('1-band');
}

/** The knobs that mean something for this file and output; the others are dropped. */
export function applicableAdvanced(job: Target, wanted: AdvancedChoice): AdvancedChoice {
  const raster = isRaster(job);
  const cog = job.outputFormat === 'cog';
  const compression =
    cog && raster && wanted.compression !== null && (takesLossy(job) || !isLossy(wanted.compression))
      ? wanted.compression
      : null;
  const webpTiles = (job.outputFormat === 'pmtiles' && raster) || compression === 'webp';
  return {
    resampling: raster ? wanted.resampling : null,
    webpQuality: webpTiles ? wanted.webpQuality : null,
    tileSize: raster ? wanted.tileSize : null,
    compression,
  };
}

export function isLossy(compression: string | null): boolean {
  return compression === 'jpeg' || compression === 'webp';
}

export function anyAdvanced(a: AdvancedChoice): boolean {
  return a.resampling !== null || a.webpQuality !== null || a.tileSize !== null || a.compression !== null;
}

/** A COG asked for as a COG in its own system and nothing else: its bytes are copied. */
export function keptAsItIs(job: Target & Pick<Job, 'advanced'>): boolean {
  return job.inspection.kind === 'cog' && job.outputFormat === 'cog' && !job.reproject && !anyAdvanced(job.advanced);
}

export { kNoAdvanced };
