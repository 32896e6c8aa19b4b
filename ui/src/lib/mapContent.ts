// What the map draws, as plain style data: the footprint, a PMTiles archive's tiles (raster,
// terrain heights as hillshade, or vector with a plain default style), a raster's preview
// picture. No map library here.
import type { LngLat } from '../types';

export type Bounds = [west: number, south: number, east: number, north: number];

/** The box around corners, or null for fewer than one corner or non-finite values. */
export function boundsOf(corners: readonly LngLat[]): Bounds | null {
  if (corners.length === 0) return null;
  let [w, s, e, n] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [lon, lat] of corners) {
    if (!Number.isFinite(lon) || !Number.isFinite(lat)) return null;
    w = Math.min(w, lon);
    e = Math.max(e, lon);
    s = Math.min(s, lat);
    n = Math.max(n, lat);
  }
  return [w, s, e, n];
}

/** Web Mercator cannot show the poles: a box is cut at the latitudes the map can reach. */
export const kMaxMercatorLat = 85.051129;
export function mercatorSafe([w, s, e, n]: Bounds): Bounds {
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  return [clamp(w, -180, 180), clamp(s, -kMaxMercatorLat, kMaxMercatorLat), clamp(e, -180, 180), clamp(n, -kMaxMercatorLat, kMaxMercatorLat)];
}

/**
 * The box to zoom to for an archive: where the input's own corners lie inside its bounds (an
 * archive's bounds may be whole tiles, wider than the data), else the archive's bounds.
 */
export function dataBox(archive: Bounds, footprint: readonly LngLat[] | null): Bounds {
  const own = footprint ? boundsOf(footprint) : null;
  if (!own) return archive;
  const box: Bounds = [
    Math.max(archive[0], own[0]),
    Math.max(archive[1], own[1]),
    Math.min(archive[2], own[2]),
    Math.min(archive[3], own[3]),
  ];
  return box[0] < box[2] && box[1] < box[3] ? box : archive;
}

/**
 * The corners an image source wants: top left, top right, bottom right, bottom left. A picture's
 * four corners come in that order and are kept (a raster in its own projection lies askew on the
 * map); anything else is placed by the box around it.
 */
export function imageCorners(corners: readonly LngLat[]): [LngLat, LngLat, LngLat, LngLat] | null {
  const b = boundsOf(corners);
  if (!b) return null;
  if (corners.length === 4) {
    const lat = (v: number) => Math.min(kMaxMercatorLat, Math.max(-kMaxMercatorLat, v));
    const [a, c, d, e] = corners.map(([x, y]) => [x, lat(y)] as LngLat);
    return [a, c, d, e];
  }
  const [w, s, e, n] = mercatorSafe(b);
  return [
    [w, n],
    [e, n],
    [e, s],
    [w, s],
  ];
}

export function footprintFeature(corners: readonly LngLat[]) {
  return {
    type: 'Feature' as const,
    properties: {},
    geometry: { type: 'Polygon' as const, coordinates: [[...corners, corners[0]].map(([x, y]) => [x, y])] },
  };
}

export interface ArchiveFacts {
  /** From the archive's header. */
  minZoom: number;
  maxZoom: number;
  tileType: number;
  bounds: Bounds;
  /** From its metadata: vector layer names, and a raster tile size when it states one. */
  vectorLayers: string[];
  tileSize: number;
  /** How terrain tiles encode heights, as the metadata names it; null for pictures and vectors. */
  encoding: TerrainEncoding | null;
}

/** The two height encodings a raster-dem source reads. */
export type TerrainEncoding = 'mapbox' | 'terrarium';

// The words an archive's metadata may name its encoding by; "terrain-rgb" is the output choice's.
const kEncodings = new Map<string, TerrainEncoding>([
  ['mapbox', 'mapbox'],
  ['terrain-rgb', 'mapbox'],
  ['terrarium', 'terrarium'],
]);

/** "Terrarium": an encoding for the side panel. */
export function encodingName(encoding: TerrainEncoding): string {
  return encoding === 'terrarium' ? 'Terrarium' : 'Terrain-RGB';
}

/** The archive's tile format as a word; "" when the archive does not say. */
export function tileFormatName(tileType: number): string {
  return ['', 'mvt', 'png', 'jpg', 'webp', 'avif'][tileType] ?? '';
}

/**
 * Vector layer names, a raster tile size and a terrain encoding out of an archive's metadata
 * JSON, whatever it holds.
 */
export function metadataFacts(metadata: unknown): Pick<ArchiveFacts, 'vectorLayers' | 'tileSize' | 'encoding'> {
  const m = (metadata && typeof metadata === 'object' ? metadata : {}) as Record<string, unknown>;
  const layers = Array.isArray(m.vector_layers) ? m.vector_layers : [];
  const vectorLayers = layers
    .map((l) => (l && typeof l === 'object' ? (l as Record<string, unknown>).id : undefined))
    .filter((id): id is string => typeof id === 'string' && id !== '');
  const size = Number(m.tileSize ?? m.tile_size);
  const word = typeof m.encoding === 'string' ? m.encoding.trim().toLowerCase() : '';
  const encoding = kEncodings.get(word) ?? null;
  return { vectorLayers, tileSize: size === 512 ? 512 : 256, encoding };
}

type Layer = Record<string, unknown> & { id: string; type: string };

const kFill = '#2563eb';

// Light from the north-west, shadows a cool grey, as a relief map is read.
const kHillshade = {
  'hillshade-illumination-direction': 315,
  'hillshade-exaggeration': 0.6,
  'hillshade-shadow-color': '#3d4a5c',
  'hillshade-highlight-color': '#ffffff',
  'hillshade-accent-color': '#5c6b7f',
};

/**
 * The source and layers that draw an archive: raster tiles as they are, terrain tiles as the
 * relief their heights make (their colours mean nothing to the eye), vector features plainly.
 */
export function archiveLayers(url: string, facts: ArchiveFacts): { source: Record<string, unknown>; layers: Layer[] } {
  const common = {
    url: `pmtiles://${url}`,
    minzoom: facts.minZoom,
    maxzoom: facts.maxZoom,
    bounds: mercatorSafe(facts.bounds),
  };
  if (facts.tileType !== 1 && facts.encoding !== null) {
    return {
      source: { type: 'raster-dem', encoding: facts.encoding, tileSize: facts.tileSize, ...common },
      layers: [{ id: 'archive-hillshade', type: 'hillshade', source: 'archive', paint: kHillshade }],
    };
  }
  if (facts.tileType !== 1) {
    return {
      source: { type: 'raster', tileSize: facts.tileSize, ...common },
      layers: [{ id: 'archive-raster', type: 'raster', source: 'archive' }],
    };
  }
  const layers: Layer[] = [];
  for (const name of facts.vectorLayers) {
    const base = { source: 'archive', 'source-layer': name };
    layers.push(
      {
        id: `${name}-fill`,
        type: 'fill',
        ...base,
        filter: ['==', ['geometry-type'], 'Polygon'],
        paint: { 'fill-color': kFill, 'fill-opacity': 0.35 },
      },
      {
        id: `${name}-line`,
        type: 'line',
        ...base,
        filter: ['in', ['geometry-type'], ['literal', ['LineString', 'Polygon']]],
        paint: { 'line-color': kFill, 'line-width': 1.5 },
      },
      {
        id: `${name}-point`,
        type: 'circle',
        ...base,
        filter: ['==', ['geometry-type'], 'Point'],
        paint: { 'circle-color': kFill, 'circle-radius': 4, 'circle-stroke-color': '#fff', 'circle-stroke-width': 1 },
      },
    );
  }
  return { source: { type: 'vector', ...common }, layers };
}

/** "z0–14", "z3": a zoom range for the side panel. */
export function zoomRangeText(min: number, max: number): string {
  return min === max ? `z${min}` : `z${min}–${max}`;
}

/** "142.1000° E, 37.5000° S": the middle of a box, for telling at a glance whether data lie where they should. */
export function centreText([w, s, e, n]: Bounds): string {
  const lon = (w + e) / 2;
  const lat = (s + n) / 2;
  const part = (v: number, pos: string, neg: string) => `${Math.abs(v).toFixed(4)}° ${v < 0 ? neg : pos}`;
  return `${part(lon, 'E', 'W')}, ${part(lat, 'N', 'S')}`;
}
