// Where a package's data lie: conf.cdi beside conf.xml, root.json's fullExtent, and both read
// from real packages.

#include <gtest/gtest.h>

#include "tpk/cache_v2.hpp"
#include "tpk/conf_cdi.hpp"
#include "tpk/package_check.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

using Extent = std::optional<std::array<double, 4>>;

// Wraps the given corner elements in the rest of a conf.cdi, so a case differs from a good file in
// its corners alone.
std::string envelope(const std::string& inside) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><EnvelopeN xsi:type='typens:EnvelopeN' "
         "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>" +
         inside + "<SpatialReference><WKID>102100</WKID></SpatialReference></EnvelopeN>";
}

// Either all four corners are usable or there is no extent; a partly read box would put the data
// in the wrong place. Numbers may have spaces around them, but "3,5" is refused and not cut to 3,
// and a box whose XMin equals its XMax has no width and gives nothing.
TEST(ConfCdi, the_envelope_is_read_or_nothing_is) {
  const std::vector<std::tuple<const char*, std::string, Extent>> cases = {
      {"as ArcGIS writes it",
       envelope("<XMin>-13130742.317680812</XMin><YMin>4011709.4414442461</YMin>"
                "<XMax>-12902044.076493561</XMax><YMax>4197641.814282041</YMax>"),
       std::array{-13130742.317680812, 4011709.4414442461, -12902044.076493561, 4197641.814282041}},
      {"spaces around the numbers", envelope("<XMin> 1 </XMin><YMin>\n2</YMin><XMax>3\t</XMax><YMax>4</YMax>"),
       std::array{1.0, 2.0, 3.0, 4.0}},
      {"a corner missing", envelope("<XMin>1</XMin><YMin>2</YMin><XMax>3</XMax>"), std::nullopt},
      {"not a number", envelope("<XMin>1</XMin><YMin>2</YMin><XMax>3,5</XMax><YMax>4</YMax>"), std::nullopt},
      {"NaN", envelope("<XMin>nan</XMin><YMin>2</YMin><XMax>3</XMax><YMax>4</YMax>"), std::nullopt},
      {"an empty box", envelope("<XMin>3</XMin><YMin>2</YMin><XMax>3</XMax><YMax>4</YMax>"), std::nullopt},
      {"not XML", "XMin 1 YMin 2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& [name, text, extent] : cases) {
    SCOPED_TRACE(name);
    // An exact comparison, as each number must parse to the same double as the literal.
    EXPECT_EQ(parse_conf_cdi_extent(text), extent);
  }
}

// Corners have to be JSON numbers with each minimum below its maximum.
TEST(RootJson, the_full_extent_is_read_when_whole) {
  const std::vector<std::tuple<const char*, std::string, Extent>> cases = {
      {"given", R"({"fullExtent":{"xmin":-10,"ymin":-20,"xmax":30,"ymax":40,"spatialReference":{"wkid":102100}}})",
       std::array{-10.0, -20.0, 30.0, 40.0}},
      {"a corner missing", R"({"fullExtent":{"xmin":-10,"ymin":-20,"xmax":30}})", std::nullopt},
      {"a corner as text", R"({"fullExtent":{"xmin":"-10","ymin":-20,"xmax":30,"ymax":40}})", std::nullopt},
      {"upside down", R"({"fullExtent":{"xmin":-10,"ymin":40,"xmax":30,"ymax":-20}})", std::nullopt},
      {"absent", "{}", std::nullopt},
  };
  for (const auto& [name, text, extent] : cases) {
    SCOPED_TRACE(name);
    auto cache = parse_root_json(text);
    // A bad extent is no reason to refuse the package: the parse succeeds and full_extent stays
    // empty.
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(cache->full_extent, extent);
  }
}

// Follows the extent through inspect_package_file() for both kinds of package, in the order min x,
// min y, max x, max y.
TEST(PackageExtent, real_packages_say_where_their_data_lie) {
  // Both folders are macros that the build must define.
  const std::filesystem::path tpk = QUILLET_TPK_TEST_DATA;
  const std::filesystem::path tpkx = QUILLET_TPKX_TEST_DATA;
  struct Case {
    std::filesystem::path file;
    std::string_view package;
    Extent extent;  // to a metre
  };
  const std::vector<Case> cases = {
      // root.json's fullExtent
      {tpkx / "esri_usa_z0-5.tpkx", kTpkxPackage, std::array{-19839092.0, 2146082.0, -7454985.0, 11542625.0}},
      // conf.cdi beside conf.xml, classic storage
      {tpk / "ecoregions_v1_png_z0-3.tpk", kTpkPackage, std::array{-13130742.0, 4011709.0, -12902044.0, 4197642.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto facts = inspect_package_file(c.file, c.package);
    ASSERT_TRUE(facts) << facts.error();
    // Has to stop the test when there is no extent, since the loop below dereferences it.
    ASSERT_TRUE(facts->extent.has_value());
    // The expected corners are rounded to whole metres, hence the tolerance of 1.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*facts->extent)[i], (*c.extent)[i], 1.0) << i;
    auto levels = check_package_file(c.file, c.package);
    ASSERT_TRUE(levels);
    // Two functions report the levels of a package, and they must agree on the same file.
    EXPECT_EQ(*levels, facts->levels);
  }
}

}  // namespace
}  // namespace quillet
