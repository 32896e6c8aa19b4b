import { describe, expect, it, vi } from 'vitest';
import type { Backend } from '../src/backend/backend';
import { cancellationError } from '../src/backend/cancel';
import { estimateOutputBytes } from '../src/lib/estimate';
import { createJobIdMaker } from '../src/lib/files';
import { secondsLeft } from '../src/lib/timeLeft';
import { createQueueStore } from '../src/store/queue';
import {
  bareInspection,
  kNoAdvanced,
  type ConvertOptions,
  type ConvertResult,
  type InspectResult,
  type Job,
  type OutputEstimate,
  type PickedFile,
  type StageDetail,
} from '../src/types';
import { deferred, inspectResult as okResult, picked } from './helpers';

interface ConvertCall {
  job: Job;
  options: ConvertOptions;
  progress: (fraction: number, stage: string, note?: string) => void;
  signal: AbortSignal;
  details?: (d: StageDetail) => void;
  result: ReturnType<typeof deferred<ConvertResult>>;
}

/** A back end whose inspections and conversions the test settles by hand. */
function fakeBackend() {
  const inspections = new Map<string, ReturnType<typeof deferred<InspectResult>>>();
  const allInspections: ReturnType<typeof deferred<InspectResult>>[] = [];
  const conversions: ConvertCall[] = [];
  const backend: Backend = {
    isNative: false,
    label: 'fake',
    reveal: null,
    fileUrl: (path) => `test:${path}`,
    previewImage: () => Promise.reject(new Error('no pictures here')),
    outputStatus: vi.fn((job: Job, options: ConvertOptions) =>
      Promise.resolve({ outputPath: `${options.outputDir}/${job.fileName}.out`, exists: false }),
    ),
    inspect: vi.fn((file: PickedFile) => {
      const d = deferred<InspectResult>();
      inspections.set(file.name, d);
      allInspections.push(d);
      return d.promise;
    }),
    estimate: (job) => estimateOutputBytes(job),
    convert: vi.fn((job, options, progress, signal, details) => {
      const result = deferred<ConvertResult>();
      // Like both real back ends: an abort ends the conversion in the cancellation error.
      signal.addEventListener('abort', () => result.reject(cancellationError()));
      conversions.push({ job, options, progress, signal, result, details });
      return result.promise;
    }),
  };
  return { backend, inspections, allInspections, conversions };
}

function setup() {
  const fake = fakeBackend();
  const clock = { now: 1_000 };
  const store = createQueueStore({
    getBackend: () => fake.backend,
    makeJobId: createJobIdMaker(),
    now: () => clock.now,
  });
  const job = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!;
  const statuses = () => store.getState().jobs.map((j) => `${j.fileName}:${j.status}`);
  return { ...fake, store, job, statuses, clock };
}

/** Adds files and answers every inspection with the given result (by file name). */
async function addInspected(s: ReturnType<typeof setup>, results: Record<string, InspectResult>) {
  const done = s.store.getState().addFiles(Object.keys(results).map((name) => picked(name)));
  for (const [name, result] of Object.entries(results)) s.inspections.get(name)!.resolve(result);
  await done;
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Starts a run and lets its output checks answer; the run itself comes back in a box. */
async function started(run: Promise<void>): Promise<[Promise<void>]> {
  await tick();
  return [run];
}

describe('addFiles', () => {
  it('appends new jobs in one step with their initial values', () => {
    const s = setup();
    const seen: number[] = [];
    s.store.subscribe((st) => seen.push(st.jobs.length));
    void s.store.getState().addFiles([picked('a.tif', 10, '/m/a.tif'), picked('b.mbtiles', 0, '/m/b.mbtiles')]);
    expect(seen).toEqual([2]);
    expect(s.store.getState().jobs[0]).toEqual({
      id: 'a.tif-1-5',
      fileName: 'a.tif',
      filePath: '/m/a.tif',
      inspection: bareInspection('unknown', { code: 'ok', message: '' }, 10),
      assignedEpsg: null,
      outputFormat: 'cog',
      reproject: false,
      zoom: { min: null, max: null },
      status: 'validating',
      progress: 0,
      estOutputBytes: null,
      advanced: kNoAdvanced,
    });
    expect(s.store.getState().jobs[1].id).toBe('b.mbtiles-2-9');
    expect(s.backend.inspect).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Partial<InspectResult>, Job['status'], string]>([
    ['ok geotiff is queued', {}, 'queued', 'cog'],
    ['ok cog is ready as-is', { kind: 'cog' }, 'ready', 'cog'],
    ['ok mbtiles is queued for pmtiles', { kind: 'mbtiles', outputs: ['pmtiles'] }, 'queued', 'pmtiles'],
    ['no_crs is invalid', { validation: { code: 'no_crs', message: 'x' }, outputs: [] }, 'invalid', 'cog'],
    ['not georeferenced is invalid', { validation: { code: 'not_georeferenced', message: 'x' } }, 'invalid', 'cog'],
    ['unsupported is invalid', { kind: 'unknown', validation: { code: 'unsupported', message: 'x' } }, 'invalid', 'cog'],
    ['empty outputs keep cog', { outputs: [] }, 'queued', 'cog'],
  ])('%s', async (_name, over, status, outputFormat) => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult(over) });
    expect(s.job('a.tif')).toMatchObject({ status, outputFormat });
  });

  it('copies the inspection and computes the estimate', async () => {
    const s = setup();
    const result = okResult({
      kind: 'tpkx',
      outputs: ['pmtiles'],
      nativeMaxZoom: 12,
      minZoomFloor: 2,
      epsg: 3857,
      crsName: 'WGS 84 / Pseudo-Mercator',
      dataRaster: true,
      bandSummary: '1-band Float32',
      sizeBytes: 5000,
    });
    await addInspected(s, { 'a.tpkx': result });
    expect(s.job('a.tpkx')).toMatchObject({
      inspection: result,
      outputFormat: 'pmtiles',
      estOutputBytes: 5100,
      reproject: false,
      zoom: { min: null, max: null },
    });
  });

  it('keeps the picked size when inspection reports 0', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif', 777)]);
    s.inspections.get('a.tif')!.resolve(okResult({ sizeBytes: 0 }));
    await done;
    expect(s.job('a.tif')).toMatchObject({ inspection: { sizeBytes: 777 }, estOutputBytes: 1033 });
  });

  it('marks only the failing job invalid with the failure text', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif'), picked('b.tif')]);
    s.inspections.get('a.tif')!.reject('gdalinfo failed: not a TIFF');
    s.inspections.get('b.tif')!.resolve(okResult());
    await done;
    expect(s.job('a.tif')).toMatchObject({
      status: 'invalid',
      inspection: { validation: { code: 'unsupported', message: 'gdalinfo failed: not a TIFF' } },
    });
    expect(s.job('b.tif').status).toBe('queued');
  });

  it('settles inspections in any order, each on its own job', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif'), picked('b.mbtiles'), picked('c.tif')]);
    s.inspections.get('c.tif')!.resolve(okResult({ kind: 'cog' }));
    await tick();
    expect(s.statuses()).toEqual(['a.tif:validating', 'b.mbtiles:validating', 'c.tif:ready']);
    s.inspections.get('b.mbtiles')!.resolve(okResult({ kind: 'mbtiles', outputs: ['pmtiles'] }));
    s.inspections.get('a.tif')!.resolve(okResult({ validation: { code: 'no_crs', message: 'no crs' } }));
    await done;
    expect(s.statuses()).toEqual(['a.tif:invalid', 'b.mbtiles:queued', 'c.tif:ready']);
  });

  it('gives the same file twice two jobs', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif'), picked('a.tif')]);
    expect(s.store.getState().jobs.map((j) => j.id)).toEqual(['a.tif-1-5', 'a.tif-2-5']);
    expect(s.allInspections).toHaveLength(2);
    s.allInspections[1].resolve(okResult({ kind: 'cog' }));
    s.allInspections[0].resolve(okResult());
    await done;
    expect(s.statuses()).toEqual(['a.tif:queued', 'a.tif:ready']);
  });

  it('does nothing for an empty list', async () => {
    const s = setup();
    const before = s.store.getState().jobs;
    await s.store.getState().addFiles([]);
    expect(s.store.getState().jobs).toBe(before);
  });
});

describe('remove', () => {
  it('keeps ids counting across removals', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult(), 'b.tif': okResult(), 'c.tif': okResult() });
    for (const j of s.store.getState().jobs) s.store.getState().remove(j.id);
    expect(s.store.getState().jobs).toEqual([]);
    void s.store.getState().addFiles([picked('b.tif')]);
    expect(s.store.getState().jobs[0].id).toBe('b.tif-4-5');
  });

  it('drops the result of an inspection whose job was removed', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif'), picked('b.tif')]);
    s.store.getState().remove('a.tif-1-5');
    s.inspections.get('a.tif')!.resolve(okResult());
    s.inspections.get('b.tif')!.resolve(okResult());
    await done;
    expect(s.statuses()).toEqual(['b.tif:queued']);
  });

  it('drops a failed inspection of a removed job too', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif')]);
    s.store.getState().remove('a.tif-1-5');
    s.inspections.get('a.tif')!.reject('boom');
    await done;
    expect(s.store.getState().jobs).toEqual([]);
  });
});

describe('choices', () => {
  it('recomputes the estimate after a format or zoom change, not after reproject', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult({ sizeBytes: 1000 }) });
    const id = s.job('a.tif').id;
    const st = () => s.store.getState();
    expect(s.job('a.tif').estOutputBytes).toBe(1330);
    st().setOutputFormat(id, 'pmtiles');
    expect(s.job('a.tif').estOutputBytes).toBe(3500);
    st().setZoom(id, { min: 0, max: 18 });
    st().setZoom(id, { max: 11 });
    expect(s.job('a.tif').zoom).toEqual({ min: 0, max: 11 });
    expect(s.job('a.tif').estOutputBytes).toBe(2720);
    st().setReproject(id, true);
    expect(s.job('a.tif')).toMatchObject({ reproject: true, estOutputBytes: 2720 });
    st().setOutputFormat(id, 'cog');
    expect(s.job('a.tif')).toMatchObject({ reproject: true, estOutputBytes: 1330 });
  });

  it('replaces the changed record and the list, leaving the others as they were', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult(), 'b.tif': okResult() });
    const before = s.store.getState().jobs;
    s.store.getState().setReproject(before[0].id, true);
    const after = s.store.getState().jobs;
    expect(after).not.toBe(before);
    expect(after[0]).not.toBe(before[0]);
    expect(before[0].reproject).toBe(false);
    expect(after[1]).toBe(before[1]);
  });

  it.each<[Job['status'], Job['status']]>([
    ['ready', 'queued'],
    ['invalid', 'invalid'],
    ['queued', 'queued'],
  ])('enableConversion turns %s into %s', async (from, to) => {
    const s = setup();
    const results: Record<Job['status'], InspectResult> = {
      ready: okResult({ kind: 'cog' }),
      invalid: okResult({ validation: { code: 'no_crs', message: 'm' } }),
      queued: okResult(),
    } as Record<Job['status'], InspectResult>;
    await addInspected(s, { 'a.tif': results[from] });
    expect(s.job('a.tif').status).toBe(from);
    s.store.getState().enableConversion(s.job('a.tif').id);
    expect(s.job('a.tif').status).toBe(to);
  });

  it('sets and resets the output folder', () => {
    const s = setup();
    s.store.getState().setGlobalOutputDir('D:\\out');
    expect(s.store.getState().outputDir).toBe('D:\\out');
    s.store.getState().setGlobalOutputDir(null);
    expect(s.store.getState().outputDir).toBeNull();
  });
});

describe('convertAll', () => {
  async function threeQueued() {
    const s = setup();
    await addInspected(s, {
      'a.tif': okResult(),
      'b.mbtiles': okResult({ kind: 'mbtiles', outputs: ['pmtiles'] }),
      'c.tif': okResult(),
    });
    return s;
  }

  it('converts queued jobs one after another with live progress', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    expect(s.store.getState().running).toBe(true);
    expect(s.statuses()).toEqual(['a.tif:converting', 'b.mbtiles:queued', 'c.tif:queued']);
    expect(s.conversions).toHaveLength(1);

    const first = s.conversions[0];
    expect(s.store.getState().controllers[first.job.id]).toBeInstanceOf(AbortController);
    first.progress(0.4, 'Building overviews');
    expect(s.job('a.tif')).toMatchObject({ progress: 0.4, message: 'Building overviews' });
    first.result.resolve({ outputPath: '/maps/a_cog.tif', outputBytes: 4242 });
    await tick();
    expect(s.job('a.tif')).toMatchObject({
      status: 'done',
      progress: 1,
      outputPath: '/maps/a_cog.tif',
      estOutputBytes: 4242,
      message: undefined,
    });
    expect(s.store.getState().controllers[first.job.id]).toBeUndefined();
    expect(s.statuses()).toEqual(['a.tif:done', 'b.mbtiles:converting', 'c.tif:queued']);

    s.conversions[1].result.reject('pmtiles failed: bad archive');
    await tick();
    expect(s.job('b.mbtiles')).toMatchObject({ status: 'error', message: 'pmtiles failed: bad archive' });
    s.conversions[2].result.resolve({ outputPath: '/maps/c_cog.tif', outputBytes: 1 });
    await run;
    expect(s.statuses()).toEqual(['a.tif:done', 'b.mbtiles:error', 'c.tif:done']);
    expect(s.store.getState().running).toBe(false);
    expect(s.store.getState().controllers).toEqual({});
  });

  it('sends the job choices and the folder of each input by default', async () => {
    const s = setup();
    const done = s.store.getState().addFiles([picked('a.tif', 1, 'C:\\maps\\a.tif'), picked('b.tif', 1, 'b.tif')]);
    s.inspections.get('a.tif')!.resolve(okResult());
    s.inspections.get('b.tif')!.resolve(okResult());
    await done;
    const a = s.job('a.tif').id;
    s.store.getState().setOutputFormat(a, 'pmtiles');
    s.store.getState().setReproject(a, true);
    s.store.getState().setZoom(a, { min: 2, max: 9 });
    s.store.getState().setTiles(a, 'terrarium');
    const [run] = await started(s.store.getState().convertAll());
    expect(s.conversions[0].options).toEqual({
      outputFormat: 'pmtiles',
      reproject: true,
      zoom: { min: 2, max: 9 },
      outputDir: 'C:\\maps',
      tiles: 'terrarium',
      advanced: kNoAdvanced,
    });
    s.conversions[0].result.resolve({ outputPath: 'x', outputBytes: 1 });
    await tick();
    expect(s.conversions[1].options.outputDir).toBe('');
    s.conversions[1].result.resolve({ outputPath: 'y', outputBytes: 1 });
    await run;
  });

  it('keeps what each stage ran on the job, from a fresh list each run', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    const first = s.store.getState().jobs[0].id;
    const stage = { stage: 'Writing Cloud-Optimized GeoTIFF', command: 'gdal_translate -of COG a b', messages: ['Warning 1: x'], ok: true };
    s.conversions[0].details?.(stage);
    expect(s.store.getState().jobs[0].details).toEqual([stage]);
    s.conversions[0].result.reject('gdal_translate failed: x');
    await tick();
    expect(s.store.getState().jobs[0].details).toEqual([stage]);
    s.store.getState().retry(first);
    for (const c of s.conversions.slice(1)) c.result.resolve({ outputPath: 'o', outputBytes: 1 });
    await tick();
    s.conversions[1]?.result.resolve({ outputPath: 'o', outputBytes: 1 });
    s.conversions[2]?.result.resolve({ outputPath: 'o', outputBytes: 1 });
    await run;
    const again = s.store.getState().convertAll();
    await tick();
    expect(s.store.getState().jobs[0].details).toEqual([]);
    s.conversions[3].result.resolve({ outputPath: 'o', outputBytes: 1 });
    await again;
  });

  it('uses the chosen folder as it is when each job starts', async () => {
    const s = await threeQueued();
    s.store.getState().setGlobalOutputDir('/chosen');
    const [run] = await started(s.store.getState().convertAll());
    expect(s.conversions[0].options.outputDir).toBe('/chosen');
    s.store.getState().setGlobalOutputDir(null);
    s.conversions[0].result.resolve({ outputPath: 'x', outputBytes: 1 });
    await tick();
    expect(s.conversions[1].options.outputDir).toBe('/maps');
    s.store.getState().cancel(s.conversions[1].job.id);
    await tick();
    s.store.getState().cancel(s.conversions[2].job.id);
    await run;
  });

  it('cancelling the first of three converts the other two', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    s.conversions[0].progress(0.3, 'Reprojecting to Web Mercator');
    s.store.getState().cancel(s.job('a.tif').id);
    expect(s.conversions[0].signal.aborted).toBe(true);
    await tick();
    expect(s.job('a.tif')).toMatchObject({ status: 'cancelled', message: undefined });
    expect(s.job('b.mbtiles').status).toBe('converting');
    s.conversions[1].result.resolve({ outputPath: 'b', outputBytes: 1 });
    await tick();
    s.conversions[2].result.resolve({ outputPath: 'c', outputBytes: 1 });
    await run;
    expect(s.statuses()).toEqual(['a.tif:cancelled', 'b.mbtiles:done', 'c.tif:done']);
    expect(s.conversions).toHaveLength(3);
  });

  it('skips a job removed while it waits', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    s.store.getState().remove(s.job('b.mbtiles').id);
    s.conversions[0].result.resolve({ outputPath: 'a', outputBytes: 1 });
    await tick();
    expect(s.conversions.map((c) => c.job.fileName)).toEqual(['a.tif', 'c.tif']);
    s.conversions[1].result.resolve({ outputPath: 'c', outputBytes: 1 });
    await run;
    expect(s.statuses()).toEqual(['a.tif:done', 'c.tif:done']);
  });

  it('skips a job that left "queued" before its turn', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    const b = s.job('b.mbtiles').id;
    s.store.setState((st) => ({ jobs: st.jobs.map((j) => (j.id === b ? { ...j, status: 'invalid' } : j)) }));
    s.conversions[0].result.resolve({ outputPath: 'a', outputBytes: 1 });
    await tick();
    s.conversions[1].result.resolve({ outputPath: 'c', outputBytes: 1 });
    await run;
    expect(s.conversions.map((c) => c.job.fileName)).toEqual(['a.tif', 'c.tif']);
    expect(s.statuses()).toEqual(['a.tif:done', 'b.mbtiles:invalid', 'c.tif:done']);
  });

  it('leaves jobs queued during a run for the next run', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    const more = s.store.getState().addFiles([picked('late.tif')]);
    s.inspections.get('late.tif')!.resolve(okResult());
    await more;
    expect(s.job('late.tif').status).toBe('queued');
    s.conversions[0].result.resolve({ outputPath: 'a', outputBytes: 1 });
    await run;
    expect(s.job('late.tif').status).toBe('queued');
    expect(s.conversions).toHaveLength(1);
    const [next] = await started(s.store.getState().convertAll());
    s.conversions[1].result.resolve({ outputPath: 'l', outputBytes: 1 });
    await next;
    expect(s.job('late.tif').status).toBe('done');
  });

  it('does nothing on a second call while running', async () => {
    const s = await threeQueued();
    const [run] = await started(s.store.getState().convertAll());
    await s.store.getState().convertAll();
    expect(s.conversions).toHaveLength(1);
    s.store.getState().cancel(s.job('a.tif').id);
    await tick();
    s.store.getState().cancel(s.job('b.mbtiles').id);
    await tick();
    s.store.getState().cancel(s.job('c.tif').id);
    await run;
    expect(s.statuses()).toEqual(['a.tif:cancelled', 'b.mbtiles:cancelled', 'c.tif:cancelled']);
  });

  it('does not convert ready, invalid or finished jobs', async () => {
    const s = setup();
    await addInspected(s, {
      'ready_cog.tif': okResult({ kind: 'cog' }),
      'bad.tif': okResult({ validation: { code: 'no_crs', message: 'm' } }),
    });
    await s.store.getState().convertAll();
    expect(s.conversions).toHaveLength(0);
    expect(s.store.getState().running).toBe(false);
  });

  it('treats only the cancellation error as a cancellation', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult(), 'b.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    s.conversions[0].result.reject(new Error('AbortError lookalike'));
    await tick();
    s.conversions[1].result.reject(new DOMException('stopped', 'AbortError'));
    await run;
    expect(s.job('a.tif')).toMatchObject({ status: 'error', message: 'AbortError lookalike' });
    expect(s.job('b.tif')).toMatchObject({ status: 'cancelled', message: undefined });
  });

  it('clears the previous message when a job starts', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    s.store.setState((st) => ({ jobs: st.jobs.map((j) => ({ ...j, message: 'stale' })) }));
    const [run] = await started(s.store.getState().convertAll());
    expect(s.job('a.tif').message).toBeUndefined();
    s.conversions[0].result.resolve({ outputPath: 'a', outputBytes: 1 });
    await run;
  });
});

describe('cancel and clearFinished', () => {
  it('cancel without a controller does nothing', () => {
    const s = setup();
    expect(() => s.store.getState().cancel('nope')).not.toThrow();
  });

  it('removing a converting job cancels it first', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    s.store.getState().remove(s.job('a.tif').id);
    expect(s.conversions[0].signal.aborted).toBe(true);
    await run;
    expect(s.store.getState().jobs).toEqual([]);
  });

  it('clears done, cancelled and failed jobs only', async () => {
    const s = setup();
    await addInspected(s, {
      'done.tif': okResult(),
      'err.tif': okResult(),
      'cancel.tif': okResult(),
      'ready_cog.tif': okResult({ kind: 'cog' }),
      'bad.tif': okResult({ validation: { code: 'no_crs', message: 'm' } }),
    });
    const [run] = await started(s.store.getState().convertAll());
    s.conversions[0].result.resolve({ outputPath: 'd', outputBytes: 1 });
    await tick();
    s.conversions[1].result.reject('failed');
    await tick();
    s.store.getState().cancel(s.job('cancel.tif').id);
    await run;
    await s.store.getState().addFiles([]);
    const waiting = s.store.getState().addFiles([picked('new.tif')]);
    s.store.getState().clearFinished();
    expect(s.statuses()).toEqual(['ready_cog.tif:ready', 'bad.tif:invalid', 'new.tif:validating']);
    s.inspections.get('new.tif')!.resolve(okResult());
    await waiting;
  });
});

describe('addPaths', () => {
  it('adds map files and names the others once in a notice that the next add replaces', async () => {
    const s = setup();
    const first = s.store.getState().addPaths(['/m/scan.png', '/m/a.tif', '/m/mosaic.vrt', '/other/scan.png']);
    expect(s.statuses()).toEqual(['a.tif:validating']);
    expect(s.store.getState().skipped).toEqual(['scan.png', 'mosaic.vrt']);
    s.inspections.get('a.tif')!.resolve(okResult());
    await first;
    await s.store.getState().addPaths(['/m/ortho.jp2']);
    expect(s.store.getState().skipped).toEqual(['ortho.jp2']);
    s.store.getState().dismissSkipped();
    expect(s.store.getState().skipped).toEqual([]);
  });

  it('a folder adds its map files in its order, with its sidecars, and the notice counts what was left', async () => {
    const s = setup();
    const listed = vi.fn((path: string, allLevels: boolean) =>
      path === '/data/maps'
        ? Promise.resolve({ files: ['/data/maps/a.tif', '/data/maps/a.prj', '/data/maps/sub/b.tpk'], leftOut: 2, beyondCap: 0, cap: 1000 })
        : Promise.reject(new Error(`“${path}” is not a folder.${allLevels}`)),
    );
    (s.backend as { listFolder?: unknown }).listFolder = listed;
    s.store.getState().setAllLevels(true);
    const adding = s.store.getState().addPaths(['/x/first.tif', '/data/maps', '/x/notes.txt']);
    await vi.waitFor(() => expect(s.statuses()).toHaveLength(3));
    expect(s.store.getState().jobs.map((j) => j.filePath)).toEqual(['/x/first.tif', '/data/maps/a.tif', '/data/maps/sub/b.tpk']);
    expect(listed).toHaveBeenCalledWith('/data/maps', true);
    expect(s.store.getState().folderNotes).toEqual(['Found 2 map files in “maps”; 2 other files left out.']);
    expect(s.store.getState().skipped).toEqual(['notes.txt']);
    for (const d of s.allInspections) d.resolve(okResult());
    await adding;
  });

  it('does not add a file already in the queue and says so', async () => {
    const s = setup();
    const first = s.store.getState().addPaths(['/m/a.tif']);
    s.inspections.get('a.tif')!.resolve(okResult());
    await first;
    const again = s.store.getState().addPaths(['/m/a.tif', '/m/b.tif', '/m/a.tif', '/n/a.tif']);
    expect(s.statuses()).toEqual(['a.tif:queued', 'b.tif:validating', 'a.tif:validating']);
    expect(s.store.getState().duplicates).toEqual(['a.tif']);
    for (const d of s.allInspections) d.resolve(okResult());
    await again;
    await s.store.getState().addPaths([]);
    expect(s.store.getState().duplicates).toEqual([]);
    // Once its run ended the same file may come again, to be converted another way.
    s.store.setState((st) => ({ jobs: st.jobs.map((j) => (j.fileName === 'b.tif' ? { ...j, status: 'done' } : j)) }));
    const third = s.store.getState().addPaths(['/m/b.tif']);
    expect(s.store.getState().duplicates).toEqual([]);
    expect(s.statuses()).toHaveLength(4);
    s.allInspections[s.allInspections.length - 1].resolve(okResult());
    await third;
  });

  it('a sidecar re-inspects the queued raster of its stem in its folder', async () => {
    const s = setup();
    const added = s.store
      .getState()
      .addFiles([picked('scan.tif', 10, '/m/scan.tif'), picked('scan.tif', 10, '/other/scan.tif')]);
    for (const d of s.allInspections) d.resolve(okResult({ validation: { code: 'no_crs', message: 'none' }, outputs: [] }));
    await added;
    expect(s.statuses()).toEqual(['scan.tif:invalid', 'scan.tif:invalid']);
    const [here, there] = s.store.getState().jobs;

    const again = s.store.getState().addPaths(['/m/SCAN.prj']);
    expect(s.store.getState().jobs.map((j) => j.status)).toEqual(['validating', 'invalid']);
    expect(s.store.getState().jobs[0].id).toBe(here.id);
    expect(s.backend.inspect).toHaveBeenLastCalledWith({ name: 'scan.tif', path: '/m/scan.tif', sizeBytes: 1000 });
    s.allInspections[2].resolve(okResult({ crsSource: 'SCAN.prj' }));
    await again;
    expect(s.store.getState().jobs.map((j) => [j.id, j.status])).toEqual([
      [here.id, 'queued'],
      [there.id, 'invalid'],
    ]);
    expect(s.store.getState().skipped).toEqual([]);
  });

  it('a sidecar dropped with its raster is not a second inspection; one without a raster is skipped', async () => {
    const s = setup();
    const done = s.store.getState().addPaths(['/m/scan.tfw', '/m/scan.tif', '/m/lonely.prj']);
    expect(s.backend.inspect).toHaveBeenCalledTimes(1);
    s.inspections.get('scan.tif')!.resolve(okResult());
    await done;
    expect(s.store.getState().skipped).toEqual(['lonely.prj']);
  });

  it('leaves a converting or finished job alone', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    await s.store.getState().addPaths(['/maps/a.prj']);
    expect(s.backend.inspect).toHaveBeenCalledTimes(1);
    expect(s.store.getState().skipped).toEqual(['a.prj']);
    s.conversions[0].result.resolve({ outputPath: '/maps/a_cog.tif', outputBytes: 1 });
    await run;
  });
});

describe('progress and retry', () => {
  it('the shown progress never goes back, the stage text still follows', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    expect(s.job('a.tif')).toMatchObject({ startedAt: 1_000, movedAt: undefined });
    const report = s.conversions[0].progress;
    s.clock.now = 2_000;
    report(0.1, 'Writing COG');
    s.clock.now = 3_000;
    report(0.2, 'Writing COG');
    s.clock.now = 4_000;
    report(0.18, 'Writing COG (full image)');
    expect(s.job('a.tif')).toMatchObject({ progress: 0.2, message: 'Writing COG (full image)', movedAt: 3_000 });
    s.conversions[0].result.resolve({ outputPath: '/maps/a_cog.tif', outputBytes: 1 });
    await run;
    expect(s.job('a.tif')).toMatchObject({ status: 'done', startedAt: undefined });
  });

  it("keeps a conversion's latest note while it runs and clears it when it ends, however it ends", async () => {
    const s = setup();
    await addInspected(s, { 'a.mbtiles': okResult(), 'b.mbtiles': okResult(), 'c.mbtiles': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    const slow = 'This file reads slowly.';
    for (const [i, end] of (['done', 'error', 'cancelled'] as const).entries()) {
      const name = ['a.mbtiles', 'b.mbtiles', 'c.mbtiles'][i];
      const report = s.conversions[i].progress;
      report(0.1, 'Repacking to PMTiles');
      expect(s.job(name).note).toBeUndefined();
      report(0.1, 'Repacking to PMTiles', slow);
      // The note changes neither the bar nor the stage; later events without one keep it.
      report(0.05, 'Repacking to PMTiles');
      expect(s.job(name)).toMatchObject({ progress: 0.1, message: 'Repacking to PMTiles', note: slow });
      report(0.5, 'Repacking to PMTiles', 'Another thing.');
      expect(s.job(name)).toMatchObject({ progress: 0.5, note: 'Another thing.' });
      if (end === 'done') s.conversions[i].result.resolve({ outputPath: `/maps/${name}.pmtiles`, outputBytes: 1 });
      if (end === 'error') s.conversions[i].result.reject('pmtiles failed: disk full');
      if (end === 'cancelled') s.store.getState().cancel(s.job(name).id);
      await tick();
      expect(s.job(name)).toMatchObject({ status: end, note: undefined });
    }
    await run;
    // A retried job starts without the note of its run before.
    s.store.getState().retry(s.job('b.mbtiles').id);
    const [again] = await started(s.store.getState().convertAll());
    expect(s.job('b.mbtiles')).toMatchObject({ status: 'converting', note: undefined });
    s.conversions[3].result.resolve({ outputPath: '/maps/b.pmtiles', outputBytes: 1 });
    await again;
  });

  it('retry puts failed and cancelled jobs back with their choices; other jobs are left alone', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult(), 'b.tif': okResult(), 'c.tif': okResult() });
    s.store.getState().setOutputFormat(s.job('a.tif').id, 'pmtiles');
    s.store.getState().setZoom(s.job('a.tif').id, { min: 2, max: 9 });
    const [run] = await started(s.store.getState().convertAll());
    s.conversions[0].progress(0.5, 'Rendering tile pyramid');
    s.conversions[0].result.reject('gdalwarp failed: disk full');
    await tick();
    s.store.getState().cancel(s.job('b.tif').id);
    await tick();
    s.conversions[2].result.resolve({ outputPath: '/maps/c_cog.tif', outputBytes: 1 });
    await run;
    for (const name of ['a.tif', 'b.tif', 'c.tif']) s.store.getState().retry(s.job(name).id);
    expect(s.statuses()).toEqual(['a.tif:queued', 'b.tif:queued', 'c.tif:done']);
    expect(s.job('a.tif')).toMatchObject({ outputFormat: 'pmtiles', zoom: { min: 2, max: 9 }, progress: 0, message: undefined });

    const [again] = await started(s.store.getState().convertAll());
    expect(s.conversions[3].options).toMatchObject({ outputFormat: 'pmtiles', zoom: { min: 2, max: 9 } });
    s.conversions[3].result.resolve({ outputPath: '/maps/a.pmtiles', outputBytes: 1 });
    await tick();
    s.conversions[4].result.resolve({ outputPath: '/maps/b_cog.tif', outputBytes: 1 });
    await again;
    expect(s.statuses()).toEqual(['a.tif:done', 'b.tif:done', 'c.tif:done']);
  });
});

describe('replace prompt', () => {
  async function withOutputs(statuses: Record<string, { outputPath: string; exists: boolean } | 'fails'>) {
    const s = setup();
    vi.mocked(s.backend.outputStatus).mockImplementation((job) => {
      const answer = statuses[job.fileName];
      return answer === 'fails' ? Promise.reject('unknown command') : Promise.resolve(answer);
    });
    await addInspected(s, Object.fromEntries(Object.keys(statuses).map((n) => [n, okResult()])));
    return s;
  }
  const finishAll = async (s: ReturnType<typeof setup>, run: Promise<void>) => {
    for (let i = 0; i < 10 && s.store.getState().running; i += 1) {
      s.conversions.at(-1)?.result.resolve({ outputPath: 'x', outputBytes: 1 });
      await tick();
    }
    await run;
  };

  it('asks once about existing outputs and outputs two jobs share; No leaves those queued', async () => {
    const s = await withOutputs({
      'a.tif': { outputPath: '/o/a_cog.tif', exists: true },
      'b.tif': { outputPath: '/o/b_cog.tif', exists: false },
      'c.tif': { outputPath: '/o/same.tif', exists: false },
      'd.tif': { outputPath: '/o/same.tif', exists: false },
    });
    const [run] = await started(s.store.getState().convertAll());
    expect(s.store.getState().replacePrompt).toEqual({ names: ['a_cog.tif', 'same.tif'] });
    expect(s.conversions).toHaveLength(0);
    s.store.getState().answerReplace(false);
    expect(s.store.getState().replacePrompt).toBeNull();
    await finishAll(s, run);
    expect(s.conversions.map((c) => c.job.fileName)).toEqual(['b.tif', 'c.tif']);
    expect(s.conversions.some((c) => c.options.overwrite === true)).toBe(false);
    expect(s.statuses()).toEqual(['a.tif:queued', 'b.tif:done', 'c.tif:done', 'd.tif:queued']);
  });

  it('Replace converts them all', async () => {
    const s = await withOutputs({
      'a.tif': { outputPath: '/o/a_cog.tif', exists: true },
      'b.tif': { outputPath: '/o/b_cog.tif', exists: false },
    });
    const [run] = await started(s.store.getState().convertAll());
    s.store.getState().answerReplace(true);
    await finishAll(s, run);
    expect(s.statuses()).toEqual(['a.tif:done', 'b.tif:done']);
    // Only the output the user agreed to replace goes with leave to replace it.
    expect(s.conversions.map((c) => [c.job.fileName, c.options.overwrite === true])).toEqual([
      ['a.tif', true],
      ['b.tif', false],
    ]);
  });

  it('asks nothing when no output is in the way, or when the check itself fails', async () => {
    const s = await withOutputs({ 'a.tif': { outputPath: '/o/a_cog.tif', exists: false }, 'b.tif': 'fails' });
    const [run] = await started(s.store.getState().convertAll());
    expect(s.store.getState().replacePrompt).toBeNull();
    expect(s.conversions).toHaveLength(1);
    await finishAll(s, run);
    expect(s.statuses()).toEqual(['a.tif:done', 'b.tif:done']);
  });
});

describe("the back end's estimate", () => {
  function measured(job: Job, options: ConvertOptions, fits = true): OutputEstimate {
    const bytes = options.outputFormat === 'pmtiles' ? 5000 + 1000 * (options.zoom.max ?? 0) : 7000;
    return {
      input: job.filePath,
      output: `${options.outputDir}/${job.fileName}.out`,
      estimatedBytes: bytes,
      lowBytes: bytes,
      highBytes: bytes,
      basis: 'whole',
      scratchBytes: 100,
      neededBytes: bytes + 100,
      freeBytes: fits ? 1e9 : 10,
      fits,
      message: fits ? null : `“${job.fileName}” needs about 5.1 KB of free space in “m”, 10 B is free: choose a smaller zoom range or another folder.`,
    };
  }

  function measuring(room: (job: Job) => boolean = () => true) {
    const fake = fakeBackend();
    const estimateOutput = vi.fn((job: Job, options: ConvertOptions) =>
      Promise.resolve(measured(job, options, room(job))),
    );
    fake.backend.estimateOutput = estimateOutput;
    const store = createQueueStore({
      getBackend: () => fake.backend,
      makeJobId: createJobIdMaker(),
      now: () => 1_000,
      estimateDelayMs: 5,
    });
    const job = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!;
    const statuses = () => store.getState().jobs.map((j) => `${j.fileName}:${j.status}`);
    return { ...fake, store, job, statuses, clock: { now: 1_000 }, estimateOutput };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

  it('replaces the rule of thumb once the choices have rested, measuring only the last of them', async () => {
    const s = measuring();
    const done = s.store.getState().addFiles([picked('a.tif')]);
    s.inspections.get('a.tif')!.resolve(okResult({ outputs: ['pmtiles', 'cog'] }));
    await done;
    const id = s.job('a.tif').id;
    expect(s.job('a.tif').estimate).toBeNull();
    // Three changes in a row: one measurement, of the last.
    s.store.getState().setZoom(id, { min: 0, max: 10 });
    s.store.getState().setZoom(id, { max: 12 });
    s.store.getState().setZoom(id, { max: 14 });
    await settle();
    expect(s.estimateOutput).toHaveBeenCalledTimes(1);
    expect(s.estimateOutput.mock.calls[0][1].zoom).toEqual({ min: 0, max: 14 });
    expect(s.job('a.tif').estOutputBytes).toBe(19000);
    expect(s.job('a.tif').estimate?.estimatedBytes).toBe(19000);
  });

  it('drops an answer for choices changed while it was measured', async () => {
    const s = measuring();
    const done = s.store.getState().addFiles([picked('a.tif')]);
    s.inspections.get('a.tif')!.resolve(okResult({ outputs: ['pmtiles', 'cog'] }));
    await done;
    const id = s.job('a.tif').id;
    const answer = deferred<OutputEstimate>();
    s.estimateOutput.mockImplementationOnce(() => answer.promise);
    s.store.getState().setZoom(id, { min: 0, max: 10 });
    await settle();
    s.store.getState().setOutputFormat(id, 'cog');
    answer.resolve(measured(s.job('a.tif'), { outputFormat: 'pmtiles', reproject: false, zoom: { min: 0, max: 10 }, outputDir: '/maps' }));
    await settle();
    expect(s.job('a.tif').estimate?.estimatedBytes).toBe(7000);
  });

  it('refuses a job whose run cannot fit before anything runs, and converts the others', async () => {
    const s = measuring((job) => job.fileName !== 'big.tif');
    await addInspected(s, { 'big.tif': okResult(), 'small.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    await settle();
    expect(s.job('big.tif')).toMatchObject({
      status: 'error',
      message: '“big.tif” needs about 5.1 KB of free space in “m”, 10 B is free: choose a smaller zoom range or another folder.',
    });
    expect(s.conversions.map((c) => c.job.fileName)).toEqual(['small.tif']);
    s.conversions[0].result.resolve({ outputPath: '/maps/small.tif.out', outputBytes: 7000 });
    await run;
    expect(s.job('small.tif').status).toBe('done');
  });

  it("measures the time left by the stage the reports name, a stage's first report included", async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    const conversion = s.conversions[0];
    s.clock.now = 3_000;
    conversion.progress(0.2, 'Reprojecting to Web Mercator');
    s.clock.now = 4_000;
    // The bar stands while the next stage begins: the stage is still noted.
    conversion.progress(0.2, 'Rendering tile pyramid');
    expect(s.job('a.tif').timeLeft).toMatchObject({ stage: 'Rendering tile pyramid', stageStart: [2, 0.2] });
    conversion.result.resolve({ outputPath: '/maps/a.out', outputBytes: 1 });
    await run;
  });

  it('keeps a time left that falls as the progress reports come in', async () => {
    const s = setup();
    await addInspected(s, { 'a.tif': okResult() });
    const [run] = await started(s.store.getState().convertAll());
    const conversion = s.conversions[0];
    const shown: (number | null)[] = [];
    for (let i = 1; i <= 8; i += 1) {
      s.clock.now = 1_000 + 2_000 * i;
      conversion.progress(0.1 * i, 'Rendering tile pyramid');
      shown.push(secondsLeft(s.job('a.tif').timeLeft, (s.clock.now - 1_000) / 1000));
    }
    const said = shown.filter((v): v is number => v !== null);
    expect(said.length).toBeGreaterThan(5);
    for (let i = 1; i < said.length; i += 1) expect(said[i]).toBeLessThan(said[i - 1]);
    conversion.result.resolve({ outputPath: '/maps/a.out', outputBytes: 1 });
    await run;
  });
});
