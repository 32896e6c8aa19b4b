// The map in an ordinary browser: the mock back end's archives read in byte ranges, drawn with
// WebGL, and the drawn canvas read back as pixels.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { card, fileOf, pagesOfDist, shotsDir, text } from './harness';

const pages = pagesOfDist();
const poll = <T>(fn: () => Promise<T>, timeout = 15_000) => expect.poll(fn, { timeout, interval: 100 });

type Tone = 'blue' | 'amber' | 'green' | 'grey' | 'any';

/** Pixels of the map's canvas of one tone, out of every pixel, as a fraction. */
function share(page: Page, tone: Tone): Promise<number> {
  return page.evaluate((want) => {
    const gl = document.querySelector<HTMLCanvasElement>('.maplibregl-canvas');
    if (!gl) return -1;
    const copy = document.createElement('canvas');
    copy.width = gl.width;
    copy.height = gl.height;
    const g = copy.getContext('2d');
    if (!g) return -1;
    g.drawImage(gl, 0, 0);
    const { data } = g.getImageData(0, 0, copy.width, copy.height);
    let hits = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, gr, b] = [data[i], data[i + 1], data[i + 2]];
      // The plain background is #e8edf2; anything far from it was drawn.
      const drawn = Math.abs(r - 0xe8) + Math.abs(gr - 0xed) + Math.abs(b - 0xf2) > 40;
      const tones: Record<string, boolean> = {
        any: drawn,
        blue: drawn && b > r + 40 && b > gr + 20,
        amber: drawn && r > b + 40 && gr > b,
        green: drawn && gr > r + 30 && gr > b + 30,
        // Hillshade's shades; terrain tiles drawn as a picture are reds and greens.
        grey: drawn && Math.max(r, gr, b) - Math.min(r, gr, b) < 40,
      };
      if (tones[want]) hits += 1;
    }
    return hits / (data.length / 4);
  }, tone);
}

async function openMapOf(page: Page, name: string) {
  await card(page, name).getByRole('button', { name: 'Map' }).click();
  const map = page.getByRole('region', { name: `Map of ${name}` });
  await map.waitFor();
  await poll(() => page.getByTestId('map').getAttribute('data-state')).toBe('idle');
  return map;
}

async function shot(page: Page, name: string) {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, name) });
}

describe('map', () => {
  it('draws a dropped raster archive from its tiles, read in byte ranges', async () => {
    const { page, errors } = await pages.open();
    const before = pages.server.requests.length;
    await page.locator('input[type=file]').setInputFiles([fileOf('world.pmtiles', 115_165)]);
    const world = card(page, 'world.pmtiles');
    await poll(() => text(world.locator('.qi-ready'))).toBe(
      '✓ Already a PMTiles archive — web-ready as it is. No conversion needed.',
    );
    expect(await text(world.locator('.qi-meta'))).toContain('z0–1, 5 jpg tiles');
    // Nothing was asked of the map's chunk until a map opened.
    expect(pages.server.requests.slice(before).filter((r) => /MapView|maplibre/.test(r))).toEqual([]);

    const map = await openMapOf(page, 'world.pmtiles');
    expect(await text(map.locator('.mapview-facts'))).toContain('Zoom range' + 'z0–1' + 'Tile format' + 'jpg' + 'Tiles' + '5');
    expect(await text(map.getByLabel('Current zoom'))).toMatch(/^\d+\.\d$/);
    // The world map's land and sea fill the square of the world the map zoomed to.
    expect(await share(page, 'any')).toBeGreaterThan(0.25);
    expect(pages.server.requests.slice(before)).toContain('/mock-files/geography_class_jpg_z0-1.pmtiles');
    await shot(page, 'map-raster-archive.png');

    await map.getByRole('button', { name: '← Back to queue' }).click();
    await poll(() => map.count()).toBe(0);
    expect(await world.isVisible()).toBe(true);
    expect(errors).toEqual([]);
  });

  it('draws a vector archive with the plain style', async () => {
    const { page, errors } = await pages.open();
    await page.locator('input[type=file]').setInputFiles([fileOf('roads_vector.pmtiles', 468)]);
    await poll(() => card(page, 'roads_vector.pmtiles').getByRole('button', { name: 'Map' }).count()).toBe(1);
    const map = await openMapOf(page, 'roads_vector.pmtiles');
    expect(await text(map.locator('.mapview-facts'))).toContain('Tile format' + 'mvt');
    // The archive's one polygon fills its bounds, which the map zoomed to.
    expect(await share(page, 'blue')).toBeGreaterThan(0.2);
    // The map took the focus; Escape goes back to the queue.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('← Back to queue');
    await page.keyboard.press('Escape');
    await poll(() => map.count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('draws a DEM converted to terrain tiles as hillshade from its heights', async () => {
    const { page, errors } = await pages.open();
    await page.locator('input[type=file]').setInputFiles([fileOf('mt-hood-dem.tif', 50_000)]);
    const dem = card(page, 'mt-hood-dem.tif');
    await dem.getByLabel('Output', { exact: true }).selectOption('pmtiles');
    await dem.getByLabel('Tiles').selectOption('terrarium');
    await shot(page, 'card-terrain-choice.png');
    await page.getByRole('button', { name: 'Convert all (1)' }).click();
    await poll(() => text(dem.locator('.badge')), 20_000).toBe('✓ Done');

    const map = await openMapOf(page, 'mt-hood-dem.tif');
    const facts = await text(map.locator('.mapview-facts'));
    expect(facts).toContain('Zoom range' + 'z6–9' + 'Tile format' + 'webp');
    expect(facts).toContain('Heights' + 'Terrarium, drawn as hillshade');
    // Relief in shades of grey, not the encoded colours (reds with every green and blue): the
    // DEM covers part of the archive's tile-sized bounds, and its flat fill draws no shade.
    const drawn = await share(page, 'any');
    expect(drawn).toBeGreaterThan(0.01);
    expect((await share(page, 'grey')) / drawn).toBeGreaterThan(0.9);
    await shot(page, 'map-terrain-hillshade.png');
    expect(errors).toEqual([]);
  });

  it('says so when the archive cannot be read, and stays open with a way back', async () => {
    const { page } = await pages.open();
    await page.locator('input[type=file]').setInputFiles([fileOf('gone.pmtiles', 100)]);
    const gone = card(page, 'gone.pmtiles');
    await poll(() => gone.getByRole('button', { name: 'Map' }).count()).toBe(1);
    await gone.getByRole('button', { name: 'Map' }).click();
    const map = page.getByRole('region', { name: 'Map of gone.pmtiles' });
    await poll(() => page.getByTestId('map').getAttribute('data-state')).toBe('failed');
    expect(await text(map.getByRole('alert'))).toBe('The map could not read this file (Bad response code: 404).');
    await map.getByRole('button', { name: '← Back to queue' }).click();
    await poll(() => map.count()).toBe(0);
  });

  it('shows where an input lies before converting, and the COG after it', async () => {
    const { page, errors } = await pages.open();
    await page.locator('input[type=file]').setInputFiles([fileOf('photo.tif', 50_000)]);
    const photo = card(page, 'photo.tif');
    await poll(() => photo.getByRole('button', { name: 'Map' }).count()).toBe(1);

    let map = await openMapOf(page, 'photo.tif');
    expect(await text(map.locator('.mapview-facts'))).toContain('Where the input lies');
    expect(await text(map.locator('.mapview-facts'))).toContain('Centre142.1000° E, 37.5000° S');
    expect(await share(page, 'amber')).toBeGreaterThan(0.1);
    await map.getByRole('button', { name: '← Back to queue' }).click();

    await page.getByRole('button', { name: 'Convert all (1)' }).click();
    await poll(() => text(photo.locator('.badge')), 20_000).toBe('✓ Done');
    map = await openMapOf(page, 'photo.tif');
    expect(await text(map.locator('.mapview-facts'))).toContain('FormatCloud-Optimized GeoTIFF');
    expect(await text(map.locator('.mapview-facts'))).not.toContain('Zoom range');
    // The preview picture (a green checkerboard in the mock) placed over the footprint.
    expect(await share(page, 'green')).toBeGreaterThan(0.1);
    await shot(page, 'map-cog-preview.png');
    expect(errors).toEqual([]);
  });
});
