import { describe, expect, it } from 'vitest';
import {
  createJobIdMaker,
  filesFromBrowser,
  filesFromPaths,
  folderText,
  skippedText,
  sortPaths,
  stemKey,
} from '../src/lib/files';

describe('filesFromPaths', () => {
  it('keeps supported extensions in order, in any letter case', () => {
    expect(
      filesFromPaths([
        '/data/a.tif',
        'C:\\maps\\B.TIFF',
        '/data/notes.txt',
        '/data/tiles.MBTiles',
        'relative.tpk',
        '/data/no-extension',
        'C:\\x.tpkx',
        '/data/archive.tif.zip',
      ]),
    ).toEqual([
      { name: 'a.tif', path: '/data/a.tif', sizeBytes: 0 },
      { name: 'B.TIFF', path: 'C:\\maps\\B.TIFF', sizeBytes: 0 },
      { name: 'tiles.MBTiles', path: '/data/tiles.MBTiles', sizeBytes: 0 },
      { name: 'relative.tpk', path: 'relative.tpk', sizeBytes: 0 },
      { name: 'x.tpkx', path: 'C:\\x.tpkx', sizeBytes: 0 },
    ]);
  });

  it('drops a path whose only dot is in a folder name', () => {
    expect(filesFromPaths(['/data/v1.tif/readme'])).toEqual([]);
  });

  it('gives nothing for only unsupported paths', () => {
    expect(filesFromPaths(['/a.png', '/b.jpg'])).toEqual([]);
  });
});

describe('filesFromBrowser', () => {
  it('takes every file unfiltered, with a path only where the object has one', () => {
    const plain = new File(['abc'], 'notes.txt');
    const withPath = Object.assign(new File(['12345'], 'map.tif'), { path: '/home/ann/map.tif' });
    expect(filesFromBrowser([plain, withPath])).toEqual([
      { name: 'notes.txt', path: '', sizeBytes: 3, blob: plain },
      { name: 'map.tif', path: '/home/ann/map.tif', sizeBytes: 5, blob: withPath },
    ]);
  });
});

describe('makeJobId', () => {
  it('appends one page-wide counter and the name length in UTF-16 units', () => {
    const makeJobId = createJobIdMaker();
    expect(makeJobId('a.tif')).toBe('a.tif-1-5');
    expect(makeJobId('a.tif')).toBe('a.tif-2-5');
    expect(makeJobId('карта.tif')).toBe('карта.tif-3-9');
    expect(makeJobId('🗺️.tif')).toBe('🗺️.tif-4-7');
  });
});

describe('sortPaths', () => {
  it('splits map files, sidecars (any letter case) and the rest, keeping the order', () => {
    expect(
      sortPaths(['/m/scan.png', '/m/scan.tif', '/m/scan.PRJ', 'C:\\m\\a.tfw', '/m/b.wld', '/m/mosaic.vrt', '/m/README']),
    ).toEqual({
      files: [{ name: 'scan.tif', path: '/m/scan.tif', sizeBytes: 0 }],
      sidecars: ['/m/scan.PRJ', 'C:\\m\\a.tfw', '/m/b.wld'],
      skipped: ['scan.png', 'mosaic.vrt', 'README'],
      others: ['/m/scan.png', '/m/mosaic.vrt', '/m/README'],
    });
  });
});

describe('folderText', () => {
  it.each<[number, number, number, string]>([
    [1, 0, 0, 'Found 1 map file in “maps”.'],
    [12, 3, 0, 'Found 12 map files in “maps”; 3 other files left out.'],
    [
      1000,
      1,
      1500,
      'Found 1000 map files in “maps”; 1 other file left out. “maps” holds 1500 more map files than the 1000 added at once; drop its subfolders for the rest.',
    ],
  ])('%d added, %d left out, %d past the cap', (added, leftOut, beyondCap, text) => {
    expect(folderText('/data/maps/', added, { leftOut, beyondCap, cap: 1000 })).toBe(text);
  });
});

describe('stemKey', () => {
  it.each<[string, string, boolean]>([
    ['/m/scan.tif', '/m/scan.prj', true],
    ['/m/Scan.TIF', '/m/scan.tfw', true],
    ['/m/scan.tif', '/other/scan.prj', false],
    ['/m/scan.tif', '/m/scan2.prj', false],
    ['C:\\m\\scan.tiff', 'C:\\m\\scan.wld', true],
    ['/m/scan.v2.tif', '/m/scan.v2.prj', true],
    ['/m/scan.v2.tif', '/m/scan.prj', false],
  ])('%s and %s belong together: %s', (raster, sidecar, same) => {
    expect(stemKey(raster) === stemKey(sidecar)).toBe(same);
  });
});

describe('skippedText', () => {
  it.each<[string[], string]>([
    [
      ['scan.png', 'mosaic.vrt', 'ortho.jp2'],
      'Skipped 3 files: scan.png, mosaic.vrt, ortho.jp2 — not a map file this program reads.',
    ],
    [['scan.png'], 'Skipped 1 file: scan.png — not a map file this program reads.'],
  ])('%j', (names, text) => {
    expect(skippedText(names)).toBe(text);
  });
});
