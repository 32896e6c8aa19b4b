import type { Job, PickedFile } from '../src/types';

export function picked(name: string, sizeBytes = 1000, path = `/maps/${name}`): PickedFile {
  return { name, path, sizeBytes };
}

export function makeJob(over: Partial<Job> = {}): Job {
  return {
    id: 'map.tif-1-7',
    fileName: 'map.tif',
    filePath: '/maps/map.tif',
    sizeBytes: 1000,
    kind: 'geotiff',
    validation: { code: 'ok', message: '' },
    epsg: 32754,
    crsName: 'WGS 84 / UTM zone 54S',
    dataRaster: false,
    bandSummary: '3-band Byte',
    outputFormat: 'cog',
    reproject: false,
    outputs: ['cog', 'pmtiles'],
    zoom: { min: null, max: null },
    nativeMaxZoom: 18,
    minZoomFloor: 0,
    status: 'queued',
    progress: 0,
    estOutputBytes: 1330,
    ...over,
  };
}

/** A promise with its settle functions, for backends whose timing a test drives. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
