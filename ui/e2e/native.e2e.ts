// The page as the program's window shows it, with a stand-in shell behind the bridge.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { card, pagesOfDist, settle, shotsDir, text } from './harness';

const kFakeShell = readFileSync(new URL('./fake-shell.js', import.meta.url), 'utf8');

const pages = pagesOfDist();

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const open = (reducedMotion?: 'reduce') => pages.open({ initScript: kFakeShell, reducedMotion });
const poll = <T>(fn: () => Promise<T>, timeout = 5000) => expect.poll(fn, { timeout, interval: 25 });

type Shell = {
  calls: Call[];
  config: { dialogResults: unknown[]; sizes: Record<string, number>; existing: string[]; revealed: string[] };
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  pendingIds(): string[];
  finish(id: string, result: unknown): void;
  fail(id: string, value: unknown): void;
};
declare global {
  interface Window {
    __fakeShell: Shell;
  }
}

const calls = (page: Page, cmd?: string) =>
  page.evaluate((c) => window.__fakeShell.calls.filter((x) => !c || x.cmd === c), cmd);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__fakeShell.emit(e as string, p), [event, payload] as const);
const dialogAnswers = (page: Page, ...answers: unknown[]) =>
  page.evaluate((a) => window.__fakeShell.config.dialogResults.push(...a), answers);
const setSizes = (page: Page, sizes: Record<string, number>) =>
  page.evaluate((s) => Object.assign(window.__fakeShell.config.sizes, s), sizes);

describe('native mode', () => {
  it('adds files picked in the native dialog and inspects them by path', async () => {
    const { page, errors } = await open();
    expect(await page.locator('.backend-note').count()).toBe(0);
    // At start the page asks only which conversions went on before it was loaded.
    expect(await calls(page)).toEqual([{ cmd: 'list_jobs', args: {} }]);
    await setSizes(page, { 'a.tif': 5_000_000, 'b.mbtiles': 2_000_000 });
    await dialogAnswers(page, ['/data/a.tif', '/data/readme.txt', 'C:\\maps\\b.mbtiles'], null, '/data/one.TIFF');

    const choose = page.getByRole('button', { name: 'Choose files' });
    await choose.click();
    await poll(() => page.locator('.qi-name').allTextContents()).toEqual(['a.tif', 'b.mbtiles']);
    expect((await calls(page, 'dialog_open'))[0].args).toEqual({
      multiple: true,
      filters: [{ name: 'Maps', extensions: ['tif', 'tiff', 'mbtiles', 'tpk', 'tpkx', 'pmtiles'] }],
      directory: false,
      title: null,
      defaultPath: null,
    });
    expect((await calls(page, 'inspect_path')).map((c) => c.args)).toEqual([
      { path: '/data/a.tif' },
      { path: 'C:\\maps\\b.mbtiles' },
    ]);
    expect(pages.server.requests.some((r) => /\/assets\/dialog-[^/]+\.js$/.test(r))).toBe(true);

    // A cancelled dialog adds nothing; a single path becomes one file.
    await choose.click();
    await poll(async () => (await calls(page, 'dialog_open')).length).toBe(2);
    expect(await page.locator('.qitem').count()).toBe(2);
    await choose.click();
    await poll(() => page.locator('.qi-name').allTextContents()).toEqual(['a.tif', 'b.mbtiles', 'one.TIFF']);

    const a = card(page, 'a.tif');
    await poll(() => text(a.locator('.qi-meta'))).toBe('GeoTIFF • 4.8 MB • WGS 84 / Pseudo-Mercator (EPSG:3857)');
    // Already in Web Mercator: no CRS selector for COG output.
    expect(await a.getByLabel('Output CRS', { exact: true }).count()).toBe(0);
    expect(await text(a.locator('[title="Output coordinate system"]'))).toBe(
      'Output CRS: WGS 84 / Pseudo-Mercator (EPSG:3857)',
    );
    await a.getByLabel('Output', { exact: true }).selectOption('pmtiles');
    await a.getByLabel('All zoom levels').uncheck();
    expect(await a.getByLabel('Highest zoom level').inputValue()).toBe('16'); // no native zoom
    expect(await text(card(page, 'b.mbtiles').locator('.qi-meta'))).toBe(
      'MBTiles • 1.9 MB • WGS 84 / Pseudo-Mercator (EPSG:3857)',
    );
    expect(await text(card(page, 'one.TIFF').locator('.qi-meta'))).toBe(
      'GeoTIFF • 0 B • WGS 84 / Pseudo-Mercator (EPSG:3857)',
    );
    expect(await text(card(page, 'one.TIFF').locator('.est'))).toBe('Est. output —');
    expect(errors).toEqual([]);
  });

  it("follows the window's drag-and-drop notifications", async () => {
    const { page } = await open();
    await poll(() => page.evaluate(() => window.__fakeShell.listenerCount('drag-drop'))).toBe(1);
    expect(pages.server.requests.some((r) => /\/assets\/dragdrop-[^/]+\.js$/.test(r))).toBe(true);
    const zone = page.locator('.dropzone');

    await emit(page, 'drag-drop', { type: 'enter', paths: ['/x/a.tif'] });
    await poll(() => zone.getAttribute('class')).toBe('dropzone dragging');
    await emit(page, 'drag-drop', { type: 'leave' });
    await poll(() => zone.getAttribute('class')).toBe('dropzone');
    await emit(page, 'drag-drop', { type: 'over' });
    await poll(() => zone.getAttribute('class')).toBe('dropzone dragging');

    // Only unsupported paths: no card, but they are named; none at all changes nothing.
    await emit(page, 'drag-drop', { type: 'drop', paths: ['/x/notes.txt', '/x/photo.png'] });
    await poll(() => zone.getAttribute('class')).toBe('dropzone');
    const notice = page.locator('.skipped');
    await poll(() => text(notice)).toBe('Skipped 2 files: notes.txt, photo.png — not a map file this program reads.✕');
    await emit(page, 'drag-drop', { type: 'drop' });
    expect(await page.locator('.qitem').count()).toBe(0);
    expect(await calls(page, 'inspect_path')).toEqual([]);
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    expect(await notice.count()).toBe(0);

    await emit(page, 'drag-drop', { type: 'drop', paths: ['/x/old.tpk', '/x/broken.tif', '/x/ortho.jp2'] });
    await poll(() => page.locator('.qi-name').allTextContents()).toEqual(['old.tpk', 'broken.tif']);
    // With cards the drop zone is one slim row, the notice under it.
    expect(await zone.getAttribute('class')).toBe('dropzone compact');
    expect(await text(zone)).toBe('Drop more files here, or Choose files…Choose folder…Include subfolders');
    await poll(() => text(notice)).toBe('Skipped 1 file: ortho.jp2 — not a map file this program reads.✕');
    await poll(() => text(card(page, 'broken.tif').locator('.qi-error'))).toBe('gdalinfo failed: not a TIFF file');
    expect(await card(page, 'broken.tif').getAttribute('class')).toBe('card qitem invalid');
    await poll(() => text(card(page, 'old.tpk').locator('.qi-meta'))).toBe(
      'TPK (Esri) • 0 B • WGS 84 / Pseudo-Mercator (EPSG:3857)',
    );

    // Browser drag events on the panel carry no files in the window.
    const transfer = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'dragged.tif'));
      return dt;
    });
    await zone.dispatchEvent('dragover', { dataTransfer: transfer });
    expect(await zone.getAttribute('class')).toBe('dropzone compact');
    await zone.dispatchEvent('drop', { dataTransfer: transfer });
    expect(await page.locator('.qitem').count()).toBe(2);
  });

  it('converts into the chosen folder with progress, cancellation and failures', async () => {
    const { page, errors } = await open();
    await setSizes(page, { 'one.tif': 1_000_000, 'two.mbtiles': 3_000_000, 'three.tif': 10, 'four.tif': 10 });
    await dialogAnswers(
      page,
      ['/in/one.tif', '/in/two.mbtiles', '/in/three.tif', '/in/four.tif'],
      '/home/ann/Maps Out',
    );
    await page.getByRole('button', { name: 'Choose files' }).click();
    await poll(() => text(page.locator('.summary'))).toBe('4 files · 4 to convert');

    const change = page.getByRole('button', { name: 'Change…' });
    await change.click();
    await poll(() => text(page.locator('.ol-path'))).toBe('Maps Out');
    expect(await page.locator('.ol-path').getAttribute('title')).toBe('/home/ann/Maps Out');
    expect((await calls(page, 'dialog_open'))[1].args).toEqual({
      directory: true,
      multiple: false,
      filters: [],
      title: 'Choose output folder',
      defaultPath: '/in', // the first input's folder, not the dialog's recent places
    });
    const reset = page.getByRole('button', { name: 'Reset' });
    expect(await reset.getAttribute('title')).toBe('Save next to each input file');

    await card(page, 'one.tif').getByLabel('Output', { exact: true }).selectOption('pmtiles');
    await card(page, 'one.tif').getByLabel('All zoom levels').uncheck();
    await card(page, 'one.tif').getByLabel('Lowest zoom level').fill('2');
    await card(page, 'one.tif').getByLabel('Highest zoom level').fill('9');
    await page.getByRole('button', { name: 'Convert all (4)' }).click();
    expect(await change.isDisabled()).toBe(true);
    expect(await reset.isDisabled()).toBe(true);

    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['one.tif-1-7']);
    expect((await calls(page, 'convert_file'))[0].args).toEqual({
      req: {
        id: 'one.tif-1-7',
        inputPath: '/in/one.tif',
        kind: 'geotiff',
        outputFormat: 'pmtiles',
        outputDir: '/home/ann/Maps Out',
        reproject: false,
        zoom: { min: 2, max: 9 },
        assignCrs: null,
      },
    });
    const one = card(page, 'one.tif');
    expect(await text(one.locator('.lbl'))).toBe('Converting…0%');
    await emit(page, 'convert:progress', { id: 'two.mbtiles-2-11', fraction: 0.9, stage: 'Someone else' });
    await emit(page, 'convert:progress', { id: 'one.tif-1-7', fraction: 0.004, stage: 'Warping' });
    await poll(() => text(one.locator('.lbl'))).toBe('Warping0%');
    await emit(page, 'convert:progress', { id: 'one.tif-1-7', fraction: 0.996, stage: 'Packing PMTiles' });
    await poll(() => text(one.locator('.lbl'))).toBe('Packing PMTiles100%');
    expect(await one.locator('.badge').count()).toBe(0);
    // A note from the back end: under the progress, wrapped in the card, gone once the job ends.
    const note =
      "This file's tiles view joins its tables without an index, so reading it takes longer than usual and " +
      'needs temporary disk space about the size of the file.';
    await emit(page, 'convert:progress', { id: 'one.tif-1-7', fraction: 0.996, stage: 'Packing PMTiles', note });
    await poll(() => text(one.locator('.qi-stage-note'))).toBe(note);
    const noteBox = (await one.locator('.qi-stage-note').boundingBox())!;
    const cardBox = (await one.boundingBox())!;
    expect(noteBox.height).toBeGreaterThan(20); // more than one line at this width
    expect(noteBox.x + noteBox.width).toBeLessThanOrEqual(cardBox.x + cardBox.width);
    mkdirSync(shotsDir, { recursive: true });
    await settle(page);
    await one.screenshot({ path: join(shotsDir, 'native-progress-note.png') });
    await page.evaluate(() =>
      window.__fakeShell.finish('one.tif-1-7', { outputPath: '/home/ann/Maps Out/one.pmtiles', outputBytes: 123_456 }),
    );
    await poll(() => text(one.locator('.lbl'))).toBe('Saved → /home/ann/Maps Out/one.pmtiles121 KB');
    expect(await one.locator('.qi-stage-note').count()).toBe(0);

    // The second job: cancelled by the user; the shell is asked to stop it.
    const two = card(page, 'two.mbtiles');
    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['two.mbtiles-2-11']);
    await two.getByRole('button', { name: 'Cancel' }).click();
    await poll(() => text(two.locator('.badge'))).toBe('Cancelled');
    expect((await calls(page, 'cancel_file')).map((c) => c.args)).toEqual([{ id: 'two.mbtiles-2-11' }]);

    // The third fails with the back end's text, the fourth is cancelled by the back end itself.
    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['three.tif-3-9']);
    await page.evaluate(() => window.__fakeShell.fail('three.tif-3-9', 'gdalwarp failed: ERROR 1: disk full'));
    const three = card(page, 'three.tif');
    await poll(() => text(three.locator('.badge'))).toBe('Failed');
    expect(await text(three.locator('.qi-error'))).toBe('gdalwarp failed: ERROR 1: disk full');
    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['four.tif-4-8']);
    await page.evaluate(() => window.__fakeShell.fail('four.tif-4-8', 'cancelled'));
    await poll(() => text(card(page, 'four.tif').locator('.badge'))).toBe('Cancelled');
    expect(await card(page, 'four.tif').locator('.qi-error').count()).toBe(0);

    await poll(() => text(page.getByRole('button', { name: /^Convert all/ }))).toBe('Convert all');
    expect(await page.evaluate(() => window.__fakeShell.listenerCount('convert:progress'))).toBe(0);
    expect(await text(page.locator('.summary'))).toBe('4 files · 1 done');
    await reset.click();
    expect(await text(page.locator('.output-loc'))).toBe('Save to:same folder as inputChange…');
    expect(errors).toEqual([]);
  });

  it('asks before replacing, keeps the focus, shows the time, then offers retry, copy and show', async () => {
    const { page, context, errors } = await open();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: pages.server.url });
    await page.evaluate(() => window.__fakeShell.config.existing.push('/in/old_cog.tif'));
    await dialogAnswers(page, ['/in/old.tif', '/in/new.tif', '/in/gone.tif']);
    await page.getByRole('button', { name: 'Choose files' }).click();
    await poll(() => text(page.locator('.summary'))).toBe('3 files · 3 to convert');

    const primary = page.getByRole('button', { name: /^Convert all|^Converting/ });
    await primary.focus();
    await page.keyboard.press('Enter');
    const prompt = page.getByRole('alertdialog', { name: 'Replace 1 existing file?' });
    expect(await text(prompt.locator('ul'))).toBe('old_cog.tif');
    // The safe answer has the focus; Escape is No.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('No');
    await page.keyboard.press('Escape');
    expect(await prompt.count()).toBe(0);
    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['new.tif-2-7']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Converting…');

    const fresh = card(page, 'new.tif');
    expect(await fresh.locator('.bar').getAttribute('class')).toBe('bar busy');
    await emit(page, 'convert:progress', { id: 'new.tif-2-7', fraction: 0.2, stage: 'Writing COG' });
    await emit(page, 'convert:progress', { id: 'new.tif-2-7', fraction: 0.18, stage: 'Writing COG' });
    await poll(() => text(fresh.locator('.lbl'))).toBe('Writing COG20%');
    expect(await fresh.locator('.bar').getAttribute('class')).toBe('bar');
    // One report is no rate yet: the time left comes with the second, a moment later.
    expect(await text(fresh.locator('.qi-time'))).toMatch(/^0:0\d elapsed$/);
    await page.waitForTimeout(1100);
    await emit(page, 'convert:progress', { id: 'new.tif-2-7', fraction: 0.3, stage: 'Writing COG' });
    await poll(() => text(fresh.locator('.qi-time')), 4000).toMatch(/^0:0[1-5] elapsed · about 0:\d\d left$/);
    await page.evaluate(() => window.__fakeShell.finish('new.tif-2-7', { outputPath: '/in/new_cog.tif', outputBytes: 9 }));
    await poll(() => page.evaluate(() => window.__fakeShell.pendingIds())).toEqual(['gone.tif-3-8']);
    await page.evaluate(() => window.__fakeShell.fail('gone.tif-3-8', 'gdal_translate failed: no such file'));
    await poll(() => text(primary)).toBe('Convert all (1)');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Convert all (1)');

    await fresh.getByRole('button', { name: 'Show in folder' }).click();
    await poll(() => page.evaluate(() => window.__fakeShell.config.revealed)).toEqual(['/in/new_cog.tif']);
    await fresh.getByRole('button', { name: 'Copy path' }).click();
    await poll(() => text(fresh.locator('.qi-note'))).toBe('Copied');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('/in/new_cog.tif');

    await card(page, 'gone.tif').getByRole('button', { name: 'Retry' }).click();
    await poll(() => text(primary)).toBe('Convert all (2)');
    expect(await card(page, 'gone.tif').locator('.qi-controls').count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it('draws a focus ring on every control reached by the keyboard', async () => {
    const { page } = await open();
    await dialogAnswers(page, ['/in/a.tif', '/in/nocrs.tif']);
    await page.getByRole('button', { name: 'Choose files' }).click();
    await poll(() => page.locator('.qi-controls').count()).toBe(2);
    const seen = new Set<string>();
    for (let i = 0; i < 20; i += 1) {
      await page.keyboard.press('Tab');
      const focus = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const style = getComputedStyle(el);
        const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) || style.boxShadow !== 'none';
        return { name: `${el.tagName}:${el.getAttribute('aria-label') ?? el.textContent ?? ''}`, ring };
      });
      if (focus.name.startsWith('BODY')) continue;
      seen.add(focus.name);
      expect(focus.ring, focus.name).toBe(true);
    }
    // The card's own controls change with the output; these are always reached.
    for (const name of ['BUTTON:Choose files…', 'BUTTON:Remove', 'BUTTON:Change…', 'BUTTON:Convert all (2)',
      'BUTTON:Toggle theme', 'BUTTON:Help']) {
      expect(seen.has(name), name).toBe(true);
    }
  });

  it('keeps the busy stripe still when the system asks for reduced motion', async () => {
    for (const reduced of [false, true]) {
      const { page } = await open(reduced ? 'reduce' : undefined);
      await dialogAnswers(page, ['/in/slow.tif']);
      await page.getByRole('button', { name: 'Choose files' }).click();
      await page.getByRole('button', { name: 'Convert all (1)' }).click();
      const bar = card(page, 'slow.tif').locator('.bar.busy');
      await bar.waitFor();
      expect(await bar.evaluate((el) => getComputedStyle(el).animationName)).toBe(reduced ? 'none' : 'bar-busy');
      expect(await bar.evaluate((el) => getComputedStyle(el).backgroundImage)).toMatch(/^repeating-linear-gradient/);
    }
  });

  it('at the smallest window shows two cards and the action bar on one line', async () => {
    const { page } = await open();
    await page.setViewportSize({ width: 720, height: 560 });
    await dialogAnswers(page, ['/home/ann/Maps/first.tif', '/home/ann/Maps/second.tif', '/home/ann/Maps/third.tif']);
    await page.getByRole('button', { name: 'Choose files' }).click();
    await poll(() => page.locator('.qi-controls').count()).toBe(3);
    const queue = (await page.locator('.queue').boundingBox())!;
    const boxes = await page.locator('.qitem').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    const visible = boxes.filter((b) => b.top >= queue.y && b.bottom <= queue.y + queue.height);
    expect(visible.length).toBeGreaterThanOrEqual(2);
    // One line: every part of the bar has its middle at the same height, and no text is cut short
    // but the folder's.
    const oneLine = async () => {
      const middles = await page.locator('.actionbar > *').evaluateAll((els) =>
        els
          .map((e) => e.getBoundingClientRect())
          .filter((r) => r.height > 0)
          .map((r) => r.top + r.height / 2),
      );
      expect(Math.max(...middles) - Math.min(...middles)).toBeLessThan(3);
      const summary = page.locator('.summary');
      expect(await summary.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
      const bar = (await page.locator('.actionbar').boundingBox())!;
      expect(bar.y + bar.height).toBeLessThanOrEqual(560);
    };
    await oneLine();
    mkdirSync(shotsDir, { recursive: true });
    await settle(page);
    await page.screenshot({ path: join(shotsDir, 'native-min-size.png') });

    // Once they are done the bar holds more: the counts of done files and "Clear finished".
    await page.getByRole('button', { name: 'Convert all (3)' }).click();
    for (const name of ['first', 'second', 'third']) {
      await poll(() => page.evaluate(() => window.__fakeShell.pendingIds().length)).toBe(1);
      await page.evaluate(
        ([id, out]) => window.__fakeShell.finish(id, { outputPath: out, outputBytes: 2048 }),
        [(await page.evaluate(() => window.__fakeShell.pendingIds()))[0], `/home/ann/Maps/${name}_cog.tif`],
      );
    }
    await poll(() => text(page.locator('.summary'))).toBe('3 files · 3 done');
    await page.getByRole('button', { name: 'Clear finished' }).waitFor();
    await oneLine();
  });
});
