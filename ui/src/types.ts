// Records that cross between the page and the back end, and the page's own queue records.

/** The coordinate system of web map tiles. */
export const kWebMercator = { epsg: 3857, label: 'Web Mercator (EPSG:3857)' } as const;

export interface Validation {
  /** "ok", "no_crs", "not_georeferenced" or "unsupported". */
  code: string;
  message: string;
}

export interface InspectResult {
  /** "geotiff", "cog", "tpk", "tpkx", "mbtiles" or "unknown". */
  kind: string;
  validation: Validation;
  nativeMaxZoom: number | null;
  minZoomFloor: number;
  epsg: number | null;
  crsName: string;
  outputs: string[];
  sizeBytes: number;
  dataRaster: boolean;
  bandSummary: string;
}

export interface ConvertRequest {
  id: string;
  inputPath: string;
  kind: string;
  outputFormat: string;
  outputDir: string;
  reproject: boolean;
  /** Only for PMTiles and only when a bound is chosen; absent means every level. */
  zoom?: ZoomRange;
}

export interface ConvertResult {
  outputPath: string;
  outputBytes: number;
}

export interface ProgressEvent {
  id: string;
  fraction: number;
  stage: string;
}

export interface ZoomRange {
  min: number | null;
  max: number | null;
}

export interface ConvertOptions {
  outputFormat: string;
  reproject: boolean;
  zoom: ZoomRange;
  outputDir: string;
}

export interface PickedFile {
  name: string;
  path: string;
  sizeBytes: number;
  blob?: File;
}

export type JobStatus =
  | 'validating'
  | 'invalid'
  | 'ready'
  | 'queued'
  | 'converting'
  | 'done'
  | 'cancelled'
  | 'error';

export interface Job {
  id: string;
  fileName: string;
  filePath: string;
  /** What inspection answered; until it has, kind "unknown" and the picked file's size. */
  inspection: InspectResult;
  outputFormat: string;
  reproject: boolean;
  zoom: ZoomRange;
  status: JobStatus;
  progress: number;
  estOutputBytes: number | null;
  message?: string;
  outputPath?: string;
}
