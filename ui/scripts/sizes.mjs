// Prints the plain and brotli sizes of every built asset; the shell embeds them compressed.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = new URL('../../dist/', import.meta.url).pathname;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const rows = walk(dist)
  .sort()
  .map((path) => {
    const plain = readFileSync(path);
    const brotli = brotliCompressSync(plain, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: plain.length },
    });
    return { path: `/${relative(dist, path)}`, plain: plain.length, brotli: brotli.length };
  });

const width = Math.max(...rows.map((r) => r.path.length));
console.log(`${'asset'.padEnd(width)}  ${'plain'.padStart(8)}  ${'brotli'.padStart(8)}`);
for (const r of rows) {
  console.log(`${r.path.padEnd(width)}  ${String(r.plain).padStart(8)}  ${String(r.brotli).padStart(8)}`);
}
