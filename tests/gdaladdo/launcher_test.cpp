/*
 * Checks the two decisions the launcher makes from its argument list, on small files made in a
 * temporary directory. gdaladdo_arguments adds an open option when the dataset holds WebP tiles,
 * and refusal gives a message when the file named as a dataset is no SQLite database. Both have to
 * find the dataset among options and level numbers, and both go by the file's content, not its
 * extension.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "launcher.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class LauncherTest : public ::testing::Test {
 protected:
  // Makes a database with just a tiles table and one tile. The blob is bound with its explicit
  // length, so zero bytes inside the tile survive.
  std::string make_mbtiles(const std::string& name, const std::string& first_tile) {
    const std::string path = (m_dir / name).string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (0,0,0,?1)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, first_tile.data(), static_cast<int>(first_tile.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return path;
  }

  // m_dir is initialised from m_temp, so this order of the two members has to stay.
  test::TempDir m_temp{"quillet-addo"};
  const fs::path m_dir = m_temp.path();
};

TEST_F(LauncherTest, webp_tiles_get_the_open_option_and_others_pass_through) {
  // The lengths 16 and 8 are given because a plain C string would end at the first zero byte of
  // the WebP header.
  const std::string webp = make_mbtiles("w.mbtiles", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  const std::string png = make_mbtiles("p.mbtiles", std::string("\x89PNG\r\n\x1a\n", 8));
  const std::string text = (m_dir / "plain.tif").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // launcher looks.
  std::ofstream(text) << "not a database";

  using Args = std::vector<std::string>;
  EXPECT_EQ(gdaladdo_arguments({webp}), (Args{"-oo", "TILE_FORMAT=WEBP", webp}));
  // The option goes directly before the dataset, leaving the arguments around it in place. A
  // TILE_FORMAT already given by the caller wins, as the next check shows.
  EXPECT_EQ(gdaladdo_arguments({"-r", "average", webp, "2", "4"}),
            (Args{"-r", "average", "-oo", "TILE_FORMAT=WEBP", webp, "2", "4"}));
  EXPECT_EQ(gdaladdo_arguments({"-oo", "TILE_FORMAT=PNG", webp}), (Args{"-oo", "TILE_FORMAT=PNG", webp}));
  EXPECT_EQ(gdaladdo_arguments({png}), (Args{png}));
  EXPECT_EQ(gdaladdo_arguments({text}), (Args{text}));
  EXPECT_EQ(gdaladdo_arguments({(m_dir / "missing.mbtiles").string()}), (Args{(m_dir / "missing.mbtiles").string()}));
  EXPECT_EQ(gdaladdo_arguments({"--help"}), (Args{"--help"}));
  EXPECT_TRUE(gdaladdo_arguments({}).empty());
}

TEST_F(LauncherTest, only_sqlite_datasets_are_opened) {
  const std::string mbtiles = make_mbtiles("w.mbtiles", "tile");
  const std::string vrt = (m_dir / "x.__tmp.mbtiles").string();
  std::ofstream(vrt) << "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"></VRTDataset>";
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // In the "--config" case the option takes two values, and the dataset behind them must still be
  // found. Arguments without a dataset are not refused.
  const Case cases[] = {
      {{mbtiles, "2", "4"}, false},
      {{"-r", "average", mbtiles}, false},
      {{vrt}, true},
      {{"-oo", "TILE_FORMAT=WEBP", vrt, "2"}, true},
      {{"--config", "A", "B", vrt}, true},
      {{(m_dir / "missing.mbtiles").string()}, false},  // gdaladdo's own words for a missing file
      {{"--help"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto refused = refusal(c.args);
    EXPECT_EQ(refused.has_value(), c.refused) << testing::PrintToString(c.args);
    if (refused) {
      EXPECT_NE(refused->find("is not an MBTiles database"), std::string::npos) << *refused;
    }
  }
}

}  // namespace
}  // namespace quillet
