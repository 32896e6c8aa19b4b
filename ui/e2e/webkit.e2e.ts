// The same built page in WebKitGTK, the engine of the Linux window, under a virtual display.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { serveDist, shotsDir, type StaticServer } from './harness';

const run = promisify(execFile);
let server: StaticServer;

beforeAll(async () => {
  server = await serveDist();
});
afterAll(async () => {
  await server?.close();
});

describe('WebKitGTK', () => {
  it('adds dropped files, converts, cancels, opens help and switches theme', { timeout: 60_000 }, async () => {
    mkdirSync(shotsDir, { recursive: true });
    const { stdout } = await run(
      'xvfb-run',
      [
        '-a',
        '/usr/bin/python3',
        join(import.meta.dirname, 'webkit-smoke.py'),
        server.url,
        join(import.meta.dirname, 'webkit-scenario.js'),
        join(shotsDir, 'webkit-dark.png'),
      ],
      { timeout: 55_000, env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
    ).catch((err: { stdout?: string; stderr?: string; message: string }) => {
      throw new Error(`${err.message}\n${err.stdout ?? ''}\n${err.stderr ?? ''}`);
    });
    const result = JSON.parse(stdout.trim().split('\n').pop() ?? '{}');
    expect(result).toEqual({
      draggingClass: 'dropzone dragging',
      metas: [
        'MBTiles • 2.0 MB • Web Mercator (EPSG:3857)',
        'GeoTIFF • 1.5 MB • WGS 84 / UTM zone 54S (EPSG:32754)',
        'GeoTIFF • 293 KB',
        'COG • 4.0 MB • WGS 84 / UTM zone 54S (EPSG:32754)',
        'GeoTIFF • 2.9 MB • WGS 84 / UTM zone 54S (EPSG:32754)',
      ],
      warning:
        "⚠ This is a 1-band Float32 raster. PMTiles bakes it to a fixed image — its values are stretched to grey from lowest to highest, and you'll lose stretch & styling in the app. Use COG to keep it editable.",
      summaryBefore: '5 files · 3 to convert · 1 ready as-is',
      cityDone: 'Saved → ./city.pmtiles2.0 MB',
      photoBadge: 'Cancelled',
      cutInBar: [],
      helpHeading: 'Help & info',
      darkBackground: 'rgb(21, 23, 26)',
      rootClass: 'dark',
      errors: [],
    });
  });
});
