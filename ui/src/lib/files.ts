import type { PickedFile } from '../types';

export const supportedExtensions = ['tif', 'tiff', 'mbtiles', 'tpk', 'tpkx', 'pmtiles'] as const;
export const browserAccept = supportedExtensions.map((e) => `.${e}`).join(',');

/** Lower-cased text after the last ".", or null when there is no dot. */
export function extensionOf(path: string): string | null {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? null : path.slice(dot + 1).toLowerCase();
}

function isSupported(path: string): boolean {
  const ext = extensionOf(path);
  return ext !== null && (supportedExtensions as readonly string[]).includes(ext);
}

/** Files that carry a raster's coordinate system or placement beside it. */
export const sidecarExtensions = ['prj', 'tfw', 'wld'] as const;

export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Full paths from a drop or the dialog, keeping only those of a supported type. */
export function filesFromPaths(paths: readonly string[]): PickedFile[] {
  return paths.filter(isSupported).map((path) => ({ name: baseName(path), path, sizeBytes: 0 }));
}

export interface SortedPaths {
  files: PickedFile[];
  sidecars: string[];
  /** File names of the paths that are neither. */
  skipped: string[];
}

/** Splits dropped or chosen paths into map files, sidecar files and the rest. */
export function sortPaths(paths: readonly string[]): SortedPaths {
  const sorted: SortedPaths = { files: [], sidecars: [], skipped: [] };
  for (const path of paths) {
    const ext = extensionOf(baseName(path));
    if (isSupported(path)) sorted.files.push({ name: baseName(path), path, sizeBytes: 0 });
    else if (ext !== null && (sidecarExtensions as readonly string[]).includes(ext)) sorted.sidecars.push(path);
    else sorted.skipped.push(baseName(path));
  }
  return sorted;
}

/** Folder and lower-cased stem that tie a sidecar to its raster: "/m/scan.prj" -> "/m/scan". */
export function stemKey(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return path.slice(0, path.length - name.length) + stem.toLowerCase();
}

/** "Skipped 3 files: a.png, b.vrt, c.jp2 — not a map file this program reads." */
export function skippedText(names: readonly string[]): string {
  const n = names.length;
  return `Skipped ${n} file${n === 1 ? '' : 's'}: ${names.join(', ')} — not a map file this program reads.`;
}

/** Browser file objects, unfiltered: inspection judges their kind. */
export function filesFromBrowser(files: ArrayLike<File> | Iterable<File>): PickedFile[] {
  return Array.from(files as ArrayLike<File>).map((file) => {
    const path = (file as File & { path?: unknown }).path;
    return {
      name: file.name,
      path: typeof path === 'string' ? path : '',
      sizeBytes: file.size,
      blob: file,
    };
  });
}

/** A job-id maker with its own counter; the page uses one for its whole run. */
export function createJobIdMaker(): (fileName: string) => string {
  let counter = 0;
  return (fileName) => {
    counter += 1;
    return `${fileName}-${counter}-${fileName.length}`;
  };
}

export const makeJobId = createJobIdMaker();
