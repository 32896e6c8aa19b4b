import { describe, expect, it, vi } from 'vitest';
import type { Backend, RunJob } from '../src/backend/backend';
import { estimateOutputBytes } from '../src/lib/estimate';
import { createJobIdMaker } from '../src/lib/files';
import { createQueueStore } from '../src/store/queue';
import type { ProgressEvent } from '../src/types';
import { inspectResult } from './helpers';

function runJob(over: Partial<RunJob>): RunJob {
  return {
    id: 'big.tif-1-7',
    inputPath: '/maps/big.tif',
    kind: 'geotiff',
    outputFormat: 'pmtiles',
    reproject: false,
    zoom: null,
    assignCrs: null,
    status: 'running',
    fraction: 0.3,
    stage: 'Reprojecting to Web Mercator',
    note: null,
    result: null,
    error: null,
    ...over,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A program that ran conversions before the page was loaded; the test says what it lists. */
function setup(first: RunJob[], withRunJobs = true) {
  let listed = first;
  let onProgress: ((e: ProgressEvent) => void) | null = null;
  const unwatch = vi.fn();
  const pauses: (() => void)[] = [];
  const runJobs = {
    list: vi.fn(() => Promise.resolve(listed)),
    watch: vi.fn((handler: (e: ProgressEvent) => void) => {
      onProgress = handler;
      return Promise.resolve(unwatch);
    }),
    cancel: vi.fn(),
  };
  const backend: Backend = {
    isNative: true,
    label: 'fake',
    reveal: null,
    inspect: vi.fn(() => Promise.resolve(inspectResult({ sizeBytes: 5000 }))),
    estimate: (job) => estimateOutputBytes(job),
    convert: vi.fn(() => Promise.reject(new Error('not in these tests'))),
    outputStatus: vi.fn(() => Promise.reject(new Error('not in these tests'))),
    fileUrl: (path) => `test:${path}`,
    previewImage: () => Promise.reject(new Error('not in these tests')),
    ...(withRunJobs ? { runJobs } : {}),
  };
  const store = createQueueStore({
    getBackend: () => backend,
    makeJobId: createJobIdMaker(),
    now: () => 1_000,
    wait: () => new Promise<void>((resolve) => pauses.push(resolve)),
  });
  const job = (id: string) => store.getState().jobs.find((j) => j.id === id);
  /** Lets the store's next look at the list happen, with the list the program now answers. */
  const tick = async (next: RunJob[]) => {
    listed = next;
    await settle();
    pauses.shift()?.();
    await settle();
  };
  return { store, job, runJobs, unwatch, tick, progress: (e: ProgressEvent) => onProgress?.(e) };
}

describe('a page loaded again', () => {
  it('shows every conversion of the run as the program tells it', async () => {
    const t = setup([
      runJob({ id: 'a-1', inputPath: '/maps/a.tif', status: 'done', fraction: 1, stage: 'Done',
        result: { outputPath: '/maps/a.pmtiles', outputBytes: 4321 } }),
      runJob({ id: 'b-2', inputPath: '/maps/b.tpk', kind: 'tpk', status: 'failed', error: '“b.tpk” is broken.' }),
      runJob({ id: 'c-3', inputPath: '/maps/c.tif', status: 'cancelled' }),
      runJob({ id: 'd-4', inputPath: '/maps/d.tif', status: 'running', fraction: 0.3, note: 'It is big.' }),
      runJob({ id: 'e-5', inputPath: '/maps/e.tif', status: 'waiting', fraction: 0,
        stage: 'Waiting for another conversion to finish' }),
    ]);
    void t.store.getState().resumeJobs();
    await settle();
    const shown = t.store.getState().jobs.map((j) => [j.id, j.fileName, j.status, j.progress, j.message ?? null]);
    expect(shown).toEqual([
      ['a-1', 'a.tif', 'done', 1, null],
      ['b-2', 'b.tpk', 'error', 0.3, '“b.tpk” is broken.'],
      ['c-3', 'c.tif', 'cancelled', 0.3, null],
      ['d-4', 'd.tif', 'converting', 0.3, 'Reprojecting to Web Mercator'],
      ['e-5', 'e.tif', 'converting', 0, 'Waiting for another conversion to finish'],
    ]);
    expect(t.job('a-1')).toMatchObject({ outputPath: '/maps/a.pmtiles', estOutputBytes: 4321, outputFormat: 'pmtiles' });
    expect(t.job('d-4')?.note).toBe('It is big.');
    expect(t.store.getState().resumed).toBe(5);
    // Only the live ones can be cancelled.
    expect(Object.keys(t.store.getState().controllers).sort()).toEqual(['d-4', 'e-5']);
    // Inspected again for their kind, size and coordinate system; the status stays.
    await settle();
    expect(t.job('d-4')?.inspection.sizeBytes).toBe(5000);
    expect(t.job('d-4')?.status).toBe('converting');
  });

  it('keeps the choices the conversion was asked with, for a retry', async () => {
    const t = setup([
      runJob({ id: 'a-1', status: 'failed', error: 'no', reproject: true, zoom: { min: 3, max: null }, assignCrs: 'EPSG:26912' }),
      runJob({ id: 'b-2', status: 'failed', error: 'no' }),
    ]);
    await t.store.getState().resumeJobs();
    expect(t.job('a-1')).toMatchObject({ reproject: true, zoom: { min: 3, max: null }, assignedEpsg: 26912 });
    expect(t.job('b-2')).toMatchObject({ reproject: false, zoom: { min: null, max: null }, assignedEpsg: null });
    t.store.getState().retry('a-1');
    expect(t.job('a-1')?.status).toBe('queued');
  });

  it('follows a live conversion by its events to the end the list tells', async () => {
    const t = setup([runJob({ id: 'd-4' })]);
    const resumed = t.store.getState().resumeJobs();
    await settle();
    t.progress({ id: 'other', fraction: 0.9, stage: 'Packing PMTiles' });
    t.progress({ id: 'd-4', fraction: 0.6, stage: 'Rendering tile pyramid' });
    expect(t.job('d-4')).toMatchObject({ progress: 0.6, message: 'Rendering tile pyramid' });
    // A step back of the tool does not move the shown figure back.
    t.progress({ id: 'd-4', fraction: 0.5, stage: 'Building overviews' });
    expect(t.job('d-4')).toMatchObject({ progress: 0.6, message: 'Building overviews' });
    await t.tick([runJob({ id: 'd-4', fraction: 0.7 })]);
    expect(t.job('d-4')?.status).toBe('converting');
    await t.tick([runJob({ id: 'd-4', status: 'done', fraction: 1, stage: 'Done',
      result: { outputPath: '/maps/big.pmtiles', outputBytes: 99 } })]);
    await resumed;
    expect(t.job('d-4')).toMatchObject({ status: 'done', progress: 1, outputPath: '/maps/big.pmtiles', estOutputBytes: 99 });
    expect(t.store.getState().controllers).toEqual({});
    expect(t.unwatch).toHaveBeenCalledTimes(1);
  });

  it('cancels a resumed conversion by its id', async () => {
    const t = setup([runJob({ id: 'd-4' })]);
    const resumed = t.store.getState().resumeJobs();
    await settle();
    t.store.getState().cancel('d-4');
    expect(t.runJobs.cancel).toHaveBeenCalledWith('d-4');
    await t.tick([runJob({ id: 'd-4', status: 'cancelled' })]);
    await resumed;
    expect(t.job('d-4')?.status).toBe('cancelled');
    expect(t.store.getState().controllers).toEqual({});
  });

  it('lets go of a resumed card the user removes', async () => {
    const t = setup([runJob({ id: 'd-4' })]);
    const resumed = t.store.getState().resumeJobs();
    await settle();
    t.store.getState().remove('d-4');
    expect(t.runJobs.cancel).toHaveBeenCalledWith('d-4');
    await t.tick([runJob({ id: 'd-4' })]);
    await resumed;
    expect(t.store.getState().jobs).toEqual([]);
    expect(t.unwatch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an empty list', [], true],
    ['a back end without conversions of its own', [runJob({})], false],
  ])('finds nothing with %s', async (_what, list, withRunJobs) => {
    const t = setup(list, withRunJobs);
    await t.store.getState().resumeJobs();
    expect(t.store.getState().jobs).toEqual([]);
    expect(t.store.getState().resumed).toBe(0);
    // Nothing to follow: no subscription is left behind.
    expect(t.unwatch).toHaveBeenCalledTimes(withRunJobs ? 1 : 0);
  });

  it('gives up quietly when the program cannot be asked', async () => {
    const t = setup([]);
    t.runJobs.list.mockImplementationOnce(() => Promise.reject('unknown command `list_jobs`'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.store.getState().resumeJobs();
    expect(t.store.getState().jobs).toEqual([]);
    expect(t.unwatch).toHaveBeenCalledTimes(1);
    expect(logged).toHaveBeenCalledTimes(1);
    logged.mockRestore();
  });

  it('asks once however often it is called', async () => {
    const t = setup([]);
    await Promise.all([t.store.getState().resumeJobs(), t.store.getState().resumeJobs()]);
    expect(t.runJobs.list).toHaveBeenCalledTimes(1);
  });
});
