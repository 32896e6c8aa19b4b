#pragma once
// The tiles of an MBTiles file the chain is still building: the places a level holds, one
// tile's bytes, tiles added a level at a time, and every tile replaced at once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mbtiles/connection.hpp"

namespace quillet {

// A tile by its place as the file stores it: the row counts from the south.
struct TileKey {
  uint32_t zoom = 0;
  uint32_t column = 0;
  uint32_t row = 0;
  auto operator<=>(const TileKey&) const = default;
};

// The tile as a web map names it, rows from the north: "z/x/y".
std::string xyz_name(const TileKey& key);

struct StoredTile {
  TileKey key;
  std::span<const uint8_t> data;
};

class TileStore {
 public:
  enum class Access { kRead, kWrite };

  // "can't open “name”: …". Readers side by side wait for each other rather than fail.
  static Result<TileStore> open(const std::filesystem::path& path, Access access);

  // The places of the level's tiles that hold bytes, by column then row.
  Result<std::vector<TileKey>> keys_at(uint32_t zoom);
  // The places of every tile above `zoom`.
  Result<std::vector<TileKey>> keys_above(uint32_t zoom);
  // The tile's bytes into `out` (reused); false when no tile is there.
  Result<bool> read(const TileKey& key, std::vector<uint8_t>& out);

  // Adds the tiles, replacing any at the same places, in one transaction, and widens the
  // declared minzoom to take them in. "writing tiles: …".
  Status add(std::span<const StoredTile> tiles);

  // Every tile of the file replaced by those staged, at `commit_replacement`; until then the
  // file reads as it was, and a store dropped before it leaves the file as it was.
  Status begin_replacement();
  Status stage_replacement(const StoredTile& tile);
  // The declared zoom range becomes the new tiles'.
  Status commit_replacement();

  TileStore(TileStore&&) noexcept;
  TileStore& operator=(TileStore&&) = delete;
  TileStore(const TileStore&) = delete;
  ~TileStore();

 private:
  explicit TileStore(mbtiles::Connection connection) : m_connection(std::move(connection)) {}
  Result<std::vector<TileKey>> keys(const char* sql, uint32_t zoom);

  mbtiles::Connection m_connection;
  sqlite3_stmt* m_read = nullptr;
  sqlite3_stmt* m_stage = nullptr;
  bool m_replacing = false;
};

}  // namespace quillet
