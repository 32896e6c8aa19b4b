#include "pmtiles/tileset_info.hpp"

#include <gtest/gtest.h>

namespace quillet::pmtiles {
namespace {

constexpr double kWebMercatorLat = 85.0511287798066;

TEST(PmtilesTilesetInfo, bounds_text_accepted_and_refused) {
  // The order is west, south, east, north. Spaces and a plus sign are accepted. Refused are boxes
  // without area, west beyond east, coordinates off the globe, a wrong count, trailing text, nan
  // and empty fields.
  const std::pair<std::string_view, std::optional<Bounds>> cases[] = {
      {"-180,-85.0511,180,85.0511", Bounds{-180, -85.0511, 180, 85.0511}},
      {" -10.5 , 20 ,+30,40 ", Bounds{-10.5, 20, 30, 40}},
      {"0,0,0,0", std::nullopt},
      {"10,0,5,1", std::nullopt},
      {"-181,0,0,1", std::nullopt},
      {"0,-91,1,1", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"a,b,c,d", std::nullopt},
      {"1,2,3,4x", std::nullopt},
      {"1,2,nan,4", std::nullopt},
      {"1,,3,4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_bounds(text), want) << text;
}

TEST(PmtilesTilesetInfo, center_text_accepted_and_refused) {
  const auto full = parse_center("10,20,3");
  // The assertion ends the test before an empty result could be dereferenced.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->zoom, 3.0);
  const auto no_zoom = parse_center("10,20");
  ASSERT_TRUE(no_zoom);
  EXPECT_FALSE(no_zoom->zoom);
  for (std::string_view bad : {"10", "200,0,1", "0,95", "1,2,3,4", "x,y,z"}) EXPECT_FALSE(parse_center(bad)) << bad;
}

TEST(PmtilesTilesetInfo, tile_extent_is_the_outer_edge_of_the_tiles) {
  const Bounds world = tile_extent(0, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(world.west, -180);
  EXPECT_DOUBLE_EQ(world.east, 180);
  EXPECT_NEAR(world.north, kWebMercatorLat, 1e-9);
  EXPECT_NEAR(world.south, -kWebMercatorLat, 1e-9);
  // Zoom 2, column 1, row 1 from the north.
  const Bounds one = tile_extent(2, 1, 1, 1, 1);
  // A column at zoom 2 is 90 degrees wide, so column 1 runs from -90 to 0. Row 1 ends at the
  // equator. Latitudes go through trigonometry and get a tolerance.
  EXPECT_DOUBLE_EQ(one.west, -90);
  EXPECT_DOUBLE_EQ(one.east, 0);
  EXPECT_NEAR(one.south, 0, 1e-12);
  EXPECT_NEAR(one.north, 66.51326044311186, 1e-9);
}

TEST(PmtilesTilesetInfo, placement_prefers_valid_metadata_that_agrees_with_the_tiles) {
  const Bounds tiles = tile_extent(2, 1, 1, 2, 2);  // -90..90 lon, about -66.5..66.5 lat
  struct Case {
    std::optional<std::string_view> bounds;
    std::optional<std::string_view> center;
    Bounds want_bounds;
    bool from_tiles;
    double lon, lat;
    int zoom;
  };
  const Case cases[] = {
      {"-10,-10,10,10", "5,5,3", {-10, -10, 10, 10}, false, 5, 5, 3},
      {"-10,-10,10,10", "50,50,3", {-10, -10, 10, 10}, false, 0, 0, 1},  // center outside: middle
      {"0,0,0,0", std::nullopt, tiles, true, 0, 0, 1},                   // no area
      {"100,70,120,80", std::nullopt, tiles, true, 0, 0, 1},             // misses every tile
      {std::nullopt, "1,2,25", tiles, true, 1, 2, 4},                    // zoom clamped
      {std::nullopt, "1,2,-3", tiles, true, 1, 2, 1},
      {std::nullopt, "1,2", tiles, true, 1, 2, 1},
  };
  for (const auto& c : cases) {
    // The tiles span zooms 1 to 4, so 25 is cut to 4 and -3 raised to 1, and a missing zoom
    // becomes 1. A center outside the bounds loses its zoom as well as its position.
    const Placement p = place_tileset(c.bounds, c.center, tiles, 1, 4);
    EXPECT_EQ(p.bounds, c.want_bounds) << c.bounds.value_or("none");
    EXPECT_EQ(p.bounds_from_tiles, c.from_tiles);
    EXPECT_NEAR(p.center_lon, c.lon, 1e-9);
    EXPECT_NEAR(p.center_lat, c.lat, 1e-9);
    EXPECT_EQ(p.center_zoom, c.zoom) << c.center.value_or("none");
  }
}

TEST(PmtilesTilesetInfo, metadata_rows_become_strings_with_json_members_merged) {
  // The last name row wins but keeps the first one's place. A plain row beats a JSON member, so
  // version stays 1.0.3, and the remaining members follow the rows. ordered_json compares order
  // too, so the wanted text fixes it.
  const MetadataRows rows = {
      {"name", "Roads"},
      {"version", "1.0.3"},
      {"json", R"({"vector_layers":[{"id":"roads"}],"version":"2.0.0","tilestats":{"layerCount":1}})"},
      {"minzoom", "0"},
      {"name", "Roads again"},
  };
  const auto meta = metadata_json(rows);
  EXPECT_FALSE(meta.warning);
  const auto want = nlohmann::ordered_json::parse(
      R"({"name":"Roads again","version":"1.0.3","minzoom":"0","vector_layers":[{"id":"roads"}],"tilestats":{"layerCount":1}})");
  EXPECT_EQ(meta.object, want);
}

TEST(PmtilesTilesetInfo, repeated_names_and_json_rows_keep_their_places) {
  struct Case {
    MetadataRows rows;
    std::string_view want;
  };
  const Case cases[] = {
      // A repeated name keeps its first place and takes its last value.
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, R"({"a":"3","b":"2"})"},
      // A json row that is an object takes the name back from an earlier one that was not.
      {{{"json", "[1]"}, {"a", "1"}, {"json", R"({"m":1})"}}, R"({"a":"1","m":1})"},
      // A later json row that is no object drops the earlier members and comes last, as text.
      {{{"json", R"({"m":1})"}, {"a", "1"}, {"json", "[2]"}}, R"({"a":"1","json":"[2]"})"},
      // Members never replace rows; a member may be named json once the json row was taken.
      {{{"json", R"({"a":"member","json":"inner","z":2})"}, {"a", "row"}}, R"({"a":"row","json":"inner","z":2})"},
      // Repeated members inside the json row: first place, last value.
      {{{"json", R"({"m":1,"n":2,"m":3})"}}, R"({"m":3,"n":2})"},
  };
  for (const Case& c : cases) {
    const auto meta = metadata_json(c.rows);
    EXPECT_EQ(meta.object.dump(), nlohmann::ordered_json::parse(c.want).dump()) << c.want;
  }
}

TEST(PmtilesTilesetInfo, a_json_row_that_is_no_object_stays_text) {
  // An array, broken text and a bare string: two of these are valid JSON, yet they have no members
  // to merge.
  for (std::string_view bad : {"[1,2]", "{broken", "\"text\""}) {
    const auto meta = metadata_json({{"json", std::string(bad)}});
    EXPECT_TRUE(meta.warning) << bad;
    EXPECT_EQ(meta.object.at("json"), bad);
  }
  // With no rows the result must still be an object, as a default nlohmann value is null.
  EXPECT_TRUE(metadata_json({}).object.is_object());
}

}  // namespace
}  // namespace quillet::pmtiles
