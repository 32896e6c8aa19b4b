import { describe, expect, it } from 'vitest';
import { clampZoom, estimateOutputBytes, rawRasterBytes, zoomLevelCount } from '../src/lib/estimate';

// The fields the estimate reads, flat; `fields` puts the inspected ones where a job keeps them.
interface Fields {
  sizeBytes: number;
  kind: string;
  outputFormat: string;
  zoom: { min: number | null; max: number | null };
  nativeMaxZoom: number | null;
  minZoomFloor: number;
  width?: number;
  height?: number;
  bandSummary?: string;
  compression?: string;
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
  const { outputFormat, zoom, ...inspection } = f;
  return { outputFormat, zoom, inspection };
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

describe('terrain tiles', () => {
  it.each<[string, Parameters<typeof estimateOutputBytes>[0]['tiles'], string, number | null]>([
    ['Terrain-RGB from the pixel count', 'terrain-rgb', 'pmtiles', 900_000],
    ['Terrarium alike', 'terrarium', 'pmtiles', 900_000],
    ['a picture keeps the picture estimate', 'picture', 'pmtiles', 3500],
    ['a COG ignores the choice', 'terrarium', 'cog', 1330],
  ])('%s', (_name, tiles, outputFormat, expected) => {
    const job = { ...fields({ outputFormat, width: 1000, height: 1000 }), tiles };
    expect(estimateOutputBytes(job)).toBe(expected);
  });

  it('without a pixel size falls back to the picture estimate', () => {
    expect(estimateOutputBytes({ ...fields({ outputFormat: 'pmtiles' }), tiles: 'terrarium' })).toBe(3500);
  });
});

describe('COG size from the raster', () => {
  // Inspection of the sample rasters (size, pixels, bands, stored compression) and the COG that
  // GDAL 3.6 wrote of each (DEFLATE, average overviews), measured once.
  it.each<[string, number, number, number, string, string, number]>([
    ['cog_3857_rgb_jpeg', 298232, 1024, 1024, '3-band Byte', 'YCbCr JPEG', 2841104],
    ['cog_geos_rgb', 73252, 542, 542, '3-band Byte', 'YCbCr JPEG', 494924],
    ['cog_wgs84_rgb_100px', 19711, 100, 100, '3-band Byte', 'DEFLATE', 22899],
    ['elev_float32_geog_odd_datum', 291884, 333, 218, '1-band Float32', '', 184259],
    ['elev_int16_utm10n_mt_hood', 1202613, 1013, 799, '1-band Int16', 'LZW', 1198505],
    ['gcps_wgs84_uint16', 10598, 10, 6, '1-band UInt16', '', 11335],
    ['mars_mercator', 4350, 49, 76, '1-band Byte', '', 4328],
    ['palette_lcc', 22639, 166, 123, '1-band Byte', '', 16257],
    ['rotated_nocrs', 563, 10, 15, '1-band Byte', 'PACKBITS', 987],
    ['utm11n_nad27_byte_20x20', 736, 20, 20, '1-band Byte', '', 1150],
    ['utm12n_rgba_uint16', 23465, 634, 411, '4-band UInt16', 'DEFLATE', 16220],
    ['elev_int16_utm12n_small', 20043, 143, 107, '1-band Int16', 'DEFLATE', 22049],
  ])('%s is within a factor of 1.5', (_name, sizeBytes, width, height, bandSummary, compression, written) => {
    const estimate = estimateOutputBytes(fields({ sizeBytes, width, height, bandSummary, compression }))!;
    expect(Math.max(estimate / written, written / estimate)).toBeLessThan(1.5);
  });

  it.each<[string, Parameters<typeof rawRasterBytes>[0], number | null]>([
    ['3 bytes a pixel', { width: 10, height: 2, bandSummary: '3-band Byte' }, 60],
    ['4 bytes a sample', { width: 10, height: 2, bandSummary: '1-band Float32' }, 80],
    ['no pixel size', { width: 0, height: 2, bandSummary: '1-band Byte' }, null],
    ['a type not known', { width: 10, height: 2, bandSummary: '1-band Weird' }, null],
    ['no summary', { width: 10, height: 2, bandSummary: '' }, null],
  ])('raw bytes: %s', (_name, over, raw) => {
    expect(rawRasterBytes(over)).toBe(raw);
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
