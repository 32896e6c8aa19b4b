// The archive writer fed a stream of tiles, against the packer reading the same tiles from an
// MBTiles file: the same archive whatever order the tiles come in, with repeats stored once and
// a tile given twice keeping its last bytes.
#include "pmtiles/archive_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pmtiles/convert.hpp"
#include "pmtiles/inspect.hpp"
#include "support/mbtiles_builder.hpp"

namespace quillet::pmtiles {
namespace {

namespace fs = std::filesystem;

struct Tile {
  TileCoord at;
  std::vector<std::uint8_t> bytes;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::uint8_t> png(std::uint32_t marker, std::size_t size) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  out.resize(size, static_cast<std::uint8_t>(marker));
  out[8] = static_cast<std::uint8_t>(marker >> 8);
  return out;
}

// Three levels, one content in four shared, the last tile given again with other bytes.
std::vector<Tile> sample_tiles() {
  std::vector<Tile> tiles;
  for (std::uint32_t z = 3; z <= 5; ++z) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = 0; x < n; x += 1 + z % 2) {
      for (std::uint32_t y = 0; y < n; ++y) {
        const std::uint32_t marker = (x * 7 + y) % 4 == 0 ? 1 : z * 1000 + x * n + y;
        tiles.push_back({{z, x, y}, png(marker, 40 + marker % 300)});
      }
    }
  }
  tiles.push_back({tiles.front().at, png(99999, 77)});
  return tiles;
}

const MetadataRows kRows = {{"name", "t"}, {"format", "png"}, {"bounds", "-180,-85,180,85"}};

std::string through_packer(const fs::path& dir, const std::vector<Tile>& tiles, const ZoomFilter& zoom) {
  auto builder = testing::MbtilesBuilder::create(dir / "in.mbtiles", testing::Layout::kTable);
  EXPECT_TRUE(builder) << builder.error();
  for (const auto& [name, value] : kRows) EXPECT_TRUE(builder->metadata(name, value));
  // The database holds one row per tile: the last one given, as the stream means it.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    const bool replaced = std::any_of(tiles.begin() + static_cast<std::ptrdiff_t>(i) + 1, tiles.end(),
                                      [&](const Tile& later) { return later.at == t.at; });
    if (replaced) continue;
    EXPECT_TRUE(builder->tile(t.at.z, t.at.x, t.at.y, t.bytes));
  }
  EXPECT_TRUE(builder->finish());
  auto packed = convert_mbtiles(dir / "in.mbtiles", dir / "packed.pmtiles", dir / "packed.tmp", {}, zoom);
  EXPECT_TRUE(packed) << packed.error();
  return read_all(dir / "packed.pmtiles");
}

std::string streamed(const fs::path& dir, const std::vector<Tile>& tiles, const ZoomFilter& zoom) {
  ArchiveWriter writer(WriterOptions{dir / "in", dir / "streamed.pmtiles", zoom, nullptr, nullptr, nullptr});
  EXPECT_TRUE(writer.create(dir / "streamed.pmtiles"));
  for (const Tile& t : tiles) EXPECT_TRUE(writer.add_tile(t.at, t.bytes));
  auto summary = writer.finish(TilesetRows{"png", "-180,-85,180,85", std::nullopt, kRows});
  EXPECT_TRUE(summary) << summary.error();
  EXPECT_FALSE(fs::exists(dir / "streamed.pmtiles.spill"));
  return read_all(dir / "streamed.pmtiles");
}

TEST(PmtilesArchiveWriter, streamed_tiles_in_any_order_give_the_packers_archive) {
  const fs::path dir = fs::temp_directory_path() /
                       ("pmtiles-writer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(dir);
  const std::vector<Tile> tiles = sample_tiles();
  for (const ZoomFilter& zoom : {ZoomFilter{}, ZoomFilter{4, 4}, ZoomFilter{std::nullopt, 4}}) {
    SCOPED_TRACE(std::to_string(zoom.min.value_or(0)) + "-" + std::to_string(zoom.max.value_or(99)));
    const std::string expected = through_packer(dir, tiles, zoom);
    ASSERT_FALSE(expected.empty());
    // Storage order, reversed and shuffled: only the last bytes given for a tile count.
    std::vector<Tile> reversed(tiles.rbegin() + 1, tiles.rend());
    reversed.push_back(tiles.back());
    std::vector<Tile> shuffled(tiles.begin(), tiles.end() - 1);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    shuffled.push_back(tiles.back());
    const std::vector<const std::vector<Tile>*> orders = {&tiles, &reversed, &shuffled};
    for (std::size_t i = 0; i < orders.size(); ++i) EXPECT_TRUE(streamed(dir, *orders[i], zoom) == expected) << i;
    auto source = file_source(dir / "streamed.pmtiles");
    ASSERT_TRUE(source);
    auto summary = verify_archive(*source);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_LT(summary->tile_contents, summary->addressed_tiles);
  }
  fs::remove_all(dir);
}

// Tiles whose bytes the source keeps are read from it again at the end instead of being spilled:
// the same archive, and a source that cannot give them back fails the archive with its text.
TEST(PmtilesArchiveWriter, tiles_read_back_from_the_source_give_the_same_archive) {
  const fs::path dir = fs::temp_directory_path() / "pmtiles-writer-source";
  fs::create_directories(dir);
  const std::vector<Tile> tiles = sample_tiles();
  const std::string expected = streamed(dir, tiles, {});
  // The source: every tile's bytes end to end, the odd tiles added with their place in it.
  std::vector<std::uint8_t> source;
  std::vector<std::uint64_t> at;
  for (const Tile& t : tiles) {
    at.push_back(source.size());
    source.insert(source.end(), t.bytes.begin(), t.bytes.end());
  }
  struct Case {
    bool source_fails;
    bool source_changed;
    std::string error;
  };
  for (const Case& c :
       {Case{false, false, ""}, Case{true, false, "the source is gone"},
        Case{false, true,
             "“in” changed while it was being converted; convert it again once nothing is writing to it"}}) {
    std::size_t reads = 0;
    WriterOptions options{dir / "in", dir / "back.pmtiles", {}, nullptr, nullptr, nullptr};
    options.read_source = [&](std::uint64_t from, std::span<std::uint8_t> out) -> Status {
      ++reads;
      if (c.source_fails) return fail("the source is gone");
      if (from + out.size() > source.size()) return fail("read past the source");
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), out.size(), out.begin());
      // Another program rewrote the file after its tiles were indexed.
      if (c.source_changed && !out.empty()) out[out.size() / 2] ^= 0x5a;
      return ok();
    };
    ArchiveWriter writer(options);
    ASSERT_TRUE(writer.create(dir / "back.pmtiles"));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const Status added = i % 2 == 1 ? writer.add_tile_from(tiles[i].at, tiles[i].bytes, at[i])
                                      : writer.add_tile(tiles[i].at, tiles[i].bytes);
      ASSERT_TRUE(added);
    }
    auto summary = writer.finish(TilesetRows{"png", "-180,-85,180,85", std::nullopt, kRows});
    EXPECT_GT(reads, 0u);
    if (c.source_fails || c.source_changed) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error(), c.error);
    } else {
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_TRUE(read_all(dir / "back.pmtiles") == expected);
    }
  }
  fs::remove_all(dir);
}

TEST(PmtilesArchiveWriter, a_stream_without_kept_tiles_is_refused_with_its_levels) {
  const fs::path dir = fs::temp_directory_path() / "pmtiles-writer-empty";
  fs::create_directories(dir);
  struct Case {
    ZoomFilter zoom;
    std::vector<Tile> tiles;
    std::string error;
  };
  const Case cases[] = {
      {{7, 8},
       {{{3, 1, 1}, png(1, 50)}, {{5, 1, 1}, png(2, 50)}},
       "\u201cin\u201d holds zoom 3\u20135; nothing in 7\u20138"},
      {{}, {{{3, 1, 1}, {}}}, "\u201cin\u201d holds no tiles: every tile is empty"},
      {{}, {}, "\u201cin\u201d holds no tiles"},
  };
  for (const Case& c : cases) {
    ArchiveWriter writer(WriterOptions{dir / "in", dir / "out.pmtiles", c.zoom, nullptr, nullptr, nullptr});
    ASSERT_TRUE(writer.create(dir / "out.pmtiles"));
    for (const Tile& t : c.tiles) ASSERT_TRUE(writer.add_tile(t.at, t.bytes));
    auto refused = writer.finish({});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::pmtiles
