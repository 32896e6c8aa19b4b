import { createContext, useContext } from 'react';
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText } from '../bridge';
import { getBackend, type Backend } from '../backend/backend';
import { isCancellation } from '../backend/cancel';
import { dirOf } from '../lib/format';
import { makeJobId } from '../lib/files';
import type { InspectResult, Job, PickedFile, ZoomRange } from '../types';

export interface QueueState {
  jobs: Job[];
  running: boolean;
  controllers: Record<string, AbortController>;
  outputDir: string | null;
}

export interface QueueActions {
  addFiles(files: PickedFile[]): Promise<void>;
  remove(id: string): void;
  setOutputFormat(id: string, format: string): void;
  setZoom(id: string, zoom: Partial<ZoomRange>): void;
  setReproject(id: string, reproject: boolean): void;
  enableConversion(id: string): void;
  setGlobalOutputDir(dir: string | null): void;
  convertAll(): Promise<void>;
  cancel(id: string): void;
  clearFinished(): void;
}

export type QueueStore = QueueState & QueueActions;

export interface QueueDeps {
  getBackend: () => Backend;
  makeJobId: (fileName: string) => string;
}

const kFinished: ReadonlySet<Job['status']> = new Set(['done', 'cancelled', 'error']);

export function isFinished(job: Pick<Job, 'status'>): boolean {
  return kFinished.has(job.status);
}

function newJob(file: PickedFile, id: string): Job {
  return {
    id,
    fileName: file.name,
    filePath: file.path,
    inspection: {
      kind: 'unknown',
      validation: { code: 'ok', message: '' },
      nativeMaxZoom: null,
      minZoomFloor: 0,
      epsg: null,
      crsName: '',
      outputs: [],
      sizeBytes: file.sizeBytes,
      dataRaster: false,
      bandSummary: '',
    },
    outputFormat: 'cog',
    reproject: false,
    zoom: { min: null, max: null },
    status: 'validating',
    progress: 0,
    estOutputBytes: null,
  };
}

function inspected(job: Job, r: InspectResult): Job {
  const ok = r.validation.code === 'ok';
  return {
    ...job,
    inspection: { ...r, sizeBytes: r.sizeBytes ? r.sizeBytes : job.inspection.sizeBytes },
    outputFormat: r.outputs[0] ?? 'cog',
    status: !ok ? 'invalid' : r.kind === 'cog' ? 'ready' : 'queued',
  };
}

/** Builds a queue store; the page uses one instance, tests build a fresh one each. */
export function createQueueStore(deps: Partial<QueueDeps> = {}): StoreApi<QueueStore> {
  const backendOf = deps.getBackend ?? getBackend;
  const nextId = deps.makeJobId ?? makeJobId;

  return createStore<QueueStore>()((set, get) => {
    /** Replaces one job record (and the list); a job no longer in the queue stays gone. */
    const update = (id: string, change: (job: Job) => Job): void => {
      if (!get().jobs.some((j) => j.id === id)) return;
      set((s) => ({ jobs: s.jobs.map((j) => (j.id === id ? change(j) : j)) }));
    };
    const withEstimate = (job: Job): Job => ({ ...job, estOutputBytes: backendOf().estimate(job) });

    return {
      jobs: [],
      running: false,
      controllers: {},
      outputDir: null,

      async addFiles(files) {
        const backend = backendOf();
        const added = files.map((file) => ({ file, job: newJob(file, nextId(file.name)) }));
        if (added.length === 0) return;
        set((s) => ({ jobs: [...s.jobs, ...added.map((a) => a.job)] }));
        await Promise.all(
          added.map(async ({ file, job }) => {
            try {
              const result = await backend.inspect(file);
              update(job.id, (j) => withEstimate(inspected(j, result)));
            } catch (err) {
              update(job.id, (j) => ({
                ...j,
                status: 'invalid',
                inspection: { ...j.inspection, validation: { code: 'unsupported', message: errorText(err) } },
              }));
            }
          }),
        );
      },

      remove(id) {
        if (get().controllers[id]) get().cancel(id);
        set((s) => ({ jobs: s.jobs.filter((j) => j.id !== id) }));
      },

      setOutputFormat(id, format) {
        update(id, (j) => withEstimate({ ...j, outputFormat: format }));
      },

      setZoom(id, zoom) {
        update(id, (j) => withEstimate({ ...j, zoom: { ...j.zoom, ...zoom } }));
      },

      setReproject(id, reproject) {
        update(id, (j) => ({ ...j, reproject }));
      },

      enableConversion(id) {
        update(id, (j) => (j.status === 'ready' ? { ...j, status: 'queued' } : j));
      },

      setGlobalOutputDir(dir) {
        set({ outputDir: dir });
      },

      async convertAll() {
        if (get().running) return;
        set({ running: true });
        try {
          const backend = backendOf();
          const ids = get().jobs.filter((j) => j.status === 'queued').map((j) => j.id);
          for (const id of ids) {
            const job = get().jobs.find((j) => j.id === id);
            if (!job || job.status !== 'queued') continue;
            const controller = new AbortController();
            set((s) => ({
              controllers: { ...s.controllers, [id]: controller },
              jobs: s.jobs.map((j) =>
                j.id === id ? { ...j, status: 'converting', progress: 0, message: undefined } : j,
              ),
            }));
            const options = {
              outputFormat: job.outputFormat,
              reproject: job.reproject,
              zoom: job.zoom,
              outputDir: get().outputDir ?? dirOf(job.filePath),
            };
            try {
              const result = await backend.convert(
                job,
                options,
                (fraction, stage) => update(id, (j) => ({ ...j, progress: fraction, message: stage })),
                controller.signal,
              );
              update(id, (j) => ({
                ...j,
                status: 'done',
                progress: 1,
                outputPath: result.outputPath,
                estOutputBytes: result.outputBytes,
                message: undefined,
              }));
            } catch (err) {
              if (isCancellation(err)) {
                update(id, (j) => ({ ...j, status: 'cancelled', message: undefined }));
              } else {
                update(id, (j) => ({ ...j, status: 'error', message: errorText(err) }));
              }
            } finally {
              set((s) => {
                const controllers = { ...s.controllers };
                delete controllers[id];
                return { controllers };
              });
            }
          }
        } finally {
          set({ running: false });
        }
      },

      cancel(id) {
        get().controllers[id]?.abort();
      },

      clearFinished() {
        set((s) => ({ jobs: s.jobs.filter((j) => !isFinished(j)) }));
      },
    };
  });
}

/** The page's one store. */
export const queueStore = createQueueStore();

export const QueueStoreContext = createContext<StoreApi<QueueStore>>(queueStore);

/** Selects one piece of the store that the nearest provider (or the page's store) holds. */
export function useQueue<T>(selector: (state: QueueStore) => T): T {
  return useStore(useContext(QueueStoreContext), selector);
}
