import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isCancellation } from '../src/backend/cancel';
import { kMockFootprint, MockBackend, mockArchiveFor, mockOutputName, mockStagePlan, mockZoomRefusal } from '../src/backend/mock';
import { bareInspection } from '../src/types';
import { inspectResult, makeJob, picked } from './helpers';

describe('mockStagePlan', () => {
  it.each([
    ['mbtiles', 'pmtiles', ['Repacking to PMTiles'], 900],
    ['mbtiles', 'cog', ['Reading & validating', 'Reprojecting to Web Mercator', 'Building overviews', 'Writing COG'], 4500],
    ['geotiff', 'cog', ['Reading & validating', 'Reprojecting to Web Mercator', 'Building overviews', 'Writing COG'], 4500],
    ['tpk', 'pmtiles', ['Reading & validating', 'Reprojecting to Web Mercator', 'Rendering tile pyramid', 'Packing PMTiles'], 5300],
  ])('%s to %s', (kind, format, labels, totalMs) => {
    const plan = mockStagePlan(kind, format);
    expect(plan.map((s) => s.label)).toEqual(labels);
    expect(plan.reduce((sum, s) => sum + s.ms, 0)).toBe(totalMs);
  });

  it('weighs the stages of the default plan 1, 2, 5, 2', () => {
    expect(mockStagePlan('geotiff', 'pmtiles').map((s) => s.weight)).toEqual([1, 2, 5, 2]);
  });
});

describe('mockZoomRefusal', () => {
  const tiles = makeJob({
    fileName: 'city.mbtiles',
    inspection: { kind: 'mbtiles', nativeMaxZoom: 14, minZoomFloor: 2 },
  });
  const raster = makeJob({ fileName: 'photo.tif', inspection: { kind: 'geotiff', nativeMaxZoom: 12 } });
  const zoomed = (min: number | null, max: number | null, outputFormat = 'pmtiles') => ({
    outputFormat,
    reproject: false,
    zoom: { min, max },
    outputDir: '',
  });
  it.each([
    ['all levels', tiles, zoomed(null, null), null],
    ['inside the levels', tiles, zoomed(3, 9), null],
    ['overlapping the levels', tiles, zoomed(0, 2), null],
    ['reversed', raster, zoomed(9, 3), 'the zoom range z9–3 is empty: its lowest level is above its highest'],
    ['below a tile set', tiles, zoomed(0, 1), 'pmtiles failed: error: “city.mbtiles” holds zoom 2–14; nothing in 0–1'],
    ['above a tile set', tiles, zoomed(15, null), 'pmtiles failed: error: “city.mbtiles” holds zoom 2–14; nothing at 15 or above'],
    ['one level above', tiles, zoomed(16, 16), 'pmtiles failed: error: “city.mbtiles” holds zoom 2–14; nothing at 16'],
    ['a raster above its own zoom is enlarged', raster, zoomed(14, 18), null],
    ['COG takes no zoom', raster, zoomed(9, 3, 'cog'), null],
  ])('%s', (_name, job, options, refusal) => {
    expect(mockZoomRefusal(job, options)).toBe(refusal);
  });

  it('refuses before any progress', async () => {
    const seen: number[] = [];
    const run = new MockBackend().convert(tiles, zoomed(15, 20), (f) => seen.push(f), new AbortController().signal);
    await expect(run).rejects.toThrow('holds zoom 2–14; nothing in 15–20');
    expect(seen).toEqual([]);
  });
});

describe('mockOutputName', () => {
  it.each([
    ['photo.TIFF', 'cog', 'photo_cog.tiff'],
    ['photo.TIFF', 'pmtiles', 'photo.pmtiles'],
    ['map.tif', 'cog', 'map_cog.tif'],
    ['tiles.mbtiles', 'cog', 'tiles_cog.tif'],
    ['tiles.mbtiles', 'pmtiles', 'tiles.pmtiles'],
    ['a.b.tif', 'cog', 'a.b_cog.tif'],
    ['.hidden', 'cog', '.hidden_cog.tif'],
    ['noext', 'cog', 'noext_cog.tif'],
    ['noext', 'pmtiles', 'noext.pmtiles'],
  ])('%s as %s is %s', (name, format, out) => {
    expect(mockOutputName(name, format)).toBe(out);
  });
});

describe('MockBackend inspection', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function inspect(name: string, size = 2048) {
    const pending = new MockBackend().inspect(picked(name, size));
    await vi.advanceTimersByTimeAsync(120);
    return pending;
  }

  it('answers only after 120 ms', async () => {
    let done = false;
    void new MockBackend().inspect(picked('a.tif')).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(119);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it.each([
    ['scan_nocrs.tif', 'geotiff', 'no_crs', '\u201cscan_nocrs.tif\u201d has no coordinate system. Quillet can\'t place it on the map. If a .prj/.tfw file came with this image, drop it in too.'],
    ['NoCRS_cog.TIF', 'cog', 'no_crs', '\u201cNoCRS_cog.TIF\u201d has no coordinate system. Quillet can\'t place it on the map. If a .prj/.tfw file came with this image, drop it in too.'],
    ['plain-photo.tiff', 'geotiff', 'not_georeferenced', '\u201cplain-photo.tiff\u201d isn\'t georeferenced (no location information). This looks like a plain image, not a map.'],
    ['notes.txt', 'unknown', 'unsupported', 'Unsupported file type. Expected GeoTIFF/TIFF, COG, or MBTiles.'],
    ['noext', 'unknown', 'unsupported', 'Unsupported file type. Expected GeoTIFF/TIFF, COG, or MBTiles.'],
  ])('%s is refused as %s/%s', async (name, kind, code, message) => {
    const answer = await inspect(name);
    expect(answer).toEqual(bareInspection(kind, { code, message }, 2048));
    expect(answer).toMatchObject({ outputs: [], nativeMaxZoom: null, epsg: null, dataRaster: false });
  });

  it('judges names with nocrs or plain only for rasters', async () => {
    expect((await inspect('plain_nocrs.mbtiles')).validation.code).toBe('ok');
    expect((await inspect('plain.tpk')).validation.code).toBe('ok');
  });

  it('describes a tile package named for heights as elevation offered as a COG', async () => {
    for (const name of ['dem.tpkx', 'elevation.tpk', 'bathymetry.tpkx', 'height.tpk']) {
      expect(await inspect(name)).toMatchObject({
        validation: { code: 'ok', message: '' },
        outputs: ['cog'],
        epsg: 3857,
        dataRaster: true,
        bandSummary: 'elevation (LERC)',
      });
    }
    expect((await inspect('streets.tpkx')).bandSummary).not.toBe('elevation (LERC)');
  });

  it('describes an MBTiles database', async () => {
    expect(await inspect('city.mbtiles', 4096)).toEqual(
      inspectResult({
        kind: 'mbtiles',
        nativeMaxZoom: 14,
        epsg: 3857,
        crsName: 'Web Mercator',
        outputs: ['pmtiles'],
        sizeBytes: 4096,
      }),
    );
  });

  it.each([
    ['photo.TIFF', 'geotiff', false],
    ['ortho_cog.tif', 'cog', false],
    ['coast-dem.tif', 'geotiff', true],
    ['coast_dem.tif', 'geotiff', false],
    ['DTM 2020.tif', 'geotiff', true],
    ['demo.tif', 'geotiff', false],
    ['heights.tif', 'geotiff', false],
    ['ééelevation.tif', 'geotiff', false],
    ['xdsm.tif', 'geotiff', false],
    ['dsm2.tif', 'geotiff', false],
  ])('%s is %s, data raster %s', async (name, kind, dataRaster) => {
    expect(await inspect(name)).toEqual(
      inspectResult({
        kind,
        sizeBytes: 2048,
        dataRaster,
        bandSummary: dataRaster ? '1-band Float32' : '3-band Byte',
        footprint: kMockFootprint,
      }),
    );
  });

  it.each([
    ['world.pmtiles', 'jpg', 1, 5],
    ['roads_vector.pmtiles', 'mvt', 0, 1],
    ['hood_terrarium.pmtiles', 'webp', 9, 5],
  ])('describes %s as a web-ready archive of %s tiles', async (name, tileFormat, maxZoom, tileCount) => {
    const answer = await inspect(name);
    expect(answer).toMatchObject({ kind: 'pmtiles', validation: { code: 'ok' }, outputs: [], tileFormat, tileCount });
    expect(answer.nativeMaxZoom).toBe(maxZoom);
    expect(answer.footprint).toHaveLength(4);
  });
});

it.each([
  ['/o/world.pmtiles', 'geography_class_jpg_z0-1.pmtiles'],
  ['/o/roads_vector.pmtiles', 'test_fixture_1_mvt_z0.pmtiles'],
  ['MVT.pmtiles', 'test_fixture_1_mvt_z0.pmtiles'],
  ['/o/gone.pmtiles', 'missing.pmtiles'],
  ['/o/hood_Terrain.pmtiles', 'mt_hood_terrarium_z6-9.pmtiles'],
])('the mock map reads %s from %s', (path, archive) => {
  expect(mockArchiveFor(path)).toBe(archive);
});

describe('MockBackend conversion', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const options = (outputFormat: string, outputDir: string) => ({
    outputFormat,
    reproject: false,
    zoom: { min: null, max: null },
    outputDir,
  });

  it('reports weighted progress per tenth of each stage, then Done', async () => {
    const reports: [number, string][] = [];
    const job = makeJob({
      inspection: { kind: 'mbtiles', sizeBytes: 1000 },
      fileName: 'city.mbtiles',
      outputFormat: 'pmtiles',
    });
    const pending = new MockBackend().convert(
      job,
      options('pmtiles', '/out'),
      (f, s) => reports.push([f, s]),
      new AbortController().signal,
    );
    await vi.advanceTimersByTimeAsync(900);
    await expect(pending).resolves.toEqual({ outputPath: '/out/city.pmtiles', outputBytes: 1020 });
    expect(reports.map(([f]) => f)).toEqual([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1].map((f) => expect.closeTo(f, 10)));
    expect(reports[0][1]).toBe('Repacking to PMTiles');
    expect(reports[10]).toEqual([1, 'Done']);
  });

  it('spreads a four-stage plan by weight', async () => {
    const reports: [number, string][] = [];
    const job = makeJob({ outputFormat: 'cog' });
    const pending = new MockBackend().convert(job, options('cog', '/out'), (f, s) => reports.push([f, s]), new AbortController().signal);
    await vi.advanceTimersByTimeAsync(4500);
    await pending;
    // End of "Reading & validating" (weight 1 of 9) and of "Reprojecting…" (weights 1 + 3).
    expect(reports[9]).toEqual([expect.closeTo(1 / 9, 10), 'Reading & validating']);
    expect(reports[19]).toEqual([expect.closeTo(4 / 9, 10), 'Reprojecting to Web Mercator']);
    expect(reports).toHaveLength(41);
  });

  it.each([
    ['C:\\out', 'cog', 'C:\\out\\photo_cog.tiff'],
    ['', 'pmtiles', './photo.pmtiles'],
    ['/home/ann', 'cog', '/home/ann/photo_cog.tiff'],
  ])('into %j as %s writes %s', async (dir, format, path) => {
    const job = makeJob({ fileName: 'photo.TIFF', outputFormat: format });
    const pending = new MockBackend().convert(job, options(format, dir), () => undefined, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(6000);
    expect((await pending).outputPath).toBe(path);
  });

  it.each([
    ['terrarium', 'mt_hood_terrarium_z6-9.pmtiles'],
    ['terrain-rgb', 'mt_hood_terrarium_z6-9.pmtiles'],
    ['picture', 'geography_class_jpg_z0-1.pmtiles'],
  ] as const)('a DEM converted to %s tiles is drawn from %s', async (tiles, archive) => {
    vi.stubGlobal('document', { baseURI: 'http://page/' });
    try {
      const backend = new MockBackend();
      const job = makeJob({ fileName: 'hood_dem.tif', outputFormat: 'pmtiles' });
      const pending = backend.convert(job, { ...options('pmtiles', '/o'), tiles }, () => undefined, new AbortController().signal);
      await vi.advanceTimersByTimeAsync(6000);
      const { outputPath } = await pending;
      expect(backend.fileUrl(outputPath)).toBe(`http://page/mock-files/${archive}`);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('reports the input size when there is no estimate', async () => {
    const job = makeJob({ inspection: { kind: 'mbtiles', sizeBytes: 0 }, outputFormat: 'webp' });
    const pending = new MockBackend().convert(job, options('webp', '/o'), () => undefined, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(6000);
    expect((await pending).outputBytes).toBe(0);
  });

  it('ends within a tenth of the stage after an abort', async () => {
    const controller = new AbortController();
    const reports: number[] = [];
    const job = makeJob({ outputFormat: 'cog' });
    const pending = new MockBackend().convert(job, options('cog', '/out'), (f) => reports.push(f), controller.signal);
    const outcome = pending.then(
      () => 'resolved',
      (err: unknown) => err,
    );
    await vi.advanceTimersByTimeAsync(500 + 480); // inside the second stage, 160 ms per tenth
    controller.abort();
    await vi.advanceTimersByTimeAsync(160);
    const err = await outcome;
    expect(isCancellation(err)).toBe(true);
    expect((err as DOMException).message).toBe('cancelled');
    const count = reports.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(reports.length).toBe(count);
  });

  it('fails at once when aborted before it starts', async () => {
    const controller = new AbortController();
    controller.abort();
    const reports: number[] = [];
    const pending = new MockBackend().convert(makeJob(), options('cog', '/o'), (f) => reports.push(f), controller.signal);
    await expect(pending).rejects.toSatisfy(isCancellation);
    expect(reports).toEqual([]);
  });
});
