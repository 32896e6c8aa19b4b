// Tile package conversion speed and memory, against the bare SQLite insert rate measured in
// the same run. Each measurement runs in a fresh child process (this program re-executed),
// so that its peak memory is its own. Three packages of the same tiles: a classic .tpk, a .tpkx
// with stored bundles and one with deflated bundles (read as a forward stream). Then the memory of
// a classic .tpk whose one deflated bundle is far larger than the reader's bound: a classic
// bundle is streamed, so its peak must stay under a fixed bound whatever the bundle's size.
//
//   bench_tpk                 generate the packages, measure, print the figures
//   bench_tpk --convert P O   (child) convert package P into O, print seconds
//   bench_tpk --limit P O     (child) load P's tiles, then time inserting them into O
//   bench_tpk --generate P    write the package only, for profiling (.tpkx: deflated bundles when
//                             the name holds "deflated")
//   bench_tpk --big-bundle M  the large bundle's size in MiB (default 512)
//   bench_tpk --check-big-bundle M  only that package and its conversion; exit status 1 when the
//                             peak memory is over the bound (run as a test)

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_system.hpp"
#include "lib/convert_state.hpp"
#include "lib/progress.hpp"
#include "tpk/bundle.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/package_pmtiles.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLevel = 12;
// Bundles of about 34 MiB, as in real imagery packages: the buffer for one is what the reader's
// memory bound is about.
constexpr uint32_t kBundlesPerSide = 3;      // 9 bundles
constexpr uint32_t kTilesPerBundle = 12000;  // 108,000 tiles
constexpr size_t kMinTileBytes = 1500;
constexpr size_t kMaxTileBytes = 4400;
constexpr int kRounds = 9;
constexpr double kTargetShare = 0.85;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint64_t kMemorySlack = 32ull * 1024 * 1024;
// What a classic conversion may hold whatever its bundles' sizes: the slack above and the walk's
// buffer of at most twice the largest tile allowed.
constexpr uint64_t kStreamedBound = kMemorySlack + 2 * quillet::kMaxBundleTileBytes;
constexpr uint64_t kBigTileBytes = 32 * 1024;

// What write_package put into the package; main holds the children's results against these
// figures.
struct Package {
  uint64_t tiles = 0;
  // Image bytes only, without the four-byte length in front of each tile.
  uint64_t tile_bytes = 0;
  // Size before any deflating, with header, length fields and, in the V2 layouts, the index.
  uint64_t largest_bundle = 0;
  uint32_t bundles = 0;
};

// Tiling scheme for the classic layout. The resolution halves with each level: 156543.0339 at
// level 0, divided by 4096, gives about 38.2185 at level 12.
std::string conf_xml() {
  std::string xml =
      "<CacheInfo><TileCacheInfo><SpatialReference><WKID>102100</WKID></SpatialReference>"
      "<TileOrigin><X>-20037508.342787</X><Y>20037508.342787</Y></TileOrigin><TileCols>256</TileCols><LODInfos>";
  for (uint32_t level = 0; level <= kLevel; ++level) {
    char resolution[64];
    std::snprintf(resolution, sizeof resolution, "%.10f", 156543.03392804097 / static_cast<double>(1u << level));
    xml += "<LODInfo><LevelID>" + std::to_string(level) + "</LevelID><Resolution>" + resolution +
           "</Resolution></LODInfo>";
  }
  xml +=
      "</LODInfos></TileCacheInfo><CacheStorageInfo><StorageFormat>esriMapCacheStorageModeCompact</StorageFormat>"
      "</CacheStorageInfo></CacheInfo>";
  return xml;
}

// Overwrites bytes already in the string, lowest first, and never grows it, so at + bytes must lie
// within out. The value 0x1234 over 4 bytes becomes 34 12 00 00; bits above the given width are
// dropped.
void put_le(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Classic keeps the index in a separate .bundlx entry, while both V2 layouts hold it inside the
// bundle and differ only in how the bundle entries are compressed.
enum class Layout { kClassic, kV2Stored, kV2Deflated };

// The V2 counterpart of conf_xml, with the same origin, levels and resolutions, so that the tile
// grid is the same in each layout.
std::string root_json() {
  std::string lods;
  for (uint32_t level = 0; level <= kLevel; ++level) {
    char lod[128];
    std::snprintf(lod, sizeof lod, "%s{\"level\":%u,\"resolution\":%.10f}", level == 0 ? "" : ",", level,
                  156543.03392804097 / static_cast<double>(1u << level));
    lods += lod;
  }
  return "{\"tileBundlesPath\":\"./tile\",\"storageInfo\":{\"storageFormat\":\"esriMapCacheStorageModeCompactV2\","
         "\"packetSize\":128},\"tileImageInfo\":{\"format\":\"PNG\"},\"tileInfo\":{\"rows\":256,\"cols\":256,"
         "\"origin\":{\"x\":-20037508.342787,\"y\":20037508.342787},\"spatialReference\":{\"wkid\":102100},"
         "\"lods\":[" +
         lods + "]}}";
}

// Stored entries, as in most real packages (or deflated ones, for the stream path); random tile
// bodies so nothing compresses away.
Package write_package(const fs::path& path, Layout layout = Layout::kClassic) {
  Package package;
  // The fixed seed, with the same order of draws in each layout (size first, then body), is what
  // gives the three packages identical tiles.
  std::mt19937_64 random(42);
  std::vector<std::string> buffers;
  // libzip is handed pointers into these strings and reads them only in zip_close, so they must
  // stay alive and in place until then. The reserve covers the largest case, classic: 9 indexes, 9
  // bundles and one conf.xml, 19 in all. An extra entry per bundle needs a larger figure.
  buffers.reserve(2 * kBundlesPerSide * kBundlesPerSide + 1);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) std::abort();
  const bool v2 = layout != Layout::kClassic;
  auto add = [&](const std::string& name, std::string data) {
    // The data is moved in before its address is taken, because the source keeps the address of
    // the stored string; the final 0 tells libzip not to free it.
    buffers.push_back(std::move(data));
    zip_source_t* source = zip_source_buffer(archive, buffers.back().data(), buffers.back().size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) std::abort();
    // Only the bundles are deflated; root.json stays stored even in the deflated layout.
    const bool deflate = layout == Layout::kV2Deflated && name.ends_with(".bundle");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  };
  if (v2) {
    add("root.json", root_json());
  } else {
    add("v101/Layers/conf.xml", conf_xml());
  }
  for (uint32_t by = 0; by < kBundlesPerSide; ++by) {
    for (uint32_t bx = 0; bx < kBundlesPerSide; ++bx) {
      // Zero-filled, so a slot that gets no tile keeps a zero record. In the classic layout that
      // is offset 0, where the bundle's first 60 bytes are zero too and the length reads as 0.
      std::string index(quillet::kIndexEnd + 16, '\0');
      std::string bundle(v2 ? quillet::kV2IndexEnd : 60, '\0');
      if (v2) {
        put_le(bundle, 0, quillet::kV2Version, 4);
        put_le(bundle, 12, quillet::kV2OffsetBytes, 4);
        put_le(bundle, 32, quillet::kV2IndexOffsetField, 8);
        put_le(bundle, 60, quillet::kV2IndexBytes, 4);
      }
      for (uint32_t t = 0; t < kTilesPerBundle; ++t) {
        // Multiplying before dividing spreads the tiles over the whole bundle and leaves gaps
        // between them. With 128 by 128 slots, t = 2 lands in slot 2 and t = 3 in slot 4, so slot
        // 3 stays empty.
        const uint32_t slot = static_cast<uint32_t>((uint64_t{t} * quillet::kBundleSlots) / kTilesPerBundle);
        const size_t size = kMinTileBytes + random() % (kMaxTileBytes - kMinTileBytes);
        const uint64_t offset = bundle.size();
        bundle.append(4 + size, '\0');
        // A tile is a four-byte length followed by its body; offset marks the length, offset + 4
        // the body.
        put_le(bundle, offset, size, 4);
        // The signature is exactly the eight bytes it replaces, so nothing after it shifts.
        bundle.replace(offset + 4, 8, "\x89PNG\r\n\x1a\n");
        // Starts after the length and signature (4 + 8) and writes whole eight-byte words only, so
        // up to seven bytes at the end stay zero. For a size of 1500 the last word ends at 1500 of
        // 1504 bytes, leaving four.
        for (size_t i = 12; i + 8 <= size + 4; i += 8) put_le(bundle, offset + i, random(), 8);
        if (v2) {
          // The V2 record packs the position of the body into the low 40 bits and the size into
          // the 24 above, so a size must stay below 16 MiB.
          put_le(bundle, quillet::kV2HeaderBytes + 8 * size_t{slot}, (offset + 4) | (uint64_t{size} << 40), 8);
        } else {
          // The classic record is five bytes and points at the length field, not at the body; the
          // size is found only there.
          put_le(index, 16 + 5 * size_t{slot}, offset, 5);
        }
        ++package.tiles;
        package.tile_bytes += size;
      }
      char name[128];
      // The hex digits are lower case for V2 and upper case for classic, and the numbers are the
      // bundle's first row and column. With 128 tiles to a side, by = 2 gives R0100.
      std::snprintf(name, sizeof name, v2 ? "tile/L%02u/R%04xC%04x" : "v101/Layers/_alllayers/L%02u/R%04XC%04X", kLevel,
                    by * quillet::kBundleSide, bx * quillet::kBundleSide);
      package.largest_bundle = std::max<uint64_t>(package.largest_bundle, bundle.size());
      if (!v2) add(std::string(name) + ".bundlx", std::move(index));
      // Comes after largest_bundle is updated, since the move leaves the string without its
      // contents.
      add(std::string(name) + ".bundle", std::move(bundle));
      ++package.bundles;
    }
  }
  // The entries are read, compressed and written here, while buffers is still alive.
  if (zip_close(archive) != 0) std::abort();
  return package;
}

// A classic package of one deflated bundle of about `bundle_bytes`, its tiles mostly zeros so
// that the package stays small: the case where an input's own size says nothing of its bundle's.
uint64_t write_big_bundle_package(const fs::path& path, uint64_t bundle_bytes) {
  const uint32_t tiles = static_cast<uint32_t>(std::min<uint64_t>(quillet::kBundleSlots, bundle_bytes / kBigTileBytes));
  const size_t tile = static_cast<size_t>(bundle_bytes / tiles - 4);
  std::string index(quillet::kIndexEnd + 16, '\0');
  std::string bundle(60, '\0');
  bundle.reserve(60 + size_t{tiles} * (tile + 4));
  for (uint32_t slot = 0; slot < tiles; ++slot) {
    const uint64_t offset = bundle.size();
    bundle.append(4 + tile, '\0');
    put_le(bundle, offset, tile, 4);
    bundle.replace(offset + 4, 8, "\x89PNG\r\n\x1a\n");
    put_le(bundle, offset + 12, slot, 4);
    put_le(index, 16 + 5 * size_t{slot}, offset, 5);
  }
  const std::string conf = conf_xml();
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) std::abort();
  const auto add = [&](const char* name, const std::string& data, bool deflate) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t at = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
    if (at < 0) std::abort();
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  };
  add("v101/Layers/conf.xml", conf, false);
  add("v101/Layers/_alllayers/L12/R0000C0000.bundlx", index, false);
  add("v101/Layers/_alllayers/L12/R0000C0000.bundle", bundle, true);
  if (zip_close(archive) != 0) std::abort();
  return bundle.size();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Child side of --convert. Its single output line holds seconds, peak memory in bytes and stored
// tiles, in the order run_child parses them.
int run_convert(const char* input, const char* output) {
  quillet::NullEventSink sink;
  quillet::ConvertState state;
  const quillet::JobContext job{"bench", sink, state};
  const auto start = Clock::now();
  auto stored = fs::path(input).extension() == ".tpkx" ? quillet::convert_tpkx_to_mbtiles(input, output, job)
                                                       : quillet::convert_tpk_to_mbtiles(input, output, job);
  // Taken before the result is checked or printed, so only the conversion is timed.
  const double elapsed = seconds_since(start);
  if (!stored) {
    std::fprintf(stderr, "convert failed: %s\n", stored.error().c_str());
    return 1;
  }
  std::printf("%.6f %llu %llu\n", elapsed, static_cast<unsigned long long>(quillet::bench::own_peak_resident_bytes()),
              static_cast<unsigned long long>(*stored));
  return 0;
}

// Straight to PMTiles, the archive writer taking the tiles as they are read.
int run_pmtiles(const char* input, const char* output) {
  quillet::NullEventSink sink;
  quillet::ConvertState state;
  const quillet::JobContext job{"bench", sink, state};
  const auto start = Clock::now();
  const std::string package = fs::path(input).extension() == ".tpkx" ? ".tpkx" : ".tpk";
  auto summary = quillet::convert_package_to_pmtiles(input, package, output, quillet::JobRange(job));
  const double elapsed = seconds_since(start);
  if (!summary) {
    std::fprintf(stderr, "convert failed: %s\n", summary.error().c_str());
    return 1;
  }
  std::printf("%.6f %llu %llu\n", elapsed, static_cast<unsigned long long>(quillet::bench::own_peak_resident_bytes()),
              static_cast<unsigned long long>(summary->header.addressed_tiles));
  return 0;
}

// The floor of a package to archive: every bundle's bytes read once, as they lie in the package,
// and written once to one file.
int run_copy_floor(const char* input, const char* output) {
  const auto start = Clock::now();
  auto archive = quillet::open_tpk(input);
  if (!archive) return 1;
  std::FILE* out = std::fopen(output, "wb");
  if (out == nullptr) return 1;
  quillet::Bytes spare;
  for (const std::string& name : archive->entry_names()) {
    if (!quillet::parse_bundle_path(name)) continue;
    auto bundle = quillet::read_tpk_entry_unchecked(*archive, name, std::move(spare));
    if (!bundle) return 1;
    if (std::fwrite(bundle->data.data(), 1, bundle->data.size(), out) != bundle->data.size()) return 1;
    spare = std::move(bundle->data);
  }
  if (std::fclose(out) != 0) return 1;
  std::printf("%.6f\n", seconds_since(start));
  return 0;
}

// The floor under any converter: the same blobs, already in memory, through one prepared
// INSERT in one transaction, with the writer's schema and pragmas.
int run_limit(const char* input, const char* output) {
  auto archive = quillet::open_tpk(input);
  if (!archive) return 1;
  // Holds each unpacked bundle until the inserts are over, because the spans in tiles own no bytes
  // themselves.
  std::vector<quillet::Bytes> buffers;
  struct Tile {
    uint32_t z, x, y;
    std::span<const uint8_t> data;
  };
  std::vector<Tile> tiles;
  const auto load_start = Clock::now();
  const auto keep = [&](const quillet::BundleTile& t) {
    tiles.push_back({t.level, t.column, t.row, t.data});
    return quillet::ok();
  };
  if (fs::path(input).extension() == ".tpkx") {
    for (const std::string& name : archive->entry_names()) {
      auto address = quillet::parse_bundle_path(name);
      // Entries that are not bundles, such as root.json, have no bundle address and are passed
      // over.
      if (!address) continue;
      auto bundle = quillet::read_tpk_entry(*archive, name);
      if (!bundle) return 1;
      buffers.push_back(std::move(*bundle));
      if (!quillet::read_v2_bundle_tiles(*address, buffers.back(), name, keep)) return 1;
    }
  } else {
    for (const std::string& name : quillet::list_bundles(*archive)) {
      auto address = quillet::parse_bundle_path(name);
      auto index = quillet::read_tpk_entry(*archive, quillet::index_entry_name(name));
      auto bundle = quillet::read_tpk_entry(*archive, name);
      if (!address || !index || !bundle) return 1;
      buffers.push_back(std::move(*bundle));
      (void)quillet::read_bundle_tiles(*address, *index, buffers.back(), keep);
    }
  }
  // Goes to stderr to keep the figures on stdout parseable.
  if (std::getenv("BENCH_TPK_DEBUG") != nullptr) std::fprintf(stderr, "load %.3f s\n", seconds_since(load_start));
  // Loading is left out of the time, but creating the file and its schema counts, as do the commit
  // and close below.
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(output, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
               "CREATE TABLE metadata (name text, value text);"
               "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
               "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);"
               "BEGIN DEFERRED;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(
      db, "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)", -1,
      &insert, nullptr);
  for (const Tile& t : tiles) {
    sqlite3_bind_int64(insert, 1, t.z);
    sqlite3_bind_int64(insert, 2, t.x);
    // MBTiles counts rows from the bottom, the package from the top. At level 12, row 0 becomes
    // 4095 and row 383 becomes 3712.
    sqlite3_bind_int64(insert, 3, (uint32_t{1} << t.z) - 1 - t.y);
    // SQLITE_STATIC makes SQLite use the bytes where they are, without a copy, which holds only
    // while buffers is untouched.
    sqlite3_bind_blob64(insert, 4, t.data.data(), t.data.size(), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return 1;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  std::printf("%.6f\n", seconds_since(start));
  return 0;
}

// Reading alone: every bundle and index through the reader, checksums included, no database.
int run_read(const char* input) {
  // Starts before the archive is opened, so reading its directory counts too. The benchmark itself
  // never starts this mode; it is run by hand with --read.
  const auto start = Clock::now();
  auto archive = quillet::open_tpk(input);
  if (!archive) return 1;
  // One buffer travels through the loop: moved into each read and taken back afterwards, so its
  // memory can serve the next bundle.
  quillet::Bytes spare;
  uint64_t tiles = 0;
  if (fs::path(input).extension() == ".tpkx") {
    // Unpacking alone: each bundle streamed to its end, its tiles not looked at.
    for (const std::string& name : archive->entry_names()) {
      if (!quillet::parse_bundle_path(name)) continue;
      auto stream = quillet::open_tpk_entry_stream(*archive, name);
      if (!stream || !stream->finish()) return 1;
    }
    std::printf("%.6f\n", seconds_since(start));
    return 0;
  }
  for (const std::string& name : quillet::list_bundles(*archive)) {
    auto address = quillet::parse_bundle_path(name);
    auto index = quillet::read_tpk_entry(*archive, quillet::index_entry_name(name));
    auto bundle = quillet::read_tpk_entry_unchecked(*archive, name, std::move(spare));
    // The read above skips the checksum, so it is verified here, and only after bundle is known to
    // hold a value.
    if (!address || !index || !bundle || !quillet::verify_tpk_entry(name, *bundle)) return 1;
    (void)quillet::read_bundle_tiles(*address, *index, bundle->data, [&](const quillet::BundleTile&) {
      ++tiles;
      return quillet::ok();
    });
    spare = std::move(bundle->data);
  }
  std::printf("%.6f %llu\n", seconds_since(start), static_cast<unsigned long long>(tiles));
  return 0;
}

// Rows of the tiles table, counted by SQLite itself.
uint64_t count_tiles(const fs::path& mbtiles) {
  // Stays at 0 when the file cannot be opened or queried, which main then sees as a wrong count,
  // since a package always has tiles.
  sqlite3* db = nullptr;
  uint64_t count = 0;
  if (sqlite3_open_v2(mbtiles.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  // Needed after a failed open as well, since SQLite usually hands out a handle even then.
  sqlite3_close(db);
  return count;
}

struct ChildRun {
  double seconds = 0;
  // Remains 0 for a --limit run, which prints its seconds and nothing else.
  uint64_t peak_bytes = 0;
  uint64_t tiles = 0;  // what a conversion says it stored
};

// Re-executes this program in the given mode, gathers its output until the pipe ends and parses
// the figures. A child that fails ends the whole benchmark, as its round would have no valid time.
ChildRun run_child(const char* mode, const fs::path& package, const fs::path& output) {
  quillet::bench::PipedChild child(quillet::bench::own_program(), {mode, package.string(), output.string()});
  if (!child.running()) std::abort();
  child.close_input();
  std::string text;
  while (child.read_some(text, std::chrono::hours(1)) == quillet::bench::Output::kData) {
  }
  if (child.wait().status != 0) {
    std::fprintf(stderr, "bench_tpk: %s run failed\n", mode);
    std::exit(1);
  }
  char* rest = nullptr;
  const double seconds = std::strtod(text.c_str(), &rest);
  // Each call continues where the last number stopped. With nothing left to read, strtoull returns
  // 0 and leaves rest in place, so the shorter --limit line parses too.
  const uint64_t peak = std::strtoull(rest, &rest, 10);
  return {seconds, peak, std::strtoull(rest, nullptr, 10)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The package straight to PMTiles against its floor, round by round in turns: for stored
// bundles every bundle read and written once (target at most 2x), for deflated ones the
// inflating alone (target at most 1.2x).
void measure_archive(const fs::path& dir, const fs::path& package_path, const Package& package, const char* label,
                     bool deflated) {
  std::vector<double> ratios;
  double best_floor = 1e300;
  double best_archive = 1e300;
  uint64_t peak = 0;
  uint64_t archive_bytes = 0;
  bool every_tile = true;
  for (int round = 0; round < kRounds; ++round) {
    ChildRun floor;
    ChildRun archive;
    const auto time_floor = [&] {
      floor = deflated ? run_child("--read", package_path, "") : run_child("--floor", package_path, dir / "floor.bin");
      fs::remove(dir / "floor.bin");
    };
    const auto time_archive = [&] {
      archive = run_child("--pmtiles", package_path, dir / "straight.pmtiles");
      archive_bytes = fs::file_size(dir / "straight.pmtiles");
      fs::remove(dir / "straight.pmtiles");
    };
    if (round % 2 == 0) {
      time_floor();
      time_archive();
    } else {
      time_archive();
      time_floor();
    }
    best_floor = std::min(best_floor, floor.seconds);
    best_archive = std::min(best_archive, archive.seconds);
    ratios.push_back(archive.seconds / floor.seconds);
    peak = std::max(peak, archive.peak_bytes);
    every_tile = every_tile && archive.tiles == package.tiles;
  }
  const double ratio = median(ratios);
  const double target = deflated ? 1.2 : 2.0;
  const uint64_t bound = package.largest_bundle + kMemorySlack;
  std::printf("bench_tpk, %s straight to PMTiles: %llu tiles, %.1f MB of tile data\n", label,
              static_cast<unsigned long long>(package.tiles), static_cast<double>(package.tile_bytes) / 1e6);
  std::printf("  floor (%s) %.3f s, archive %.3f s (best of %d)\n",
              deflated ? "inflating every bundle" : "every bundle read once and written once", best_floor, best_archive,
              kRounds);
  std::printf("  time ratio %.2f x the floor (median of %d rounds, range %.2f-%.2f)  target %.1f x: %s\n", ratio,
              kRounds, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              target, ratio <= target ? "met" : "NOT MET");
  std::printf("  peak memory %.1f MiB  bound %.1f MiB (largest bundle + 32 MiB): %s\n",
              static_cast<double>(peak) / kMiB, static_cast<double>(bound) / kMiB, peak <= bound ? "met" : "NOT MET");
  std::printf("  archive %.1f MiB; tiles %s\n", static_cast<double>(archive_bytes) / kMiB,
              every_tile ? "all, every round" : "WRONG COUNT");
}

// Converts a package of one deflated classic bundle of `mib` MiB in a child; true when its peak
// memory stayed within the fixed bound.
bool measure_big_bundle(const fs::path& dir, uint64_t mib) {
  const fs::path big = dir / "big-bundle.tpk";
  const uint64_t bundle_bytes = write_big_bundle_package(big, mib * 1024 * 1024);
  const ChildRun run = run_child("--convert", big, dir / "big.mbtiles");
  const double package_mib = static_cast<double>(fs::file_size(big)) / kMiB;
  fs::remove(dir / "big.mbtiles");
  fs::remove(big);
  const bool within = run.peak_bytes <= kStreamedBound;
  std::printf("bench_tpk, classic .tpk of %.1f MiB holding one deflated bundle of %.1f MiB (%llu tiles):\n",
              package_mib, static_cast<double>(bundle_bytes) / kMiB, static_cast<unsigned long long>(run.tiles));
  std::printf("  conversion %.2f s, peak memory %.1f MiB  bound %.1f MiB (32 MiB + twice the tile limit): %s\n",
              run.seconds, static_cast<double>(run.peak_bytes) / kMiB, static_cast<double>(kStreamedBound) / kMiB,
              within ? "met" : "NOT MET");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: bench_tpk                 generate the packages, measure, print the figures\n"
        "       bench_tpk --convert P O   (child) convert package P into O, print seconds\n"
        "       bench_tpk --limit P O     (child) load P's tiles, then time inserting them into O\n"
        "       bench_tpk --read P        (child) read and inflate P's bundles, nothing inserted\n"
        "       bench_tpk --pmtiles P O   (child) convert package P straight into the archive O, print seconds\n"
        "       bench_tpk --floor P O     (child) read every bundle of P as stored and write it to O once\n"
        "       bench_tpk --pmtiles-only  only the straight-to-archive figures\n"
        "       bench_tpk --generate P    write the package only (.tpkx: deflated when the name holds "
        "\"deflated\")\n"
        "       bench_tpk --big-bundle M  as the first, with the large classic bundle of M MiB (default 512)\n"
        "       bench_tpk --check-big-bundle M  only the large bundle; exit status 1 when its peak memory is over "
        "the bound\n"
        "Run it under taskset -c 0,1 for the two-core figures.\n");
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--convert") return run_convert(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--pmtiles") return run_pmtiles(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--floor") return run_copy_floor(argv[2], argv[3]);
  const bool archive_only = argc == 2 && std::string(argv[1]) == "--pmtiles-only";
  uint64_t big_mib = 512;
  const bool check_only = argc == 3 && std::string(argv[1]) == "--check-big-bundle";
  if (argc == 3 && (check_only || std::string(argv[1]) == "--big-bundle")) {
    big_mib = std::max<uint64_t>(1, std::stoull(argv[2]));
  }
  if (argc == 4 && std::string(argv[1]) == "--limit") return run_limit(argv[2], argv[3]);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--read") return run_read(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--generate") {
    const fs::path path = argv[2];
    const Layout layout = path.extension() != ".tpkx"                                  ? Layout::kClassic
                          : path.stem().string().find("deflated") != std::string::npos ? Layout::kV2Deflated
                                                                                       : Layout::kV2Stored;
    return write_package(path, layout).tiles > 0 ? 0 : 1;
  }

  const fs::path dir = fs::temp_directory_path() / ("quillet-bench-tpk-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Kind {
    const char* label;
    const char* file;
    Layout layout;
  };
  const Kind kinds[] = {{"classic .tpk", "bench.tpk", Layout::kClassic},
                        {".tpkx, stored bundles", "bench.tpkx", Layout::kV2Stored},
                        {".tpkx, deflated bundles", "deflated.tpkx", Layout::kV2Deflated}};
  for (const Kind& kind : kinds) {
    if (check_only) break;
    const fs::path package_path = dir / kind.file;
    const Package package = write_package(package_path, kind.layout);
    measure_archive(dir, package_path, package, kind.label, kind.layout == Layout::kV2Deflated);
    if (archive_only) {
      fs::remove(package_path);
      continue;
    }

    // Limit and conversion run back to back in each round, so both see the same machine load;
    // the share is the median of the rounds' ratios, the rates are the best rounds'.
    double best_limit = 1e300;
    double best_convert = 1e300;
    std::vector<double> shares;
    uint64_t peak = 0;
    bool every_tile = true;
    for (int round = 0; round < kRounds; ++round) {
      // Both start from no file and from none of the other's unwritten pages: a file just written
      // is still being flushed to disk, which would slow whichever run comes next. Deleting it
      // drops those pages; the deletes are not measured. The two take turns going first, since
      // the second of a pair tends to run faster.
      ChildRun limit;
      ChildRun convert;
      bool counted = false;
      const auto time_limit = [&] {
        limit = run_child("--limit", package_path, dir / "limit.mbtiles");
        fs::remove(dir / "limit.mbtiles");
      };
      const auto time_convert = [&] {
        convert = run_child("--convert", package_path, dir / "convert.mbtiles");
        counted = count_tiles(dir / "convert.mbtiles") == package.tiles;
        fs::remove(dir / "convert.mbtiles");
      };
      if (round % 2 == 0) {
        time_limit();
        time_convert();
      } else {
        time_convert();
        time_limit();
      }
      best_limit = std::min(best_limit, limit.seconds);
      best_convert = std::min(best_convert, convert.seconds);
      shares.push_back(limit.seconds / convert.seconds);
      peak = std::max(peak, convert.peak_bytes);
      every_tile = every_tile && convert.tiles == package.tiles && counted;
    }
    std::sort(shares.begin(), shares.end());
    const double share = shares[shares.size() / 2];
    fs::remove(package_path);

    const double mb = static_cast<double>(package.tile_bytes) / 1e6;
    const double tiles = static_cast<double>(package.tiles);
    // A classic bundle is streamed; a .tpkx's are held whole (stored) or streamed in chunks (deflated).
    const bool classic = kind.layout == Layout::kClassic;
    const uint64_t bound = classic ? kStreamedBound : package.largest_bundle + kMemorySlack;
    std::printf("bench_tpk, %s: %llu tiles in %u bundles, %.1f MB of tile data, largest bundle %.2f MiB\n", kind.label,
                static_cast<unsigned long long>(package.tiles), package.bundles, mb,
                static_cast<double>(package.largest_bundle) / kMiB);
    std::printf("  limit (bare SQLite inserts)  %9.0f tiles/s  %7.1f MB/s  (best of %d)\n", tiles / best_limit,
                mb / best_limit, kRounds);
    std::printf("  conversion to MBTiles        %9.0f tiles/s  %7.1f MB/s  (best of %d)\n", tiles / best_convert,
                mb / best_convert, kRounds);
    std::printf(
        "  share of the limit           %8.1f %%   (median of %d rounds, range %.1f-%.1f %%)  target %.0f %%: %s\n",
        share * 100, kRounds, shares.front() * 100, shares.back() * 100, kTargetShare * 100,
        share >= kTargetShare ? "met" : "NOT MET");
    std::printf("  peak memory of the conversion %7.1f MiB  bound %.1f MiB (%s): %s\n",
                static_cast<double>(peak) / kMiB, static_cast<double>(bound) / kMiB,
                classic ? "32 MiB + twice the tile limit" : "largest bundle + 32 MiB",
                peak <= bound ? "met" : "NOT MET");
    std::printf("  tiles in the MBTiles           %s (%llu written)\n", every_tile ? "all, every round" : "WRONG COUNT",
                static_cast<unsigned long long>(package.tiles));
  }
  if (archive_only) {
    fs::remove_all(dir);
    return 0;
  }
  const bool within = measure_big_bundle(dir, big_mib);
  fs::remove_all(dir);
  return within || !check_only ? 0 : 1;
}
