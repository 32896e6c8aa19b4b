import { createContext, useContext } from 'react';
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText } from '../bridge';
import { getBackend, type Backend, type RunJob } from '../backend/backend';
import { isCancellation } from '../backend/cancel';
import { dirOf } from '../lib/format';
import { baseName, folderText, makeJobId, sortPaths, stemKey } from '../lib/files';
import { createSettingsStore, pageStorage, type KindChoice, type SettingsStore } from '../lib/settings';
import { applicableAdvanced, keptAsItIs } from '../lib/advanced';
import { observeProgress, startTimeLeft } from '../lib/timeLeft';
import {
  bareInspection,
  kNoAdvanced,
  type AdvancedChoice,
  type ConvertOptions,
  type InspectResult,
  type Job,
  type PickedFile,
  type TileContent,
  type ZoomRange,
} from '../types';

export interface QueueState {
  jobs: Job[];
  running: boolean;
  controllers: Record<string, AbortController>;
  outputDir: string | null;
  /** Names of dropped or chosen files that were not taken, until the notice is dismissed. */
  skipped: string[];
  /** Outputs a run would replace, asked about before it starts; null when nothing is asked. */
  replacePrompt: { names: string[] } | null;
  /** Conversions found running or ended when the page was loaded again, until the notice is dismissed. */
  resumed: number;
  /** Files of the last add that were in the queue already, each named once. */
  duplicates: string[];
  /** The theme the user chose; null follows the system. */
  theme: 'light' | 'dark' | null;
  /** What the last add took from folders, a sentence each. */
  folderNotes: string[];
  /** Whether a folder adds the files of its subfolders too. */
  allLevels: boolean;
}

export interface QueueActions {
  /** The back end this store works with; the views reach it here, so a test's store brings its own. */
  backend(): Backend;
  addFiles(files: PickedFile[]): Promise<void>;
  /** Paths from a drop or the dialog: map files are added, sidecars re-inspect their raster. */
  addPaths(paths: readonly string[]): Promise<void>;
  dismissSkipped(): void;
  retry(id: string): void;
  /** Inspects a raster again with an EPSG code in place of its missing coordinate system. */
  assignCrs(id: string, epsg: number): Promise<void>;
  remove(id: string): void;
  setOutputFormat(id: string, format: string): void;
  setZoom(id: string, zoom: Partial<ZoomRange>): void;
  setReproject(id: string, reproject: boolean): void;
  setTiles(id: string, tiles: TileContent): void;
  enableConversion(id: string): void;
  setGlobalOutputDir(dir: string | null): void;
  convertAll(): Promise<void>;
  /** The answer to the replace prompt: true replaces, false leaves those jobs queued. */
  answerReplace(replace: boolean): void;
  cancel(id: string): void;
  clearFinished(): void;
  /** Shows the conversions the program ran before this page was loaded, and follows the live ones. */
  resumeJobs(): Promise<void>;
  dismissResumed(): void;
  setAdvanced(id: string, advanced: Partial<AdvancedChoice>): void;
  /** Gives the other waiting files this one's output, zoom range, output CRS and advanced
   *  options (those of its kind only when `sameKind`), as far as each can take them; answers
   *  how many changed. */
  applyToAll(id: string, sameKind: boolean): number;
  setTheme(theme: 'light' | 'dark' | null): void;
  setAllLevels(all: boolean): void;
  /** Forgets every kept setting: theme, output folder and the choices per kind. */
  resetSettings(): void;
}

export type QueueStore = QueueState & QueueActions;

export interface QueueDeps {
  getBackend: () => Backend;
  makeJobId: (fileName: string) => string;
  now: () => number;
  /** Resolves after about `ms`: the pause between two looks at resumed conversions. */
  wait: (ms: number) => Promise<void>;
  /** Where settings are kept between runs; tests pass their own. */
  settings: SettingsStore;
  /** How long the choices of a job must rest before the back end measures them. */
  estimateDelayMs: number;
}

/** How often the ends of resumed conversions are asked for; their progress comes as events. */
const kResumePollMs = 1000;

// How long "Convert all" waits for a job's room to be measured before it runs the job anyway.
const kRoomCheckMs = 20_000;

const kFinished: ReadonlySet<Job['status']> = new Set(['done', 'cancelled', 'error']);

export function isFinished(job: Pick<Job, 'status'>): boolean {
  return kFinished.has(job.status);
}

function newJob(file: PickedFile, id: string): Job {
  return {
    id,
    fileName: file.name,
    filePath: file.path,
    inspection: bareInspection('unknown', { code: 'ok', message: '' }, file.sizeBytes),
    assignedEpsg: null,
    outputFormat: 'cog',
    reproject: false,
    zoom: { min: null, max: null },
    status: 'validating',
    progress: 0,
    estOutputBytes: null,
    advanced: kNoAdvanced,
  };
}

/** The N of "EPSG:N", or null. */
function parseEpsg(code: string | null): number | null {
  const match = code === null ? null : /^EPSG:(\d+)$/i.exec(code);
  return match ? Number(match[1]) : null;
}

/** A card for a conversion the program runs or ran before this page was loaded. */
function resumedJob(r: RunJob): Job {
  const name = baseName(r.inputPath);
  const base = newJob({ name, path: r.inputPath, sizeBytes: 0 }, r.id);
  const job: Job = {
    ...base,
    inspection: bareInspection(r.kind, { code: 'ok', message: '' }, 0),
    outputFormat: r.outputFormat,
    reproject: r.reproject,
    zoom: r.zoom ?? { min: null, max: null },
    assignedEpsg: parseEpsg(r.assignCrs),
    progress: r.fraction,
  };
  // No start time: the page does not know when it began, and a guess would make the time left up.
  return withRunEnd(job, r) ?? { ...job, status: 'converting', message: r.stage, note: r.note ?? undefined };
}

/** The job as its conversion ended, or null while it still runs. */
function withRunEnd(job: Job, r: RunJob): Job | null {
  const ended = { ...job, note: undefined, startedAt: undefined, movedAt: undefined };
  switch (r.status) {
    case 'done':
      return {
        ...ended,
        status: 'done',
        progress: 1,
        outputPath: r.result?.outputPath,
        estOutputBytes: r.result?.outputBytes ?? null,
        message: undefined,
      };
    case 'failed':
      return { ...ended, status: 'error', message: r.error ?? '' };
    case 'cancelled':
      return { ...ended, status: 'cancelled', message: undefined };
    default:
      return null;
  }
}

/** A job with another file's choices, as far as it can take them. */
function withChoice(job: Job, choice: KindChoice): Job {
  const outputFormat = job.inspection.outputs.includes(choice.outputFormat)
    ? choice.outputFormat
    : (job.inspection.outputs[0] ?? job.outputFormat);
  const placeable = job.inspection.outputs.includes('pmtiles');
  const next: Job = {
    ...job,
    outputFormat,
    zoom: { ...choice.zoom },
    reproject: outputFormat === 'cog' && placeable && choice.reproject,
  };
  return { ...next, advanced: applicableAdvanced(next, choice.advanced) };
}

function inspected(job: Job, r: InspectResult, remembered?: KindChoice): Job {
  const ok = r.validation.code === 'ok';
  const next: Job = {
    ...job,
    inspection: { ...r, sizeBytes: r.sizeBytes ? r.sizeBytes : job.inspection.sizeBytes },
    outputFormat: r.outputs[0] ?? 'cog',
    status: !ok ? 'invalid' : r.kind === 'cog' || r.kind === 'pmtiles' ? 'ready' : 'queued',
  };
  if (!ok || !remembered) return next;
  const chosen = withChoice(next, remembered);
  // A COG that would only be copied stays "ready"; any other choice for it is a conversion.
  return { ...chosen, status: r.kind === 'cog' && keptAsItIs(chosen) ? 'ready' : 'queued' };
}

function choiceOf(job: Job): KindChoice {
  return { outputFormat: job.outputFormat, reproject: job.reproject, zoom: job.zoom, advanced: job.advanced };
}

/** Builds a queue store; the page uses one instance, tests build a fresh one each. */
export function createQueueStore(deps: Partial<QueueDeps> = {}): StoreApi<QueueStore> {
  const backendOf = deps.getBackend ?? getBackend;
  const nextId = deps.makeJobId ?? makeJobId;
  const now = deps.now ?? Date.now;
  const estimateDelayMs = deps.estimateDelayMs ?? 300;
  const wait = deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  let resuming = false;
  const settings = deps.settings ?? createSettingsStore(null);

  return createStore<QueueStore>()((set, get) => {
    /** Keeps the job's choices as the ones the next file of its kind starts with. */
    const remember = (id: string): void => {
      const job = get().jobs.find((j) => j.id === id);
      if (!job || job.inspection.kind === 'unknown') return;
      const kind = job.inspection.kind;
      settings.update((s) => ({ ...s, choices: { ...s.choices, [kind]: choiceOf(job) } }));
    };
    /** Replaces one job record (and the list); a job no longer in the queue stays gone. */
    const update = (id: string, change: (job: Job) => Job): void => {
      if (!get().jobs.some((j) => j.id === id)) return;
      set((s) => ({ jobs: s.jobs.map((j) => (j.id === id ? change(j) : j)) }));
    };
    const optionsOf = (job: Job): ConvertOptions => ({
      outputFormat: job.outputFormat,
      reproject: job.reproject,
      zoom: job.zoom,
      outputDir: get().outputDir ?? dirOf(job.filePath),
      tiles: job.tiles,
      advanced: job.advanced,
    });

    let answer: ((replace: boolean) => void) | null = null;

    /** The ids of a run that would replace a file: one already there, or one an earlier job writes. */
    const replacing = async (backend: Backend, ids: string[]): Promise<{ ids: Set<string>; names: string[] }> => {
      const statuses = await Promise.all(
        ids.map(async (id) => {
          const job = get().jobs.find((j) => j.id === id);
          if (!job) return null;
          try {
            return await backend.outputStatus(job, optionsOf(job));
          } catch (err) {
            console.error('could not check the output:', err);
            return null;
          }
        }),
      );
      const seen = new Set<string>();
      const hit = new Set<string>();
      const names: string[] = [];
      statuses.forEach((status, i) => {
        if (!status) return;
        const duplicate = seen.has(status.outputPath);
        seen.add(status.outputPath);
        if (!status.exists && !duplicate) return;
        hit.add(ids[i]);
        const name = baseName(status.outputPath);
        if (!names.includes(name)) names.push(name);
      });
      return { ids: hit, names };
    };

    // A COG kept as it is comes out byte for byte.
    const withEstimate = (job: Job): Job => ({
      ...job,
      estOutputBytes: keptAsItIs(job) && job.inspection.sizeBytes > 0 ? job.inspection.sizeBytes : backendOf().estimate(job),
      estimate: null,
    });

    // The back end measures a job's output once its choices have rested; an answer for choices
    // since changed is dropped.
    const estimateTimers = new Map<string, ReturnType<typeof setTimeout>>();
    const choicesKey = (job: Job): string => JSON.stringify(optionsOf(job)) + String(job.assignedEpsg);
    const measure = async (id: string): Promise<void> => {
      const backend = backendOf();
      const job = get().jobs.find((j) => j.id === id);
      // A COG kept as it is needs no measuring: it is its own size.
      if (!job || job.status !== 'queued' || !backend.estimateOutput || keptAsItIs(job)) return;
      const key = choicesKey(job);
      try {
        const estimate = await backend.estimateOutput(job, optionsOf(job));
        update(id, (j) =>
          choicesKey(j) === key && j.status === 'queued'
            ? { ...j, estimate, estOutputBytes: estimate.estimatedBytes }
            : j,
        );
      } catch (err) {
        // The rule of thumb stays on the card.
        console.error('could not estimate the output:', err);
      }
    };
    const scheduleEstimate = (id: string): void => {
      clearTimeout(estimateTimers.get(id));
      estimateTimers.set(
        id,
        setTimeout(() => {
          estimateTimers.delete(id);
          void measure(id);
        }, estimateDelayMs),
      );
    };

    /** The jobs of a run whose output folder has no room for them, each with the back end's sentence. */
    const withoutRoom = async (backend: Backend, ids: string[]): Promise<Map<string, string>> => {
      const refused = new Map<string, string>();
      if (!backend.estimateOutput) return refused;
      const estimates = await Promise.all(
        ids.map(async (id) => {
          const job = get().jobs.find((j) => j.id === id);
          if (!job) return null;
          try {
            // A measurement that does not come back in time holds up no run; the run goes ahead.
            let timer: ReturnType<typeof setTimeout> | undefined;
            const late = new Promise<null>((resolve) => {
              timer = setTimeout(() => resolve(null), kRoomCheckMs);
            });
            const answer = await Promise.race([backend.estimateOutput!(job, optionsOf(job)), late]);
            clearTimeout(timer);
            return answer;
          } catch (err) {
            console.error('could not estimate the output:', err);
            return null;
          }
        }),
      );
      estimates.forEach((e, i) => {
        if (e && !e.fits && e.message !== null) refused.set(ids[i], e.message);
      });
      return refused;
    };

    // A tool may step back when it moves on to another part of the work; the shown figure only grows.
    const progressed = (id: string, fraction: number, stage: string, note?: string): void =>
      update(id, (j) => {
        const said = note === undefined ? j : { ...j, note };
        const at = now();
        const seconds = (at - (j.startedAt ?? at)) / 1000;
        // The time left learns each stage's start, and its rate from the growth within it.
        const timeLeft = observeProgress(j.timeLeft ?? startTimeLeft(), seconds, fraction, stage);
        // A tool may step back when it moves on to another part of the work; the shown figure
        // only grows.
        if (fraction <= j.progress) return { ...said, message: stage, timeLeft };
        return { ...said, progress: fraction, message: stage, movedAt: at, timeLeft };
      });

    const dropController = (id: string): void =>
      set((s) => {
        const controllers = { ...s.controllers };
        delete controllers[id];
        return { controllers };
      });

    const inspect = async (backend: Backend, file: PickedFile, id: string): Promise<void> => {
      try {
        const result = await backend.inspect(file);
        update(id, (j) => withEstimate(inspected(j, result, settings.get().choices[result.kind])));
        scheduleEstimate(id);
      } catch (err) {
        update(id, (j) => ({
          ...j,
          status: 'invalid',
          inspection: { ...j.inspection, validation: { code: 'unsupported', message: errorText(err) } },
        }));
      }
    };

    // A sidecar changes what inspection sees: the job starts over from "validating".
    const reinspect = async (backend: Backend, id: string): Promise<void> => {
      const job = get().jobs.find((j) => j.id === id);
      if (!job) return;
      const file = { name: job.fileName, path: job.filePath, sizeBytes: job.inspection.sizeBytes };
      update(id, () => newJob(file, id));
      await inspect(backend, file, id);
    };

    return {
      jobs: [],
      running: false,
      controllers: {},
      outputDir: settings.get().outputDir,
      skipped: [],
      replacePrompt: null,
      resumed: 0,
      duplicates: [],
      theme: settings.get().theme,
      folderNotes: [],
      allLevels: settings.get().allLevels,

      backend: backendOf,

      async addFiles(files) {
        const backend = backendOf();
        const added = files.map((file) => ({ file, job: newJob(file, nextId(file.name)) }));
        if (added.length === 0) return;
        set((s) => ({ jobs: [...s.jobs, ...added.map((a) => a.job)] }));
        await Promise.all(added.map(({ file, job }) => inspect(backend, file, job.id)));
      },

      async addPaths(dropped) {
        // A path that is no map file may be a folder: its map files come in its place, in its order.
        const backend = backendOf();
        const folderNotes: string[] = [];
        let paths: readonly string[] = dropped;
        const first = sortPaths(dropped);
        if (backend.listFolder && first.others.length > 0) {
          const listFolder = backend.listFolder;
          const listed = await Promise.all(
            first.others.map((p) => listFolder(p, get().allLevels).then((l) => l, () => null)),
          );
          const expanded: string[] = [];
          const folders = new Map(first.others.map((p, i) => [p, listed[i]]));
          for (const p of dropped) {
            const listing = folders.get(p);
            if (listing === undefined || listing === null) {
              expanded.push(p);
              continue;
            }
            expanded.push(...listing.files);
            folderNotes.push(folderText(p, sortPaths(listing.files).files.length, listing));
          }
          paths = expanded;
        }
        const sorted = sortPaths(paths);
        const { sidecars, skipped } = sorted;
        // A file still waiting in the queue is not added twice; the notice says so. One whose run
        // ended may come again, to be converted another way.
        const inQueue = new Set(get().jobs.filter((j) => !isFinished(j)).map((j) => j.filePath));
        const duplicates: string[] = [];
        const files = sorted.files.filter((f) => {
          if (!inQueue.has(f.path)) {
            inQueue.add(f.path);
            return true;
          }
          if (!duplicates.includes(f.name)) duplicates.push(f.name);
          return false;
        });
        const arriving = new Set(files.map((f) => stemKey(f.path)));
        const again = new Set<string>();
        for (const sidecar of sidecars) {
          const key = stemKey(sidecar);
          if (arriving.has(key)) continue; // inspected with its raster below
          const owners = get().jobs.filter(
            (j) => stemKey(j.filePath) === key && j.status !== 'converting' && !isFinished(j),
          );
          if (owners.length === 0) skipped.push(baseName(sidecar));
          for (const j of owners) again.add(j.id);
        }
        // Each add has its own notice, each name said once.
        set({ skipped: [...new Set(skipped)], duplicates, folderNotes });
        await Promise.all([get().addFiles(files), ...[...again].map((id) => reinspect(backend, id))]);
      },

      dismissSkipped() {
        set({ skipped: [], duplicates: [], folderNotes: [] });
      },

      setAllLevels(all) {
        set({ allLevels: all });
        settings.update((s) => ({ ...s, allLevels: all }));
      },

      async assignCrs(id, epsg) {
        const job = get().jobs.find((j) => j.id === id);
        if (!job) return;
        const file = { name: job.fileName, path: job.filePath, sizeBytes: job.inspection.sizeBytes };
        // The back end checks the code: a refusal is the answer to show, the verdict stays.
        const result = await backendOf().inspect(file, `EPSG:${epsg}`);
        update(id, (j) => ({ ...withEstimate(inspected(j, result)), assignedEpsg: epsg }));
        scheduleEstimate(id);
      },

      retry(id) {
        update(id, (j) =>
          j.status === 'error' || j.status === 'cancelled'
            ? { ...j, status: 'queued', progress: 0, message: undefined, startedAt: undefined, movedAt: undefined }
            : j,
        );
      },

      remove(id) {
        if (get().controllers[id]) get().cancel(id);
        set((s) => ({ jobs: s.jobs.filter((j) => j.id !== id) }));
      },

      setOutputFormat(id, format) {
        update(id, (j) => {
          const next = { ...j, outputFormat: format };
          return withEstimate({ ...next, advanced: applicableAdvanced(next, j.advanced) });
        });
        remember(id);
        scheduleEstimate(id);
      },

      setZoom(id, zoom) {
        update(id, (j) => withEstimate({ ...j, zoom: { ...j.zoom, ...zoom } }));
        remember(id);
        scheduleEstimate(id);
      },

      setReproject(id, reproject) {
        update(id, (j) => ({ ...j, reproject }));
        remember(id);
        // A warp changes the COG's size; the rule of thumb does not see it, the measurement does.
        scheduleEstimate(id);
      },

      setAdvanced(id, advanced) {
        update(id, (j) => withEstimate({ ...j, advanced: applicableAdvanced(j, { ...j.advanced, ...advanced }) }));
        remember(id);
        scheduleEstimate(id);
      },

      applyToAll(id, sameKind) {
        const source = get().jobs.find((j) => j.id === id);
        if (!source) return 0;
        const choice = choiceOf(source);
        let changed = 0;
        set((s) => ({
          jobs: s.jobs.map((j) => {
            if (j.id === id || (j.status !== 'queued' && j.status !== 'ready')) return j;
            if (sameKind && j.inspection.kind !== source.inspection.kind) return j;
            const given = withChoice(j, choice);
            const status = j.inspection.kind === 'cog' && keptAsItIs(given) ? j.status : 'queued';
            changed += 1;
            return withEstimate({ ...given, status });
          }),
        }));
        for (const j of get().jobs) if (j.id !== id && j.status === 'queued') scheduleEstimate(j.id);
        return changed;
      },

      setTheme(theme) {
        set({ theme });
        settings.update((s) => ({ ...s, theme }));
      },

      resetSettings() {
        settings.reset();
        set({ theme: null, outputDir: null, allLevels: false });
        backendOf()
          .forgetWindow?.()
          .catch((err: unknown) => console.error('the window size was not reset:', err));
      },

      setTiles(id, tiles) {
        update(id, (j) => withEstimate({ ...j, tiles }));
      },

      enableConversion(id) {
        update(id, (j) => (j.status === 'ready' ? { ...j, status: 'queued' } : j));
      },

      setGlobalOutputDir(dir) {
        set({ outputDir: dir });
        settings.update((s) => ({ ...s, outputDir: dir }));
        // Another folder, another free space.
        for (const j of get().jobs) if (j.status === 'queued') scheduleEstimate(j.id);
      },

      async convertAll() {
        if (get().running) return;
        set({ running: true });
        try {
          const backend = backendOf();
          let ids = get().jobs.filter((j) => j.status === 'queued').map((j) => j.id);
          const conflicts = await replacing(backend, ids);
          let replaceIds = new Set<string>();
          if (conflicts.ids.size > 0) {
            const replace = await new Promise<boolean>((resolve) => {
              answer = resolve;
              set({ replacePrompt: { names: conflicts.names } });
            });
            // Only the outputs the user was asked about may be replaced; one found in the way
            // later is kept, and its job fails.
            if (replace) replaceIds = conflicts.ids;
            else ids = ids.filter((id) => !conflicts.ids.has(id));
          }
          // Refused before anything runs: a job whose run cannot fit in its folder.
          const refused = await withoutRoom(backend, ids);
          for (const [id, message] of refused) {
            update(id, (j) => (j.status === 'queued' ? { ...j, status: 'error', message } : j));
          }
          ids = ids.filter((id) => !refused.has(id));
          for (const [index, id] of ids.entries()) {
            if (index > 0) {
              // Again just before it starts: the jobs before it have filled the folder since.
              const [message] = (await withoutRoom(backend, [id])).values();
              if (message !== undefined) {
                update(id, (j) => (j.status === 'queued' ? { ...j, status: 'error', message } : j));
                continue;
              }
            }
            const job = get().jobs.find((j) => j.id === id);
            if (!job || job.status !== 'queued') continue;
            const controller = new AbortController();
            set((s) => ({
              controllers: { ...s.controllers, [id]: controller },
              jobs: s.jobs.map((j) =>
                j.id === id
                  ? {
                      ...j,
                      status: 'converting',
                      progress: 0,
                      message: undefined,
                      note: undefined,
                      startedAt: now(),
                      movedAt: undefined,
                      details: [],
                      timeLeft: startTimeLeft(),
                    }
                  : j,
              ),
            }));
            const options = replaceIds.has(id) ? { ...optionsOf(job), overwrite: true } : optionsOf(job);
            try {
              const result = await backend.convert(
                job,
                options,
                (fraction, stage, note) => progressed(id, fraction, stage, note),
                controller.signal,
                (detail) => update(id, (j) => ({ ...j, details: [...(j.details ?? []), detail] })),
              );
              update(id, (j) => ({
                ...j,
                status: 'done',
                progress: 1,
                outputPath: result.outputPath,
                estOutputBytes: result.outputBytes,
                message: undefined,
                note: undefined,
                startedAt: undefined,
                movedAt: undefined,
              }));
            } catch (err) {
              if (isCancellation(err)) {
                update(id, (j) => ({ ...j, status: 'cancelled', message: undefined, note: undefined, startedAt: undefined }));
              } else {
                update(id, (j) => ({
                  ...j,
                  status: 'error',
                  message: errorText(err),
                  note: undefined,
                  startedAt: undefined,
                }));
              }
            } finally {
              dropController(id);
            }
          }
        } finally {
          set({ running: false });
        }
      },

      answerReplace(replace) {
        const resolve = answer;
        answer = null;
        set({ replacePrompt: null });
        resolve?.(replace);
      },

      cancel(id) {
        get().controllers[id]?.abort();
      },

      clearFinished() {
        set((s) => ({ jobs: s.jobs.filter((j) => !isFinished(j)) }));
      },

      async resumeJobs() {
        const backend = backendOf();
        const runJobs = backend.runJobs;
        if (!runJobs || resuming) return;
        resuming = true;
        const live = new Set<string>();
        // Listening before asking: no event falls between the list and the subscription.
        let unwatch: (() => void) | null = null;
        try {
          unwatch = await runJobs.watch((p) => {
            if (!live.has(p.id)) return;
            if (typeof p.note === 'string' && p.note !== '') progressed(p.id, p.fraction, p.stage, p.note);
            else progressed(p.id, p.fraction, p.stage);
          });
          const records = await runJobs.list();
          const known = new Set(get().jobs.map((j) => j.id));
          const found = records.filter((r) => !known.has(r.id)).map((r) => resumedJob(r));
          if (found.length === 0) return;
          const controllers: Record<string, AbortController> = {};
          for (const job of found) {
            if (job.status !== 'converting') continue;
            live.add(job.id);
            const controller = new AbortController();
            controller.signal.addEventListener('abort', () => runJobs.cancel(job.id));
            controllers[job.id] = controller;
          }
          set((s) => ({
            jobs: [...found, ...s.jobs],
            controllers: { ...s.controllers, ...controllers },
            resumed: found.length,
          }));
          // The cards' kind, size and coordinate system, as the first page showed them; a file that
          // cannot be inspected now keeps the bare card.
          for (const job of found) {
            backend
              .inspect({ name: job.fileName, path: job.filePath, sizeBytes: 0 })
              .then((r) => update(job.id, (j) => ({ ...j, inspection: r })))
              .catch(() => undefined);
          }
          // Their ends come from the program's list: the calls that started them belonged to the old page.
          while (live.size > 0) {
            await wait(kResumePollMs);
            let listed: RunJob[];
            try {
              listed = await runJobs.list();
            } catch {
              continue;
            }
            for (const id of [...live]) {
              const r = listed.find((l) => l.id === id);
              const job = get().jobs.find((j) => j.id === id);
              const ended = job && r ? withRunEnd(job, r) : null;
              // Still running; a card the user removed, or a job the program forgot, is let go.
              if (job && r && !ended) continue;
              live.delete(id);
              if (ended) update(id, () => ended);
              dropController(id);
            }
          }
        } catch (err) {
          console.error('could not follow the conversions of this run:', err);
        } finally {
          unwatch?.();
        }
      },

      dismissResumed() {
        set({ resumed: 0 });
      },
    };
  });
}

/** The page's one store. */
export const queueStore = createQueueStore({ settings: createSettingsStore(pageStorage()) });

export const QueueStoreContext = createContext<StoreApi<QueueStore>>(queueStore);

/** Selects one piece of the store that the nearest provider (or the page's store) holds. */
export function useQueue<T>(selector: (state: QueueStore) => T): T {
  return useStore(useContext(QueueStoreContext), selector);
}
