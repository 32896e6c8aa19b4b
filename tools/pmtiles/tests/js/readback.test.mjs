// Converts MBTiles files with our packer and reads the archives back with the npm
// PMTiles decoder; the MBTiles side is read with sql.js, so neither side of the
// comparison shares code with the packer.
//
// Environment: PMTILES_BIN (the packer), PMTILES_TESTGEN (writes generated cases),
// PMTILES_FIXTURES (folder with mbtiles/ and pmtiles/), PMTILES_WORK (scratch folder).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { PMTiles, TileType, Compression } from "pmtiles";
import initSqlJs from "sql.js";

const bin = process.env.PMTILES_BIN;
const testgen = process.env.PMTILES_TESTGEN;
const fixtures = process.env.PMTILES_FIXTURES;
const work = process.env.PMTILES_WORK;
for (const [name, value] of Object.entries({ PMTILES_BIN: bin, PMTILES_TESTGEN: testgen, PMTILES_FIXTURES: fixtures, PMTILES_WORK: work })) {
  if (!value) throw new Error(`${name} is not set`);
}
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

const SQL = await initSqlJs();

class BufferSource {
  constructor(buffer, key) {
    this.buffer = buffer;
    this.key = key;
  }
  getKey() {
    return this.key;
  }
  async getBytes(offset, length) {
    const start = this.buffer.byteOffset + offset;
    return { data: this.buffer.buffer.slice(start, start + length) };
  }
}

function generate(caseName) {
  const dir = path.join(work, caseName);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${caseName}.mbtiles`);
  const run = spawnSync(testgen, [caseName, file], { encoding: "utf8" });
  assert.equal(run.status, 0, `generating ${caseName}: ${run.stderr}`);
  return file;
}

function convert(input, output) {
  return spawnSync(bin, ["convert", input, output], { encoding: "utf8", maxBuffer: 64 << 20 });
}

// What the packer is given, read independently: tiles by z/x/y (XYZ rows) and metadata rows.
function readMbtiles(file) {
  const db = new SQL.Database(fs.readFileSync(file));
  try {
    const kind = db.exec("SELECT type FROM sqlite_master WHERE name = 'tiles'")[0]?.values[0][0];
    const order = kind === "table" ? " ORDER BY rowid" : "";
    const tiles = new Map();
    const stmt = db.prepare(`SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles${order}`);
    while (stmt.step()) {
      const [z, x, row, data] = stmt.get();
      const y = 2 ** z - 1 - row;
      const key = `${z}/${x}/${y}`;
      if (data && data.length > 0) tiles.set(key, { z, x, y, data: Buffer.from(data) });
      else tiles.delete(key);
    }
    stmt.free();
    const rows = [];
    const hasMetadata = db.exec("SELECT 1 FROM sqlite_master WHERE name = 'metadata'").length > 0;
    if (hasMetadata) {
      const meta = db.prepare("SELECT name, value FROM metadata ORDER BY rowid");
      while (meta.step()) {
        const [name, value] = meta.get();
        if (name !== null && value !== null) rows.push([String(name), String(value)]);
      }
      meta.free();
    }
    return { tiles, rows };
  } finally {
    db.close();
  }
}

const formatNames = new Map([
  [TileType.Png, "png"],
  [TileType.Jpeg, "jpg"],
  [TileType.Webp, "webp"],
  [TileType.Avif, "avif"],
  [TileType.Mvt, "pbf"],
]);

// Rows as strings; the json row's members where no row has the same name.
function expectedMetadata(rows) {
  const object = {};
  let members = null;
  for (const [name, value] of rows) {
    if (name === "json") {
      try {
        const parsed = JSON.parse(value);
        if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
          members = parsed;
          delete object.json;
          continue;
        }
      } catch {
        // kept as text below
      }
      members = null;
    }
    object[name] = value;
  }
  if (members) for (const [key, value] of Object.entries(members)) if (!(key in object)) object[key] = value;
  return object;
}

function tileLat(row, n) {
  return (Math.atan(Math.sinh(Math.PI * (1 - (2 * row) / n))) * 180) / Math.PI;
}

// Spreading 300,000 values into Math.min would overflow the stack.
const minOf = (values) => values.reduce((a, b) => Math.min(a, b), Infinity);
const maxOf = (values) => values.reduce((a, b) => Math.max(a, b), -Infinity);

function expectedBounds(rows, tiles) {
  const maxZoom = maxOf([...tiles.values()].map((t) => t.z));
  const top = [...tiles.values()].filter((t) => t.z === maxZoom);
  const n = 2 ** maxZoom;
  const xs = top.map((t) => t.x);
  const ys = top.map((t) => t.y);
  const extent = [
    (minOf(xs) / n) * 360 - 180,
    tileLat(maxOf(ys) + 1, n),
    ((maxOf(xs) + 1) / n) * 360 - 180,
    tileLat(minOf(ys), n),
  ];
  const declared = rows.filter(([name]) => name === "bounds").map(([, value]) => value.split(",").map(Number)).pop();
  if (declared && declared.length === 4 && declared.every(Number.isFinite)) {
    const [w, s, e, nn] = declared;
    const valid = w >= -180 && e <= 180 && s >= -90 && nn <= 90 && w < e && s < nn;
    const overlaps = w < extent[2] && extent[0] < e && s < extent[3] && extent[1] < nn;
    if (valid && overlaps) return declared;
  }
  return extent;
}

const contentKey = (buffer) => buffer.toString("base64");

function progressLines(stderr) {
  const lines = stderr.split("\n").filter((l) => l.length > 0);
  const percents = [];
  const warnings = [];
  for (const line of lines) {
    const m = /^(\d+)%$/.exec(line);
    if (m) percents.push(Number(m[1]));
    else if (line.startsWith("warning: ")) warnings.push(line);
    else assert.fail(`unexpected stderr line: ${line}`);
  }
  return { percents, warnings };
}

// Converts, reads back every tile and checks the header against the tiles.
async function checkRoundTrip(input, expect) {
  const output = input.replace(/\.mbtiles$/, "") + ".pmtiles";
  const run = convert(input, output);
  assert.equal(run.status, 0, `convert failed: ${run.stderr}`);
  const { percents, warnings } = progressLines(run.stderr);
  assert.ok(percents.length > 0, "no progress printed");
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "progress went down");
  assert.equal(percents.at(-1), 100);
  for (const w of warnings) {
    assert.doesNotMatch(w, /\d/, "a warning with digits would read as progress");
    // The runner shows the first line with one of these words as the failure.
    assert.doesNotMatch(w, /error|failed|cannot/i, "a warning that reads as the failure line");
  }
  if (expect.warning) assert.ok(warnings.some((w) => expect.warning.test(w)), `no warning like ${expect.warning}: ${warnings}`);
  else assert.deepEqual(warnings, []);
  assert.deepEqual(fs.readdirSync(path.dirname(output)).filter((f) => f.includes(".tmp-")), []);
  // Our own checker also holds the data to the clustered order (new contents follow each other).
  const verify = spawnSync(bin, ["verify", output], { encoding: "utf8" });
  assert.equal(verify.status, 0, `verify: ${verify.stdout}${verify.stderr}`);

  const { tiles, rows } = readMbtiles(input);
  const archive = new PMTiles(new BufferSource(fs.readFileSync(output), output));
  const header = await archive.getHeader();
  assert.equal(header.specVersion, 3);
  assert.equal(header.tileType, expect.tileType);
  assert.equal(header.tileCompression, expect.tileCompression ?? Compression.None);
  assert.equal(header.internalCompression, Compression.Gzip);
  assert.equal(header.clustered, true);
  assert.ok(header.rootDirectoryOffset + header.rootDirectoryLength <= 16384);
  const zooms = [...tiles.values()].map((t) => t.z);
  assert.equal(header.minZoom, minOf(zooms));
  assert.equal(header.maxZoom, maxOf(zooms));
  assert.equal(header.numAddressedTiles, tiles.size);
  assert.equal(header.numTileContents, new Set([...tiles.values()].map((t) => contentKey(t.data))).size);
  assert.ok(header.numTileEntries <= header.numAddressedTiles);

  const bounds = expectedBounds(rows, tiles);
  const got = [header.minLon, header.minLat, header.maxLon, header.maxLat];
  for (let i = 0; i < 4; i++) assert.ok(Math.abs(got[i] - bounds[i]) < 2e-7, `bounds ${got} != ${bounds}`);
  assert.ok(header.centerLon >= header.minLon && header.centerLon <= header.maxLon, "center longitude outside bounds");
  assert.ok(header.centerLat >= header.minLat && header.centerLat <= header.maxLat, "center latitude outside bounds");
  assert.ok(header.centerZoom >= header.minZoom && header.centerZoom <= header.maxZoom, "center zoom outside zoom range");

  // The format member names what the tiles are, whatever the row said.
  const format = formatNames.get(expect.tileType);
  assert.deepEqual(await archive.getMetadata(), { ...expectedMetadata(rows), ...(format ? { format } : {}) });

  for (const t of tiles.values()) {
    const found = await archive.getZxy(t.z, t.x, t.y);
    assert.ok(found, `tile ${t.z}/${t.x}/${t.y} missing`);
    let data = Buffer.from(found.data);
    // The decoder undoes the tile compression the header declares; compare like with like.
    const want = header.tileCompression === Compression.Gzip ? zlib.gunzipSync(t.data) : t.data;
    assert.ok(data.equals(want), `tile ${t.z}/${t.x}/${t.y} differs`);
  }
  // Neighbours that the MBTiles lacks must stay absent: runs must not spill over.
  let absentChecks = 0;
  for (const t of tiles.values()) {
    if (absentChecks > 20000) break;
    for (const [dx, dy] of [[1, 0], [0, 1], [-1, 0], [0, -1]]) {
      const x = t.x + dx;
      const y = t.y + dy;
      if (x < 0 || y < 0 || x >= 2 ** t.z || y >= 2 ** t.z || tiles.has(`${t.z}/${x}/${y}`)) continue;
      absentChecks++;
      assert.equal(await archive.getZxy(t.z, x, y), undefined, `tile ${t.z}/${x}/${y} should be absent`);
    }
  }
  return header;
}

const fixtureCases = [
  { file: "geography_class_png_z0-1.mbtiles", tileType: TileType.Png },
  { file: "geography_class_jpg_z0-1.mbtiles", tileType: TileType.Jpeg },
  { file: "geography_class_webp_z0-1.mbtiles", tileType: TileType.Webp },
  { file: "geography_class_png_no_bounds.mbtiles", tileType: TileType.Png },
  { file: "plain_1_png_z0-4.mbtiles", tileType: TileType.Png },
  { file: "topplusopen_z1_no_metadata.mbtiles", tileType: TileType.Png },
];

for (const c of fixtureCases) {
  test(`fixture ${c.file} reads back`, async () => {
    const dir = path.join(work, "fixtures");
    fs.mkdirSync(dir, { recursive: true });
    const input = path.join(dir, c.file);
    fs.copyFileSync(path.join(fixtures, "mbtiles", c.file), input);
    await checkRoundTrip(input, c);
  });
}

const generatedCases = [
  { name: "single_z0", tileType: TileType.Png },
  {
    name: "leaves",
    tileType: TileType.Png,
    check: (h) => assert.ok(h.leafDirectoryLength > 0, "300,000 varied tiles need leaf directories"),
  },
  {
    name: "runs",
    tileType: TileType.Png,
    check: (h) => {
      assert.ok(h.numTileEntries < h.numAddressedTiles, "consecutive equal tiles were not folded into runs");
      assert.ok(h.numTileContents < h.numTileEntries, "equal tiles were not stored once");
    },
  },
  { name: "zoom0_20", tileType: TileType.Jpeg, check: (h) => assert.deepEqual([h.minZoom, h.maxZoom], [0, 20]) },
  { name: "mvt_gzip", tileType: TileType.Mvt, tileCompression: Compression.Gzip },
  { name: "webp_as_png", tileType: TileType.Webp },
  { name: "mixed", tileType: TileType.Jpeg, warning: /mixes tile formats/ },
  { name: "zero_bounds", tileType: TileType.Png },
  { name: "view_dedup", tileType: TileType.Jpeg, check: (h) => assert.equal(h.numTileContents, 3) },
  { name: "view_unindexed", tileType: TileType.Jpeg, check: (h) => assert.equal(h.numTileContents, 3) },
  {
    name: "view_aliased_unindexed",
    tileType: TileType.Jpeg,
    warning: /tiles view joins its tables without an index/,
    check: (h) => assert.equal(h.numTileContents, 3),
  },
  { name: "no_index_dups", tileType: TileType.Png, warning: /several rows for the same tile/ },
  { name: "empty_blobs", tileType: TileType.Png, warning: /without data/ },
  {
    name: "backwards_shared",
    tileType: TileType.Png,
    check: (h) => {
      // 85 tiles: 29 unique and 4 shared contents, each stored once.
      assert.equal(h.numAddressedTiles, 85);
      assert.equal(h.numTileContents, 33);
    },
  },
];

for (const c of generatedCases) {
  test(`generated ${c.name} reads back`, async () => {
    const header = await checkRoundTrip(generate(c.name), c);
    c.check?.(header);
  });
}

function checkFailure(run, outDir, pattern, named) {
  assert.notEqual(run.status, 0, "the conversion should fail");
  const errors = run.stderr.split("\n").filter((l) => l.startsWith("error: "));
  assert.equal(errors.length, 1, `want one error line, got: ${run.stderr}`);
  assert.match(errors[0], pattern);
  assert.ok(errors[0].includes(`\u201c${named}\u201d`), `error line does not name ${named}: ${errors[0]}`);
  if (fs.existsSync(outDir)) {
    assert.deepEqual(fs.readdirSync(outDir).filter((f) => f.endsWith(".pmtiles") || f.includes(".tmp-")), []);
  }
}

const failingCases = [
  { name: "empty", pattern: /holds no tiles/ },
  { name: "zoom_out_of_range", pattern: /zoom 32, out of range/ },
  { name: "row_out_of_range", pattern: /out of range at zoom 2/ },
  { name: "no_tiles_table", pattern: /not an MBTiles file: it has no tiles table/ },
];

for (const c of failingCases) {
  test(`generated ${c.name} is refused`, () => {
    const input = generate(c.name);
    const output = input.replace(/\.mbtiles$/, ".pmtiles");
    checkFailure(convert(input, output), path.dirname(output), c.pattern, path.basename(input));
  });
}

test("inputs that are not MBTiles files are refused", () => {
  const dir = path.join(work, "refused");
  fs.mkdirSync(dir, { recursive: true });
  const text = path.join(dir, "notes.mbtiles");
  fs.writeFileSync(text, "These are not tiles.\n");
  const empty = path.join(dir, "zero.mbtiles");
  fs.writeFileSync(empty, "");
  const table = [
    { input: text, pattern: /not an MBTiles file: it is not an SQLite database/ },
    { input: empty, pattern: /not an MBTiles file: it is not an SQLite database/ },
    { input: path.join(dir, "missing.mbtiles"), pattern: /cannot open .*No such file/ },
    { input: dir, pattern: /cannot open .*not a regular file/ },
  ];
  for (const c of table) {
    checkFailure(convert(c.input, path.join(dir, "out.pmtiles")), dir, c.pattern, path.basename(c.input));
  }
});

test("an output folder that does not exist is reported", () => {
  const input = generate("single_z0");
  const output = path.join(work, "no-such-folder", "out.pmtiles");
  checkFailure(convert(input, output), path.dirname(output), /cannot write .*No such file/, "out.pmtiles");
});

test("a failed run leaves an existing output untouched", () => {
  const input = generate("empty");
  const output = path.join(path.dirname(input), "kept.pmtiles");
  fs.writeFileSync(output, "previous archive");
  const run = convert(input, output);
  assert.notEqual(run.status, 0);
  assert.equal(fs.readFileSync(output, "utf8"), "previous archive");
});

test("SIGTERM while converting removes the temp file", async () => {
  const input = generate("leaves");
  const dir = path.join(work, "terminated");
  fs.mkdirSync(dir, { recursive: true });
  const output = path.join(dir, "out.pmtiles");
  const child = spawn(bin, ["convert", input, output], { stdio: ["ignore", "ignore", "pipe"] });
  let seen = [];
  const exit = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    // Past the reading pass (45 %) the tile data is being written to the temp file; stop the run there.
    const percents = [...chunk.matchAll(/(\d+)%/g)].map((m) => Number(m[1]));
    if (!child.killed && percents.some((p) => p > 46)) {
      seen = fs.readdirSync(dir);
      child.kill("SIGTERM");
    }
  });
  const { signal } = await exit;
  assert.equal(signal, "SIGTERM", "the run ended before it could be stopped");
  assert.deepEqual(seen, [`out.pmtiles.tmp-${child.pid}`], "while running, the folder held more or less than the temp file");
  assert.deepEqual(fs.readdirSync(dir), []);
});
