import { estimateOutputBytes } from '../lib/estimate';
import { extensionOf } from '../lib/files';
import {
  bareInspection,
  kWebMercator,
  type ConvertOptions,
  type ConvertResult,
  type InspectResult,
  type Job,
  type LngLat,
  type OutputStatus,
  type PickedFile,
  type PreviewImage,
} from '../types';
import type { Backend, ProgressCallback } from './api';
import { cancellationError } from './cancel';

export interface MockStage {
  label: string;
  weight: number;
  ms: number;
}

export function mockStagePlan(kind: string, outputFormat: string): MockStage[] {
  if (kind === 'mbtiles' && outputFormat === 'pmtiles') {
    return [{ label: 'Repacking to PMTiles', weight: 1, ms: 900 }];
  }
  if (outputFormat === 'cog') {
    return [
      { label: 'Reading & validating', weight: 1, ms: 500 },
      { label: 'Reprojecting to Web Mercator', weight: 3, ms: 1600 },
      { label: 'Building overviews', weight: 3, ms: 1500 },
      { label: 'Writing COG', weight: 2, ms: 900 },
    ];
  }
  return [
    { label: 'Reading & validating', weight: 1, ms: 500 },
    { label: 'Reprojecting to Web Mercator', weight: 2, ms: 1200 },
    { label: 'Rendering tile pyramid', weight: 5, ms: 2600 },
    { label: 'Packing PMTiles', weight: 2, ms: 1000 },
  ];
}

/** Output file name the simulated conversion reports: "photo_cog.tiff", "map.pmtiles". */
export function mockOutputName(fileName: string, outputFormat: string): string {
  const dot = fileName.lastIndexOf('.');
  const hasExt = dot > 0;
  const base = hasExt ? fileName.slice(0, dot) : fileName;
  const ext = hasExt ? fileName.slice(dot + 1).toLowerCase() : 'tif';
  if (outputFormat === 'cog') return `${base}_cog.${ext === 'tiff' ? 'tiff' : 'tif'}`;
  return `${base}.${outputFormat}`;
}

const kTileSetKinds = new Set(['mbtiles', 'tpk', 'tpkx']);

/**
 * What the back end says about a zoom range before it writes anything, or null when it goes
 * ahead: a range whose lowest level is above its highest, and, for tile sets, a range that
 * holds none of the file's levels. Rasters may go above their own zoom (enlarged).
 */
export function mockZoomRefusal(job: Job, options: ConvertOptions): string | null {
  if (options.outputFormat !== 'pmtiles') return null;
  const { min, max } = options.zoom;
  if (min === null && max === null) return null;
  const range = min !== null && max !== null ? `z${min}–${max}` : min !== null ? `z${min} and up` : `up to z${max}`;
  if ((min ?? 0) > (max ?? 24)) return `the zoom range ${range} is empty: its lowest level is above its highest`;
  const { kind, nativeMaxZoom: hi, minZoomFloor: lo } = job.inspection;
  if (!kTileSetKinds.has(kind) || hi === null) return null;
  if ((min ?? 0) <= hi && (max ?? 24) >= lo) return null;
  const wanted =
    min !== null && max !== null
      ? min === max
        ? `nothing at ${min}`
        : `nothing in ${min}–${max}`
      : min !== null
        ? `nothing at ${min} or above`
        : `nothing at ${max} or below`;
  return `pmtiles failed: error: “${job.fileName}” holds zoom ${lo}–${hi}; ${wanted}`;
}

function mockOutputPath(job: Job, options: ConvertOptions): string {
  const dir = options.outputDir || '.';
  const sep = dir.includes('\\') ? '\\' : '/';
  return `${dir}${sep}${mockOutputName(job.fileName, options.outputFormat)}`;
}

export function mockKind(fileName: string): string {
  switch (extensionOf(fileName)) {
    case 'mbtiles':
      return 'mbtiles';
    case 'tif':
    case 'tiff':
      return fileName.toLowerCase().includes('cog') ? 'cog' : 'geotiff';
    case 'tpk':
      return 'tpk';
    case 'tpkx':
      return 'tpkx';
    case 'pmtiles':
      return 'pmtiles';
    default:
      return 'unknown';
  }
}

// Whole words only: letters, digits and "_" join words, so coast_dem is not a DEM.
const kDataRasterWord = /(?<![\p{L}\p{N}_])(?:dtm|dem|dsm|elevation|bathymetry|height)(?![\p{L}\p{N}_])/u;

/** Where the simulated rasters lie: a few kilometres of western Victoria (UTM zone 54S). */
export const kMockFootprint: LngLat[] = [
  [142.0, -37.4],
  [142.2, -37.4],
  [142.2, -37.6],
  [142.0, -37.6],
];

/**
 * The small archives the browser preview's map reads in byte ranges, as the shell serves real
 * files; the development server and the browser tests serve them under this folder.
 */
export const kMockFilesDir = 'mock-files/';
export const kMockRasterArchive = 'geography_class_jpg_z0-1.pmtiles';
export const kMockVectorArchive = 'test_fixture_1_mvt_z0.pmtiles';
/** Heights as Terrarium terrain tiles: what the mock's terrain conversions are drawn from. */
export const kMockTerrainArchive = 'mt_hood_terrarium_z6-9.pmtiles';

/** An archive the mock's files do not hold: its map fails as a file gone from the disk does. */
export const kMockMissingArchive = 'missing.pmtiles';

/**
 * Names with "vector" or "mvt" in them stand for vector archives, with "terrain" or "terrarium"
 * for terrain tiles, with "gone" for a file that is no longer there; any other is raster.
 */
export function mockArchiveFor(path: string): string {
  if (/gone/i.test(path)) return kMockMissingArchive;
  if (/terrain|terrarium/i.test(path)) return kMockTerrainArchive;
  return /vector|mvt/i.test(path) ? kMockVectorArchive : kMockRasterArchive;
}

/** What inspection says of each of the mock's archives. */
const kMockArchiveFacts: Record<string, Partial<InspectResult>> = {
  [kMockRasterArchive]: {
    nativeMaxZoom: 1,
    tileFormat: 'jpg',
    tileCount: 5,
    footprint: [[-180, 85.0511], [180, 85.0511], [180, -85.0511], [-180, -85.0511]],
  },
  [kMockVectorArchive]: { nativeMaxZoom: 0, tileFormat: 'mvt', tileCount: 1, footprint: [[0, 1], [1, 1], [1, 0], [0, 0]] },
  [kMockTerrainArchive]: {
    minZoomFloor: 6,
    nativeMaxZoom: 9,
    tileFormat: 'webp',
    tileCount: 5,
    footprint: [[-121.9922, 45.5833], [-121.2891, 45.5833], [-121.2891, 45.089], [-121.9922, 45.089]],
  },
};

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** A back end that lives inside the page: judges files by name and plays timed stages. */
export class MockBackend implements Backend {
  readonly isNative = false;
  readonly label = 'Mock backend (browser preview)';
  readonly reveal = null;
  // The terrain tiles this mock wrote: their map draws heights, whatever their name.
  private readonly terrainOutputs = new Set<string>();

  async inspect(file: PickedFile, assignCrs?: string): Promise<InspectResult> {
    await sleep(120);
    const kind = mockKind(file.name);
    const lower = file.name.toLowerCase();
    const refused = (code: string, message: string): InspectResult =>
      bareInspection(kind, { code, message }, file.sizeBytes);
    if (kind === 'unknown') {
      return refused('unsupported', 'Unsupported file type. Expected GeoTIFF/TIFF, COG, or MBTiles.');
    }
    const raster = kind === 'geotiff' || kind === 'cog';
    if (raster && lower.includes('nocrs') && assignCrs === undefined) {
      return refused(
        'no_crs',
        `\u201c${file.name}\u201d has no coordinate system. Quillet can't place it on the map. If a .prj/.tfw file came with this image, drop it in too.`,
      );
    }
    if (raster && lower.includes('plain')) {
      return refused(
        'not_georeferenced',
        `\u201c${file.name}\u201d isn't georeferenced (no location information). This looks like a plain image, not a map.`,
      );
    }
    // An accepted answer: the bare one plus what the file offers.
    const accepted = bareInspection(kind, { code: 'ok', message: '' }, file.sizeBytes);
    if (kind === 'pmtiles') {
      return {
        ...accepted,
        ...kMockArchiveFacts[mockArchiveFor(file.name)],
        epsg: kWebMercator.epsg,
        crsName: 'Web Mercator',
      };
    }
    if (kind === 'mbtiles') {
      return {
        ...accepted,
        nativeMaxZoom: 14,
        epsg: kWebMercator.epsg,
        crsName: 'Web Mercator',
        outputs: ['pmtiles'],
        bandSummary: '3-band Byte',
      };
    }
    const dataRaster = kDataRasterWord.test(lower);
    if ((kind === 'tpk' || kind === 'tpkx') && dataRaster) {
      // A package of LERC elevation tiles: heights, offered as a COG only.
      return {
        ...accepted,
        nativeMaxZoom: 12,
        epsg: kWebMercator.epsg,
        crsName: 'Web Mercator',
        outputs: ['cog'],
        dataRaster: true,
        bandSummary: 'elevation (LERC)',
      };
    }
    const assigned = assignCrs === undefined ? null : Number(assignCrs.replace(/^EPSG:/, ''));
    return {
      ...accepted,
      nativeMaxZoom: 18,
      epsg: assigned ?? 32754,
      crsName: assigned === null ? 'WGS 84 / UTM zone 54S' : '',
      outputs: ['cog', 'pmtiles'],
      dataRaster,
      bandSummary: dataRaster ? '1-band Float32' : '3-band Byte',
      footprint: kMockFootprint,
    };
  }

  fileUrl(path: string): string {
    const archive = this.terrainOutputs.has(path) ? kMockTerrainArchive : mockArchiveFor(path);
    return new URL(kMockFilesDir + archive, globalThis.document.baseURI).href;
  }

  /** A checkerboard drawn in the page, placed where the simulated rasters lie. */
  async previewImage(): Promise<PreviewImage> {
    await sleep(60);
    const canvas = globalThis.document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    if (g) {
      for (let y = 0; y < 8; y += 1) {
        for (let x = 0; x < 8; x += 1) {
          g.fillStyle = (x + y) % 2 === 0 ? '#2e7d32' : '#c8e6c9';
          g.fillRect(x * 8, y * 8, 8, 8);
        }
      }
    }
    const png = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
    return { png, width: 64, height: 64, footprint: kMockFootprint };
  }

  outputStatus(job: Job, options: ConvertOptions): Promise<OutputStatus> {
    // Nothing is written, so nothing stands in the way.
    return Promise.resolve({ outputPath: mockOutputPath(job, options), exists: false });
  }

  estimate(job: Job): number | null {
    return estimateOutputBytes(job);
  }

  async convert(
    job: Job,
    options: ConvertOptions,
    onProgress: ProgressCallback,
    signal: AbortSignal,
  ): Promise<ConvertResult> {
    const refusal = mockZoomRefusal(job, options);
    if (refusal !== null) throw new Error(refusal);
    const stages = mockStagePlan(job.inspection.kind, options.outputFormat);
    const total = stages.reduce((sum, s) => sum + s.weight, 0);
    let finished = 0;
    for (const stage of stages) {
      if (signal.aborted) throw cancellationError();
      for (let step = 1; step <= 10; step += 1) {
        await sleep(stage.ms / 10);
        if (signal.aborted) throw cancellationError();
        onProgress((finished + (stage.weight * step) / 10) / total, stage.label);
      }
      finished += stage.weight;
    }
    onProgress(1, 'Done');
    const outputPath = mockOutputPath(job, options);
    if (options.outputFormat === 'pmtiles' && options.tiles && options.tiles !== 'picture') {
      this.terrainOutputs.add(outputPath);
    }
    return {
      outputPath,
      outputBytes: estimateOutputBytes(job) ?? job.inspection.sizeBytes,
    };
  }
}
