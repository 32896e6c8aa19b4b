// What a file can become, read from what inspection offered: the back end classifies the
// file, the page never decides it from the file's kind.

import { kWebMercator, type InspectResult, type Job } from '../types';

/**
 * A file offered COG alone, and not in Web Mercator already, cannot be placed on a web map:
 * it converts in its own coordinate system, with no reprojection to choose.
 */
export function keepsOwnSystem(inspection: InspectResult): boolean {
  return (
    !inspection.outputs.includes('pmtiles') &&
    inspection.outputs.includes('cog') &&
    inspection.epsg !== kWebMercator.epsg
  );
}

/** Terrain tiles are made from one band of heights of a file offered as PMTiles. */
export function offersTerrain(job: Pick<Job, 'outputFormat' | 'inspection'>): boolean {
  const { inspection } = job;
  return (
    job.outputFormat === 'pmtiles' &&
    inspection.outputs.includes('pmtiles') &&
    inspection.dataRaster &&
    Number.parseInt(inspection.bandSummary, 10) === 1
  );
}
