// The V2 cache description (root.json, or conf.xml with V2 storage) and the checks that place
// its levels on web zooms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tpk/cache_v2.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::root_json;
using testing::RootJsonOptions;
using testing::web_lods;

// Parses the fixture's JSON for tests that need a valid description. If parsing fails, the test is
// marked failed and gets a default V2Cache, so the error result is not dereferenced.
V2Cache parsed(const RootJsonOptions& options) {
  auto cache = parse_root_json(root_json(options));
  EXPECT_TRUE(cache) << cache.error();
  return cache ? *cache : V2Cache{};
}

// Sets values that differ from the defaults for the format and the folder, so a reader that
// ignored those members would be noticed.
TEST(RootJson, reads_the_facts_that_decide_the_conversion) {
  RootJsonOptions options;
  options.lods = web_lods(0, 2);
  options.format = "MIXED";
  options.bundles_path = "./tiles";
  const V2Cache cache = parsed(options);
  EXPECT_EQ(cache.storage_format, "esriMapCacheStorageModeCompactV2");
  EXPECT_EQ(cache.packet_size, 128u);
  EXPECT_EQ(cache.tile_cols, 256u);
  EXPECT_EQ(cache.tile_rows, 256u);
  // Both codes are kept, wkid before latestWkid, since either may be the one that says Web
  // Mercator.
  EXPECT_EQ(cache.wkids, (std::vector<int64_t>{102100, 3857}));
  EXPECT_DOUBLE_EQ(cache.origin_x, -20037508.342787);
  EXPECT_DOUBLE_EQ(cache.origin_y, 20037508.342787);
  // Stops the test here if levels are missing, because levels[2] is read next.
  ASSERT_EQ(cache.levels.size(), 3u);
  EXPECT_EQ(cache.levels[2].level_id, 2u);
  // Resolution halves with each zoom, so level 2 has a quarter of level 0's: about 39135.76.
  EXPECT_DOUBLE_EQ(cache.levels[2].resolution, 156543.03392804097 / 4);
  EXPECT_EQ(cache.tile_format, "MIXED");
  EXPECT_EQ(cache.bundles_path, "./tiles");
}

// Reading is lenient about single members: a wrong one is treated like a missing one and the parse
// still succeeds. It is left to plan_v2_cache() to refuse a description that can't be used.
TEST(RootJson, members_missing_or_of_the_wrong_type_keep_their_defaults) {
  // Covers text where a number belongs, a negative size, an array for the origin and an object for
  // the level list. A level counts only with both a whole-number id and a resolution, so level 1.5
  // is dropped.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty object", "{}"},
      {"wrong types", R"({"storageInfo":"x","tileInfo":{"rows":"256","cols":-1,"origin":[1,2],"lods":{"level":0},)"
                      R"("spatialReference":{"wkid":"3857"}},"tileImageInfo":{"format":7},"tileBundlesPath":null})"},
      {"lods without their numbers",
       R"({"tileInfo":{"lods":[{"level":0},{"resolution":1.0},{"level":1.5,"resolution":1}]}})"},
  };
  for (const auto& [name, text] : cases) {
    auto cache = parse_root_json(text);
    ASSERT_TRUE(cache) << name << ": " << cache.error();
    EXPECT_EQ(cache->storage_format, "") << name;
    EXPECT_EQ(cache->tile_cols, 256u) << name;
    EXPECT_EQ(cache->tile_rows, 256u) << name;
    EXPECT_TRUE(cache->wkids.empty()) << name;
    EXPECT_EQ(cache->origin_x, 0.0) << name;
    EXPECT_TRUE(cache->levels.empty()) << name;
    EXPECT_EQ(cache->tile_format, "") << name;
    // The folder's default is "tile", not empty, so a root.json without tileBundlesPath still
    // leads to the bundles.
    EXPECT_EQ(cache->bundles_path, "tile") << name;
  }
  // The package-wide reference stands in when the tiling scheme has none.
  auto outer = parse_root_json(R"({"spatialReference":{"wkid":102100},"tileInfo":{}})");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->wkids, std::vector<int64_t>{102100});
}

// The text must be complete JSON no deeper than 64 levels; the limit keeps nested input from using
// up the stack.
TEST(RootJson, refused_texts) {
  // 65 brackets are one more than allowed, and they are balanced, so depth is the sole reason to
  // refuse.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Brackets inside a string are not nesting, so 100 of them must pass.
  const std::string deep_in_string = R"({"a":")" + std::string(100, '[') + R"("})";
  EXPECT_TRUE(parse_root_json(deep_in_string));
  for (const std::string& text : {std::string("not json"), std::string("{\"a\":"), deep, std::string("")}) {
    auto cache = parse_root_json(text);
    ASSERT_FALSE(cache) << text;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(cache.error().rfind("root.json parse error: ", 0), 0u) << cache.error();
  }
  EXPECT_EQ(parse_root_json(deep).error(), "root.json parse error: JSON nested deeper than 64 levels");
}

// Zoom z has resolution r0 / 2^z, and a small deviation is allowed: r0 / 32 is zoom 5 and still is
// when 0.5 % off, but not at 2 %. r0 / 3 falls between zooms 1 and 2 and has no zoom.
TEST(CacheV2, web_zoom_of_a_resolution) {
  // Metres per pixel when one 256 px tile spans the whole Web Mercator world.
  const double r0 = 156543.03392804097;
  // The upper end is zoom 26, the same limit as the bundle walk has. Zero, negative, NaN and
  // infinite values must give nullopt, since no zoom can be worked out from them.
  const std::vector<std::pair<double, std::optional<uint32_t>>> cases = {
      {r0, 0u},
      {156543.033928, 0u},
      {r0 / 32 * 1.005, 5u},
      {r0 / 32 * 1.02, std::nullopt},
      {r0 / 3, std::nullopt},
      {r0 * 2, std::nullopt},
      {std::ldexp(r0, -26), 26u},
      {std::ldexp(r0, -27), std::nullopt},
      {std::ldexp(r0, -31), std::nullopt},
      {std::ldexp(r0, -32), std::nullopt},
      {0.0, std::nullopt},
      {-r0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [resolution, zoom] : cases) EXPECT_EQ(web_zoom_of(resolution), zoom) << resolution;
}

// The zoom comes from a level's resolution and not from its id, and the zoom range from levels
// that have bundles, not from those merely listed.
TEST(CacheV2, accepted_plans_map_levels_to_zooms_by_resolution) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, double>> lods;
    std::vector<std::string> bundles;
    // Each path with its address, where the level is already replaced by the web zoom. The order
    // is that of the bundles given.
    std::vector<V2Bundle> expected;
    uint32_t min_zoom, max_zoom;
  };
  // In the second case ids 0 to 2 stand at zooms 7 to 9, so L02 becomes 9 and L01 becomes 8. L00
  // has no bundle, which is why the lowest zoom is 8 and not 7.
  const std::vector<Case> cases = {
      {"levels listed beyond those present",
       web_lods(0, 23),
       {"tile/L00/R0000C0000.bundle", "tile/L05/R0000C0000.bundle"},
       {{"tile/L00/R0000C0000.bundle", {0, 0, 0}}, {"tile/L05/R0000C0000.bundle", {5, 0, 0}}},
       0,
       5},
      {"level ids that are not zooms",
       web_lods(0, 2, 7),
       {"tile/L02/R0000C0000.bundle", "tile/L01/R0000C0000.bundle"},
       {{"tile/L02/R0000C0000.bundle", {9, 0, 0}}, {"tile/L01/R0000C0000.bundle", {8, 0, 0}}},
       8,
       9},
      {"a bundle away from the corner",
       web_lods(9, 9),
       {"tile/L09/R0080C0100.bundle"},
       {{"tile/L09/R0080C0100.bundle", {9, 0x80, 0x100}}},
       9,
       9},
  };
  for (const Case& c : cases) {
    RootJsonOptions options;
    options.lods = c.lods;
    auto plan = plan_v2_cache(parsed(options), c.bundles, ".tpkx");
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->bundles, c.expected) << c.name;
    EXPECT_EQ(plan->min_zoom, c.min_zoom) << c.name;
    EXPECT_EQ(plan->max_zoom, c.max_zoom) << c.name;
  }
  // Only the Web Mercator code in its latest form is enough.
  RootJsonOptions latest_only;
  latest_only.lods = web_lods(0, 0);
  // Changes wkid alone; latestWkid keeps the fixture's value, and one matching code out of the two
  // is enough.
  latest_only.wkid = 9999;
  EXPECT_TRUE(plan_v2_cache(parsed(latest_only), {"tile/L00/R0000C0000.bundle"}, ".tpkx"));
  // LERC tiles are heights: planned like images, marked as elevation (they become a COG).
  for (const char* format : {"LERC", "lerc2", "PNG"}) {
    RootJsonOptions lerc;
    lerc.lods = web_lods(0, 0);
    lerc.format = format;
    auto plan = plan_v2_cache(parsed(lerc), {"tile/L00/R0000C0000.bundle"}, ".tpkx");
    ASSERT_TRUE(plan) << format << ": " << plan.error();
    // The format is matched in either case and with a version digit behind it; PNG is there to
    // show that the mark isn't set for images.
    EXPECT_EQ(plan->elevation, std::string(format) != "PNG") << format;
  }
}

// Each case breaks one thing in a description that would otherwise be accepted, so the message can
// be traced to that one check.
TEST(CacheV2, refusals_name_the_problem_and_the_next_step) {
  struct Case {
    const char* name;
    // Edits options that already list levels 0 to 2.
    std::function<void(RootJsonOptions&)> change;
    std::vector<std::string> bundles;
    // The start of the expected message; some cases give the beginning only, as the tall tiles do
    // up to the semicolon.
    std::string message;
  };
  const std::vector<std::string> one = {"tile/L00/R0000C0000.bundle"};
  const std::vector<Case> cases = {
      {"no levels", [](RootJsonOptions& o) { o.lods.clear(); }, one,
       "this .tpkx has no cache levels (its tiling scheme lists none)."},
      {"exploded storage", [](RootJsonOptions& o) { o.storage_format = "esriMapCacheStorageModeExploded"; }, one,
       "this .tpkx uses the “esriMapCacheStorageModeExploded” storage format, not a compact cache this tool reads. "
       "Re-export it as .tpkx from ArcGIS Pro."},
      {"no storage format", [](RootJsonOptions& o) { o.storage_format = ""; }, one,
       "this .tpkx uses an unknown storage format, not a compact cache this tool reads. Re-export it as .tpkx from "
       "ArcGIS Pro."},
      {"another image format", [](RootJsonOptions& o) { o.format = "TIFF"; }, one,
       "this .tpkx stores its tiles as “TIFF”, which this tool can't read. Export the cache as PNG or JPEG tiles "
       "instead."},
      {"512 px tiles", [](RootJsonOptions& o) { o.cols = o.rows = 512; }, one,
       "this .tpkx uses 512px tiles; only standard 256px caches are supported. Re-create the cache with 256×256 "
       "tiles."},
      {"tall tiles", [](RootJsonOptions& o) { o.rows = 512; }, one, "this .tpkx uses 256×512px tiles;"},
      {"geographic", [](RootJsonOptions& o) { o.wkid = o.latest_wkid = 4326; }, one,
       "this .tpkx isn't in Web Mercator (spatial reference WKID 4326). Quillet tiles are Web Mercator; re-project "
       "the cache in ArcGIS Pro first."},
      {"other origin",
       [](RootJsonOptions& o) {
         // x stays at the Web Mercator corner and y alone moves, so both coordinates have to be
         // checked.
         o.origin = {-20037508.342787, 30240971.958386};
       },
       one,
       "this .tpkx uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles."},
      {"level not listed",
       [](RootJsonOptions&) {},
       {"tile/L04/R0000C0000.bundle"},
       "this .tpkx has tiles at level 4, which its tiling scheme doesn't list; the package may be damaged."},
      {"odd resolution",
       [](RootJsonOptions& o) {
         // 100000 lies between zoom 0 (about 156543) and zoom 1 (about 78272), too far from
         // either.
         o.lods = {{0, 100000.0}};
       },
       one,
       "this .tpkx uses a non-standard tiling scheme (level 0 has resolution 100000, which matches no standard web "
       "map scale). Re-create the cache with the standard Web Mercator tiling scheme."},
      {"NaN resolution", [](RootJsonOptions&) {}, one,
       "this .tpkx uses a non-standard tiling scheme (level 0 has "
       "resolution nan"},
      {"two levels one zoom",
       [](RootJsonOptions& o) {
         // The two resolutions differ by 0.03 and both fall within the tolerance of zoom 0. Taking
         // both would put two tiles at the same address.
         o.lods = {{0, 156543.03392804097}, {1, 156543.0}};
       },
       {"tile/L00/R0000C0000.bundle", "tile/L01/R0000C0000.bundle"},
       "this .tpkx has two levels (0 and 1) at the scale of web zoom 0; the package may be damaged."},
      {"bundle off the grid",
       [](RootJsonOptions&) {},
       {"tile/L00/R0001C0000.bundle"},
       "this .tpkx has a bundle whose name doesn't give its place (tile/L00/R0001C0000.bundle)"},
  };
  for (const Case& c : cases) {
    RootJsonOptions options;
    // Set before change() runs, because some cases clear or replace the list. It also makes level
    // 4 an unlisted one.
    options.lods = web_lods(0, 2);
    c.change(options);
    // A copy that can be changed, since the NaN case has to be put in after parsing.
    V2Cache cache = parsed(options);
    // JSON has no NaN; a reader that produced one must still be refused.
    if (std::string(c.name) == "NaN resolution") cache.levels[0].resolution = std::nan("");
    auto plan = plan_v2_cache(cache, c.bundles, ".tpkx");
    ASSERT_FALSE(plan) << c.name;
    // Compares the beginning only, for the messages given in part.
    EXPECT_EQ(plan.error().rfind(c.message, 0), 0u) << c.name << ": " << plan.error();
  }
}

// A .tpk can hold V2 storage but describe it in conf.xml. Once turned into a V2Cache, it goes
// through the same plan_v2_cache() checks as a root.json.
TEST(CacheV2, conf_xml_with_v2_storage_gives_the_same_description) {
  testing::ConfOptions options;
  options.storage_format = "esriMapCacheStorageModeCompactV2";
  options.levels = testing::web_levels(0, 3);
  auto config = parse_conf_xml(testing::conf_xml(options));
  ASSERT_TRUE(config) << config.error();
  const V2Cache cache = v2_cache_from_conf(*config);
  EXPECT_TRUE(is_compact_v2(cache.storage_format));
  // One code here and not two, in contrast to the root.json fixture; plan_v2_cache() must accept
  // 102100 alone.
  EXPECT_EQ(cache.wkids, std::vector<int64_t>{102100});
  EXPECT_EQ(cache.tile_format, "PNG");
  EXPECT_EQ(cache.tile_rows, 256u);
  EXPECT_EQ(cache.packet_size, 128u);
  EXPECT_EQ(cache.levels.size(), 4u);
  auto plan = plan_v2_cache(cache, {"x/_alllayers/L03/R0000C0000.bundle"}, ".tpk");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->max_zoom, 3u);
  // The whole name has to match apart from case: the classic format's name is the beginning of the
  // V2 one and must not be taken for it.
  EXPECT_FALSE(is_compact_v2("esriMapCacheStorageModeCompact"));
  EXPECT_TRUE(is_compact_v2("ESRIMAPCACHESTORAGEMODECOMPACTV2"));
}

TEST(CacheV2, where_the_bundles_are) {
  // The path is relative to the folder of root.json, so pkg/root.json with ./tile gives pkg/tile.
  // A leading "./" and a trailing slash are dropped and a backslash counts as a separator, because
  // the result is compared with entry names.
  const std::vector<std::tuple<std::string, std::string, std::string>> folders = {
      {"root.json", "./tile", "tile"},    {"root.json", "tile/", "tile"}, {"pkg/root.json", "./tile", "pkg/tile"},
      {"root.json", ".\\tiles", "tiles"}, {"root.json", "", ""},
  };
  for (const auto& [root, path, folder] : folders) EXPECT_EQ(bundles_folder(root, path), folder) << root << path;

  const std::vector<std::string> names = {"root.json",
                                          "tile/",
                                          "tile/L00/",
                                          "tile/L00/R0000C0000.bundle",
                                          "tile/L01/R0000C0000.BUNDLE",
                                          "tiles/L00/R0000C0000.bundle",
                                          "tile/L00/notes.txt"};
  // The folder must match as a whole name: tiles/ begins with "tile" but is not inside it. The
  // extension matches in either case.
  EXPECT_EQ(list_bundles_under(names, "tile"),
            (std::vector<std::string>{"tile/L00/R0000C0000.bundle", "tile/L01/R0000C0000.BUNDLE"}));
  // An empty folder stands for the whole archive, so the bundle under tiles/ is counted as well.
  EXPECT_EQ(list_bundles_under(names, "").size(), 3u);

  // The one nearest the top wins even though it is listed later, and the name matches in either
  // case.
  EXPECT_EQ(find_root_json({"a/b/root.json", "a/ROOT.JSON", "x.json"}), "a/ROOT.JSON");
  // The whole file name has to be root.json; ending in it is not enough.
  EXPECT_EQ(find_root_json({"conf.xml", "myroot.json"}), std::nullopt);
}

}  // namespace
}  // namespace quillet
