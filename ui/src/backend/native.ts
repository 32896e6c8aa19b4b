import { bridge } from '../bridge';
import { anyAdvanced } from '../lib/advanced';
import { estimateOutputBytes } from '../lib/estimate';
import type {
  ConvertOptions,
  ConvertRequest,
  ConvertResult,
  FolderListing,
  InspectResult,
  Job,
  OutputEstimate,
  OutputStatus,
  PickedFile,
  PreviewImage,
  ProgressEvent,
  StageDetail,
  StageDetailEvent,
} from '../types';
import type { Backend, ProgressCallback, RunJob, RunJobs } from './api';
import { cancellationError, isCancelledFailure } from './cancel';

function requestOf(job: Job, options: ConvertOptions): ConvertRequest {
  const req: ConvertRequest = {
    id: job.id,
    inputPath: job.filePath,
    kind: job.inspection.kind,
    outputFormat: options.outputFormat,
    outputDir: options.outputDir,
    reproject: options.reproject,
    assignCrs: job.assignedEpsg !== null ? `EPSG:${job.assignedEpsg}` : null,
  };
  // The zoom range shapes PMTiles only; "all levels" sends none, as before the choice existed.
  const { min, max } = options.zoom;
  if (options.outputFormat === 'pmtiles' && (min !== null || max !== null)) req.zoom = { min, max };
  // Terrain tiles are asked for by name; a picture is what a request without `tiles` gets.
  if (options.outputFormat === 'pmtiles' && options.tiles && options.tiles !== 'picture') req.tiles = options.tiles;
  if (options.overwrite === true) req.overwrite = true;
  if (options.advanced && anyAdvanced(options.advanced)) req.advanced = options.advanced;
  return req;
}

/** The program's back end, reached through the shell's bridge. */
export class NativeBackend implements Backend {
  readonly isNative = true;
  readonly label = 'GDAL 3.13 + pmtiles';

  readonly reveal = (path: string): Promise<void> => bridge.invoke<null>('reveal_path', { path }).then(() => undefined);

  /** The shell serves this run's files under its own origin; the path goes escaped whole. */
  fileUrl(path: string): string {
    return `${globalThis.location.origin}/@file/${encodeURIComponent(path)}`;
  }

  previewImage(path: string): Promise<PreviewImage> {
    return bridge.invoke<PreviewImage>('preview_image', { path });
  }

  readonly runJobs: RunJobs = {
    list: () => bridge.invoke<RunJob[]>('list_jobs'),
    watch: (onProgress) =>
      bridge.listen<ProgressEvent>('convert:progress', (event) => {
        if (event.payload) onProgress(event.payload);
      }),
    cancel: (id) => {
      bridge.invoke('cancel_file', { id }).catch(() => undefined);
    },
  };

  /** Where each job's details go: the latest conversion of that id. */
  private readonly detailHandlers = new Map<string, (detail: StageDetail) => void>();
  private detailsListening: Promise<unknown> | null = null;

  private listenDetails(): Promise<unknown> {
    this.detailsListening ??= bridge.listen<StageDetailEvent>('convert:details', (event) => {
      const d = event.payload;
      const handler = d ? this.detailHandlers.get(d.id) : undefined;
      if (!d || !handler) return;
      handler({ stage: d.stage, command: d.command, messages: d.messages ?? [], ok: d.ok });
    }).catch((err: unknown) => {
      // Without details the conversion still runs; the next one tries again.
      console.error('details unavailable:', err);
      this.detailsListening = null;
    });
    return this.detailsListening;
  }

  readonly forgetWindow = (): Promise<void> => bridge.invoke<null>('forget_window', {}).then(() => undefined);

  readonly listFolder = (path: string, allLevels: boolean): Promise<FolderListing> =>
    bridge.invoke<FolderListing>('list_folder', { path, allLevels });

  inspect(file: PickedFile, assignCrs?: string): Promise<InspectResult> {
    const args: Record<string, unknown> = { path: file.path };
    if (assignCrs !== undefined) args.assignCrs = assignCrs;
    return bridge.invoke<InspectResult>('inspect_path', args);
  }

  outputStatus(job: Job, options: ConvertOptions): Promise<OutputStatus> {
    return bridge.invoke<OutputStatus>('check_output', { req: requestOf(job, options) });
  }

  estimate(job: Job): number | null {
    return estimateOutputBytes(job);
  }

  estimateOutput(job: Job, options: ConvertOptions): Promise<OutputEstimate> {
    return bridge.invoke<OutputEstimate>('estimate_output', { req: requestOf(job, options) });
  }

  async convert(
    job: Job,
    options: ConvertOptions,
    onProgress: ProgressCallback,
    signal: AbortSignal,
    onDetails?: (detail: StageDetail) => void,
  ): Promise<ConvertResult> {
    // Subscribe first so that no progress event of this job is missed.
    const unlistenProgress = await bridge.listen<ProgressEvent>('convert:progress', (event) => {
      const p = event.payload;
      if (!p || p.id !== job.id) return;
      if (typeof p.note === 'string' && p.note !== '') onProgress(p.fraction, p.stage, p.note);
      else onProgress(p.fraction, p.stage);
    });
    // Events leave the window in batches, after the answer: the last stage's details come once
    // the conversion has answered, so their listener stays.
    if (onDetails) {
      await this.listenDetails();
      this.detailHandlers.set(job.id, onDetails);
    }
    const unlisten = unlistenProgress;
    const cancelAction = () => {
      bridge.invoke('cancel_file', { id: job.id }).catch(() => undefined);
    };
    if (signal.aborted) {
      unlisten();
      throw cancellationError();
    }
    signal.addEventListener('abort', cancelAction);
    const req = requestOf(job, options);
    try {
      return await bridge.invoke<ConvertResult>('convert_file', { req });
    } catch (err) {
      if (signal.aborted || isCancelledFailure(err)) throw cancellationError();
      throw err;
    } finally {
      signal.removeEventListener('abort', cancelAction);
      unlisten();
    }
  }
}
