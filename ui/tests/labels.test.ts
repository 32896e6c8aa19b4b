import { describe, expect, it } from 'vitest';
import { crsLabel, formatLabel, kindLabel, outputCrsLabel, summaryText } from '../src/lib/labels';
import type { JobStatus } from '../src/types';
import { inspectResult } from './helpers';

describe('kindLabel and formatLabel', () => {
  it.each([
    ['mbtiles', 'MBTiles'],
    ['cog', 'COG'],
    ['geotiff', 'GeoTIFF'],
    ['tpk', 'TPK (Esri)'],
    ['tpkx', 'TPKX (Esri)'],
    ['unknown', 'Unknown'],
    ['', 'Unknown'],
  ])('kind %j shows %j', (kind, text) => {
    expect(kindLabel(kind)).toBe(text);
  });

  it.each([
    ['pmtiles', 'PMTiles'],
    ['cog', 'COG'],
    ['other', 'COG'],
  ])('format %j shows %j', (format, text) => {
    expect(formatLabel(format)).toBe(text);
  });
});

describe('crsLabel and outputCrsLabel', () => {
  it.each<[string, number | null, string]>([
    ['WGS 84 / UTM zone 54S', 32754, 'WGS 84 / UTM zone 54S (EPSG:32754)'],
    ['Local grid', null, 'Local grid'],
    ['', 4326, 'EPSG:4326'],
    ['', null, 'unknown'],
  ])('%j with %s', (crsName, epsg, text) => {
    expect(crsLabel({ crsName, epsg })).toBe(text);
  });

  it.each<[string, boolean, string]>([
    ['cog', false, 'WGS 84 (EPSG:4326)'],
    ['cog', true, 'Web Mercator (EPSG:3857)'],
    ['pmtiles', false, 'Web Mercator (EPSG:3857)'],
  ])('output %s, reproject %s', (outputFormat, reproject, text) => {
    expect(outputCrsLabel({ inspection: inspectResult({ crsName: 'WGS 84', epsg: 4326 }), outputFormat, reproject })).toBe(text);
  });
});

describe('summaryText', () => {
  const jobs = (...statuses: JobStatus[]) => statuses.map((status) => ({ status }));
  it.each<[JobStatus[], string]>([
    [[], '0 files'],
    [['validating'], '1 file'],
    [['queued', 'ready', 'done'], '3 files · 1 to convert · 1 ready as-is · 1 done'],
    [['queued', 'queued', 'error', 'cancelled', 'invalid'], '5 files · 2 to convert'],
    [['done', 'done'], '2 files · 2 done'],
  ])('%j reads %j', (statuses, text) => {
    expect(summaryText(jobs(...statuses))).toBe(text);
  });
});
