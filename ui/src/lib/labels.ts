import { kWebMercator, type InspectResult, type Job } from '../types';

export function kindLabel(kind: string): string {
  switch (kind) {
    case 'mbtiles':
      return 'MBTiles';
    case 'cog':
      return 'COG';
    case 'geotiff':
      return 'GeoTIFF';
    case 'tpk':
      return 'TPK (Esri)';
    case 'tpkx':
      return 'TPKX (Esri)';
    case 'pmtiles':
      return 'PMTiles';
    default:
      return 'Unknown';
  }
}

export function formatLabel(format: string): string {
  return format === 'pmtiles' ? 'PMTiles' : 'COG';
}

export function crsLabel(crs: Pick<InspectResult, 'crsName' | 'epsg'>): string {
  if (crs.crsName && crs.epsg !== null) return `${crs.crsName} (EPSG:${crs.epsg})`;
  if (crs.crsName) return crs.crsName;
  if (crs.epsg !== null) return `EPSG:${crs.epsg}`;
  return 'unknown';
}

export function outputCrsLabel(job: Pick<Job, 'inspection' | 'outputFormat' | 'reproject'>): string {
  if (job.outputFormat === 'pmtiles' || job.reproject) return kWebMercator.label;
  return crsLabel(job.inspection);
}

/** Action-bar summary: "3 files · 1 to convert · 1 ready as-is · 1 done". */
export function summaryText(jobs: readonly Pick<Job, 'status'>[]): string {
  const count = (status: Job['status']) => jobs.filter((j) => j.status === status).length;
  const parts = [`${jobs.length} file${jobs.length === 1 ? '' : 's'}`];
  const queued = count('queued');
  const ready = count('ready');
  const done = count('done');
  if (queued > 0) parts.push(`${queued} to convert`);
  if (ready > 0) parts.push(`${ready} ready as-is`);
  if (done > 0) parts.push(`${done} done`);
  return parts.join(' \u00b7 ');
}
