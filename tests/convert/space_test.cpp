#include <gtest/gtest.h>

#include "convert/space.hpp"

namespace quillet {
namespace {

TEST(Space, sizes_in_decimal_units) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 KB"},
               {9949, "9.9 KB"},
               {9950, "10 KB"},
               {930000000, "930 MB"},
               {71253798912, "71 GB"},
               {74120232960, "74 GB"},
               {7412023296, "7.4 GB"},
               {999499999, "999 MB"},
               {999500000, "1.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(decimal_size(c.bytes), c.text) << c.bytes;
}

TEST(Space, the_refusal_gives_both_figures_and_a_way_out) {
  EXPECT_EQ(no_room_message("map.tif", "/data/out", 74120232960, 71253798912, true),
            "“map.tif” needs about 74 GB of free space in “out”, 71 GB is free: choose a smaller zoom range or "
            "another folder.");
  EXPECT_EQ(no_room_message("map.tif", "/data/out/", 2000000, 1000000, false),
            "“map.tif” needs about 2.0 MB of free space in “out”, 1.0 MB is free: free some space or choose another "
            "folder.");
}

TEST(Space, gdal_free_space_text_becomes_ours) {
  const std::string gdal =
      "gdalwarp failed: ERROR 3: /data/out/map.__tmp.tif: Free disk space available is 71253798912 bytes, whereas "
      "74120232960 are at least necessary. You can disable this check by defining the CHECK_DISK_FREE_SPACE "
      "configuration option to FALSE.";
  const auto refusal = find_free_space_refusal(gdal);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->free, 71253798912U);
  EXPECT_EQ(refusal->needed, 74120232960U);
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> said;
  } cases[] = {
      {"GDAL's check", gdal,
       "“map.tif” needs about 74 GB of free space in “out”, 71 GB is free: choose a smaller zoom range or another "
       "folder."},
      {"a full disk", "gdalwarp failed: ERROR 1: _tiffWriteProc:No space left on device",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"a full disk on Windows", "gdal_translate failed: ERROR 1: There is not enough space on the disk.",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"a full disk under the tile writer",
       "gdalwarp failed: ERROR 1: Failure when inserting partial tile (row=218,col=145) at zoom_level=9 : database or "
       "disk is full",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"another failure", "gdalwarp failed: ERROR 1: Too many points failed to transform", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto said = out_of_space_message(c.text, "map.tif", "/data/out", true);
    EXPECT_EQ(said, c.said) << c.what;
    if (!said) continue;
    for (const char* gdal_words : {"CHECK_DISK_FREE_SPACE", "Free disk space available", "ERROR", "bytes"}) {
      EXPECT_EQ(said->find(gdal_words), std::string::npos) << c.what << ": " << *said;
    }
  }
}

}  // namespace
}  // namespace quillet
