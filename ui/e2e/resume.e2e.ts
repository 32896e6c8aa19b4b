// A page loaded again (its web process ended) shows what the program went on doing without it.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { card, pagesOfDist, text } from './harness';

const kFakeShell = readFileSync(new URL('./fake-shell.js', import.meta.url), 'utf8');

const pages = pagesOfDist();
const poll = <T>(fn: () => Promise<T>, timeout = 5000) => expect.poll(fn, { timeout, interval: 25 });

const run = (over: Record<string, unknown>) => ({
  id: 'x',
  inputPath: '/data/x.tif',
  kind: 'geotiff',
  outputFormat: 'pmtiles',
  reproject: false,
  zoom: null,
  assignCrs: null,
  status: 'running',
  fraction: 0,
  stage: '',
  note: null,
  result: null,
  error: null,
  ...over,
});

type FakeShell = {
  calls: { cmd: string; args: Record<string, unknown> }[];
  config: { runJobs: unknown[] };
  emit(event: string, payload: unknown): void;
};
const shell = (page: Page) => page.evaluateHandle(() => (window as unknown as { __fakeShell: FakeShell }).__fakeShell);

describe('a page loaded again', () => {
  it('rebuilds the cards, follows the live one and cancels it by id', async () => {
    const jobs = [
      run({ id: 'a.tif-1-5', inputPath: '/data/a.tif', status: 'done', fraction: 1, stage: 'Done',
        result: { outputPath: '/data/a.pmtiles', outputBytes: 2048 } }),
      run({ id: 'b.tif-2-5', inputPath: '/data/b.tif', status: 'running', fraction: 0.3,
        stage: 'Reprojecting to Web Mercator' }),
    ];
    const { page, errors } = await pages.open({
      initScript: `${kFakeShell}\nwindow.__fakeShell.config.runJobs = ${JSON.stringify(jobs)};`,
    });
    await poll(() => page.locator('.qitem').count()).toBe(2);
    expect(await text(page.getByRole('status').filter({ hasText: 'reloaded' }))).toBe(
      'The window reloaded its page. The 2 conversions of this session are shown as they went on.✕',
    );
    expect(await text(card(page, 'a.tif').locator('.badge'))).toBe('✓ Done');
    expect(await text(card(page, 'a.tif'))).toContain('Saved → /data/a.pmtiles');
    const running = card(page, 'b.tif');
    expect(await running.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('30');

    const fake = await shell(page);
    await fake.evaluate((f) => f.emit('convert:progress', { id: 'b.tif-2-5', fraction: 0.6, stage: 'Rendering tile pyramid' }));
    await poll(() => running.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('60');
    expect(await text(running.locator('.qi-progress .lbl'))).toContain('Rendering tile pyramid');

    await running.getByRole('button', { name: 'Cancel' }).click();
    await poll(() =>
      fake.evaluate((f) => f.calls.filter((c) => c.cmd === 'cancel_file').map((c) => c.args)),
    ).toEqual([{ id: 'b.tif-2-5' }]);
    await fake.evaluate((f) => {
      (f.config.runJobs[1] as { status: string }).status = 'cancelled';
    });
    await poll(() => text(running.locator('.badge')), 5000).toBe('Cancelled');
    expect(errors).toEqual([]);
  });
});
