// What the raster chains read from a report: other worlds, the nearest zoom, the stretch of a data
// raster, the tiling for a zoom choice, and messages without scratch names.

#include "convert/raster_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "convert/pipelines.hpp"

namespace quillet {
namespace {

// Whether a raster belongs to another world is judged by the size of its ellipsoid, not by names.
// An old survey figure such as 6376428 m lies within 0.03% of WGS 84's 6378137 m and still counts
// as Earth, while 3396190 m and 1737400 m are far off. Both spellings of the keyword, ELLIPSOID
// and SPHEROID, have to be read, with or without a space before the radius.
TEST(RasterReport, other_worlds_by_their_ellipsoid) {
  struct Case {
    const char* wkt;
    // False also covers text from which no radius can be read: a local system without an
    // ellipsoid, an empty string, or WKT that breaks off inside the ellipsoid.
    bool other;
  };
  const Case cases[] = {
      {R"(GEOGCRS["WGS 84",DATUM["World Geodetic System 1984",ELLIPSOID["WGS 84",6378137,298.257223563]]])", false},
      {R"(GEOGCRS["unknown",DATUM["unknown",ELLIPSOID["Delambre 1810 Belgium",6376428,311.5]]])", false},
      {R"(PROJCRS["Mercator MARS",BASEGEOGCRS["GCS_MARS",DATUM["D_MARS",
           ELLIPSOID["MARS",3396190,169.894447223612]]]])",
       true},
      {R"(GEOGCS["Moon 2000",DATUM["D_Moon_2000",SPHEROID["Moon_2000_IAU_IAG", 1737400.0,0.0]]])", true},
      {R"(LOCAL_CS["arbitrary",UNIT["metre",1]])", false},
      {"", false},
      {R"(GEOGCRS["broken",DATUM["x",ELLIPSOID["x",)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_other_world(c.wkt), c.other) << c.wkt;
}

// Builds the two parts of a gdalinfo-style JSON report that the zoom and clip functions read. The
// ring is closed, so its first corner, the north-west one, comes again at the end. Nothing is
// checked here, so tests can pass in boxes without area or rasters without pixels.
Json footprint(double west, double south, double east, double north, int width, int height) {
  return Json{
      {"size", {width, height}},
      {"wgs84Extent",
       {{"type", "Polygon"},
        {"coordinates",
         Json::array({Json::array({{west, north}, {west, south}, {east, south}, {east, north}, {west, north}})})}}}};
}

TEST(RasterReport, nearest_web_zoom_from_the_footprint) {
  // The whole world in 256 pixels is zoom 0; each doubling of pixels is one level more.
  EXPECT_EQ(native_web_zoom(footprint(-180, -85.0511, 180, 85.0511, 256, 256)), 0u);
  // 1024 pixels are four times 256, which is 2^2 and so zoom 2.
  EXPECT_EQ(native_web_zoom(footprint(-180, -85.0511, 180, 85.0511, 1024, 1024)), 2u);
  // Nearest in ratio: 1.4 times the zoom 2 pixel count stays at 2, 1.5 goes to 3.
  EXPECT_EQ(native_web_zoom(footprint(-180, -85.0511, 180, 85.0511, 1434, 1434)), 2u);
  // 1536 / 256 is 6, whose base-2 logarithm is about 2.58 and rounds up to 3; 1434 / 256 is about
  // 5.6, with 2.49, and rounds down to 2. The turning point lies near 1448 pixels.
  EXPECT_EQ(native_web_zoom(footprint(-180, -85.0511, 180, 85.0511, 1536, 1536)), 3u);
  // Finer than any web zoom stops at the highest one offered.
  EXPECT_EQ(native_web_zoom(footprint(10, 50, 10.000001, 50.000001, 4096, 4096)), kMaxChosenZoom);
  // Without a footprint there is no ground distance to set against the pixel count, so the answer
  // is an empty optional and not zoom 0.
  EXPECT_FALSE(native_web_zoom(Json{{"size", {10, 10}}}));
  // A footprint shrunk to one point spans no degrees, so no ratio of pixels to world width exists.
  EXPECT_FALSE(native_web_zoom(footprint(10, 50, 10, 50, 10, 10)));
  // A report that is not even a JSON object has to give the same empty answer and must not throw.
  EXPECT_FALSE(native_web_zoom(Json::array()));
}

// A world raster at zoom z is 256 × 2^z pixels a side. Zoom 22 gives 2^30, which fits; zoom 23
// gives 2^31 = 2147483648, one more than the largest signed 32-bit number. The limit therefore
// depends on the area covered as well as on the zoom.
TEST(RasterReport, warps_larger_than_the_tools_make_are_refused_with_the_zoom_that_fits) {
  // This footprint reaches the poles, which Web Mercator cannot show at a finite height. The
  // expected sides are exact powers of two, so the size has to be worked out from the area cut to
  // the Mercator square.
  const Json world = footprint(-180, -90, 180, 90, 3600, 1800);
  // A fifth of a degree is 1/1800 of the world's width, so even at zoom 24 the warp is only about
  // 2.4 million pixels wide.
  const Json city = footprint(13.3, 52.4, 13.5, 52.6, 1000, 1000);
  struct Case {
    const char* what;
    Json report;
    uint32_t zoom;
    // Empty means that nothing stands against the warp, or that the report holds too little to
    // judge it.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"world at 22: 2^30 pixels a side", world, 22, std::nullopt},
      {"world at 23", world, 23,
       "\u201Cw.tif\u201D at zoom 23 would be a raster of 2147483648 pixels a side, more than the tools can make "
       "(2147483647); choose a top zoom level of 22 or lower."},
      {"world at 24", world, 24,
       "\u201Cw.tif\u201D at zoom 24 would be a raster of 4294967296 pixels a side, more than the tools can make "
       "(2147483647); choose a top zoom level of 22 or lower."},
      {"a city at 24", city, 24, std::nullopt},
      {"no footprint", Json{{"size", {10, 10}}}, 24, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oversized_warp_text(c.report, c.zoom, "w.tif"), c.text) << c.what;
}

// Web Mercator's square ends at about 85.0511 degrees north and south. A footprint beyond that is
// cut to the square's edge, and one inside it needs no cut and gives no clip. In the northern case
// 90° east is half of kEdge, and 60° north is 8399737.89 m by the projection's logarithmic
// formula.
TEST(RasterReport, a_raster_past_the_mercator_latitudes_is_cut_there) {
  constexpr double kEdge = 20037508.342789244;  // metres from the centre to the world's edge
  struct Case {
    const char* name;
    Json report;
    // Empty where the raster needs no cut, and also where the report gives no usable footprint or
    // pixel size to cut with.
    std::optional<std::array<double, 4>> box;  // west, south, east, north in metres
  };
  const Case cases[] = {
      {"a world to the poles", footprint(-180, -90, 180, 90, 512, 256), std::array{-kEdge, -kEdge, kEdge, kEdge}},
      {"only the north", footprint(0, 60, 90, 90, 100, 100), std::array{0.0, 8399737.889818357, kEdge / 2, kEdge}},
      {"inside the band", footprint(-180, -85.0511, 180, 85.0511, 256, 256), std::nullopt},
      {"a small square", footprint(10, 48, 12, 50, 100, 100), std::nullopt},
      {"no footprint", Json{{"size", {10, 10}}}, std::nullopt},
      {"no pixels", footprint(-180, -90, 180, 90, 0, 0), std::nullopt},
      {"a single meridian", footprint(10, -90, 10, 90, 10, 10), std::nullopt},
      {"not a report", Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = mercator_clip(c.report);
    // An assertion and not an expectation, because the lines below open both optionals and rely on
    // their being filled together.
    ASSERT_EQ(clip.has_value(), c.box.has_value());
    if (!clip) continue;
    EXPECT_NEAR(clip->min_x, (*c.box)[0], 1e-6);
    EXPECT_NEAR(clip->min_y, (*c.box)[1], 1e-6);
    EXPECT_NEAR(clip->max_x, (*c.box)[2], 1e-6);
    EXPECT_NEAR(clip->max_y, (*c.box)[3], 1e-6);
    // The cut leaves the number of columns as the source has it.
    EXPECT_EQ(clip->width, c.report["size"][0].get<uint32_t>());
  }
}

// The type stays UInt16 whatever the range, so an alpha band holding only 0..255 can be told from
// a full one by its maximum alone.
Json stats_band(const char* colour, double min, double max) {
  return Json{{"type", "UInt16"}, {"colorInterpretation", colour}, {"computedMin", min}, {"computedMax", max}};
}

// The values after a flag, as one text per flag occurrence.
std::vector<std::string> after(const std::vector<std::string>& args, const std::string& flag, std::size_t count) {
  std::vector<std::string> found;
  // The bound keeps args[i + k] inside the list up to the last value, so a flag with too few
  // values after it is not counted. It adds count to i because subtracting it from the size would
  // wrap round for a short list.
  for (std::size_t i = 0; i + count < args.size(); ++i) {
    if (args[i] != flag) continue;
    std::string joined;
    for (std::size_t k = 1; k <= count; ++k) joined += (k > 1 ? " " : "") + args[i + k];
    found.push_back(joined);
  }
  return found;
}

TEST(RasterReport, stretch_of_data_rasters) {
  struct Case {
    const char* name;
    Json bands;
    std::vector<std::string> picked;  // -b values, mask last
    // The mask has no entry here: it is copied without scaling, whereas a real alpha band gets a
    // scale of its own.
    std::vector<std::string> scales;  // "-scale_N lo hi 0 255" bodies in output order
    std::string colours;
  };
  const std::vector<Case> cases = {
      {"one elevation band",
       Json::array({stats_band("Gray", 2438, 3046)}),
       {"1", "mask"},
       {"2438 3046 0 255"},
       "gray,alpha"},
      {"blue, green, red and a 16-bit alpha holding 0..255 go out as red, green, blue, alpha",
       Json::array({stats_band("Blue", 1, 10), stats_band("Green", 2, 20), stats_band("Red", 3, 30),
                    stats_band("Alpha", 0, 255)}),
       {"3", "2", "1", "4"},
       {"3 30 0 255", "2 20 0 255", "1 10 0 255", "0 255 0 255"},
       "red,green,blue,alpha"},
      {"grey and a full 16-bit alpha",
       Json::array({stats_band("Gray", 5, 9), stats_band("Alpha", 0, 65535)}),
       {"1", "2"},
       {"5 9 0 255", "0 65535 0 255"},
       "gray,alpha"},
      {"two data bands become the first as grey",
       Json::array({stats_band("Undefined", 0, 1), stats_band("Undefined", 5, 6)}),
       {"1", "mask"},
       {"0 1 0 255"},
       "gray,alpha"},
      {"a band of one value is widened instead of divided by zero",
       Json::array({stats_band("Gray", 7, 7)}),
       {"1", "mask"},
       {"6 8 0 255"},
       "gray,alpha"},
  };
  for (const auto& c : cases) {
    const auto args = stretch_arguments(Json{{"bands", c.bands}});
    EXPECT_EQ(after(args, "-b", 1), c.picked) << c.name;
    std::vector<std::string> scales;
    // Output bands count from 1, and the loop takes in the mask's number too. A scale wrongly
    // given to the mask would lengthen the list and fail the comparison.
    for (std::size_t out = 1; out <= c.picked.size(); ++out) {
      const auto found = after(args, "-scale_" + std::to_string(out), 4);
      scales.insert(scales.end(), found.begin(), found.end());
    }
    EXPECT_EQ(scales, c.scales) << c.name;
    // Comparing with a list of one also proves that the flag is given exactly once.
    EXPECT_EQ(after(args, "-colorinterp", 1), std::vector<std::string>{c.colours}) << c.name;
    EXPECT_EQ(after(args, "-ot", 1), std::vector<std::string>{"Byte"}) << c.name;
    // The mask carries transparency; a nodata value on the bytes would hide real values.
    EXPECT_EQ(after(args, "-a_nodata", 1), std::vector<std::string>{"none"}) << c.name;
  }
  // With no band to pick there is nothing to stretch, so the list is empty and holds no lone flags
  // either.
  EXPECT_TRUE(stretch_arguments(Json{{"bands", Json::array()}}).empty());
}

TEST(RasterReport, tiling_for_a_zoom_choice) {
  struct Case {
    ZoomChoice zoom;
    std::optional<uint32_t> native;
    // A chosen top wins over the raster's own zoom: 0 to 5 on a raster of zoom 12 ends at 5. The
    // low end is passed on only if it was chosen, and both stay empty when nothing sets them.
    std::optional<uint32_t> top, low;
  };
  const Case cases[] = {
      {{}, 12, 12, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{0, 5}, 12, 5, 0},
      {{8, 10}, std::nullopt, 10, 8},
      {{std::nullopt, 9}, 12, 9, std::nullopt},
      // From a lowest level up: the raster's own top, or the lowest itself when that is finer.
      {{3, std::nullopt}, 12, 12, 3},
      {{14, std::nullopt}, 12, 14, 14},
      {{3, std::nullopt}, std::nullopt, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    const RasterTiling t = raster_tiling(c.zoom, c.native, {});
    EXPECT_EQ(t.top_zoom, c.top) << describe_zoom(c.zoom);
    EXPECT_EQ(t.low_zoom, c.low) << describe_zoom(c.zoom);
  }
}

// A scratch name already in quotes is replaced by the input's name inside those quotes. A bare
// name or full path becomes a phrase about the working copy, with quotes of its own. The scratch
// output stands for the file the user asked for, so it turns into the output's name. Other text
// passes through unchanged.
TEST(RasterReport, messages_name_the_input_not_the_scratch_files) {
  ConversionNames names;
  names.output = "/out/map.pmtiles";
  names.scratch_raster = "/out/map.__tmp.tif";
  names.scratch_tiles = "/out/map.__tmp.mbtiles";
  names.scratch_output = "/out/map.__tmp.out.pmtiles";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"pmtiles failed: error: \u201cmap.__tmp.mbtiles\u201d holds zoom 10\u201316; nothing in 0\u20135",
       "pmtiles failed: error: \u201cmap.tif\u201d holds zoom 10\u201316; nothing in 0\u20135"},
      {"gdal_translate failed: ERROR 1: /out/map.__tmp.tif: No space left on device",
       "gdal_translate failed: ERROR 1: the working copy of \u201cmap.tif\u201d: No space left on device"},
      {"gdaladdo failed: map.__tmp.mbtiles is locked",
       "gdaladdo failed: the working copy of \u201cmap.tif\u201d is locked"},
      {"pmtiles failed: error: cannot write \u201cmap.__tmp.out.pmtiles\u201d: disk full",
       "pmtiles failed: error: cannot write \u201cmap.pmtiles\u201d: disk full"},
      {"cancelled", "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_scratch_names(c.text, names, "/in/map.tif"), c.want);
}

}  // namespace
}  // namespace quillet
