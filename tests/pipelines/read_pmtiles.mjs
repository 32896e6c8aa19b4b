// Reads a PMTiles archive with the npm reader and prints a JSON summary of what it holds:
// the header's type, zooms and bounds, its metadata, the zooms that hold tiles inside the
// header's bounds, and whether every tile looked at is WebP. With a folder as the second argument,
// every tile found is also written there as z-x-y.bin, for byte comparisons.
import { openAsBlob, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

// The reader is installed beside the packer's own read-back test; PMTILES_JS_DIR names that folder.
const require = createRequire(`${process.env.PMTILES_JS_DIR}/`);
const { PMTiles, FileSource } = await import(pathToFileURL(require.resolve("pmtiles")).href);

const path = process.argv[2];
const dumpDir = process.argv[3];
const archive = new PMTiles(new FileSource(new File([await openAsBlob(path)], path)));
const header = await archive.getHeader();

const lonToX = (lon, n) => Math.min(n - 1, Math.max(0, Math.floor(((lon + 180) / 360) * n)));
const latToY = (lat, n) => {
  const r = (lat * Math.PI) / 180;
  const y = ((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n;
  return Math.min(n - 1, Math.max(0, Math.floor(y)));
};

const zoomsWithTiles = [];
let allWebp = true;
for (let z = header.minZoom; z <= header.maxZoom; z++) {
  const n = 2 ** z;
  let found = false;
  for (let x = lonToX(header.minLon, n); x <= lonToX(header.maxLon, n); x++) {
    for (let y = latToY(header.maxLat, n); y <= latToY(header.minLat, n); y++) {
      const tile = await archive.getZxy(z, x, y);
      if (!tile) continue;
      found = true;
      const b = new Uint8Array(tile.data);
      if (dumpDir) writeFileSync(`${dumpDir}/${z}-${x}-${y}.bin`, b);
      const tag = (from, to) => String.fromCharCode(...b.slice(from, to));
      allWebp &&= tag(0, 4) === "RIFF" && tag(8, 12) === "WEBP";
    }
  }
  if (found) zoomsWithTiles.push(z);
}
const bounds = [header.minLon, header.minLat, header.maxLon, header.maxLat];
const metadata = await archive.getMetadata();
console.log(
  JSON.stringify({ tileType: header.tileType, minZoom: header.minZoom, maxZoom: header.maxZoom, bounds, metadata, zoomsWithTiles, allWebp }),
);
