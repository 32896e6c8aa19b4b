/*
 * Checks the two steps that turn conf.xml text into a usable level range. parse_conf_xml fills a
 * TpkConfig and is lenient about single values, falling back to defaults, but refuses XML it can't
 * parse; check_tpk_config then judges that struct and gives either the level range or a message.
 * The earlier tests look at parsed fields, the later ones send generated documents through both
 * steps by way of the check helper. Refusal messages are compared in full, so rewording one in the
 * library means changing it here too.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

#include "tpk/tpk_config.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::conf_xml;
using testing::ConfOptions;
using testing::web_levels;

// Elements match by local name whatever their prefix, and the first match wins: LatestWKID and
// WKIDx are different names, so a:WKID supplies 102100. The stray X of 5 lies outside TileOrigin
// and must not become the origin, while the X one level deeper in Point must be found.
TEST(TpkConfig, reads_values_by_local_name_in_document_order) {
  const std::string xml =
      "<a:CacheInfo xmlns:a='urn:a' xmlns:b='urn:b'>"
      "<b:StorageFormat>  esriMapCacheStorageModeCompact\n</b:StorageFormat>"
      "<StorageFormat>second</StorageFormat>"
      "<SpatialReference><LatestWKID>3857</LatestWKID><WKIDx>1</WKIDx><a:WKID>+102100</a:WKID></SpatialReference>"
      "<TileCols>+256</TileCols>"
      "<X>5</X>"
      "<TileOrigin><Point><X>-20037508.34</X></Point><Y>2.0037508342789244e7</Y></TileOrigin>"
      "<LODInfos>"
      "<LODInfo><LevelID>4</LevelID><Resolution>9783.93962050256</Resolution></LODInfo>"
      "<LODInfo><Resolution>1</Resolution></LODInfo>"  // no LevelID: skipped
      "<LODInfo><LevelID>x</LevelID><Resolution>1</Resolution></LODInfo>"
      "<LODInfo><LevelID>3</LevelID><Resolution><v>1</v>1</Resolution></LODInfo>"  // first child not text
      "<b:LODInfo><b:LevelID>3</b:LevelID><b:Resolution>19567.87924100512</b:Resolution></b:LODInfo>"
      "</LODInfos></a:CacheInfo>";
  auto config = parse_conf_xml(xml);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->storage_format, "esriMapCacheStorageModeCompact");
  EXPECT_TRUE(config->compact_v1);
  EXPECT_EQ(config->wkid, 102100);
  EXPECT_EQ(config->tile_cols, 256u);
  EXPECT_DOUBLE_EQ(config->origin_x, -20037508.34);
  EXPECT_DOUBLE_EQ(config->origin_y, 20037508.342789244);
  // Of the five LODInfo elements two survive, in document order rather than sorted, so level 4
  // comes before level 3.
  ASSERT_EQ(config->levels.size(), 2u);
  EXPECT_EQ(config->levels[0], (CacheLevel{4, 9783.93962050256}));
  EXPECT_EQ(config->levels[1], (CacheLevel{3, 19567.87924100512}));
  // A LevelID that is present but no number is kept as text, for check_tpk_config to refuse later.
  EXPECT_EQ(config->unreadable_levels, std::vector<std::string>{"x"});
}

// A bad value doesn't fail the parse. 4294967296 is 2^32, one past the largest 32-bit value, so
// TileCols goes back to 256; the double sign and the decimal comma leave WKID and X at 0, which
// the later check refuses.
TEST(TpkConfig, falls_back_to_defaults_for_missing_or_malformed_values) {
  const std::string xml =
      "<CacheInfo><TileCols>4294967296</TileCols><WKID>+-3857</WKID><TileOrigin><X>1,5</X></TileOrigin>"
      "<StorageFormat/></CacheInfo>";
  auto config = parse_conf_xml(xml);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->storage_format, "");
  EXPECT_FALSE(config->compact_v1);
  EXPECT_EQ(config->tile_cols, 256u);
  EXPECT_EQ(config->wkid, 0);
  EXPECT_EQ(config->origin_x, 0.0);
  EXPECT_EQ(config->origin_y, 0.0);
  EXPECT_TRUE(config->levels.empty());
}

// The V2 name begins with the whole keyword, so a prefix comparison would take it for compact.
TEST(TpkConfig, storage_keyword_is_exact_length_and_ascii_case_blind) {
  struct Case {
    const char* text;
    bool compact;
  } cases[] = {
      {"esriMapCacheStorageModeCompact", true},
      {"ESRIMAPCACHESTORAGEMODECOMPACT", true},
      {"esriMapCacheStorageModeCompactV2", false},
      {"esriMapCacheStorageModeExploded", false},
  };
  for (const Case& c : cases) {
    auto config = parse_conf_xml(std::string("<C><StorageFormat>") + c.text + "</StorageFormat></C>");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->compact_v1, c.compact) << c.text;
  }
}

// The last two documents are well-formed XML. The declaration alone rules them out, before nested
// entities or an external file can matter.
TEST(TpkConfig, refuses_malformed_xml_and_document_type_declarations) {
  const char* refused[] = {
      "",
      "<CacheInfo><WKID>3857</CacheInfo>",
      "not xml at all",
      ("<?xml version='1.0'?><!DOCTYPE CacheInfo [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
       "<CacheInfo><StorageFormat>&b;</StorageFormat></CacheInfo>"),
      "<!DOCTYPE CacheInfo SYSTEM 'file:///etc/passwd'><CacheInfo/>",
  };
  for (const char* xml : refused) {
    auto config = parse_conf_xml(xml);
    ASSERT_FALSE(config) << xml;
    EXPECT_TRUE(config.error().starts_with("conf.xml parse error: ")) << config.error();
  }
}

// A walk that called itself for each nested element would need 200000 stack frames to reach the
// WKID at the innermost level.
TEST(TpkConfig, deeply_nested_document_is_parsed_without_recursion) {
  std::string xml;
  constexpr int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) xml += "<n>";
  xml += "<WKID>3857</WKID>";
  for (int i = 0; i < kDepth; ++i) xml += "</n>";
  auto config = parse_conf_xml(xml);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->wkid, 3857);
}

// The readers take the whole string or nothing: a single optional sign, no blanks, no characters
// left over.
TEST(TpkConfig, number_readers_accept_and_refuse) {
  EXPECT_EQ(parse_u32_decimal("+42"), 42u);
  EXPECT_EQ(parse_u32_decimal("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-1", "4294967296", " 1", "1 ", "0x10", "1e3", "++1"}) {
    EXPECT_FALSE(parse_u32_decimal(bad)) << bad;
  }
  EXPECT_EQ(parse_i64_decimal("-3857"), -3857);
  EXPECT_EQ(parse_i64_decimal("+102100"), 102100);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  for (const char* bad : {"", "+-1", "-", "9223372036854775808", "3857.0"}) {
    EXPECT_FALSE(parse_i64_decimal(bad)) << bad;
  }
  EXPECT_EQ(parse_decimal_float("-20037508.342789244"), -20037508.342789244);
  EXPECT_EQ(parse_decimal_float("+1.5e3"), 1500.0);
  EXPECT_EQ(parse_decimal_float(".5"), 0.5);
  for (const char* bad : {"", "+", "1,5", "1.5.", "0x1p3", "+-1", "1.5 m"}) {
    EXPECT_FALSE(parse_decimal_float(bad)) << bad;
  }
}

// Decimal commas in the process locale must not change how conf.xml numbers read.
TEST(TpkConfig, numbers_read_the_same_under_a_decimal_comma_locale) {
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  const std::string xml = conf_xml(ConfOptions{.levels = web_levels(0, 3)});
  // C++ and C number formatting consult different locales, so both have to change. A locale built
  // from a facet has no name, and making it global leaves the C locale alone. The std::locale
  // takes ownership of the facet passed with new.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  const bool c_locale_set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  auto config = parse_conf_xml(xml);
  // Both locales are put back before the first assertion: a failing ASSERT returns from the test,
  // and the comma would then reach the tests that run after it.
  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  ASSERT_TRUE(config) << config.error();
  EXPECT_DOUBLE_EQ(config->origin_x, -20037508.342787);
  ASSERT_EQ(config->levels.size(), 4u);
  EXPECT_DOUBLE_EQ(config->levels[3].resolution, 156543.03392804097 / 8);
  EXPECT_TRUE(check_tpk_config(*config));
  // The skip comes last, so the expectations have already run under the C++ locale.
  if (!c_locale_set) GTEST_SKIP() << "de_DE.UTF-8 is not installed; only the C++ global locale was changed";
}

// Runs generated text through both steps and carries a parse error over into the result type of
// the check.
Result<LevelRange> check(ConfOptions options) {
  auto config = parse_conf_xml(conf_xml(options));
  if (!config) return config.error().empty() ? fail("?") : fail(config.error());
  return check_tpk_config(*config);
}

// The range is the lowest and highest LevelID, not the first and last: swapping the ends of 3 to 7
// gives 7, 4, 5, 6, 3 and still {3, 7}. Level 2 should be 156543.03392804097 / 4 = 39135.76, and
// 39330.4 is about 0.5 % above that, inside the tolerance.
TEST(TpkConfig, accepted_configurations_give_the_declared_level_range) {
  auto levels = web_levels(3, 7);
  std::swap(levels[0], levels[4]);
  struct Case {
    const char* what;
    ConfOptions options;
    LevelRange range;
  } cases[] = {
      {"levels in any order", ConfOptions{.levels = levels}, {3, 7}},
      {"no TileCols", ConfOptions{.tile_cols = std::nullopt, .levels = web_levels(0, 0)}, {0, 0}},
      {"WKID 3857", ConfOptions{.wkid = "3857", .levels = web_levels(0, 2)}, {0, 2}},
      {"WKID 102113", ConfOptions{.wkid = "102113", .levels = web_levels(1, 1)}, {1, 1}},
      {"origin 0.9 off",
       ConfOptions{.origin = {{"-20037507.442789244", "20037509.242789244"}}, .levels = web_levels(0, 1)},
       {0, 1}},
      {"resolution 0.5 % off", ConfOptions{.levels = {{"2", "39330.4"}}}, {2, 2}},
      {"level 26", ConfOptions{.levels = web_levels(26, 26)}, {26, 26}},
  };
  for (Case& c : cases) {
    auto range = check(c.options);
    ASSERT_TRUE(range) << c.what << ": " << range.error();
    EXPECT_EQ(*range, c.range) << c.what;
  }
}

// Some cases break two rules to pin down the order of the checks. The V2 package also has WKID
// 2056, yet the storage format is reported; in the 2 % case level 3 is wrong as well, yet level 2
// is named because it comes first.
TEST(TpkConfig, refused_configurations_name_the_first_failing_check) {
  const std::string v1_advice =
      " storage format, not the classic Compact (V1) cache this tool reads. Re-export it as .tpkx from ArcGIS Pro.";
  const std::string wkid_advice = "). Quillet tiles are Web Mercator; re-project the cache in ArcGIS Pro first.";
  // Level numbers are checked before resolutions. Level 27 has a matching resolution, 156543.03 /
  // 2^27 = 0.0011663, and is still refused. Level 64 carries the resolution of level 0, which a
  // 64-bit shift that wraps its count would compute, so scaling first could let it pass.
  struct Case {
    const char* what;
    ConfOptions options;
    std::string message;
  } cases[] = {
      {"no LODInfo", ConfOptions{}, "this .tpk has no cache levels (no LODInfo in conf.xml)."},
      {"LODInfo without LevelID", ConfOptions{.levels = {{"", "1"}}},
       "this .tpk has no cache levels (no LODInfo in conf.xml)."},
      {"compact V2",
       ConfOptions{.storage_format = "esriMapCacheStorageModeCompactV2", .wkid = "2056", .levels = web_levels(0, 1)},
       "this .tpk uses the \u201C"
       "esriMapCacheStorageModeCompactV2\u201D" +
           v1_advice},
      {"blank storage format", ConfOptions{.storage_format = "  ", .levels = web_levels(0, 1)},
       "this .tpk uses an unknown" + v1_advice},
      {"no storage format", ConfOptions{.storage_format = std::nullopt, .levels = web_levels(0, 1)},
       "this .tpk uses an unknown" + v1_advice},
      {"512 px", ConfOptions{.tile_cols = "512", .levels = web_levels(0, 1)},
       "this .tpk uses 512px tiles; only standard 256px caches are supported."},
      {"no WKID", ConfOptions{.wkid = std::nullopt, .levels = web_levels(0, 1)},
       "this .tpk isn't in Web Mercator (spatial reference WKID 0" + wkid_advice},
      {"WKID 4326", ConfOptions{.wkid = "4326", .levels = web_levels(0, 1)},
       "this .tpk isn't in Web Mercator (spatial reference WKID 4326" + wkid_advice},
      {"no origin", ConfOptions{.origin = std::nullopt, .levels = web_levels(0, 1)},
       "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles."},
      {"origin (0, 0)", ConfOptions{.origin = {{"0", "0"}}, .levels = web_levels(0, 1)},
       "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles."},
      {"origin 1.5 off on Y",
       ConfOptions{.origin = {{"-20037508.342789244", "20037509.842789244"}}, .levels = web_levels(0, 1)},
       "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles."},
      {"resolution 2 % off", ConfOptions{.levels = {{"1", "78271.51696402048"}, {"2", "39917.5"}, {"3", "1"}}},
       "this .tpk uses a non-standard tiling scheme (level 2 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
      {"NaN origin", ConfOptions{.origin = {{"nan", "20037508.342789244"}}, .levels = web_levels(0, 1)},
       "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles."},
      {"NaN resolution", ConfOptions{.levels = {{"1", "78271.51696402048"}, {"2", "nan"}}},
       "this .tpk uses a non-standard tiling scheme (level 2 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
      {"infinite resolution", ConfOptions{.levels = {{"3", "inf"}}},
       "this .tpk uses a non-standard tiling scheme (level 3 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
      {"level 27", ConfOptions{.levels = {{"27", "0.0011663"}}},
       "this .tpk has cache level 27; web maps stop at zoom 26, so its levels can't be mapped to web tiles."},
      {"level 64 with the resolution of level 0", ConfOptions{.levels = {{"64", "156543.03392804097"}}},
       "this .tpk has cache level 64; web maps stop at zoom 26, so its levels can't be mapped to web tiles."},
      {"the largest LevelID", ConfOptions{.levels = {{"0", "156543.03392804097"}, {"4294967295", "1"}}},
       "this .tpk has cache level 4294967295; web maps stop at zoom 26, so its levels can't be mapped to web tiles."},
      // Skipping such a level would read its bundles as another zoom's (L00 under a -1 became zoom 0).
      {"LevelID -1 beside good levels",
       ConfOptions{.levels = {{"-1", "313086.06785608194"}, {"1", "78271.51696402048"}}},
       "this .tpk names a cache level \u201C-1\u201D that is no zoom level (a whole number from 0 to 26); re-export "
       "the package from ArcGIS Pro."},
      {"LevelID not a number", ConfOptions{.levels = {{"x", "2"}}},
       "this .tpk names a cache level \u201Cx\u201D that is no zoom level (a whole number from 0 to 26); re-export "
       "the package from ArcGIS Pro."},
      {"level ids shifted", ConfOptions{.levels = {{"0", "39135.75848201024"}}},
       "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
  };
  // The texts nan and inf are read as numbers, not dropped, so the comparison itself has to reject
  // them. A test of the form difference > limit is false for NaN and would accept it.
  for (Case& c : cases) {
    auto range = check(c.options);
    ASSERT_FALSE(range) << c.what;
    // LevelID x leaves no readable level at all, yet the message names the bad id instead of
    // saying that there are no levels.
    EXPECT_EQ(range.error(), c.message) << c.what;
  }
}

// The tolerance includes its end point. The struct is filled by hand so that no decimal text is
// rounded on the way, and a step of 1 at this size is exact in a double.
TEST(TpkConfig, origin_exactly_one_unit_off_passes) {
  TpkConfig config;
  config.compact_v1 = true;
  config.wkid = 3857;
  config.origin_x = kWebMercatorOriginX + 1.0;
  config.origin_y = kWebMercatorOriginY - 1.0;
  config.levels = {{0, kLevel0Resolution}};
  EXPECT_TRUE(check_tpk_config(config));
}

}  // namespace
}  // namespace quillet
