import { kNoAdvanced, type InspectResult, type Job, type PickedFile } from '../src/types';

export function picked(name: string, sizeBytes = 1000, path = `/maps/${name}`): PickedFile {
  return { name, path, sizeBytes };
}

/** An accepted UTM GeoTIFF's answer, with `over` applied. */
export function inspectResult(over: Partial<InspectResult> = {}): InspectResult {
  return {
    kind: 'geotiff',
    validation: { code: 'ok', message: '' },
    nativeMaxZoom: 18,
    minZoomFloor: 0,
    epsg: 32754,
    crsName: 'WGS 84 / UTM zone 54S',
    outputs: ['cog', 'pmtiles'],
    sizeBytes: 1000,
    dataRaster: false,
    bandSummary: '3-band Byte',
    crsSource: null,
    width: 0,
    height: 0,
    compression: '',
    ...over,
  };
}

export type JobChanges = Partial<Omit<Job, 'inspection'>> & { inspection?: Partial<InspectResult> };

export function makeJob(over: JobChanges = {}): Job {
  const { inspection, ...rest } = over;
  return {
    id: 'map.tif-1-7',
    fileName: 'map.tif',
    filePath: '/maps/map.tif',
    inspection: inspectResult(inspection),
    assignedEpsg: null,
    outputFormat: 'cog',
    reproject: false,
    zoom: { min: null, max: null },
    status: 'queued',
    progress: 0,
    estOutputBytes: 1330,
    advanced: kNoAdvanced,
    ...rest,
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
