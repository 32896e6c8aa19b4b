// Which map is open, if any, and the back end's two map services, reached through this store.
import { createContext, useContext } from 'react';
import { createStore, useStore, type StoreApi } from 'zustand';
import { getBackend, type Backend } from '../backend/backend';
import type { Job, LngLat, PreviewImage } from '../types';

/** What one map shows: the input's footprint, and the output or the archive itself to draw. */
export interface MapTarget {
  title: string;
  footprint: LngLat[] | null;
  /** The file to draw: a PMTiles archive as tiles, a raster by its preview picture. */
  drawn: { path: string; as: 'pmtiles' | 'raster' } | null;
}

export interface MapState {
  target: MapTarget | null;
  open(target: MapTarget): void;
  close(): void;
  fileUrl(path: string): string;
  previewImage(path: string): Promise<PreviewImage>;
}

/** The map a card opens: the converted output once there is one, else the input itself. */
export function mapTargetOf(job: Job): MapTarget | null {
  const footprint = job.inspection.footprint && job.inspection.footprint.length >= 3 ? job.inspection.footprint : null;
  if (job.status === 'done' && job.outputPath) {
    const as = job.outputPath.toLowerCase().endsWith('.pmtiles') ? 'pmtiles' : 'raster';
    return { title: job.fileName, footprint, drawn: { path: job.outputPath, as } };
  }
  // A COG needs no conversion: its picture is shown as it is.
  if (job.status === 'ready' && job.inspection.kind === 'cog') {
    return { title: job.fileName, footprint, drawn: { path: job.filePath || job.fileName, as: 'raster' } };
  }
  if (job.inspection.kind === 'pmtiles' && job.inspection.validation.code === 'ok') {
    // A browser file has no path; the mock back end goes by its name.
    return { title: job.fileName, footprint, drawn: { path: job.filePath || job.fileName, as: 'pmtiles' } };
  }
  return footprint ? { title: job.fileName, footprint, drawn: null } : null;
}

export function createMapStore(deps: { getBackend?: () => Backend } = {}): StoreApi<MapState> {
  const backendOf = deps.getBackend ?? getBackend;
  return createStore<MapState>()((set) => ({
    target: null,
    open: (target) => set({ target }),
    close: () => set({ target: null }),
    fileUrl: (path) => backendOf().fileUrl(path),
    previewImage: (path) => backendOf().previewImage(path),
  }));
}

export const mapStore = createMapStore();

export const MapStoreContext = createContext<StoreApi<MapState>>(mapStore);

export function useMap<T>(selector: (state: MapState) => T): T {
  return useStore(useContext(MapStoreContext), selector);
}
