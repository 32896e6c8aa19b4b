// The page in an ordinary browser: mock back end, files from the file input and from a drop.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { card, fileOf, pagesOfDist, settle, shotsDir, text } from './harness';

const pages = pagesOfDist();
const open = (options: { dark?: boolean } = {}) => pages.open(options);
const poll = <T>(fn: () => Promise<T>, timeout = 8000) => expect.poll(fn, { timeout, interval: 50 });

async function addByInput(page: Page, files: [string, number][]) {
  await page.locator('input[type=file]').setInputFiles(files.map(([n, s]) => fileOf(n, s)));
}

/** Drops browser files on the drop zone the way a drag from the desktop does. */
async function dropFiles(page: Page, files: [string, number][]) {
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const [name, size] of list) dt.items.add(new File([new Uint8Array(size)], name));
    return dt;
  }, files);
  const zone = page.locator('.dropzone');
  const look = (await zone.getAttribute('class')) ?? '';
  // Anywhere on the page will do: the queue, not the drop zone, receives this one.
  const target = page.locator('.queue');
  await target.dispatchEvent('dragenter', { dataTransfer: transfer });
  await target.dispatchEvent('dragover', { dataTransfer: transfer });
  expect(await zone.getAttribute('class')).toBe(`${look} dragging`);
  await target.dispatchEvent('drop', { dataTransfer: transfer });
  expect(await zone.getAttribute('class')).toBe(look);
}

describe('browser mode', () => {
  it('starts empty with the frame, the notice and no back-end modules', async () => {
    const { page, errors } = await open();
    expect(await page.title()).toBe('Quillet Tile Converter');
    expect(await text(page.locator('.app-title'))).toBe(
      'Quillet Tile ConverterTile GeoTIFFs & TIFFs — plus COG & MBTiles — locally, no upload',
    );
    expect(await page.getByRole('img', { name: 'Quillet' }).count()).toBe(1);
    expect(await text(page.locator('.queue-empty'))).toBe('No files yet — drop some in to get started.');
    expect(await text(page.locator('.summary'))).toBe('0 files');
    const primary = page.locator('.actionbar .btn-primary');
    expect(await text(primary)).toBe('Convert all');
    expect(await primary.isDisabled()).toBe(true);
    const note = page.locator('.backend-note');
    expect(await text(note)).toBe('⚠ Mock backend (browser preview) — conversions are simulated');
    expect(await note.getAttribute('title')).toBe('Install the desktop build for real conversion');
    expect(await text(page.locator('.output-loc'))).toBe('Save to:same folder as input');
    expect(await page.getByRole('button', { name: 'Change…' }).count()).toBe(0);
    expect(await text(page.locator('.dropzone'))).toBe(
      '🗺️Drop GeoTIFFs to tileor pick one or more files from your computerChoose files' +
        '.tif .tiff GeoTIFF — must have a coordinate system. Also accepts COG, .mbtiles, and Esri .tpk/.tpkx tile packages.',
    );
    expect(await page.locator('input[type=file]').getAttribute('accept')).toBe('.tif,.tiff,.mbtiles,.tpk,.tpkx,.pmtiles');
    // Browser mode never loads the dialog or drag-and-drop modules.
    await addByInput(page, [['x.tif', 10]]);
    await poll(() => text(card(page, 'x.tif').locator('.qi-meta'))).toContain('GeoTIFF');
    expect(pages.server.requests.filter((r) => /dialog|dragdrop/.test(r))).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('shows a verdict card for each kind of file and the per-file choices', async () => {
    const { page, errors } = await open();
    await addByInput(page, [
      ['scan_nocrs.tif', 300_000],
      ['photo.TIFF', 1_572_864],
      ['notes.txt', 12],
    ]);
    await dropFiles(page, [
      ['city.mbtiles', 2_097_152],
      ['ortho_cog.tif', 4_194_304],
    ]);
    await poll(() => page.locator('.qi-meta', { hasText: 'Inspecting…' }).count()).toBe(0);
    expect(await page.locator('.qi-name').allTextContents()).toEqual([
      'scan_nocrs.tif',
      'photo.TIFF',
      'notes.txt',
      'city.mbtiles',
      'ortho_cog.tif',
    ]);

    const nocrs = card(page, 'scan_nocrs.tif');
    expect(await nocrs.getAttribute('class')).toBe('card qitem invalid');
    expect(await text(nocrs.locator('.qi-error'))).toBe(
      '“scan_nocrs.tif” has no coordinate system. Quillet can\'t place it on the map. If a .prj/.tfw file came with this image, drop it in too.',
    );
    expect(await text(nocrs.locator('.qi-meta'))).toBe('GeoTIFF • 293 KB');
    expect(await text(card(page, 'notes.txt').locator('.qi-error'))).toBe(
      'Unsupported file type. Expected GeoTIFF/TIFF, COG, or MBTiles.',
    );
    expect(await text(card(page, 'notes.txt').locator('.qi-meta'))).toBe('Unknown • 12 B');

    const photo = card(page, 'photo.TIFF');
    expect(await text(photo.locator('.qi-meta'))).toBe('GeoTIFF • 1.5 MB • WGS 84 / UTM zone 54S (EPSG:32754)');
    expect(await photo.locator('.qi-meta [title="Input coordinate system"]').count()).toBe(1);
    const format = photo.getByLabel('Output', { exact: true });
    expect(await format.locator('option').allTextContents()).toEqual(['COG', 'PMTiles']);
    expect(await format.inputValue()).toBe('cog');
    const crs = photo.getByLabel('Output CRS', { exact: true });
    expect(await crs.locator('option').allTextContents()).toEqual([
      'Same as input — WGS 84 / UTM zone 54S',
      'Web Mercator (EPSG:3857)',
    ]);
    expect(await text(photo.locator('.est'))).toBe('Est. output 2.0 MB');
    expect(await photo.locator('.qi-hint, .qi-warn').count()).toBe(0);

    // Web Mercator for COG stays chosen across a trip through PMTiles.
    await crs.selectOption('3857');
    await format.selectOption('pmtiles');
    expect(await text(photo.locator('[title="Output coordinate system"]'))).toBe(
      'Output CRS: Web Mercator (EPSG:3857)',
    );
    expect(await text(photo.locator('.est'))).toBe('Est. output 5.3 MB');
    await format.selectOption('cog');
    expect(await crs.inputValue()).toBe('3857');

    // Zoom range, for PMTiles only: unticking offers the native range; fields clamp to 0..24.
    const all = photo.getByLabel('All zoom levels');
    expect(await all.count()).toBe(0);
    await format.selectOption('pmtiles');
    expect(await all.isChecked()).toBe(true);
    expect(await photo.getByLabel('Lowest zoom level').count()).toBe(0);
    await all.uncheck();
    const lo = photo.getByLabel('Lowest zoom level');
    const hi = photo.getByLabel('Highest zoom level');
    expect([await lo.inputValue(), await hi.inputValue()]).toEqual(['0', '18']);
    expect(await text(photo.locator('.zoom-range'))).toBe('All zoom levelsz–');
    await hi.fill('30');
    expect(await hi.inputValue()).toBe('24');
    expect(await text(photo.locator('.qi-hint'))).toBe(
      "This file's own detail ends at z18; the levels above it up to z24 are enlarged from it, not sharper.",
    );
    await hi.fill('11');
    expect(await photo.locator('.qi-hint').count()).toBe(0);
    expect(await text(photo.locator('.est'))).toBe('Est. output 4.1 MB'); // 12 levels: 1.5 MB × 2.72
    await lo.fill('15'); // above the highest: one level
    expect(await text(photo.locator('.est'))).toBe('Est. output 2.1 MB');
    await all.check();
    expect(await text(photo.locator('.est'))).toBe('Est. output 5.3 MB');

    const city = card(page, 'city.mbtiles');
    expect(await text(city.locator('.qi-meta'))).toBe('MBTiles • 2.0 MB • Web Mercator (EPSG:3857)');
    expect(await city.locator('select').count()).toBe(0);
    expect(await text(city.locator('.qi-controls .ctl').first())).toBe('Output: PMTiles');
    expect(await text(city.locator('[title="Output coordinate system"]'))).toBe(
      'Output CRS: Web Mercator (EPSG:3857)',
    );
    expect(await text(city.locator('.est'))).toBe('Est. output 2.0 MB');

    const cog = card(page, 'ortho_cog.tif');
    expect(await text(cog.locator('.badge'))).toBe('✓ Ready');
    expect(await text(cog.locator('.qi-ready'))).toBe(
      '✓ Already a Cloud-Optimized GeoTIFF — ready to use in Quillet as-is. No conversion needed.Re-process…',
    );
    expect(await text(page.locator('.summary'))).toBe('5 files · 2 to convert · 1 ready as-is');
    await cog.getByRole('button', { name: 'Re-process…' }).click();
    expect(await cog.locator('.badge').count()).toBe(0);
    expect(await text(cog.locator('.qi-hint'))).toBe(
      'already a COG: kept as it is. It is copied as _cog without being written again; choose another compression or the Web Mercator system to rewrite it.',
    );
    expect(await text(page.locator('.summary'))).toBe('5 files · 3 to convert');
    expect(await text(page.locator('.actionbar .btn-primary'))).toBe('Convert all (3)');

    // Removing works from the keyboard too.
    await card(page, 'notes.txt').getByRole('button', { name: 'Remove' }).focus();
    await page.keyboard.press('Enter');
    expect(await card(page, 'notes.txt').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('warns about baking a data raster into PMTiles', async () => {
    const { page } = await open();
    await addByInput(page, [['coast-dem.tif', 8_000_000]]);
    const dem = card(page, 'coast-dem.tif');
    await dem.getByLabel('Output', { exact: true }).selectOption('pmtiles');
    expect(await text(dem.locator('.qi-warn'))).toBe(
      "⚠ This is a 1-band Float32 raster. PMTiles bakes it to a fixed image — its values are stretched to grey from lowest to highest, and you'll lose stretch & styling in the app. Use COG to keep it editable.",
    );
    await dem.getByLabel('All zoom levels').uncheck();
    await addByInput(page, [['ortho_cog.tif', 4_194_304], ['bad_plain.tif', 50_000]]);
    await card(page, 'ortho_cog.tif').getByRole('button', { name: 'Re-process…' }).click();

    // The window's own size, with the choices open.
    mkdirSync(shotsDir, { recursive: true });
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'choices-light.png') });
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'choices-dark.png') });

    await dem.getByLabel('Output', { exact: true }).selectOption('cog');
    expect(await dem.locator('.qi-warn').count()).toBe(0);
  });

  it('takes the zoom range to the conversion: a range outside a tile set is refused', async () => {
    const { page, errors } = await open();
    await addByInput(page, [['city.mbtiles', 2_097_152]]);
    const city = card(page, 'city.mbtiles');
    await city.getByLabel('All zoom levels').uncheck();
    await city.getByLabel('Lowest zoom level').fill('15');
    await city.getByLabel('Highest zoom level').fill('20');
    await page.getByRole('button', { name: 'Convert all (1)' }).click();
    await poll(() => text(city.locator('.badge'))).toBe('Failed');
    expect(await text(city.locator('.qi-error'))).toBe(
      'pmtiles failed: error: “city.mbtiles” holds zoom 0–14; nothing in 15–20',
    );
    expect(errors).toEqual([]);
  });

  it('converts with live progress, cancels, shows results and clears them; light and dark shots', async () => {
    const { page, errors } = await open();
    await addByInput(page, [
      ['photo.TIFF', 1_572_864],
      ['city.mbtiles', 2_097_152],
      ['coast-dem.tif', 3_000_000],
      ['scan_nocrs.tif', 300_000],
      ['ortho_cog.tif', 4_194_304],
    ]);
    await poll(() => text(page.locator('.summary'))).toBe('5 files · 3 to convert · 1 ready as-is');
    await card(page, 'coast-dem.tif').getByLabel('Output', { exact: true }).selectOption('pmtiles');

    const primary = page.locator('.actionbar .btn-primary');
    await primary.click();
    expect(await text(primary)).toBe('Converting…');
    expect(await primary.isDisabled()).toBe(true);
    // Choices and "Re-process…" are locked during the run; removing stays possible.
    expect(await card(page, 'coast-dem.tif').getByLabel('Output', { exact: true }).isDisabled()).toBe(true);
    expect(await card(page, 'ortho_cog.tif').getByRole('button', { name: 'Re-process…' }).isDisabled()).toBe(true);
    expect(await card(page, 'ortho_cog.tif').getByRole('button', { name: 'Remove' }).isEnabled()).toBe(true);

    const photo = card(page, 'photo.TIFF');
    expect(await photo.getByRole('button', { name: 'Remove' }).count()).toBe(0);
    const bar = photo.getByRole('progressbar');
    await poll(async () => Number(await bar.getAttribute('aria-valuenow'))).toBeGreaterThan(15);
    const label = await text(photo.locator('.lbl'));
    expect(label).toMatch(/^(Reading & validating|Reprojecting to Web Mercator)\d+%$/);
    const width = await bar.locator('span').evaluate((el) => el.style.width);
    expect(width).toMatch(/^\d+%$/);
    await photo.getByRole('button', { name: 'Cancel' }).click();
    await poll(() => text(photo.locator('.badge'))).toBe('Cancelled');
    expect(await photo.locator('.qi-progress, .qi-error').count()).toBe(0);

    const city = card(page, 'city.mbtiles');
    await poll(() => text(city.locator('.badge'))).toBe('✓ Done');
    expect(await text(city.locator('.lbl'))).toBe('Saved → ./city.pmtiles2.0 MB');
    expect(await city.locator('.lbl [title="./city.pmtiles"]').count()).toBe(1);

    // A file added during the run waits for the next one.
    await addByInput(page, [['late_addition.tif', 900_000]]);
    await poll(() => text(card(page, 'late_addition.tif').locator('.qi-meta'))).toContain('GeoTIFF');
    const dem = card(page, 'coast-dem.tif');
    await poll(async () => Number(await dem.getByRole('progressbar').getAttribute('aria-valuenow'))).toBeGreaterThan(20);

    // Tall enough to show the whole queue at once.
    mkdirSync(shotsDir, { recursive: true });
    await page.setViewportSize({ width: 900, height: 1180 });
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'queue-light.png') });
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'queue-dark.png') });
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    await page.setViewportSize({ width: 900, height: 740 });

    await poll(() => text(dem.locator('.badge')), 10_000).toBe('✓ Done');
    expect(await text(dem.locator('.lbl'))).toBe('Saved → ./coast-dem.pmtiles10 MB');
    await poll(() => text(primary)).toBe('Convert all (1)');
    // A GeoTIFF added after one was set to PMTiles starts at PMTiles too.
    const late = card(page, 'late_addition.tif');
    expect(await late.getByLabel('Output', { exact: true }).inputValue()).toBe('pmtiles');
    expect(await text(late.locator('.est'))).toBe('Est. output 3.0 MB');
    expect(await text(page.locator('.summary'))).toBe('6 files · 1 to convert · 1 ready as-is · 2 done');

    const clear = page.getByRole('button', { name: 'Clear finished' });
    await clear.click();
    expect(await page.locator('.qi-name').allTextContents()).toEqual([
      'scan_nocrs.tif',
      'ortho_cog.tif',
      'late_addition.tif',
    ]);
    expect(await clear.count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('Tab past the last control comes round to the first, and Shift+Tab back', async () => {
    const { page } = await open();
    await addByInput(page, [['photo.tif', 1_000]]);
    await poll(() => text(page.locator('.summary'))).toBe('1 file · 1 to convert');
    const primary = page.locator('.actionbar .btn-primary');
    await primary.focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Toggle theme');
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Convert all (1)');
  });

  it('toggles the theme from the system preference', async () => {
    const { page } = await open({ dark: true });
    const root = page.locator('html');
    const toggle = page.getByRole('button', { name: 'Toggle theme' });
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await root.getAttribute('class')).toBe('dark');
    expect(await text(toggle)).toBe('☀');
    expect(await toggle.getAttribute('title')).toBe('Toggle light/dark');
    expect(await bg()).toBe('rgb(21, 23, 26)');
    await toggle.click();
    expect(await root.getAttribute('class')).toBe('');
    expect(await text(toggle)).toBe('☾');
    expect(await bg()).toBe('rgb(245, 245, 245)');

    const light = await open();
    expect(await light.page.locator('html').getAttribute('class')).toBeNull();
    expect(await text(light.page.getByRole('button', { name: 'Toggle theme' }))).toBe('☾');
  });

  it('opens the help panel, keeps it open on a click inside, closes it by Escape, the layer and ✕', async () => {
    const { page } = await open();
    const help = page.getByRole('button', { name: 'Help' });
    expect(await help.getAttribute('title')).toBe('Help & info');
    await help.click();
    const dialog = page.getByRole('dialog', { name: 'Help & info' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close help');
    expect(await dialog.locator('h3').allTextContents()).toEqual([
      'How to use',
      'Supported inputs',
      'COG vs PMTiles',
      'Supported systems',
      'Minimum hardware',
      'Good to know',
      'Settings',
    ]);
    await dialog.getByText('No internet connection is required.').click();
    expect(await dialog.isVisible()).toBe(true);

    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close help');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Help');

    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'help-light.png') });
    await page.mouse.click(60, 400); // the dimmed layer, left of the panel
    await dialog.waitFor({ state: 'detached' });

    await help.click();
    await page.getByRole('button', { name: 'Close help' }).click();
    await dialog.waitFor({ state: 'detached' });
  });
});
