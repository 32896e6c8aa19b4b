#include "pmtiles/convert.hpp"

#include <gtest/gtest.h>

namespace quillet::pmtiles {
namespace {

TEST(PmtilesConvert, messages_name_files_by_their_last_component) {
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/data/maps/world.mbtiles", "world.mbtiles"},
      {"world.mbtiles", "world.mbtiles"},
      {"/data/maps/", "maps"},
      {"/data/maps/.", "maps"},
      {"", "file"},
      {"/", "file"},
      {"/data/caf\xc3\xa9.mbtiles", "caf\xc3\xa9.mbtiles"},
      {"/data/\xff\xfe.mbtiles", "file"},
      {"/data/\xc3.mbtiles", "file"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(display_name(path), want) << path;
}

TEST(PmtilesConvert, the_temp_file_sits_beside_the_output_with_the_pid) {
  EXPECT_EQ(temp_path_for("/out/map.pmtiles", 4242), std::filesystem::path("/out/map.pmtiles.tmp-4242"));
  EXPECT_EQ(temp_path_for("map.pmtiles", 7).parent_path(), std::filesystem::path());
}

}  // namespace
}  // namespace quillet::pmtiles
