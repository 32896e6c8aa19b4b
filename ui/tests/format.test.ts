import { describe, expect, it } from 'vitest';
import { dirOf, formatBytes, formatClock, lastPathPart, shortenMiddle } from '../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024 TB'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([[null], [undefined], [Number.NaN], [Number.POSITIVE_INFINITY]])('%s reads as a dash', (n) => {
    expect(formatBytes(n)).toBe('—');
  });
});

describe('lastPathPart', () => {
  it.each([
    ['/home/ann/maps', 'maps'],
    ['/home/ann/maps/', 'maps'],
    ['C:\\Users\\ann\\Out', 'Out'],
    ['C:\\Users/ann\\mixed/', 'mixed'],
    ['plain', 'plain'],
    ['/', '/'],
    ['', ''],
  ])('%j gives %j', (path, part) => {
    expect(lastPathPart(path)).toBe(part);
  });
});

describe('dirOf', () => {
  it.each([
    ['/home/ann/map.tif', '/home/ann'],
    ['C:\\maps\\map.tif', 'C:\\maps'],
    ['C:\\maps/sub\\map.tif', 'C:\\maps/sub'],
    ['D:/data\\x/map.tif', 'D:/data\\x'],
    ['map.tif', ''],
    ['', ''],
    ['/map.tif', ''],
  ])('%j gives %j', (path, dir) => {
    expect(dirOf(path)).toBe(dir);
  });
});

describe('shortenMiddle', () => {
  it.each<[string, number, string]>([
    ['/short/map.tif', 40, '/short/map.tif'],
    ['/home/ann/projects/survey-2024/rasters/tiles/map_cog.tif', 30, '/home/ann/project…/map_cog.tif'],
    ['C:\\Users\\ann\\Documents\\Deep\\Folder\\map.pmtiles', 24, 'C:\\Users\\an…\\map.pmtiles'],
    // The file name stays whole even when it alone is longer than the room.
    ['/a/b/c/a-very-long-file-name-indeed.pmtiles', 20, '…/a-very-long-file-name-indeed.pmtiles'],
    ['no-folder-at-all-but-long.tif', 10, 'no-folder-at-all-but-long.tif'],
  ])('%s to %d characters', (path, max, shown) => {
    expect(shortenMiddle(path, max)).toBe(shown);
  });
});

describe('formatClock', () => {
  it.each<[number, string]>([
    [0, '0:00'],
    [999, '0:00'],
    [61_500, '1:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [-5, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d ms is %s', (ms, text) => {
    expect(formatClock(ms)).toBe(text);
  });
});
