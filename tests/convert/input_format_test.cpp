/*
 * Writes short headers into a temporary directory and checks whether require_geotiff and
 * require_mbtiles accept them. Both answer by the leading bytes, so the same content is tried
 * under either extension. The second test keeps one good map.tif and varies the files beside it,
 * because GDAL-style overviews and masks are checked along with the main file.
 */
#include "convert/input_format.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before a check opens the file. Opening truncates, so a later case replaces an earlier one.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(InputFormat, content_decides_not_the_name) {
  test::TempDir dir("quillet-input-format");
  struct Case {
    const char* what;
    // The headers hold zero bytes, so they are built with a length; a plain literal would stop at
    // the first zero.
    std::string bytes;
    bool geotiff, mbtiles;
  };
  const Case cases[] = {
      {"classic TIFF, little-endian", std::string("II*\0\x08\0\0\0", 8), true, false},
      {"classic TIFF, big-endian", std::string("MM\0*\0\0\0\x08", 8), true, false},
      {"BigTIFF", std::string("II+\0\x08\0\0\0", 8), true, false},
      {"BigTIFF, big-endian", std::string("MM\0+\0\x08\0\0", 8), true, false},
      {"SQLite", std::string("SQLite format 3\0\x10\0", 18), false, true},
      {"VRT", "<VRTDataset rasterXSize=\"1\"", false, false},
      {"three bytes of a TIFF header", "II*", false, false},
      {"SQLite without its terminating zero", "SQLite format 3", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    write(dir / "in.tif", c.bytes);
    EXPECT_EQ(require_geotiff(dir / "in.tif").has_value(), c.geotiff) << c.what;
    write(dir / "in.mbtiles", c.bytes);
    EXPECT_EQ(require_mbtiles(dir / "in.mbtiles").has_value(), c.mbtiles) << c.what;
  }
  // A missing file is for the step that opens it to name.
  EXPECT_TRUE(require_geotiff(dir / "absent.tif"));
  EXPECT_TRUE(require_mbtiles(dir / "absent.mbtiles"));
}

TEST(InputFormat, side_files_are_tiffs_of_their_own) {
  test::TempDir dir("quillet-input-format");
  const std::string tiff("II*\0\x08\0\0\0", 8);
  write(dir / "map.tif", tiff);
  struct Case {
    std::vector<std::pair<std::string, std::string>> sides;
    // Sides named .ovr or .msk after the full file name must be TIFFs, in any letter case and when
    // nested, as in map.tif.msk.ovr. The .aux.xml and map.ovr are left alone.
    std::string refused;  // the side file named, or "" when accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{"map.tif.ovr", tiff}, {"map.tif.msk", tiff}, {"map.tif.ovr.ovr", tiff}}, ""},
      {{{"map.tif.aux.xml", "<PAMDataset/>"}, {"map.ovr", "not ours to check"}}, ""},
      {{{"map.tif.ovr", "<VRTDataset/>"}}, "map.tif.ovr"},
      {{{"Map.Tif.Msk", "<VRTDataset/>"}}, "Map.Tif.Msk"},
      {{{"map.tif.msk", tiff}, {"map.tif.msk.ovr", "x"}}, "map.tif.msk.ovr"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, bytes] : c.sides) write(dir / name, bytes);
    const Status st = require_geotiff(dir / "map.tif");
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st) << c.refused;
      EXPECT_TRUE(st.error().starts_with("\u201C" + c.refused + "\u201D beside \u201Cmap.tif\u201D is not a GeoTIFF"))
          << st.error();
    }
    // The directory is shared by all cases, so a side file left behind would decide the next one.
    for (const auto& [name, bytes] : c.sides) fs::remove(dir / name);
  }
}

}  // namespace
}  // namespace quillet
