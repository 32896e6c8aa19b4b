#include "convert/large_tiles.hpp"

#include <sqlite3.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/text.hpp"
#include "convert/tile_levels.hpp"

namespace quillet {
namespace {

constexpr std::size_t kLargeRgbaBytes = std::size_t{kLargeTileSide} * kLargeTileSide * 4;

// One SQLite handle and its statements, closed together.
struct Db {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  Status failed(std::string_view what) const {
    return fail(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    statements.push_back(s);
    return s;
  }
  bool exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

struct Child {
  uint32_t zoom;
  uint32_t column;
  uint32_t row;  // TMS: counted from the south
};

}  // namespace

Result<std::vector<uint8_t>> encode_large_webp_tile(std::span<const uint8_t> rgba, float quality) {
  if (rgba.size() != kLargeRgbaBytes) return fail("a large tile must be 512 × 512 RGBA pixels");
  bool any_visible = false;
  bool all_opaque = true;
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    any_visible = any_visible || rgba[i] != 0;
    all_opaque = all_opaque && rgba[i] == 255;
  }
  if (!any_visible) return std::vector<uint8_t>{};
  WebPConfig config;
  WebPPicture picture;
  if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) return fail("the WebP encoder is unusable");
  config.quality = quality;
  picture.width = static_cast<int>(kLargeTileSide);
  picture.height = static_cast<int>(kLargeTileSide);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  constexpr int kStride = static_cast<int>(kLargeTileSide * 4);
  // Opaque tiles carry no alpha plane, as the tiler writes them.
  const int imported = all_opaque ? WebPPictureImportRGBX(&picture, rgba.data(), kStride)
                                  : WebPPictureImportRGBA(&picture, rgba.data(), kStride);
  const bool encoded = imported != 0 && WebPEncode(&config, &picture) != 0;
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return fail("WebP encoding failed (error " + std::to_string(error) + ")");
  }
  std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

Status stitch_large_tiles(const JobContext& job, const LargeTiles& request) {
  Db d;
  if (sqlite3_open_v2(path_utf8(request.tiles).c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return d.failed("can't open " + curly_quoted(display_name(request.tiles)));
  }
  sqlite3_busy_timeout(d.db, 10000);

  // Every child's place, grouped by the parent it falls in.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<Child>> parents;
  sqlite3_stmt* keys = d.prepare("SELECT zoom_level, tile_column, tile_row FROM tiles WHERE zoom_level > 0");
  if (keys == nullptr) return d.failed("reading tiles");
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(keys)) == SQLITE_ROW) {
    const Child c{static_cast<uint32_t>(sqlite3_column_int64(keys, 0)),
                  static_cast<uint32_t>(sqlite3_column_int64(keys, 1)),
                  static_cast<uint32_t>(sqlite3_column_int64(keys, 2))};
    parents[{c.zoom - 1, c.column / 2, c.row / 2}].push_back(c);
  }
  if (rc != SQLITE_DONE) return d.failed("reading tiles");

  sqlite3_stmt* read =
      d.prepare("SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3");
  if (read == nullptr || !d.exec("BEGIN IMMEDIATE") ||
      !d.exec("CREATE TEMP TABLE large (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)")) {
    return d.failed("writing tiles");
  }
  sqlite3_stmt* write = d.prepare("INSERT INTO large VALUES (?1, ?2, ?3, ?4)");
  if (write == nullptr) return d.failed("writing tiles");
  const auto roll_back = [&] { d.exec("ROLLBACK"); };

  std::vector<uint8_t> child(kTileRgbaBytes);
  std::vector<uint8_t> canvas(kLargeRgbaBytes);
  std::size_t done = 0;
  for (const auto& [place, children] : parents) {
    if (job.cancelled()) {
      roll_back();
      return cancel_failure();
    }
    std::fill(canvas.begin(), canvas.end(), uint8_t{0});
    for (const Child& c : children) {
      sqlite3_reset(read);
      sqlite3_bind_int64(read, 1, c.zoom);
      sqlite3_bind_int64(read, 2, c.column);
      sqlite3_bind_int64(read, 3, c.row);
      if (sqlite3_step(read) != SQLITE_ROW) continue;
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(read, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read, 0));
      auto pixels = decode_webp_tile({data, size});
      if (!pixels) {
        roll_back();
        return fail("a tile at zoom " + std::to_string(c.zoom) + " can't be read: " + pixels.error());
      }
      // The northern child (the higher TMS row) is the upper half.
      const std::size_t x0 = std::size_t{c.column % 2} * kTileSide;
      const std::size_t y0 = c.row % 2 == 1 ? 0 : kTileSide;
      for (std::size_t y = 0; y < kTileSide; ++y) {
        std::copy_n(pixels->data() + y * kTileSide * 4, kTileSide * 4,
                    canvas.data() + ((y0 + y) * kLargeTileSide + x0) * 4);
      }
    }
    auto tile = encode_large_webp_tile(canvas, request.quality);
    if (!tile) {
      roll_back();
      return std::move(tile).failure();
    }
    if (!tile->empty()) {
      sqlite3_reset(write);
      sqlite3_bind_int64(write, 1, std::get<0>(place));
      sqlite3_bind_int64(write, 2, std::get<1>(place));
      sqlite3_bind_int64(write, 3, std::get<2>(place));
      sqlite3_bind_blob64(write, 4, tile->data(), tile->size(), SQLITE_STATIC);
      if (sqlite3_step(write) != SQLITE_DONE) {
        roll_back();
        return d.failed("writing tiles");
      }
    }
    ++done;
    job.progress(request.start + request.span * static_cast<double>(done) / static_cast<double>(parents.size()),
                 request.stage);
  }
  // Readers trust the declared range: it must be the new tiles'.
  if (!d.exec("DELETE FROM tiles") || !d.exec("INSERT INTO tiles SELECT * FROM large") ||
      !d.exec("UPDATE metadata SET value = (SELECT min(zoom_level) FROM tiles) WHERE name = 'minzoom'") ||
      !d.exec("UPDATE metadata SET value = (SELECT max(zoom_level) FROM tiles) WHERE name = 'maxzoom'") ||
      !d.exec("COMMIT")) {
    roll_back();
    return d.failed("writing tiles");
  }
  return ok();
}

}  // namespace quillet
