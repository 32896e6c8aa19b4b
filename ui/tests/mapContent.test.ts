import { describe, expect, it } from 'vitest';
import {
  archiveLayers,
  boundsOf,
  centreText,
  dataBox,
  imageCorners,
  kMaxMercatorLat,
  metadataFacts,
  tileFormatName,
  zoomRangeText,
  type ArchiveFacts,
  type Bounds,
} from '../src/lib/mapContent';
import { mapTargetOf } from '../src/store/map';
import type { LngLat } from '../src/types';
import { makeJob, type JobChanges } from './helpers';

const square: LngLat[] = [
  [10, 50],
  [11, 50],
  [11, 49],
  [10, 49],
];

describe('map content', () => {
  it.each<[string, LngLat[], ReturnType<typeof boundsOf>]>([
    ['a square', square, [10, 49, 11, 50]],
    ['one corner', [[3, 4]], [3, 4, 3, 4]],
    ['none', [], null],
    ['a corner that is not a number', [[NaN, 1], [2, 3]], null],
  ])('the box around %s', (_name, corners, box) => {
    expect(boundsOf(corners)).toEqual(box);
  });

  it.each<[string, LngLat[] | null, Bounds]>([
    ['the input inside whole tiles', square, [10, 49, 11, 50]],
    ['the part of an input inside them', [[9, 52], [12, 52], [12, 48], [9, 48]], [9, 48, 12, 51]],
    ['an input elsewhere', [[100, 10], [101, 10], [101, 9], [100, 9]], [8, 47, 12, 51]],
    ['no footprint', null, [8, 47, 12, 51]],
  ])('zooms an archive to %s', (_name, footprint, box) => {
    const archive: Bounds = [8, 47, 12, 51];
    expect(dataBox(archive, footprint)).toEqual(box);
  });

  it('places a picture by its four corners as given, askew or not, within the latitudes the map shows', () => {
    const askew: LngLat[] = [
      [-113.2829, 46.0765],
      [-113.2275, 46.0776],
      [-113.2263, 46.0487],
      [-113.2817, 46.0476],
    ];
    expect(imageCorners(askew)).toEqual(askew);
    expect(imageCorners([[-180, 90], [180, 90], [180, -90], [-180, -90]])).toEqual([
      [-180, kMaxMercatorLat],
      [180, kMaxMercatorLat],
      [180, -kMaxMercatorLat],
      [-180, -kMaxMercatorLat],
    ]);
    // Another count of corners: the box around them, in picture order.
    expect(imageCorners([...square, [10.5, 51]])).toEqual([
      [10, 51],
      [11, 51],
      [11, 49],
      [10, 49],
    ]);
    expect(imageCorners([])).toBeNull();
  });

  it.each<[string, unknown, ReturnType<typeof metadataFacts>]>([
    ['vector layers', { vector_layers: [{ id: 'roads' }, { id: 'water' }] }, { vectorLayers: ['roads', 'water'], tileSize: 256, encoding: null }],
    ['layers without ids skipped', { vector_layers: [{}, null, { id: 7 }, { id: '' }, { id: 'ok' }] }, { vectorLayers: ['ok'], tileSize: 256, encoding: null }],
    ['512 px tiles', { tileSize: 512 }, { vectorLayers: [], tileSize: 512, encoding: null }],
    ['512 as text', { tile_size: '512' }, { vectorLayers: [], tileSize: 512, encoding: null }],
    ['an odd size', { tileSize: 300 }, { vectorLayers: [], tileSize: 256, encoding: null }],
    ['not an object', 'x', { vectorLayers: [], tileSize: 256, encoding: null }],
    ['nothing', null, { vectorLayers: [], tileSize: 256, encoding: null }],
    ['a Terrarium encoding', { encoding: 'terrarium', format: 'png' }, { vectorLayers: [], tileSize: 256, encoding: 'terrarium' }],
    ['a Terrain-RGB encoding', { encoding: 'mapbox' }, { vectorLayers: [], tileSize: 256, encoding: 'mapbox' }],
    ['the choice\'s word for it', { encoding: ' Terrain-RGB ' }, { vectorLayers: [], tileSize: 256, encoding: 'mapbox' }],
    ['an encoding no map reads', { encoding: 'lerc' }, { vectorLayers: [], tileSize: 256, encoding: null }],
    ['an encoding that is no text', { encoding: 1 }, { vectorLayers: [], tileSize: 256, encoding: null }],
  ])('reads %s from the metadata', (_name, metadata, facts) => {
    expect(metadataFacts(metadata)).toEqual(facts);
  });

  const facts = (over: Partial<ArchiveFacts>): ArchiveFacts => ({
    minZoom: 2,
    maxZoom: 9,
    tileType: 2,
    bounds: [-200, -89, 10, 20],
    vectorLayers: [],
    tileSize: 512,
    encoding: null,
    ...over,
  });

  it('draws raster tiles as they are, over the levels and bounds the archive has', () => {
    const { source, layers } = archiveLayers('app://localhost/@file/x', facts({}));
    expect(source).toEqual({
      type: 'raster',
      tileSize: 512,
      url: 'pmtiles://app://localhost/@file/x',
      minzoom: 2,
      maxzoom: 9,
      bounds: [-180, -kMaxMercatorLat, 10, 20],
    });
    expect(layers).toEqual([{ id: 'archive-raster', type: 'raster', source: 'archive' }]);
  });

  it.each<[string, 'mapbox' | 'terrarium']>([
    ['Terrarium', 'terrarium'],
    ['Terrain-RGB', 'mapbox'],
  ])('draws %s terrain tiles as hillshade from their heights, not as a picture', (_name, encoding) => {
    const { source, layers } = archiveLayers('u', facts({ encoding }));
    expect(source).toEqual({
      type: 'raster-dem',
      encoding,
      tileSize: 512,
      url: 'pmtiles://u',
      minzoom: 2,
      maxzoom: 9,
      bounds: [-180, -kMaxMercatorLat, 10, 20],
    });
    expect(layers.map((l) => [l.id, l.type, l.source])).toEqual([['archive-hillshade', 'hillshade', 'archive']]);
    expect(layers[0].paint).toHaveProperty('hillshade-illumination-direction');
  });

  it('an encoding named by a vector archive changes nothing', () => {
    expect(archiveLayers('u', facts({ tileType: 1, encoding: 'terrarium' })).source.type).toBe('vector');
  });

  it('draws every vector layer as fills, lines and points', () => {
    const { source, layers } = archiveLayers('u', facts({ tileType: 1, vectorLayers: ['roads', 'water'] }));
    expect(source.type).toBe('vector');
    expect(source).not.toHaveProperty('tileSize');
    expect(layers.map((l) => [l.id, l.type, l['source-layer']])).toEqual([
      ['roads-fill', 'fill', 'roads'],
      ['roads-line', 'line', 'roads'],
      ['roads-point', 'circle', 'roads'],
      ['water-fill', 'fill', 'water'],
      ['water-line', 'line', 'water'],
      ['water-point', 'circle', 'water'],
    ]);
    expect(archiveLayers('u', facts({ tileType: 1 })).layers).toEqual([]);
  });

  it.each([
    [1, 'mvt'],
    [2, 'png'],
    [3, 'jpg'],
    [4, 'webp'],
    [5, 'avif'],
    [0, ''],
    [9, ''],
  ])('tile type %d is %s', (type, name) => {
    expect(tileFormatName(type)).toBe(name);
  });

  it.each<[Bounds, string]>([
    [[142, -37.6, 142.2, -37.4], '142.1000° E, 37.5000° S'],
    [[-118.32, 36.56, -118.26, 36.59], '118.2900° W, 36.5750° N'],
    [[-180, -85, 180, 85], '0.0000° E, 0.0000° N'],
  ])('names the middle of %j', (box, text) => {
    expect(centreText(box)).toBe(text);
  });

  it('writes a zoom range', () => {
    expect(zoomRangeText(0, 14)).toBe('z0–14');
    expect(zoomRangeText(12, 12)).toBe('z12');
  });
});

describe('the map a card opens', () => {
  const archive = { kind: 'pmtiles', outputs: [], tileFormat: 'png', footprint: square };
  it.each<[string, JobChanges, ReturnType<typeof mapTargetOf>]>([
    ['an inspected raster: where it lies', { inspection: { footprint: square } }, { title: 'map.tif', footprint: square, drawn: null }],
    ['a raster without corners: none', {}, null],
    ['a raster with too few corners: none', { inspection: { footprint: square.slice(0, 2) } }, null],
    [
      'a COG written: its picture',
      { status: 'done', outputPath: '/o/map_cog.tif', inspection: { footprint: square } },
      { title: 'map.tif', footprint: square, drawn: { path: '/o/map_cog.tif', as: 'raster' } },
    ],
    [
      'an archive written: its tiles, even without the input’s corners',
      { status: 'done', outputPath: '/o/MAP.PMTILES' },
      { title: 'map.tif', footprint: null, drawn: { path: '/o/MAP.PMTILES', as: 'pmtiles' } },
    ],
    [
      'a COG ready as it is: its picture',
      { status: 'ready', filePath: '/m/a_cog.tif', inspection: { kind: 'cog', footprint: square } },
      { title: 'map.tif', footprint: square, drawn: { path: '/m/a_cog.tif', as: 'raster' } },
    ],
    [
      'an archive dropped: itself',
      { status: 'ready', fileName: 'w.pmtiles', filePath: '/m/w.pmtiles', inspection: archive },
      { title: 'w.pmtiles', footprint: square, drawn: { path: '/m/w.pmtiles', as: 'pmtiles' } },
    ],
    [
      'a damaged archive: none',
      {
        status: 'invalid',
        fileName: 'bad.pmtiles',
        inspection: { kind: 'pmtiles', validation: { code: 'unsupported', message: 'x' } },
      },
      null,
    ],
  ])('%s', (_name, over, target) => {
    expect(mapTargetOf(makeJob(over))).toEqual(target);
  });
});
