// Records that cross between the page and the back end, and the page's own queue records.

import type { TimeLeftState } from './lib/timeLeft';

/** The coordinate system of web map tiles. */
export const kWebMercator = { epsg: 3857, label: 'Web Mercator (EPSG:3857)' } as const;

export interface Validation {
  /** "ok", "no_crs", "not_georeferenced" or "unsupported". */
  code: string;
  message: string;
}

export interface InspectResult {
  /** "geotiff", "cog", "tpk", "tpkx", "mbtiles", "pmtiles" or "unknown". */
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
  /** The sidecar file the coordinate system was read from ("scan.prj"); null when the file's own. */
  crsSource: string | null;
  /** Pixel size of a raster; 0 when not a raster or unknown. */
  width: number;
  height: number;
  /** The raster's stored compression ("DEFLATE", "YCbCr JPEG"); "" when none or unknown. */
  compression: string;
  /** Where the file lies: its corners as [longitude, latitude] in WGS 84; absent when unknown. */
  footprint?: LngLat[];
  /** A PMTiles archive's tile format ("png", "jpg", "webp", "mvt"; "" when it does not say). */
  tileFormat?: string;
  /** How many tiles a PMTiles archive addresses. */
  tileCount?: number;
}

export type LngLat = [number, number];

/** What `preview_image` answers: a small PNG of a raster and the corners it is placed by. */
export interface PreviewImage {
  /** The PNG's bytes, base64. */
  png: string;
  width: number;
  height: number;
  /** The picture's corners: top left, top right, bottom right, bottom left. */
  footprint: LngLat[];
}

/** An answer that offers nothing: the kind, the verdict and the file's size, every other field empty. */
export function bareInspection(kind: string, validation: Validation, sizeBytes: number): InspectResult {
  return {
    kind,
    validation,
    nativeMaxZoom: null,
    minZoomFloor: 0,
    epsg: null,
    crsName: '',
    outputs: [],
    sizeBytes,
    dataRaster: false,
    bandSummary: '',
    crsSource: null,
    width: 0,
    height: 0,
    compression: '',
  };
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
  /** "EPSG:N" for a raster without a coordinate system of its own; null otherwise. */
  assignCrs: string | null;
  /** Only for PMTiles of heights; absent means a picture. */
  tiles?: TileContent;
  /** Sent, as true, only after the user chose to replace this job's existing output. */
  overwrite?: boolean;
  /** Sent only when a knob is chosen; absent keeps every default. */
  advanced?: AdvancedChoice;
}

/** What a raster's PMTiles hold: a stretched picture, or its heights encoded as terrain tiles. */
export type TileContent = 'picture' | 'terrain-rgb' | 'terrarium';

export interface ConvertResult {
  outputPath: string;
  outputBytes: number;
}

/** What `check_output` answers: the path a conversion would write and whether a file is there. */
export interface OutputStatus {
  outputPath: string;
  exists: boolean;
}

/** What `estimate_output` answers: the output's size measured on the input, and the room its run needs. */
export interface OutputEstimate {
  input: string;
  output: string;
  estimatedBytes: number;
  /** The range the size may fall in; both equal `estimatedBytes` when counted rather than sampled. */
  lowBytes: number;
  highBytes: number;
  /** "sample", "whole" or "index". */
  basis: string;
  scratchBytes: number;
  neededBytes: number;
  /** Free space in the output folder; null when it cannot be read. */
  freeBytes: number | null;
  fits: boolean;
  /** The refusal to show when the run cannot fit; null when it can. */
  message: string | null;
}

export interface ProgressEvent {
  id: string;
  fraction: number;
  stage: string;
  /** A sentence for the user about the running stage (why it is slow, say); most events have none. */
  note?: string;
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
  tiles?: TileContent;
  /** The user chose Replace for this job's output; without it an existing output is kept. */
  overwrite?: boolean;
  advanced?: AdvancedChoice;
}

/** The knobs beyond output and zoom; null keeps the default. */
export interface AdvancedChoice {
  /** "nearest", "bilinear", "cubic", "average" or "lanczos". */
  resampling: string | null;
  /** 1 to 100, for WebP tiles and WebP COGs. */
  webpQuality: number | null;
  /** 256 or 512: a COG's blocks, or PMTiles tiles of 512 pixels. */
  tileSize: number | null;
  /** "deflate", "zstd", "jpeg" or "webp" (COG only; the lossy two for 8-bit pictures). */
  compression: string | null;
}

export const kNoAdvanced: AdvancedChoice = { resampling: null, webpQuality: null, tileSize: null, compression: null };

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
  /** The EPSG code the user assigned to a raster without a coordinate system. */
  assignedEpsg: number | null;
  outputFormat: string;
  reproject: boolean;
  zoom: ZoomRange;
  status: JobStatus;
  /** A single-band raster's PMTiles: picture (the default) or terrain tiles. */
  tiles?: TileContent;
  progress: number;
  estOutputBytes: number | null;
  message?: string;
  /** The latest note the running conversion sent, while it converts. */
  note?: string;
  outputPath?: string;
  /** Clock time (ms) the conversion started, while converting. */
  startedAt?: number;
  /** Clock time (ms) the shown progress last moved, while converting. */
  movedAt?: number;
  /** Resampling, quality, tile size and compression chosen for this file. */
  advanced: AdvancedChoice;
  /** What the last conversion ran, stage by stage. */
  details?: StageDetail[];
  /** The back end's estimate for the current choices, once it has answered. */
  estimate?: OutputEstimate | null;
  /** The time left as measured from the run's progress, while converting. */
  timeLeft?: TimeLeftState;
}

/** What `list_folder` answers: the map files and sidecars of a folder, sorted, and what was left. */
export interface FolderListing {
  files: string[];
  /** Files in it that are no map file. */
  leftOut: number;
  /** Map files past the cap, not in `files`. */
  beyondCap: number;
  cap: number;
}

/** One tool stage of a conversion as it ran: its command line and the last lines it wrote. */
export interface StageDetail {
  stage: string;
  command: string;
  messages: string[];
  ok: boolean;
}

/** The `convert:details` event: a stage's details and the job they belong to. */
export interface StageDetailEvent extends StageDetail {
  id: string;
}
