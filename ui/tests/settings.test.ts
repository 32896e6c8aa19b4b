import { describe, expect, it } from 'vitest';
import { applicableAdvanced, keptAsItIs } from '../src/lib/advanced';
import {
  createSettingsStore,
  kDefaultSettings,
  kSettingsKey,
  parseSettings,
  serializeSettings,
  type Settings,
  type SettingsStorage,
} from '../src/lib/settings';
import { createQueueStore } from '../src/store/queue';
import { kNoAdvanced, type InspectResult } from '../src/types';
import { inspectResult, makeJob, picked } from './helpers';

function memoryStorage(initial: Record<string, string> = {}): SettingsStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
    removeItem: (k) => {
      delete data[k];
    },
  };
}

const kept: Settings = {
  theme: 'dark',
  outputDir: '/home/ana/tiles',
  allLevels: true,
  choices: {
    geotiff: {
      outputFormat: 'pmtiles',
      reproject: false,
      zoom: { min: 3, max: 12 },
      advanced: { resampling: 'cubic', webpQuality: 60, tileSize: null, compression: null },
    },
    cog: { outputFormat: 'cog', reproject: true, zoom: { min: null, max: null }, advanced: kNoAdvanced },
  },
};

describe('stored settings', () => {
  it('come back as they were written', () => {
    expect(parseSettings(serializeSettings(kept))).toEqual(kept);
    const storage = memoryStorage();
    const first = createSettingsStore(storage);
    first.update(() => kept);
    expect(createSettingsStore(storage).get()).toEqual(kept);
  });

  it.each<[string, string | null]>([
    ['nothing stored', null],
    ['not JSON', '{"version":1,'],
    ['JSON of another shape', '[1,2,3]'],
    ['another version', JSON.stringify({ ...kept, version: 99 })],
    ['no version', JSON.stringify(kept)],
  ])('fall back to the defaults for %s', (_, text) => {
    expect(parseSettings(text)).toEqual(kDefaultSettings);
  });

  it('keep each part that is sound and drop the broken ones', () => {
    const text = JSON.stringify({
      version: 1,
      theme: 'purple',
      outputDir: '/out',
      choices: {
        geotiff: { outputFormat: 'webm', zoom: {}, advanced: {} },
        mbtiles: { outputFormat: 'pmtiles', zoom: { min: 9, max: 2 }, advanced: null },
        tpk: {
          outputFormat: 'pmtiles',
          zoom: { min: 1.5, max: 30 },
          advanced: { resampling: 'mode', webpQuality: 0, tileSize: 1024, compression: 'lzw' },
        },
        other: { outputFormat: 'cog', zoom: {}, advanced: {} },
      },
    });
    expect(parseSettings(text)).toEqual({
      theme: null,
      outputDir: '/out',
      allLevels: false,
      choices: {
        mbtiles: { outputFormat: 'pmtiles', reproject: false, zoom: { min: null, max: null }, advanced: kNoAdvanced },
        tpk: { outputFormat: 'pmtiles', reproject: false, zoom: { min: null, max: null }, advanced: kNoAdvanced },
      },
    });
  });

  it('last for the run when the storage refuses, and reset forgets them', () => {
    const refusing: SettingsStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    };
    const store = createSettingsStore(refusing);
    store.update((s) => ({ ...s, theme: 'light' }));
    expect(store.get().theme).toBe('light');
    store.reset();
    expect(store.get()).toEqual(kDefaultSettings);

    const storage = memoryStorage({ [kSettingsKey]: serializeSettings(kept) });
    createSettingsStore(storage).reset();
    expect(storage.data).toEqual({});
  });
});

function queueWith(storage: SettingsStorage, results: Record<string, Partial<InspectResult>>) {
  return createQueueStore({
    settings: createSettingsStore(storage),
    getBackend: () => ({
      isNative: false,
      label: 'fake',
      reveal: null,
      inspect: (file) => Promise.resolve(inspectResult(results[file.name] ?? {})),
      estimate: () => 1234,
      convert: () => Promise.reject(new Error('not here')),
      outputStatus: () => Promise.reject(new Error('not here')),
      fileUrl: (path) => path,
      previewImage: () => Promise.reject(new Error('not here')),
    }),
  });
}

describe('the queue keeps its choices between runs', () => {
  it('a file starts with the last choices made for its kind, and the folder and theme stay', async () => {
    const storage = memoryStorage();
    const before = queueWith(storage, {});
    await before.getState().addFiles([picked('a.tif')]);
    const a = before.getState().jobs[0].id;
    before.getState().setOutputFormat(a, 'pmtiles');
    before.getState().setZoom(a, { min: 4, max: 11 });
    before.getState().setAdvanced(a, { resampling: 'lanczos', webpQuality: 40 });
    before.getState().setGlobalOutputDir('/out');
    before.getState().setTheme('dark');
    before.getState().setAllLevels(true);

    // After a restart: a new store over the same storage.
    const after = queueWith(storage, { 'c.mbtiles': { kind: 'mbtiles', outputs: ['pmtiles'] } });
    expect(after.getState().outputDir).toBe('/out');
    expect(after.getState().theme).toBe('dark');
    expect(after.getState().allLevels).toBe(true);
    await after.getState().addFiles([picked('b.tif'), picked('c.mbtiles')]);
    const [b, c] = after.getState().jobs;
    expect(b.outputFormat).toBe('pmtiles');
    expect(b.zoom).toEqual({ min: 4, max: 11 });
    expect(b.advanced).toEqual({ resampling: 'lanczos', webpQuality: 40, tileSize: null, compression: null });
    // Another kind keeps its own defaults.
    expect(c.zoom).toEqual({ min: null, max: null });
    expect(c.advanced).toEqual(kNoAdvanced);

    after.getState().resetSettings();
    const reset = queueWith(storage, {});
    expect(reset.getState().outputDir).toBeNull();
    expect(reset.getState().theme).toBeNull();
    expect(reset.getState().allLevels).toBe(false);
    await reset.getState().addFiles([picked('d.tif')]);
    expect(reset.getState().jobs[0].outputFormat).toBe('cog');
  });

  it('a remembered choice a file cannot take falls back to what it offers', async () => {
    const storage = memoryStorage();
    const first = queueWith(storage, { 'mars.tif': { outputs: ['cog'] } });
    await first.getState().addFiles([picked('a.tif')]);
    first.getState().setOutputFormat(first.getState().jobs[0].id, 'pmtiles');
    await first.getState().addFiles([picked('mars.tif')]);
    expect(first.getState().jobs[1].outputFormat).toBe('cog');
  });
});

describe('apply to all', () => {
  const mixed = {
    'photo.tif': {},
    'dem.tif': { dataRaster: true, bandSummary: '1-band Float32' },
    'old.tpk': { kind: 'tpk', outputs: ['pmtiles'] },
    'ready.tif': { kind: 'cog' },
    'mars.tif': { outputs: ['cog'] },
  };

  async function queued() {
    const store = queueWith(memoryStorage(), mixed);
    await store.getState().addFiles(Object.keys(mixed).map((n) => picked(n)));
    const id = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!.id;
    const job = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!;
    return { store, id, job };
  }

  it('gives every waiting file what it can take of one file choices', async () => {
    const { store, id, job } = await queued();
    const src = id('photo.tif');
    store.getState().setReproject(src, true);
    store.getState().setAdvanced(src, { compression: 'jpeg', tileSize: 512, resampling: 'cubic' });
    expect(store.getState().applyToAll(src, false)).toBe(4);
    // A data raster takes no lossy compression; the rest it takes.
    expect(job('dem.tif')).toMatchObject({
      outputFormat: 'cog',
      reproject: true,
      advanced: { compression: null, tileSize: 512, resampling: 'cubic', webpQuality: null },
    });
    // A tile package offers PMTiles only and has no raster knobs.
    expect(job('old.tpk')).toMatchObject({ outputFormat: 'pmtiles', reproject: false, advanced: kNoAdvanced });
    // A COG given a compression is converted, not kept as it is.
    expect(job('ready.tif').status).toBe('queued');
    expect(job('ready.tif').advanced.compression).toBe('jpeg');
    // A map of another world cannot be reprojected.
    expect(job('mars.tif')).toMatchObject({ outputFormat: 'cog', reproject: false });
  });

  it('to the same kind leaves the other kinds alone, and PMTiles choices carry zoom and quality', async () => {
    const { store, id, job } = await queued();
    const src = id('photo.tif');
    store.getState().setOutputFormat(src, 'pmtiles');
    store.getState().setZoom(src, { min: 2, max: 8 });
    store.getState().setAdvanced(src, { webpQuality: 30 });
    expect(store.getState().applyToAll(src, true)).toBe(2); // dem.tif and mars.tif are GeoTIFFs
    expect(job('dem.tif')).toMatchObject({ outputFormat: 'pmtiles', zoom: { min: 2, max: 8 } });
    expect(job('dem.tif').advanced.webpQuality).toBe(30);
    expect(job('mars.tif').outputFormat).toBe('cog');
    expect(job('mars.tif').advanced.webpQuality).toBeNull();
    expect(job('old.tpk').zoom).toEqual({ min: null, max: null });
    expect(job('ready.tif').status).toBe('ready');
  });
});

describe('advanced options a file can take', () => {
  it.each<[string, Parameters<typeof makeJob>[0], Partial<typeof kNoAdvanced>]>([
    ['a picture as COG takes all but the WebP quality', {}, { compression: 'jpeg', tileSize: 512, resampling: 'average' }],
    ['a data raster refuses lossy codecs', { inspection: { dataRaster: true } }, { tileSize: 512, resampling: 'average' }],
    ['PMTiles take resampling, quality and tile size', { outputFormat: 'pmtiles' }, { resampling: 'average', webpQuality: 50, tileSize: 512 }],
    ['a tile package takes none', { outputFormat: 'pmtiles', inspection: { kind: 'mbtiles' } }, {}],
  ])('%s', (_, over, expected) => {
    const wanted = { resampling: 'average', webpQuality: 50, tileSize: 512, compression: 'jpeg' };
    expect(applicableAdvanced(makeJob(over), wanted)).toEqual({ ...kNoAdvanced, ...expected });
  });

  it('a WebP COG takes its quality', () => {
    const wanted = { resampling: null, webpQuality: 50, tileSize: null, compression: 'webp' };
    expect(applicableAdvanced(makeJob(), wanted)).toEqual(wanted);
  });

  it('a COG kept as it is is estimated at its own size, and at the writer\'s once a knob is set', async () => {
    const store = queueWith(memoryStorage(), { 'ortho.tif': { kind: 'cog', sizeBytes: 291_000, width: 4000, height: 4000 } });
    await store.getState().addFiles([picked('ortho.tif', 291_000)]);
    const job = () => store.getState().jobs[0];
    store.getState().enableConversion(job().id);
    store.getState().setOutputFormat(job().id, 'cog');
    expect(job().estOutputBytes).toBe(291_000);
    store.getState().setAdvanced(job().id, { compression: 'deflate' });
    expect(job().estOutputBytes).toBe(1234);
  });

  it('a COG kept as it is only as a COG in its own system with no knob', () => {
    const cog = { inspection: { kind: 'cog' } };
    expect(keptAsItIs(makeJob(cog))).toBe(true);
    expect(keptAsItIs(makeJob({ ...cog, reproject: true }))).toBe(false);
    expect(keptAsItIs(makeJob({ ...cog, outputFormat: 'pmtiles' }))).toBe(false);
    expect(keptAsItIs(makeJob({ ...cog, advanced: { ...kNoAdvanced, compression: 'zstd' } }))).toBe(false);
    expect(keptAsItIs(makeJob())).toBe(false);
  });
});
