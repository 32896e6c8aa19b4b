#include "pmtiles/convert.hpp"

#include <gtest/gtest.h>

namespace quillet::pmtiles {
namespace {

TEST(PmtilesConvert, the_temp_file_sits_beside_the_output_with_the_pid) {
  EXPECT_EQ(temp_path_for("/out/map.pmtiles", 4242), std::filesystem::path("/out/map.pmtiles.tmp-4242"));
  EXPECT_EQ(temp_path_for("map.pmtiles", 7).parent_path(), std::filesystem::path());
}

}  // namespace
}  // namespace quillet::pmtiles
