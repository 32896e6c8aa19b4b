/*
 * Creates a fresh SQLite file in one of six MBTiles layouts, fills it through prepared inserts,
 * and makes repeatable fake tile bytes to put in it. create() opens the database, builds the
 * schema, begins one transaction and compiles the inserts. metadata(), tile() and tile_tms() then
 * add rows inside that transaction, and finish() commits it, so it has to come last. In the view
 * layouts a tile becomes a map row pointing at a shared image row. Random supplies the bytes and
 * fake_tile() lays a format signature over them.
 */
#include "mbtiles_builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace quillet::pmtiles::testing {

Result<MbtilesBuilder> MbtilesBuilder::create(const std::filesystem::path& path, Layout layout) {
  // A leftover file would make CREATE TABLE fail on tables that already exist. The error is
  // dropped because having nothing to remove is normal.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so the message is read from it
    // before it is closed.
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail("cannot create " + path_to_text(path) + ": " + message);
  }
  // From here the builder owns the handle, and the early returns below close it through the
  // destructor.
  MbtilesBuilder builder(db, layout);
  const char* schema = nullptr;
  switch (layout) {
    case Layout::kTable:
      schema =
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
          "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);";
      break;
    case Layout::kTableNoIndex:
      schema =
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);";
      break;
    case Layout::kView:
      schema =
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);"
          "CREATE TABLE images (tile_data blob, tile_id text);"
          "CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
          "CREATE UNIQUE INDEX images_id ON images (tile_id);"
          "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,"
          " map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = "
          "map.tile_id;";
      break;
    case Layout::kViewNoIndex:
      schema =
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);"
          "CREATE TABLE images (tile_data blob, tile_id text);"
          "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,"
          " map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = "
          "map.tile_id;";
      break;
    case Layout::kViewAliasNoIndex:
      schema =
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);"
          "CREATE TABLE images (tile_data blob, tile_id text);"
          "CREATE VIEW tiles AS SELECT m.zoom_level AS zoom_level, m.tile_column AS tile_column,"
          " m.tile_row AS tile_row, i.tile_data AS tile_data FROM map AS m JOIN images AS i USING (tile_id);";
      break;
    case Layout::kNoTiles:
      schema = "CREATE TABLE metadata (name text, value text);";
      break;
  }
  // SQLite does not change these settings inside a transaction, so they come before BEGIN. They
  // give up crash recovery for speed.
  if (auto s = builder.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"); !s) return fail(s.error());
  if (auto s = builder.exec(schema); !s) return fail(s.error());
  // One transaction around the inserts saves a commit per row. The schema is in place by now,
  // which prepare() needs because SQLite compiles statements against existing tables.
  if (auto s = builder.exec("BEGIN"); !s) return fail(s.error());
  if (auto s = builder.prepare(); !s) return fail(s.error());
  return builder;
}

// The source is left with null handles, so its destructor finalizes and closes nothing.
MbtilesBuilder::MbtilesBuilder(MbtilesBuilder&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_layout(other.m_layout),
      m_tile(std::exchange(other.m_tile, nullptr)),
      m_image(std::exchange(other.m_image, nullptr)),
      m_meta(std::exchange(other.m_meta, nullptr)),
      m_image_ids(std::move(other.m_image_ids)) {}

MbtilesBuilder::~MbtilesBuilder() {
  // Statements go first, since sqlite3_close() refuses with SQLITE_BUSY while one is still open.
  // Finalizing null does nothing, which covers kNoTiles and a prepare() that stopped early.
  sqlite3_finalize(m_tile);
  sqlite3_finalize(m_image);
  sqlite3_finalize(m_meta);
  if (m_db != nullptr) sqlite3_close(m_db);
}

Status MbtilesBuilder::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being handed back to sqlite3_free().
    std::string text = message != nullptr ? message : "unknown";
    sqlite3_free(message);
    return fail(text);
  }
  return ok();
}

Status MbtilesBuilder::prepare() {
  const char* tile_sql = nullptr;
  switch (m_layout) {
    case Layout::kTable:
    case Layout::kTableNoIndex:
      tile_sql = "INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)";
      break;
    case Layout::kView:
    case Layout::kViewNoIndex:
    case Layout::kViewAliasNoIndex:
      // A plain view cannot be inserted into, so tiles go to the tables behind it. OR IGNORE drops
      // a repeated image where images_id is unique; without that index m_image_ids does the job in
      // tile_tms().
      tile_sql = "INSERT INTO map (zoom_level, tile_column, tile_row, tile_id) VALUES (?1, ?2, ?3, ?4)";
      if (sqlite3_prepare_v2(m_db, "INSERT OR IGNORE INTO images (tile_data, tile_id) VALUES (?1, ?2)", -1, &m_image,
                             nullptr) != SQLITE_OK) {
        return fail(sqlite3_errmsg(m_db));
      }
      break;
    // m_tile stays null here, and tile_tms() takes that as the sign to refuse tiles.
    case Layout::kNoTiles:
      break;
  }
  if (tile_sql != nullptr && sqlite3_prepare_v2(m_db, tile_sql, -1, &m_tile, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(m_db));
  if (sqlite3_prepare_v2(m_db, "INSERT INTO metadata (name, value) VALUES (?1, ?2)", -1, &m_meta, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(m_db));
  }
  return ok();
}

Status MbtilesBuilder::metadata(const std::string& name, const std::string& value) {
  // A stepped statement must be reset before it accepts new bindings. Names may repeat, as no
  // layout puts a unique index on metadata.
  sqlite3_reset(m_meta);
  sqlite3_bind_text(m_meta, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(m_meta, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(m_meta) != SQLITE_DONE) return fail(sqlite3_errmsg(m_db));
  return ok();
}

// Stores one row exactly as given. With a unique index a repeated address makes the step fail;
// without one a second row is added.
Status MbtilesBuilder::tile_tms(std::int64_t z, std::int64_t x, std::int64_t tms_row,
                                std::span<const std::uint8_t> data) {
  if (m_tile == nullptr) return fail("this layout has no tiles");
  sqlite3_reset(m_tile);
  sqlite3_bind_int64(m_tile, 1, z);
  sqlite3_bind_int64(m_tile, 2, x);
  sqlite3_bind_int64(m_tile, 3, tms_row);
  if (m_layout == Layout::kView || m_layout == Layout::kViewNoIndex || m_layout == Layout::kViewAliasNoIndex) {
    // Content-addressed, as deduplicating writers do.
    const std::string id =
        std::to_string(crc32(0, data.data(), static_cast<uInt>(data.size()))) + "-" + std::to_string(data.size());
    // The id is the CRC-32 and the length, so the nine bytes "123456789" become "3421780262-9".
    // kView always tries the insert and leaves repeats to its index; the other views insert when
    // the id is new to the set.
    if (m_layout == Layout::kView || m_image_ids.insert(id).second) {
      sqlite3_reset(m_image);
      // SQLITE_STATIC skips a copy of the tile, so the caller's bytes must stay alive through the
      // step below.
      sqlite3_bind_blob(m_image, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(m_image, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(m_image) != SQLITE_DONE) return fail(sqlite3_errmsg(m_db));
    }
    sqlite3_bind_text(m_tile, 4, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_blob(m_tile, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  }
  if (sqlite3_step(m_tile) != SQLITE_DONE) return fail(sqlite3_errmsg(m_db));
  return ok();
}

Status MbtilesBuilder::tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::span<const std::uint8_t> data) {
  // TMS counts rows from the south: at zoom 2, y 1 becomes 4 - 1 - 1 = row 2. Signed 64-bit
  // arithmetic turns a y beyond the last row into a negative row instead of wrapping.
  const std::int64_t n = std::int64_t{1} << z;
  return tile_tms(z, x, n - 1 - y, data);
}

Status MbtilesBuilder::finish() { return exec("COMMIT"); }

// The state moves by a fixed step and the mixing touches a copy, so the sequence depends on the
// seed alone.
std::uint64_t Random::next() {
  // splitmix64
  std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Takes one draw per eight bytes and one more for a shorter tail, so 13 bytes cost two draws and
// an empty span none. memcpy keeps the host's byte order and needs no alignment.
void Random::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = next();
    std::memcpy(out.data() + i, &v, 8);
  }
  if (i < out.size()) {
    const std::uint64_t v = next();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

std::vector<std::uint8_t> fake_tile(const std::string& kind, std::size_t size, Random& random) {
  std::vector<std::uint8_t> prefix;
  if (kind == "png") prefix = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (kind == "jpeg") prefix = {0xff, 0xd8, 0xff, 0xe0};
  if (kind == "webp") prefix = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  if (kind == "mvt") prefix = {0x1a};
  // Here size is the length before compression, so the result has a different length. At least two
  // bytes leave one random byte after the one-byte mvt prefix.
  if (kind == "gzip") {
    // A real gzip member around plain protobuf-looking bytes.
    std::vector<std::uint8_t> plain = fake_tile("mvt", std::max<std::size_t>(size, 2), random);
    // compressBound() allows for the smaller zlib wrapper; the extra 32 bytes make room for the
    // gzip header and trailer, so a single Z_FINISH call can complete.
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(plain.size())) + 32);
    z_stream stream{};
    // Adding 16 to the window bits of 15 asks zlib for a gzip wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = plain.data();
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }
  // A size below the signature length is raised to it: "png" with size 3 gives 8 bytes. An unknown
  // kind has no prefix and gives purely random bytes.
  std::vector<std::uint8_t> out(std::max(size, prefix.size()));
  random.fill(out);
  std::copy(prefix.begin(), prefix.end(), out.begin());
  return out;
}

}  // namespace quillet::pmtiles::testing
