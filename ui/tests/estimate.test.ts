import { describe, expect, it } from 'vitest';
import { clampZoom, estimateOutputBytes, zoomLevelCount } from '../src/lib/estimate';

// The fields the estimate reads, flat; `fields` puts the inspected ones where a job keeps them.
interface Fields {
  sizeBytes: number;
  kind: string;
  outputFormat: string;
  zoom: { min: number | null; max: number | null };
  nativeMaxZoom: number | null;
  minZoomFloor: number;
}

function fields(over: Partial<Fields>): Parameters<typeof estimateOutputBytes>[0] {
  const f: Fields = {
    sizeBytes: 1000,
    kind: 'geotiff',
    outputFormat: 'cog',
    zoom: { min: null, max: null },
    nativeMaxZoom: 18,
    minZoomFloor: 0,
    ...over,
  };
  const { sizeBytes, kind, nativeMaxZoom, minZoomFloor } = f;
  return { outputFormat: f.outputFormat, zoom: f.zoom, inspection: { sizeBytes, kind, nativeMaxZoom, minZoomFloor } };
}

describe('estimateOutputBytes', () => {
  it.each<[string, Partial<Fields>, number | null]>([
    ['no size', { sizeBytes: 0 }, null],
    ['mbtiles repack', { kind: 'mbtiles', outputFormat: 'pmtiles' }, 1020],
    ['tpk repack', { kind: 'tpk', outputFormat: 'pmtiles' }, 1020],
    ['tpkx repack', { kind: 'tpkx', outputFormat: 'pmtiles' }, 1020],
    ['geotiff to cog', { outputFormat: 'cog' }, 1330],
    ['mbtiles asked for cog', { kind: 'mbtiles', outputFormat: 'cog' }, 1330],
    ['all 19 levels hit the cap', { outputFormat: 'pmtiles' }, 3500],
    ['12 levels', { outputFormat: 'pmtiles', zoom: { min: 3, max: 14 } }, 2720],
    ['one level', { outputFormat: 'pmtiles', zoom: { min: 7, max: 7 } }, 1400],
    ['inverted range counts one level', { outputFormat: 'pmtiles', zoom: { min: 12, max: 4 } }, 1400],
    ['halves round up', { sizeBytes: 50, outputFormat: 'cog' }, 67],
    ['unknown output', { outputFormat: 'webp' }, null],
  ])('%s', (_name, over, expected) => {
    expect(estimateOutputBytes(fields(over))).toBe(expected);
  });
});

describe('zoomLevelCount', () => {
  it.each<[string, Partial<Fields>, number]>([
    ['native 18 from 0', {}, 19],
    ['no native zoom uses 16', { nativeMaxZoom: null }, 17],
    ['floor raises the lowest', { minZoomFloor: 5 }, 14],
    ['chosen max', { zoom: { min: null, max: 10 } }, 11],
    ['chosen min over the floor', { minZoomFloor: 5, zoom: { min: 2, max: null } }, 17],
    ['inverted', { zoom: { min: 20, max: 3 } }, 1],
  ])('%s', (_name, over, expected) => {
    expect(zoomLevelCount(fields(over))).toBe(expected);
  });
});

describe('clampZoom', () => {
  it.each([
    ['0', 0],
    ['7', 7],
    ['24', 24],
    ['30', 24],
    ['-3', 0],
    ['', 0],
    ['abc', 0],
    ['12abc', 12],
    [' 9', 9],
    ['08', 8],
    ['3.9', 3],
    ['99999999999999999999', 24],
  ])('%j gives %d', (text, zoom) => {
    expect(clampZoom(text)).toBe(zoom);
  });
});
