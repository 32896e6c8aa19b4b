import type { PickedFile } from '../types';

export const supportedExtensions = ['tif', 'tiff', 'mbtiles', 'tpk', 'tpkx'] as const;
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

/** Full paths from a drop or the dialog; unsupported ones are dropped silently. */
export function filesFromPaths(paths: readonly string[]): PickedFile[] {
  return paths.filter(isSupported).map((path) => {
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return { name: path.slice(cut + 1), path, sizeBytes: 0 };
  });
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
