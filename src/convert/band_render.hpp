#pragma once
// The raster to PMTiles chain's own steps for its render and overview stages.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/pipelines.hpp"

namespace quillet {

// The levels the overviews left out, down to the lowest one chosen.
Status fill_low_levels(const PipelineContext& ctx, const RasterTiling& tiling);

// The warp stage `warp` and the render stage `render` of the top zoom: each band of tile rows
// warped from the input and rendered on its own, `ctx.threads` at once, so no band holds more
// than its own pixels; the bands are gathered into the scratch tiles. Where the warp's grid
// cannot be told beforehand, the two stages run as they are.
Status warp_and_render_top_zoom(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& warp,
                                const Stage& render);

// The bands of tile rows the level of `grid` is cut into for `threads` runs at once.
std::vector<ColumnBand> top_zoom_row_bands(const RasterGrid& grid, unsigned threads);

// Bytes of warped pixels the render keeps on disk at once, `pixel_bytes` a pixel: none when the
// bands are warped straight into tiles, else the rasters of the 2 × `threads` largest bands.
uint64_t band_raster_bytes(const RasterTiling& tiling, const RasterGrid& grid, unsigned threads, uint64_t pixel_bytes);

// The arguments of the warp of one band: `extent` (west, south, east, north) on the top zoom's
// pixels, into `output` as MBTiles tiles with an alpha band when `tiles` (the extent then whole
// tiles), else as a GeoTIFF for the render.
std::vector<std::string> band_warp_arguments(const PipelineContext& ctx, const RasterTiling& tiling,
                                             const std::array<double, 4>& extent, const std::string& output,
                                             bool tiles);

// The warped grid a warp's VRT describes: its size and geotransform, as a report gives them.
Json vrt_grid_report(std::string_view vrt_text);

// The render stage `whole`, in column bands side by side where it can be.
Status render_top_zoom(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole);

// The overview stage `whole`, reduced in-process where the top level can be read.
Status build_overviews(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole);

}  // namespace quillet
