// Splitting the top zoom's render into column bands: where the cuts fall and what each run gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "convert/pipelines.hpp"
#include "convert/raster_report.hpp"

namespace quillet {
namespace {

// A report of a north-up raster whose corner is `column` pixels east of the world's western
// edge and `row` pixels south of its northern edge, at zoom z's resolution times `scale`.
Json report_at(uint32_t z, double column, double row, uint32_t width, uint32_t height, double scale = 1.0) {
  const double res = web_mercator_resolution(z);
  const double half = web_mercator_resolution(0) * 128;
  return Json{{"size", {width, height}},
              {"geoTransform", {column * res - half, res * scale, 0.0, half - row * res, 0.0, -res * scale}}};
}

TEST(BandRender, the_grid_is_read_only_from_a_raster_on_the_zoom_pixels) {
  struct Case {
    const char* name;
    Json report;
    uint32_t zoom;
    std::optional<RasterGrid> grid;
  };
  const Json rotated = {{"size", {10, 10}}, {"geoTransform", {0.0, 1.0, 0.5, 0.0, 0.0, -1.0}}};
  const Case cases[] = {
      {"aligned", report_at(12, 1234567, 890, 1000, 700), 12, RasterGrid{1000, 700, 1234567, 890}},
      {"at the western edge", report_at(3, 0, 0, 2048, 2048), 3, RasterGrid{2048, 2048, 0, 0}},
      {"column off the pixel edge", report_at(12, 1234567.4, 890, 1000, 700), 12, std::nullopt},
      {"row off the pixel edge", report_at(12, 1234567, 890.3, 1000, 700), 12, std::nullopt},
      {"another zoom's pixels", report_at(12, 1234567, 890, 1000, 700, 2.0), 12, std::nullopt},
      {"read at another zoom", report_at(12, 1234567, 890, 1000, 700), 13, std::nullopt},
      {"rotated", rotated, 12, std::nullopt},
      {"no size", Json{{"geoTransform", {0.0, 1.0, 0.0, 0.0, 0.0, -1.0}}}, 12, std::nullopt},
      {"empty raster", report_at(12, 10, 10, 0, 700), 12, std::nullopt},
      {"no transform", Json{{"size", {10, 10}}}, 12, std::nullopt},
      {"not a report", Json("text"), 12, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(warped_grid(c.report, c.zoom), c.grid) << c.name;
}

TEST(BandRender, bands_cut_only_at_tile_edges_and_share_the_tiles_evenly) {
  struct Case {
    const char* name;
    RasterGrid grid;
    std::size_t count;
    std::vector<ColumnBand> want;
  };
  const Case cases[] = {
      // Starts 56 px before a tile edge and ends inside a tile: five tiles, partial first and last.
      {"partial edge tiles", {1000, 300, 200}, 3, {{0, 56}, {56, 512}, {568, 432}}},
      {"more bands than tiles", {300, 300, 256}, 8, {{0, 256}, {256, 44}}},
      {"one band", {1000, 300, 200}, 1, {{0, 1000}}},
      {"no count is one band", {1000, 300, 200}, 0, {{0, 1000}}},
      {"inside one tile", {100, 100, 300}, 4, {{0, 100}}},
      {"whole tiles", {1024, 10, 512}, 2, {{0, 512}, {512, 512}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tile_column_bands(c.grid, c.count), c.want) << c.name;

  // Any grid: the bands follow each other over the whole raster, every inner cut on a tile edge,
  // tile counts within one of each other.
  for (uint64_t first : {0ULL, 1ULL, 255ULL, 256ULL, 70001ULL}) {
    for (uint32_t width : {1U, 255U, 256U, 257U, 5000U, 16001U}) {
      for (std::size_t count : {1U, 2U, 7U, 39U}) {
        SCOPED_TRACE(std::to_string(first) + " " + std::to_string(width) + " " + std::to_string(count));
        const RasterGrid grid{width, 10, first};
        const auto bands = tile_column_bands(grid, count);
        ASSERT_FALSE(bands.empty());
        EXPECT_LE(bands.size(), count);
        uint32_t at = 0;
        std::vector<uint64_t> tiles;
        for (const ColumnBand& b : bands) {
          EXPECT_EQ(b.first, at);
          EXPECT_GT(b.width, 0U);
          if (b.first > 0) {
            EXPECT_EQ((first + b.first) % 256, 0U);
          }
          tiles.push_back((first + b.first + b.width + 255) / 256 - (first + b.first) / 256);
          at += b.width;
        }
        EXPECT_EQ(at, width);
        const auto [lo, hi] = std::minmax_element(tiles.begin(), tiles.end());
        EXPECT_LE(*hi - *lo, 1U);
      }
    }
  }
}

TEST(BandRender, each_band_is_the_whole_render_over_its_columns_into_its_own_file) {
  const Resources app{"/opt/quillet"};
  NullEventSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env = engine_environment(app);
  const ConvertRequest req{"j", "/in/m.tif", "geotiff", "pmtiles", "/out", false};
  const ConversionNames names = conversion_names(req, 0);
  const PipelineContext ctx{app, job, req, names, env, 4};
  const RasterTiling tiling = raster_tiling({}, 12, {"-scale", "0", "100", "0", "255", "-ot", "Byte"});
  const std::vector<Stage> chain = pipeline_stages(Pipeline::kRasterToPmtiles, ctx, tiling);
  const Stage* render = find_stage(chain, StageId::kRender);
  ASSERT_NE(render, nullptr);
  const Stage& whole = *render;
  const RasterGrid grid{1000, 700, 200};
  const auto bands = tile_column_bands(grid, 3);
  const auto stages = band_render_stages(ctx, tiling, grid, bands);
  ASSERT_EQ(stages.size(), bands.size());

  std::set<std::string> outputs;
  double spans = 0;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(i);
    const Stage& s = stages[i];
    EXPECT_EQ(s.tool, whole.tool);
    EXPECT_EQ(s.text, whole.text);
    EXPECT_EQ(s.id, whole.id);
    EXPECT_DOUBLE_EQ(s.start, whole.start);
    spans += s.span;
    // The whole run's options, then the band's window of the same raster, then the band's file.
    std::vector<std::string> expected(whole.arguments.begin(), whole.arguments.end() - 2);
    expected.insert(expected.end(),
                    {"-srcwin", std::to_string(bands[i].first), "0", std::to_string(bands[i].width), "700",
                     whole.arguments[whole.arguments.size() - 2], band_tiles_path(names, i).string()});
    EXPECT_EQ(s.arguments, expected);
    outputs.insert(s.arguments.back());
    // The bands are the parallel part: one thread and a small block cache each.
    std::string threads, cache;
    for (const auto& [k, v] : s.environment) {
      if (k == "GDAL_NUM_THREADS") threads = v;
      if (k == "GDAL_CACHEMAX") cache = v;
    }
    EXPECT_EQ(threads, "1");
    EXPECT_EQ(cache, "64");
  }
  EXPECT_EQ(outputs.size(), stages.size());
  EXPECT_NEAR(spans, whole.span, 1e-12);
  // Band files are scratch files of the conversion, so a failed run's sweep takes them.
  EXPECT_EQ(scratch_owner(band_tiles_path(names, 7).filename().string()), names.scratch_prefix);
}

TEST(BandRender, the_level_below_halves_the_pixels_and_keeps_every_edge_pixel) {
  struct Case {
    RasterGrid above, below;
  };
  const Case cases[] = {
      {{1000, 700, 200, 300}, {500, 350, 100, 150}},
      // Odd corners and sizes: the half pixels at the edges become whole ones.
      {{1001, 701, 201, 301}, {501, 351, 100, 150}},
      {{1, 1, 7, 9}, {1, 1, 3, 4}},
      {{2, 2, 7, 9}, {2, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level_below(c.above), c.below)
        << c.above.width << "x" << c.above.height << " at " << c.above.first_column;
  }
}

}  // namespace
}  // namespace quillet
