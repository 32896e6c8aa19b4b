import { describe, expect, it } from 'vitest';
import { createJobIdMaker, filesFromBrowser, filesFromPaths } from '../src/lib/files';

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
