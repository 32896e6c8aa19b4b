// What the views and the store need from the program; the two back ends implement it.
import type {
  ConvertOptions,
  ConvertResult,
  FolderListing,
  InspectResult,
  Job,
  OutputEstimate,
  OutputStatus,
  PickedFile,
  PreviewImage,
  ProgressEvent,
  ZoomRange,
  StageDetail,
} from '../types';

/** `note` comes only with the events that carry one. */
export type ProgressCallback = (fraction: number, stage: string, note?: string) => void;

/** One conversion of this run of the program, as `list_jobs` tells it. */
export interface RunJob {
  id: string;
  inputPath: string;
  kind: string;
  outputFormat: string;
  reproject: boolean;
  /** null when every level was asked for. */
  zoom: ZoomRange | null;
  assignCrs: string | null;
  status: 'waiting' | 'running' | 'done' | 'failed' | 'cancelled';
  fraction: number;
  stage: string;
  note: string | null;
  result: ConvertResult | null;
  error: string | null;
}

/** The conversions the program runs or ran before this page was loaded (it was loaded again). */
export interface RunJobs {
  list(): Promise<RunJob[]>;
  /** Every progress event, of any job, until the returned function is called. */
  watch(onProgress: (event: ProgressEvent) => void): Promise<() => void>;
  /** Asks the program to stop the conversion; its end is told by `list`. */
  cancel(id: string): void;
}

/** What the views and the store need from the program, native or simulated. */
export interface Backend {
  readonly isNative: boolean;
  readonly label: string;
  /** `assignCrs` ("EPSG:N") stands in for a coordinate system the raster lacks. */
  inspect(file: PickedFile, assignCrs?: string): Promise<InspectResult>;
  estimate(job: Job): number | null;
  /**
   * The output's size measured on the input for these choices, and the room its run needs in the
   * output folder; slower than `estimate` (it runs tools), so called after the choices settle.
   */
  estimateOutput?(job: Job, options: ConvertOptions): Promise<OutputEstimate>;
  convert(
    job: Job,
    options: ConvertOptions,
    onProgress: ProgressCallback,
    signal: AbortSignal,
    /** Each tool stage as it ends: what ran and what it said. */
    onDetails?: (detail: StageDetail) => void,
  ): Promise<ConvertResult>;
  /** The output path `convert` would write for these choices, and whether a file stands there. */
  outputStatus(job: Job, options: ConvertOptions): Promise<OutputStatus>;
  /** Shows a written output in the desktop's file manager; null where there is none. */
  readonly reveal: ((path: string) => Promise<void>) | null;
  /** Where the map reads a written output or an inspected input from, in byte ranges. */
  fileUrl(path: string): string;
  /** A small picture of a raster (a written COG, say), placed on the map by its corners. */
  previewImage(path: string): Promise<PreviewImage>;
  /** Absent where conversions cannot outlive the page (the mock). */
  readonly runJobs?: RunJobs;
  /** The map files of a folder; fails for a path that is no folder. Absent where paths are not known. */
  readonly listFolder?: (path: string, allLevels: boolean) => Promise<FolderListing>;
  /** Forgets the window's kept size and place; absent where there is no window. */
  readonly forgetWindow?: () => Promise<void>;
}
