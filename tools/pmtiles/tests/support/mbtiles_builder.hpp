#pragma once
// Writes MBTiles files for tests and the bench, in the layouts found in the wild.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"

namespace quillet::pmtiles::testing {

enum class Layout {
  kTable,             // tiles table with the unique (zoom, column, row) index
  kTableNoIndex,      // tiles table without any index
  kView,              // tiles is a view over map rows and deduplicated images
  kViewNoIndex,       // the same view over tables without any index
  kViewAliasNoIndex,  // as kViewNoIndex, the view written with table aliases and USING
  kNoTiles,           // metadata only
};

class MbtilesBuilder {
 public:
  static Result<MbtilesBuilder> create(const std::filesystem::path& path, Layout layout);
  MbtilesBuilder(MbtilesBuilder&& other) noexcept;
  MbtilesBuilder& operator=(MbtilesBuilder&&) = delete;
  MbtilesBuilder(const MbtilesBuilder&) = delete;
  ~MbtilesBuilder();

  Status metadata(const std::string& name, const std::string& value);
  // z, x and a TMS row, as MBTiles stores them; no range check, so bad files can be made.
  Status tile_tms(std::int64_t z, std::int64_t x, std::int64_t tms_row, std::span<const std::uint8_t> data);
  // Same with the row counted from the north.
  Status tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::span<const std::uint8_t> data);
  Status finish();

 private:
  MbtilesBuilder(sqlite3* db, Layout layout) : m_db(db), m_layout(layout) {}
  Status exec(const char* sql);
  Status prepare();

  sqlite3* m_db = nullptr;
  Layout m_layout;
  sqlite3_stmt* m_tile = nullptr;
  sqlite3_stmt* m_image = nullptr;
  sqlite3_stmt* m_meta = nullptr;
  // Image ids stored so far, where no unique index keeps them apart.
  std::unordered_set<std::string> m_image_ids;
};

// Deterministic bytes for fake tiles.
class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t next();
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  void fill(std::span<std::uint8_t> out);

 private:
  std::uint64_t m_state;
};

// A fake tile: the signature of `kind` ("png", "jpeg", "webp", "gzip", "mvt") then `size` bytes in total.
std::vector<std::uint8_t> fake_tile(const std::string& kind, std::size_t size, Random& random);

}  // namespace quillet::pmtiles::testing
