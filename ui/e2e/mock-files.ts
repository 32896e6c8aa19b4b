// Serves the mock back end's map archives under "mock-files/", in byte ranges the way the shell
// answers the page (206 with Content-Range; 416 past the end), for the dev server and the tests.
import { existsSync, readFileSync } from 'node:fs';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { basename, join } from 'node:path';

const kDir = join(import.meta.dirname, 'mock-files');

/** Answers a request under /mock-files/ and returns true; leaves any other request alone. */
export function serveMockFile(req: IncomingMessage, res: ServerResponse): boolean {
  const path = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
  const at = path.indexOf('/mock-files/');
  if (at < 0) return false;
  const name = basename(path.slice(at + '/mock-files/'.length));
  const file = join(kDir, name);
  if (!name.endsWith('.pmtiles') || !existsSync(file)) {
    res.writeHead(404).end();
    return true;
  }
  const bytes = readFileSync(file);
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (!req.headers.range) {
    res.writeHead(200, { 'content-length': bytes.length, 'accept-ranges': 'bytes' }).end(bytes);
    return true;
  }
  const first = range ? Number(range[1]) : NaN;
  if (!range || first >= bytes.length) {
    res.writeHead(416, { 'content-range': `bytes */${bytes.length}` }).end();
    return true;
  }
  const last = Math.min(range[2] ? Number(range[2]) : bytes.length - 1, bytes.length - 1);
  res
    .writeHead(206, {
      'content-range': `bytes ${first}-${last}/${bytes.length}`,
      'content-length': last - first + 1,
      'accept-ranges': 'bytes',
    })
    .end(bytes.subarray(first, last + 1));
  return true;
}
