// The preview picture's plan: how gdal_translate is asked to draw each kind of raster, at what
// size, and where the picture's corners go; and the base64 the picture travels in.

#include "convert/preview.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// The colour table is an empty object: for the plan its presence alone makes the band a palette.
Json band(const char* type, bool palette = false) {
  Json b = {{"type", type}};
  if (palette) b["colorTable"] = Json::object();
  return b;
}

// A north-up raster: gdalinfo's ring goes upper left, lower left, lower right, upper right.
Json report(uint64_t w, uint64_t h, Json bands) {
  // The ring repeats its first corner at the end, five points for four corners, as GeoJSON
  // polygons do.
  return Json{
      {"size", {w, h}},
      {"bands", std::move(bands)},
      {"wgs84Extent", {{"type", "Polygon"}, {"coordinates", {{{10, 50}, {10, 49}, {12, 49}, {12, 50}, {10, 50}}}}}}};
}

// The first eight arguments run from "-q" to the height and the last two are input and output. A
// change to that fixed part of the command has to be matched here and in the test below.
std::vector<std::string> drawing_options(const PreviewPlan& plan) {
  // Between the size and the file names.
  return {plan.arguments.begin() + 8, plan.arguments.end() - 2};
}

TEST(Preview, each_kind_of_raster_is_drawn_as_a_picture) {
  using Options = std::vector<std::string>;
  struct Case {
    const char* name;
    Json bands;
    Options options;
  };
  // Three or four Byte bands need no options. Other types are stretched to Byte, and the band
  // count decides between colour (three or more) and grey (fewer).
  const std::vector<Case> cases = {
      {"RGB bytes as they are", Json::array({band("Byte"), band("Byte"), band("Byte")}), {}},
      {"RGBA bytes as they are", Json::array({band("Byte"), band("Byte"), band("Byte"), band("Byte")}), {}},
      {"more than four bands: the first three",
       Json::array({band("Byte"), band("Byte"), band("Byte"), band("Byte"), band("Byte")}),
       {"-b", "1", "-b", "2", "-b", "3"}},
      {"a palette expanded", Json::array({band("Byte", true)}), {"-b", "1", "-expand", "rgba"}},
      {"elevations stretched to grey", Json::array({band("Int16")}), {"-b", "1", "-ot", "Byte", "-scale"}},
      {"16-bit colour stretched, still colour",
       Json::array({band("UInt16"), band("UInt16"), band("UInt16"), band("UInt16")}),
       {"-b", "1", "-b", "2", "-b", "3", "-ot", "Byte", "-scale"}},
      {"two 16-bit bands: the first as grey",
       Json::array({band("UInt16"), band("UInt16")}),
       {"-b", "1", "-ot", "Byte", "-scale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 300 by 200 lies below the size limit, so the size arguments checked below equal the raster's
    // own.
    auto plan = plan_preview(report(300, 200, c.bands), "in.tif", "out.png");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(drawing_options(*plan), c.options);
    EXPECT_EQ((std::vector<std::string>(plan->arguments.begin(), plan->arguments.begin() + 8)),
              (Options{"-q", "-if", "GTiff", "-of", "PNG", "-outsize", "300", "200"}));
    EXPECT_EQ(plan->arguments[plan->arguments.size() - 2], "in.tif");
    EXPECT_EQ(plan->arguments.back(), "out.png");
  }
}

TEST(Preview, the_picture_is_bounded_and_placed_corner_by_corner) {
  struct Case {
    uint64_t w, h, out_w, out_h;
  };
  // The longer side is capped at 1024 and the other follows in proportion: 4000 by 1000 gives 1000
  // * 1024 / 4000 = 256. Small rasters are not enlarged, and a side never drops below one pixel:
  // 100000 by 1 would scale to about 0.01 and stays 1.
  for (const auto& c : std::vector<Case>{{4000, 1000, 1024, 256},
                                         {1000, 4000, 256, 1024},
                                         {1024, 1024, 1024, 1024},
                                         {10, 5, 10, 5},
                                         {100000, 1, 1024, 1}}) {
    auto plan = plan_preview(report(c.w, c.h, Json::array({band("Byte")})), "i", "o");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(plan->height, c.out_h) << c.w << "x" << c.h;
  }
  // The placement comes from the extent alone, so a report without bands still gets a plan. The
  // ring is given counter-clockwise from the upper left, and the plan has to turn it clockwise.
  auto plan = plan_preview(report(10, 10, Json::array()), "i", "o");
  ASSERT_TRUE(plan);
  // Top left, top right, bottom right, bottom left; the ring's closing corner is not repeated.
  EXPECT_EQ(plan->footprint, (std::vector<std::array<double, 2>>{{10, 50}, {12, 50}, {12, 49}, {10, 49}}));
}

TEST(Preview, a_raster_without_a_size_or_a_place_is_refused) {
  Json no_place = report(10, 10, Json::array());
  no_place.erase("wgs84Extent");
  Json no_size = report(10, 10, Json::array());
  // One side of zero is enough to refuse the raster.
  no_size["size"] = Json::array({0, 10});
  EXPECT_EQ(plan_preview(no_place, "i", "o").error(), "the raster has no place on the map (no WGS 84 footprint)");
  EXPECT_EQ(plan_preview(no_size, "i", "o").error(), "the raster has no size to draw");
  // A report that is not even an object gets the same size message instead of an exception.
  EXPECT_EQ(plan_preview(Json::array(), "i", "o").error(), "the raster has no size to draw");
}

TEST(Preview, base64_follows_the_standard_alphabet_and_padding) {
  // The inputs cover each remainder modulo three: two padding signs, one, or none. The bytes above
  // 0x7F fail if char is treated as signed, and the zero bytes need an explicit length because a
  // plain literal would end at the first one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

}  // namespace
}  // namespace quillet
