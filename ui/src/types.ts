// Records that cross between the page and the back end, and the page's own queue records.

export type InputKind = 'geotiff' | 'cog' | 'tpk' | 'tpkx' | 'mbtiles' | 'unknown';
export type OutputFormat = 'cog' | 'pmtiles';
export type ValidationCode = 'ok' | 'no_crs' | 'not_georeferenced' | 'unsupported';

export interface Validation {
  code: ValidationCode | string;
  message: string;
}

export interface InspectResult {
  kind: InputKind | string;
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
  sizeBytes: number;
  kind: string;
  validation: Validation;
  epsg: number | null;
  crsName: string;
  dataRaster: boolean;
  bandSummary: string;
  outputFormat: string;
  reproject: boolean;
  outputs: string[];
  zoom: ZoomRange;
  nativeMaxZoom: number | null;
  minZoomFloor: number;
  status: JobStatus;
  progress: number;
  estOutputBytes: number | null;
  message?: string;
  outputPath?: string;
}
