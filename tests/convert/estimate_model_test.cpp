#include <gtest/gtest.h>

#include <string>

#include "convert/estimate_model.hpp"
#include "convert/raster_report.hpp"

namespace quillet {
namespace {

constexpr double kHalfWorld = 20037508.342789244;

// An ASCII grid of the mask with cells of `cell_pixels` pixels of zoom `top`, its north-west
// corner at cell (column, row) of that grid; rows given from the north, '#' visible.
std::string grid_text(uint32_t top, uint32_t cell_pixels, uint64_t column, uint64_t row,
                      const std::vector<std::string>& rows) {
  const double cell = web_mercator_resolution(top) * cell_pixels;
  const double west = -kHalfWorld + static_cast<double>(column) * cell;
  const double south = kHalfWorld - static_cast<double>(row + rows.size()) * cell;
  char header[256];
  std::snprintf(header, sizeof header, "ncols %zu\nnrows %zu\nxllcorner %.12f\nyllcorner %.12f\ncellsize %.12f\n",
                rows[0].size(), rows.size(), west, south, cell);
  std::string text = header;
  for (const auto& r : rows) {
    for (char c : r) text += c == '#' ? " 255" : " 0";
    text += "\n";
  }
  return text;
}

CoverageGrid parsed(const std::string& text, uint32_t top) {
  auto grid = parse_coverage_grid(text, web_mercator_resolution(top));
  EXPECT_TRUE(grid) << (grid ? "" : grid.error());
  return grid ? *grid : CoverageGrid{};
}

TEST(EstimateModel, coverage_grid_is_placed_on_the_zoom_grid) {
  const CoverageGrid g = parsed(grid_text(10, 64, 1000, 600, {"#..", ".##"}), 10);
  EXPECT_EQ(g.width, 3U);
  EXPECT_EQ(g.height, 2U);
  EXPECT_EQ(g.first_column, 1000U);
  EXPECT_EQ(g.first_row, 600U);
  EXPECT_EQ(g.cell_pixels, 64U);
  EXPECT_TRUE(g.at(0, 0));
  EXPECT_FALSE(g.at(1, 0));
  EXPECT_TRUE(g.at(2, 1));
}

TEST(EstimateModel, coverage_grids_that_cannot_be_placed_are_refused) {
  const std::string good = grid_text(10, 64, 1000, 600, {"#.", ".#"});
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no header", "1 2 3 4\n"},
      {"too few values", good.substr(0, good.rfind(" 255"))},
      {"cells not a power of two of the zoom's pixels",
       grid_text(10, 64, 1000, 600, {"#."}).replace(good.find("cellsize"), 8, "cellsize 1234.5 ")},
      {"corner off the pixel grid",
       [&] {
         std::string t = good;
         const auto at = t.find("xllcorner ") + 10;
         t.insert(at, "1");
         return t;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_coverage_grid(c.text, web_mercator_resolution(10))) << c.what;
}

// A diamond, as a rotated raster covers its bounding box: 8 × 8 tiles of zoom 10 at cells of a
// quarter tile, so its box holds 64 tiles but only the diamond's are counted.
TEST(EstimateModel, tiles_are_counted_on_the_footprint_not_the_box) {
  std::vector<std::string> rows;
  const int n = 32;  // cells across: 8 tiles of 4 cells
  for (int y = 0; y < n; ++y) {
    std::string row;
    for (int x = 0; x < n; ++x) row += std::abs(x - n / 2 + 0.5) + std::abs(y - n / 2 + 0.5) < n / 2 ? '#' : '.';
    rows.push_back(row);
  }
  const CoverageGrid g = parsed(grid_text(10, 64, 4 * 400, 4 * 300, rows), 10);
  const uint64_t top = covered_tiles(g, 10, 10);
  EXPECT_LT(top, 64U);
  EXPECT_GE(top, 32U);  // the diamond is half its box, plus its edge tiles
  // 4 × 4 tiles of zoom 9 in the box; the diamond leaves its four corners empty.
  EXPECT_EQ(covered_tiles(g, 10, 9), 12U);
  // Rows 300-307 of zoom 10 fall in rows 37 and 38 of zoom 7.
  EXPECT_EQ(covered_tiles(g, 10, 7), 2U);
  EXPECT_EQ(covered_tiles(g, 10, 11), 0U) << "no zoom above the top";
}

TEST(EstimateModel, cells_larger_than_tiles_count_every_tile_inside) {
  // Cells of 1024 pixels: 4 × 4 tiles of the top zoom each, 1 tile of two zooms below.
  const CoverageGrid g = parsed(grid_text(12, 1024, 10, 20, {"##", "#."}), 12);
  EXPECT_EQ(covered_tiles(g, 12, 12), 3U * 16);
  EXPECT_EQ(covered_tiles(g, 12, 11), 3U * 4);
  EXPECT_EQ(covered_tiles(g, 12, 10), 3U);
}

TEST(EstimateModel, sample_blocks_spread_over_the_covered_blocks) {
  std::vector<GridTile> covered;
  for (uint64_t row = 0; row < 40; ++row) covered.push_back({row % 3, row});
  const auto blocks = sample_blocks(covered, 4, 4);
  ASSERT_EQ(blocks.size(), 4U);
  for (const GridTile& b : blocks) {
    EXPECT_EQ(b.column % 4, 0U);
    EXPECT_EQ(b.row % 4, 0U);
  }
  // Not the first four: the north, the middle and the south are all seen.
  EXPECT_LT(blocks.front().row, 10U);
  EXPECT_GT(blocks.back().row, 28U);
  EXPECT_EQ(sample_blocks(covered, 4, 100).size(), 10U) << "every block when there are few";
}

TEST(EstimateModel, a_sample_scales_by_bytes_per_covered_tile) {
  LevelSample s;
  s.bytes = {4000, 6000};
  s.covered = {4, 6};
  const SizeRange whole = scale_sample(s, 10, true);
  EXPECT_EQ(whole.bytes, 10000U);
  EXPECT_EQ(whole.low, whole.bytes);
  EXPECT_EQ(whole.high, whole.bytes);

  const SizeRange part = scale_sample(s, 1000, false);
  EXPECT_EQ(part.bytes, 1000000U);
  EXPECT_LT(part.low, part.bytes);
  EXPECT_GT(part.high, part.bytes);

  // Blocks that differ widely give a wider range than blocks alike.
  LevelSample uneven;
  uneven.bytes = {1000, 9000};
  uneven.covered = {5, 5};
  const SizeRange wide = scale_sample(uneven, 1000, false);
  EXPECT_GT(wide.high - wide.low, part.high - part.low);
  EXPECT_EQ(scale_sample(LevelSample{}, 1000, false).bytes, 0U) << "no sample, no figure";
}

TEST(EstimateModel, tile_set_levels_inside_the_range_are_summed) {
  const std::map<uint32_t, LevelBytes> levels = {{0, {1, 100}}, {1, {4, 400}}, {2, {16, 1600}}, {3, {64, 6400}}};
  const struct {
    std::optional<uint32_t> min, max;
    uint64_t tiles, bytes;
  } cases[] = {
      {std::nullopt, std::nullopt, 85, 8500},
      {1, 2, 20, 2000},
      {std::nullopt, 1, 5, 500},
      {3, std::nullopt, 64, 6400},
      {5, 9, 0, 0},
  };
  for (const auto& c : cases) {
    const LevelBytes sum = levels_in_range(levels, c.min, c.max);
    EXPECT_EQ(sum.tiles, c.tiles);
    EXPECT_EQ(sum.bytes, c.bytes);
  }
}

TEST(EstimateModel, the_peak_counts_what_stands_side_by_side) {
  // Raster chain: the warped raster stays while the bands and the gathered top stand together,
  // and later while the tile database and the packed output do.
  EXPECT_EQ(peak_bytes({1000, 300, 400, 350, true}), 1000U + 750);
  EXPECT_EQ(peak_bytes({1000, 300, 320, 100, true}), 1000U + 600);
  EXPECT_EQ(peak_bytes({1000, 300, 320, 100, false}), 1000U + 420);
  // A tile set: its scratch database and the output.
  EXPECT_EQ(peak_bytes({0, 0, 800, 500, false}), 1300U);
  // A COG written straight from the input: the output alone.
  EXPECT_EQ(peak_bytes({0, 0, 0, 500, false}), 500U);
}

}  // namespace
}  // namespace quillet
