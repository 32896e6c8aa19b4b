// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { startTimeLeft, observeProgress } from '../src/lib/timeLeft';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ActionBar } from '../src/components/ActionBar';
import { DropZone } from '../src/components/DropZone';
import { QueueItem } from '../src/components/QueueItem';
import { createJobIdMaker } from '../src/lib/files';
import { createMapStore, MapStoreContext } from '../src/store/map';
import { createQueueStore, QueueStoreContext, type QueueStore } from '../src/store/queue';
import type { Backend } from '../src/backend/api';
import type { Job } from '../src/types';
import { makeJob, type JobChanges } from './helpers';

afterEach(cleanup);

function renderWith(ui: React.ReactElement, jobs: Job[] = [], running = false, extra: Partial<QueueStore> = {}) {
  const store = createQueueStore({ makeJobId: createJobIdMaker() });
  store.setState({ jobs, running, ...extra });
  const view = render(<QueueStoreContext.Provider value={store}>{ui}</QueueStoreContext.Provider>);
  return { store, ...view };
}

function renderCard(over: JobChanges, running = false) {
  const job = makeJob(over);
  const result = renderWith(<QueueItem job={job} />, [job], running);
  return { ...result, card: screen.getByRole('article', { name: job.fileName }) };
}

const rowText = (card: HTMLElement, cls: string) => card.querySelector(`.${cls}`)?.textContent ?? null;

describe('QueueItem', () => {
  it.each<[string, JobChanges, string | null, string | null]>([
    ['validating', { status: 'validating' }, null, 'Inspecting…'],
    ['ready', { status: 'ready', inspection: { kind: 'cog' } }, '✓ Ready', 'COG • 1000 B • WGS 84 / UTM zone 54S (EPSG:32754)'],
    ['done', { status: 'done', outputPath: '/o/map_cog.tif' }, '✓ Done', 'GeoTIFF • 1000 B • WGS 84 / UTM zone 54S (EPSG:32754)'],
    ['error', { status: 'error', message: 'x failed: y' }, 'Failed', 'GeoTIFF • 1000 B • WGS 84 / UTM zone 54S (EPSG:32754)'],
    ['cancelled', { status: 'cancelled' }, 'Cancelled', 'GeoTIFF • 1000 B • WGS 84 / UTM zone 54S (EPSG:32754)'],
    ['queued without a CRS', { inspection: { crsName: '', epsg: null, sizeBytes: 0 } }, null, 'GeoTIFF • 0 B'],
    ['invalid with only an EPSG code', { status: 'invalid', inspection: { crsName: '', epsg: 4326 } }, null, 'GeoTIFF • 1000 B • EPSG:4326'],
  ])('%s: badge and meta line', (_name, over, badge, meta) => {
    const { card } = renderCard(over);
    expect(rowText(card, 'badge')).toBe(badge);
    expect(rowText(card, 'qi-meta')).toBe(meta);
  });

  it('shows the verdict of an invalid job unchanged', () => {
    const { card } = renderCard({
      status: 'invalid',
      inspection: { validation: { code: 'no_crs', message: '“a.tif” has none.' } },
    });
    expect(card.className).toBe('card qitem invalid');
    expect(rowText(card, 'qi-error')).toBe('“a.tif” has none.');
    expect(within(card).getByRole('button', { name: 'Remove' })).toBeTruthy();
  });

  it.each<[number, string]>([
    [0.004, '0%'],
    [0.5, '50%'],
    [0.996, '100%'],
  ])('a fraction of %d shows %s while converting', (progress, shown) => {
    const { card } = renderCard({ status: 'converting', progress, message: 'Writing COG' });
    expect(rowText(card, 'lbl')).toBe(`Writing COG${shown}`);
    expect(within(card).getByRole('progressbar').getAttribute('aria-valuenow')).toBe(shown.slice(0, -1));
    expect((card.querySelector('.bar > span') as HTMLElement).style.width).toBe(shown);
    expect(within(card).queryByRole('button', { name: 'Remove' })).toBeNull();
  });

  it('cancels from the converting card', () => {
    const { card, store } = renderCard({ status: 'converting' });
    expect(rowText(card, 'lbl')).toBe('Converting…0%');
    const controller = new AbortController();
    store.setState({ controllers: { [store.getState().jobs[0].id]: controller } });
    fireEvent.click(within(card).getByRole('button', { name: 'Cancel' }));
    expect(controller.signal.aborted).toBe(true);
  });

  it('shows where a finished job was saved and its real size', () => {
    const { card } = renderCard({ status: 'done', outputPath: 'C:\\out\\map.pmtiles', estOutputBytes: 2048 });
    expect(rowText(card, 'lbl')).toBe('Saved → C:\\out\\map.pmtiles2.0 KB');
    expect(card.querySelector('[title="C:\\\\out\\\\map.pmtiles"]')).not.toBeNull();
  });

  it.each<[string, Partial<Job>, string | null]>([
    ['error with a message', { status: 'error', message: 'pmtiles failed: bad' }, 'pmtiles failed: bad'],
    ['error without a message', { status: 'error', message: '' }, null],
    ['cancelled', { status: 'cancelled' }, null],
  ])('%s', (_name, over, error) => {
    const { card } = renderCard(over);
    expect(rowText(card, 'qi-error')).toBe(error);
    expect(card.querySelector('.qi-progress, .qi-controls')).toBeNull();
  });

  it.each<[string, string[], string, string | null]>([
    ['one output', ['pmtiles'], 'pmtiles', 'Output: PMTiles'],
    ['no outputs', [], 'cog', null],
  ])('%s shows no format selector', (_name, outputs, outputFormat, text) => {
    const { card } = renderCard({ inspection: { outputs }, outputFormat });
    expect(within(card).queryByLabelText('Output')).toBeNull();
    const first = card.querySelector('.qi-controls > .ctl')?.textContent;
    if (text) expect(first).toBe(text);
    else expect(first).toMatch(/^Output CRS/);
  });

  it('names the data raster warning "data" without a band summary', () => {
    const { card } = renderCard({ inspection: { dataRaster: true, bandSummary: '' }, outputFormat: 'pmtiles' });
    expect(rowText(card, 'qi-warn')).toMatch(/^⚠ This is a data raster\. /);
  });

  it('offers the zoom range for PMTiles only', () => {
    for (const outputFormat of ['cog', 'pmtiles']) {
      const { card, unmount } = renderCard({ outputFormat });
      expect(within(card).queryByLabelText('All zoom levels') !== null).toBe(outputFormat === 'pmtiles');
      unmount();
    }
  });

  it.each<[string, JobChanges, string | null]>([
    ['all levels', { zoom: { min: null, max: null } }, null],
    ['up to its own zoom', { zoom: { min: 0, max: 18 } }, null],
    [
      'above its own zoom',
      { zoom: { min: 3, max: 20 } },
      "This file's own detail ends at z18; the levels above it up to z20 are enlarged from it, not sharper.",
    ],
    ['no own zoom known', { zoom: { min: 3, max: 20 }, inspection: { nativeMaxZoom: null } }, null],
  ])('says when the top zoom is enlarged: %s', (_name, over, hint) => {
    const { card } = renderCard({ outputFormat: 'pmtiles', ...over });
    expect(rowText(card, 'qi-hint')).toBe(hint);
  });

  it.each<[string, string, RegExp]>([
    ['one band', '1-band Float32', /values are stretched to grey from lowest to highest/],
    ['two bands', '2-band Byte', /values are stretched to grey/],
    ['colour bands', '4-band UInt16', /values are stretched band by band to colours/],
  ])('the data raster warning says how the values are shown: %s', (_name, bandSummary, says) => {
    const { card } = renderCard({ inspection: { dataRaster: true, bandSummary }, outputFormat: 'pmtiles' });
    expect(rowText(card, 'qi-warn')).toMatch(says);
  });

  it.each<[string, JobChanges, boolean]>([
    ['one band of heights to PMTiles', { inspection: { dataRaster: true, bandSummary: '1-band Int16' }, outputFormat: 'pmtiles' }, true],
    ['the same to COG', { inspection: { dataRaster: true, bandSummary: '1-band Int16' }, outputFormat: 'cog' }, false],
    ['colour bands', { inspection: { dataRaster: true, bandSummary: '4-band UInt16' }, outputFormat: 'pmtiles' }, false],
    ['a picture', { inspection: { bandSummary: '1-band Byte' }, outputFormat: 'pmtiles' }, false],
  ])('offers terrain tiles for one band of heights only: %s', (_name, over, offered) => {
    const { card } = renderCard(over);
    expect(within(card).queryByLabelText('Tiles') !== null).toBe(offered);
  });

  it('terrain tiles replace the picture warning with what they hold and reach the request options', () => {
    const { card, store } = renderCard({
      inspection: { dataRaster: true, bandSummary: '1-band Float32' },
      outputFormat: 'pmtiles',
    });
    expect(rowText(card, 'qi-warn')).not.toBeNull();
    fireEvent.change(within(card).getByLabelText('Tiles'), { target: { value: 'terrarium' } });
    expect(store.getState().jobs[0].tiles).toBe('terrarium');
  });

  it.each<[string, JobChanges, string | null]>([
    [
      'Terrarium',
      { tiles: 'terrarium', inspection: { dataRaster: true, bandSummary: '1-band Int16' }, outputFormat: 'pmtiles' },
      "Terrain tiles keep the heights: each pixel's colour encodes its elevation (Terrarium, 1/256 m steps) for hillshade and 3D terrain; pixels without data become 0 m.",
    ],
    [
      'Terrain-RGB',
      { tiles: 'terrain-rgb', inspection: { dataRaster: true, bandSummary: '1-band Int16' }, outputFormat: 'pmtiles' },
      "Terrain tiles keep the heights: each pixel's colour encodes its elevation (Terrain-RGB, 0.1 m steps) for hillshade and 3D terrain; pixels without data become 0 m.",
    ],
    [
      'an elevation package',
      {
        inspection: { kind: 'tpkx', dataRaster: true, bandSummary: 'elevation (LERC)', outputs: ['cog'], epsg: 3857 },
        outputFormat: 'cog',
      },
      'This package holds elevation (LERC heights), not map images: it becomes a COG of its heights in Web Mercator, in their own data type.',
    ],
    ['an image package', { inspection: { kind: 'tpkx', outputs: ['pmtiles'], epsg: 3857 }, outputFormat: 'pmtiles' }, null],
  ])('says what the heights become: %s', (_name, over, hint) => {
    const { card } = renderCard(over);
    expect(rowText(card, 'qi-hint')).toBe(hint);
    if (hint?.startsWith('Terrain')) expect(rowText(card, 'qi-warn')).toBeNull();
  });

  it('keeps a raster offered COG alone in its own coordinate system', () => {
    const { card } = renderCard({
      outputFormat: 'cog',
      inspection: { outputs: ['cog'], crsName: 'Mercator MARS', epsg: null },
    });
    expect(within(card).queryByLabelText('Output CRS')).toBeNull();
    expect(card.querySelector('[title="Output coordinate system"]')?.textContent).toBe('Output CRS: Mercator MARS');
    expect(rowText(card, 'qi-hint')).toMatch(/isn't of the Earth.*converts to COG in its own coordinate system/);
  });

  it('offers the source system without a name as plain "Same as input"', () => {
    const { card } = renderCard({ inspection: { crsName: '', epsg: 4326 } });
    const options = within(within(card).getByLabelText('Output CRS')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['Same as input', 'Web Mercator (EPSG:3857)']);
  });

  it('passes zoom edits through the clamp', () => {
    const { card, store } = renderCard({ outputFormat: 'pmtiles', zoom: { min: 2, max: 9 } });
    fireEvent.change(within(card).getByLabelText('Highest zoom level'), { target: { value: '30' } });
    expect(store.getState().jobs[0].zoom).toEqual({ min: 2, max: 24 });
  });

  it('unticking all zoom levels starts at 0 to the native zoom, or 16 without one', () => {
    const { card, store } = renderCard({ outputFormat: 'pmtiles', inspection: { nativeMaxZoom: null } });
    fireEvent.click(within(card).getByLabelText('All zoom levels'));
    expect(store.getState().jobs[0].zoom).toEqual({ min: 0, max: 16 });
  });

  it('locks every choice while a run is in progress, but not removal', () => {
    const { card } = renderCard({ outputFormat: 'pmtiles', zoom: { min: 0, max: 5 } }, true);
    for (const el of card.querySelectorAll('select, input')) expect((el as HTMLInputElement).disabled).toBe(true);
    expect((within(card).getByRole('button', { name: 'Remove' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('locks "Re-process…" during a run', () => {
    const { card } = renderCard({ status: 'ready', inspection: { kind: 'cog' } }, true);
    expect((within(card).getByRole('button', { name: 'Re-process…' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('QueueItem and the map', () => {
  const corners: [number, number][] = [
    [1, 2],
    [3, 2],
    [3, 1],
  ];
  it('opens the map of where the input lies, and of the archive a dropped .pmtiles is', () => {
    const map = createMapStore();
    const job = makeJob({ inspection: { footprint: corners } });
    renderWith(
      <MapStoreContext.Provider value={map}>
        <QueueItem job={job} />
      </MapStoreContext.Provider>,
      [job],
    );
    fireEvent.click(screen.getByRole('button', { name: 'Map' }));
    expect(map.getState().target).toEqual({ title: 'map.tif', footprint: corners, drawn: null });
  });

  it('has no map button without corners, nor while inspecting or converting', () => {
    for (const over of [{}, { status: 'validating' }, { status: 'converting' }] as JobChanges[]) {
      const { card } = renderCard({ ...over, inspection: { ...(over.status ? { footprint: corners } : {}) } });
      expect(within(card).queryByRole('button', { name: 'Map' })).toBeNull();
      cleanup();
    }
  });

  it('tells a PMTiles archive is web-ready, with its levels and tiles, and offers no conversion', () => {
    const { card } = renderCard({
      status: 'ready',
      fileName: 'w.pmtiles',
      inspection: { kind: 'pmtiles', outputs: [], nativeMaxZoom: 3, tileFormat: 'png', tileCount: 85, crsName: 'Web Mercator', epsg: 3857 },
    });
    expect(rowText(card, 'qi-ready')).toBe('✓ Already a PMTiles archive — web-ready as it is. No conversion needed.');
    expect(rowText(card, 'qi-meta')).toBe('PMTiles • 1000 B • Web Mercator (EPSG:3857) • z0–3, 85 png tiles');
    expect(within(card).queryByRole('button', { name: 'Re-process…' })).toBeNull();
  });
});

describe('the back end the views use', () => {
  // The store's own back end, never the page's: a card and the bar built on a test's store act on it.
  function withBackend(isNative: boolean, reveal: ((path: string) => Promise<void>) | null) {
    const backend = { isNative, label: 'Stand-in back end', reveal } as unknown as Backend;
    const job = makeJob({ status: 'done', outputPath: '/out/map.pmtiles' });
    const store = createQueueStore({ makeJobId: createJobIdMaker(), getBackend: () => backend });
    store.setState({ jobs: [job] });
    render(
      <QueueStoreContext.Provider value={store}>
        <QueueItem job={job} />
        <ActionBar />
      </QueueStoreContext.Provider>,
    );
  }

  it('reveals an output through the store\'s back end', async () => {
    const reveal = vi.fn(() => Promise.resolve());
    withBackend(true, reveal);
    fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    await act(async () => {});
    expect(reveal).toHaveBeenCalledWith('/out/map.pmtiles');
    expect(screen.queryByText(/conversions are simulated/)).toBeNull();
  });

  it('names a simulated back end and offers no reveal without one', () => {
    withBackend(false, null);
    expect(screen.queryByRole('button', { name: 'Show in folder' })).toBeNull();
    expect(screen.getByText(/Stand-in back end — conversions are simulated/)).toBeTruthy();
  });
});

describe('ActionBar', () => {
  it.each<[string, Partial<Job>[], boolean, string, boolean]>([
    ['empty queue', [], false, 'Convert all', true],
    ['two queued', [{}, { id: 'b' }], false, 'Convert all (2)', false],
    ['nothing queued', [{ status: 'ready' }], false, 'Convert all', true],
    ['running', [{ status: 'converting' }, { id: 'b' }], true, 'Converting…', true],
  ])('%s', (_name, jobs, running, label, disabled) => {
    const convertAll = vi.fn(() => Promise.resolve());
    renderWith(<ActionBar />, jobs.map((j) => makeJob(j)), running, { convertAll });
    const primary = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    // Kept focusable so the keyboard focus stays on it when a run starts.
    expect(primary.disabled).toBe(false);
    expect(primary.getAttribute('aria-disabled')).toBe(String(disabled));
    fireEvent.click(primary);
    expect(convertAll).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('offers "Clear finished" only with finished jobs, and not during a run', () => {
    const { store } = renderWith(<ActionBar />, [makeJob({ status: 'queued' })]);
    expect(screen.queryByRole('button', { name: 'Clear finished' })).toBeNull();
    act(() =>
      store.setState({ jobs: [makeJob({ status: 'error' }), makeJob({ id: 'b', status: 'converting' })], running: true }),
    );
    expect((screen.getByRole('button', { name: 'Clear finished' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the chosen folder by its last part, with the full path as tooltip', () => {
    const { store } = renderWith(<ActionBar />);
    act(() => store.setState({ outputDir: 'C:\\Users\\ann\\Tiles\\' }));
    expect(screen.getByTitle('C:\\Users\\ann\\Tiles\\').textContent).toBe('Tiles');
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(store.getState().outputDir).toBeNull();
  });
});

describe('QueueItem after a run', () => {
  it.each<[Job['status'], boolean]>([
    ['error', true],
    ['cancelled', true],
    ['done', false],
    ['queued', false],
    ['invalid', false],
  ])('%s offers Retry: %s', (status, offered) => {
    const { card, store } = renderCard({ status, outputPath: status === 'done' ? '/o/m.tif' : undefined });
    const retry = within(card).queryByRole('button', { name: 'Retry' });
    expect(retry !== null).toBe(offered);
    if (retry) {
      fireEvent.click(retry);
      expect(store.getState().jobs[0].status).toBe('queued');
    }
  });

  it('copies the full path of a done job and shortens only the shown one', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const long = '/home/ann/projects/survey-2024/rasters/very/deep/folder/tree/here/map_cog.tif';
    const { card } = renderCard({ status: 'done', outputPath: long, estOutputBytes: 10 });
    const saved = card.querySelector(`[title="${long}"]`)!;
    expect(saved.textContent).toBe('Saved → /home/ann/projects/survey-2024/rasters/very/deep/fo…/map_cog.tif');
    // The browser has no file manager to show the file in.
    expect(within(card).queryByRole('button', { name: 'Show in folder' })).toBeNull();
    fireEvent.click(within(card).getByRole('button', { name: 'Copy path' }));
    expect(writeText).toHaveBeenCalledWith(long);
    expect(await within(card).findByText('Copied')).toBeTruthy();
  });

  it('names the sidecar a coordinate system came from', () => {
    const { card } = renderCard({ inspection: { crsSource: 'scan.prj', crsName: 'NAD27 / UTM zone 11N', epsg: 26711 } });
    expect(rowText(card, 'qi-meta')).toBe(
      'GeoTIFF • 1000 B • NAD27 / UTM zone 11N (EPSG:26711) • coordinate system from scan.prj',
    );
  });
});

describe('QueueItem while converting', () => {
  afterEach(() => vi.useRealTimers());

  it('shows the elapsed time, a time left that counts down once progress gives it a basis, and the stripe', () => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
    const { card } = renderCard({ status: 'converting', progress: 0, startedAt: 100_000, timeLeft: startTimeLeft() });
    expect(rowText(card, 'qi-time')).toBe('0:00 elapsed');
    expect(card.querySelector('.bar')!.className).toBe('bar busy');
    act(() => vi.advanceTimersByTime(5_000));
    expect(rowText(card, 'qi-time')).toBe('0:05 elapsed');
    cleanup();
    // Reports at 2 s and 5 s, a twentieth a second: 15 s left at 5 s.
    const timeLeft = observeProgress(observeProgress(startTimeLeft(), 2, 0.1), 5, 0.25);
    const fresh = renderCard({ status: 'converting', progress: 0.25, startedAt: 100_000, movedAt: 105_000, timeLeft }).card;
    expect(rowText(fresh, 'qi-time')).toBe('0:05 elapsed · about 0:15 left');
    expect(fresh.querySelector('.bar')!.className).toBe('bar');
    act(() => vi.advanceTimersByTime(3_000));
    expect(fresh.querySelector('.bar')!.className).toBe('bar busy');
    // No report since: the figure counts down, it does not stand still or grow.
    expect(rowText(fresh, 'qi-time')).toBe('0:08 elapsed · about 0:12 left');
  });

  it("shows the conversion's note under its progress, and nothing without one", () => {
    const note = 'This file’s tiles view joins its tables without an index, so reading it takes longer than usual.';
    const { card } = renderCard({ status: 'converting', progress: 0.1, startedAt: Date.now(), note });
    const progress = card.querySelector('.qi-progress')!;
    const shown = within(card).getByRole('status');
    expect(shown.textContent).toBe(note);
    expect(shown.className).toBe('qi-stage-note');
    // Under the bar, its label and the time.
    expect(progress.lastElementChild).toBe(shown);
    cleanup();
    const plain = renderCard({ status: 'converting', progress: 0.1, startedAt: Date.now() }).card;
    expect(plain.querySelector('.qi-stage-note')).toBeNull();
    cleanup();
    // A finished job shows no note even if one is left in its record.
    const done = renderCard({ status: 'done', outputPath: '/o/a.pmtiles', note }).card;
    expect(done.querySelector('.qi-stage-note')).toBeNull();
  });
});

describe('Assigning a coordinate system', () => {
  it('is offered only for a raster without one, and sends the code to the store', async () => {
    expect(renderCard({ status: 'invalid', inspection: { validation: { code: 'not_georeferenced', message: 'm' } } }).card.querySelector('form')).toBeNull();
    cleanup();
    const { card, store } = renderCard({ status: 'invalid', inspection: { validation: { code: 'no_crs', message: 'none' } } });
    const assignCrs = vi.fn(() => Promise.reject('EPSG:99999 is not a coordinate system GDAL knows.'));
    store.setState({ assignCrs });
    const field = within(card).getByLabelText('Assign coordinate system');
    fireEvent.change(field, { target: { value: 'abc' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Assign' }));
    expect(within(card).getByRole('alert').textContent).toBe('Enter an EPSG code, for example 4326.');
    expect(assignCrs).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: 'EPSG:99999' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Assign' }));
    expect(assignCrs).toHaveBeenCalledWith(store.getState().jobs[0].id, 99999);
    expect((await within(card).findByRole('alert')).textContent).toBe('EPSG:99999 is not a coordinate system GDAL knows.');
  });
});

describe('DropZone in the browser', () => {
  it('shrinks to one row once the queue has a card, and shows the skipped files under it', () => {
    const { container, store } = renderWith(<DropZone />);
    expect(container.querySelector('.dropzone')!.className).toBe('dropzone');
    act(() => store.setState({ jobs: [makeJob()], skipped: ['scan.png', 'mosaic.vrt', 'ortho.jp2'] }));
    const zone = container.querySelector('.dropzone')!;
    expect(zone.className).toBe('dropzone compact');
    expect(zone.textContent).toBe('Drop more files here, or Choose files…');
    expect(screen.getByRole('status').textContent).toBe(
      'Skipped 3 files: scan.png, mosaic.vrt, ortho.jp2 — not a map file this program reads.✕',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('status')).toBeNull();
    expect(store.getState().skipped).toEqual([]);
  });

  it('takes files dropped anywhere on the page', () => {
    const addFiles = vi.fn(() => Promise.resolve());
    const { container } = renderWith(<DropZone />, [makeJob()], false, { addFiles });
    const file = new File(['abc'], 'far.tif');
    fireEvent.dragOver(document.body, { dataTransfer: { files: [file] } });
    expect(container.querySelector('.dropzone')!.className).toBe('dropzone compact dragging');
    fireEvent.drop(document.body, { dataTransfer: { files: [file] } });
    expect(container.querySelector('.dropzone')!.className).toBe('dropzone compact');
    expect(addFiles).toHaveBeenCalledWith([{ name: 'far.tif', path: '', sizeBytes: 3, blob: file }]);
  });

  it('adds chosen files unfiltered and empties the input', () => {
    const addFiles = vi.fn(() => Promise.resolve());
    const { container } = renderWith(<DropZone />, [], false, { addFiles });
    const input = container.querySelector('input[type=file]') as HTMLInputElement;
    const file = new File(['abc'], 'notes.txt');
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    fireEvent.change(input);
    expect(addFiles).toHaveBeenCalledWith([{ name: 'notes.txt', path: '', sizeBytes: 3, blob: file }]);
    expect(input.value).toBe('');
  });
});

describe('Card choices', () => {
  it('a COG asked for as a COG says it is kept as it is, until a knob or Web Mercator is chosen', () => {
    const { card, store } = renderCard({ inspection: { kind: 'cog' } });
    expect(rowText(card, 'qi-hint')).toMatch(/^already a COG: kept as it is\./);
    const id = store.getState().jobs[0].id;
    act(() => store.getState().setAdvanced(id, { compression: 'zstd' }));
    const updated = store.getState().jobs[0];
    cleanup();
    const again = renderCard({ ...updated, inspection: updated.inspection });
    expect(rowText(again.card, 'qi-hint')).toMatch(/^Rewritten with a full overview pyramid/);
  });

  it('offers the lossy codecs for pictures only, and WebP quality where WebP is written', () => {
    const picture = renderCard({});
    fireEvent.click(within(picture.card).getByRole('button', { name: /Advanced options/ }));
    const codecs = (card: HTMLElement) =>
      Array.from(within(card).getByLabelText('Compression').querySelectorAll('option')).map((o) => o.value);
    expect(codecs(picture.card)).toEqual(['default', 'deflate', 'zstd', 'jpeg', 'webp']);
    expect(within(picture.card).queryByLabelText('WebP quality')).toBeNull();
    fireEvent.change(within(picture.card).getByLabelText('Compression'), { target: { value: 'webp' } });
    expect(picture.store.getState().jobs[0].advanced.compression).toBe('webp');
    cleanup();

    const dem = renderCard({ inspection: { dataRaster: true, bandSummary: '1-band Float32' } });
    fireEvent.click(within(dem.card).getByRole('button', { name: /Advanced options/ }));
    expect(codecs(dem.card)).toEqual(['default', 'deflate', 'zstd']);
    fireEvent.change(within(dem.card).getByLabelText('Resampling'), { target: { value: 'lanczos' } });
    fireEvent.change(within(dem.card).getByLabelText('Tile size'), { target: { value: '512' } });
    expect(dem.store.getState().jobs[0].advanced).toEqual({
      resampling: 'lanczos',
      webpQuality: null,
      tileSize: 512,
      compression: null,
    });
    cleanup();

    const tiles = renderCard({ outputFormat: 'pmtiles' });
    fireEvent.click(within(tiles.card).getByRole('button', { name: /Advanced options/ }));
    expect(within(tiles.card).queryByLabelText('Compression')).toBeNull();
    fireEvent.change(within(tiles.card).getByLabelText('Tile size'), { target: { value: '512' } });
    expect(tiles.store.getState().jobs[0].advanced.tileSize).toBe(512);
    fireEvent.change(within(tiles.card).getByLabelText('WebP quality'), { target: { value: '140' } });
    expect(tiles.store.getState().jobs[0].advanced.webpQuality).toBe(100);
  });

  it('a card with options set shows them open, and in one line once closed', () => {
    const { card } = renderCard({
      advanced: { resampling: 'cubic', webpQuality: null, tileSize: 512, compression: 'zstd' },
    });
    const toggle = within(card).getByRole('button', { name: /Advanced options/ });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect((within(card).getByLabelText('Compression') as HTMLSelectElement).value).toBe('zstd');
    fireEvent.click(toggle);
    expect(rowText(card, 'qi-more')).toContain('ZSTD · 512 px · cubic');
  });

  it('applies one card to the others and says how many took it', () => {
    const a = makeJob({ id: 'a', fileName: 'a.tif', outputFormat: 'pmtiles', zoom: { min: 1, max: 5 } });
    const b = makeJob({ id: 'b', fileName: 'b.tif', filePath: '/maps/b.tif' });
    const c = makeJob({ id: 'c', fileName: 'c.mbtiles', inspection: { kind: 'mbtiles', outputs: ['pmtiles'] } });
    const { store } = renderWith(<QueueItem job={a} />, [a, b, c]);
    expect(screen.getByRole('button', { name: 'Apply to all GeoTIFF files' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apply to all' }));
    expect(screen.getByRole('status').textContent).toBe('Applied to 2 other files, as far as each can take it.');
    expect(store.getState().jobs.map((j) => [j.outputFormat, j.zoom.max])).toEqual([
      ['pmtiles', 5],
      ['pmtiles', 5],
      ['pmtiles', 5],
    ]);
  });
});

describe('Skipped notice', () => {
  it('names the files left out and the ones already queued', () => {
    renderWith(<DropZone />, [makeJob()], false, { skipped: ['notes.txt'], duplicates: ['a.tif', 'b.tif'] });
    expect(screen.getByRole('status').querySelector('span')?.textContent).toBe(
      'Skipped 1 file: notes.txt — not a map file this program reads. a.tif and b.tif are already in the queue.',
    );
  });
});

describe('Run details', () => {
  it('shows each stage that ran with its command line and last messages, once the run ended', () => {
    const details = [
      { stage: 'Reprojecting to Web Mercator', command: "gdalwarp -t_srs EPSG:3857 '/m/my map.tif' /o/x.tif", messages: [], ok: true },
      { stage: 'Rendering tile pyramid', command: 'gdal_translate -of MBTiles a b', messages: ['ERROR 1: no space'], ok: false },
    ];
    const { card } = renderCard({ status: 'error', message: 'gdal_translate failed: no space', details });
    fireEvent.click(within(card).getByRole('button', { name: /Details/ }));
    const list = within(card).getByRole('list', { name: 'What ran' });
    expect(Array.from(list.querySelectorAll('li')).map((li) => li.textContent)).toEqual([
      "Reprojecting to Web Mercatorgdalwarp -t_srs EPSG:3857 '/m/my map.tif' /o/x.tif",
      'Rendering tile pyramid — failedgdal_translate -of MBTiles a bERROR 1: no space',
    ]);
    cleanup();
    const running = renderCard({ status: 'converting', details });
    expect(within(running.card).queryByRole('button', { name: /Details/ })).toBeNull();
  });
});

describe('the estimate on the card', () => {
  const measured = (estimatedBytes: number, lowBytes: number, highBytes: number, fits = true) => ({
    input: '/maps/map.tif',
    output: '/maps/map.pmtiles',
    estimatedBytes,
    lowBytes,
    highBytes,
    basis: 'sample',
    scratchBytes: 0,
    neededBytes: 3 * 1048576,
    freeBytes: 1048576,
    fits,
    message: fits ? null : '“map.tif” needs about 3.1 MB of free space in “maps”, 1.0 MB is free: choose a smaller zoom range or another folder.',
  });

  it.each<[string, JobChanges, string]>([
    ['the rule of thumb until the back end answers', { estOutputBytes: 1330, estimate: null }, '1.3 KB'],
    ['the measurement, said as about', { estimate: measured(12 * 1048576, 11 * 1048576, 13 * 1048576) }, 'about 12 MB'],
    ['a range when the sample leaves it open', { estimate: measured(12 * 1048576, 8 * 1048576, 16 * 1048576) }, '8.0 MB–16 MB'],
    ['a counted size', { estimate: measured(2048, 2048, 2048) }, 'about 2.0 KB'],
  ])('%s', (_name, over, shown) => {
    const { card } = renderCard(over);
    expect(card.querySelector('.est strong')!.textContent).toBe(shown);
  });

  it('warns on the card when the run will not fit in the folder', () => {
    const { card } = renderCard({ estimate: measured(2048, 2048, 2048, false) });
    expect(within(card).getByRole('alert').textContent).toBe(
      '⚠ “map.tif” needs about 3.1 MB of free space in “maps”, 1.0 MB is free: choose a smaller zoom range or another folder.',
    );
    cleanup();
    const roomy = renderCard({ estimate: measured(2048, 2048, 2048) }).card;
    expect(within(roomy).queryByRole('alert')).toBeNull();
  });
});
