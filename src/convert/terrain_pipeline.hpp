#pragma once
// The raster to PMTiles chain when the tiles are to carry heights (terrain tiles): the heights
// warped as heights, tiled and encoded in-process, then packed.

#include <optional>

#include "convert/pipelines.hpp"
#include "convert/terrain_encoding.hpp"
#include "convert/terrain_tiles.hpp"

namespace quillet {

// The encoding a request's `tiles` asks for; nothing for picture tiles.
std::optional<TerrainEncoding> requested_terrain(const ConvertRequest& req);

// The warp of the heights onto the top zoom's pixels: bilinear with the exact transform (the
// approximate one moved heights by a tenth of a metre), Float32 so sub-metre heights survive,
// no-data as NaN, as a raw raster the tiler reads at offsets.
Stage terrain_warp_stage(const PipelineContext& ctx, const RasterTiling& tiling, const std::filesystem::path& heights);

// The lowest level of the pyramid: the one chosen, else where the raster fits in a tile.
uint32_t terrain_lowest_zoom(const HeightGrid& top_grid, uint32_t top, const ZoomChoice& zoom);

// Warps, tiles and packs; tool failures read as the input's, never the scratch files'.
Status run_terrain_pipeline(const PipelineContext& ctx, TerrainEncoding encoding);

}  // namespace quillet
