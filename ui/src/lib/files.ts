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
  /** Their full paths, in the same order (a folder is among them). */
  others: string[];
}

/** Splits dropped or chosen paths into map files, sidecar files and the rest. */
export function sortPaths(paths: readonly string[]): SortedPaths {
  const sorted: SortedPaths = { files: [], sidecars: [], skipped: [], others: [] };
  for (const path of paths) {
    const ext = extensionOf(baseName(path));
    if (isSupported(path)) sorted.files.push({ name: baseName(path), path, sizeBytes: 0 });
    else if (ext !== null && (sidecarExtensions as readonly string[]).includes(ext)) sorted.sidecars.push(path);
    else {
      sorted.skipped.push(baseName(path));
      sorted.others.push(path);
    }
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

/** "Found 12 map files in “maps”; 3 other files left out." and a sentence for a cap reached. */
export function folderText(folder: string, added: number, listing: { leftOut: number; beyondCap: number; cap: number }): string {
  const name = `\u201C${baseName(folder.replace(/[\\/]+$/, '')) || folder}\u201D`;
  let text = `Found ${added} map file${added === 1 ? '' : 's'} in ${name}`;
  if (listing.leftOut > 0) text += `; ${listing.leftOut} other file${listing.leftOut === 1 ? '' : 's'} left out`;
  text += '.';
  if (listing.beyondCap > 0) {
    text += ` ${name} holds ${listing.beyondCap} more map files than the ${listing.cap} added at once; drop its subfolders for the rest.`;
  }
  return text;
}

/** "a.tif is already in the queue." / "a.tif and b.tif are already in the queue." */
export function duplicatesText(names: readonly string[]): string {
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${list} ${names.length === 1 ? 'is' : 'are'} already in the queue.`;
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
