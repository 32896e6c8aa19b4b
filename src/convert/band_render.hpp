#pragma once
// The raster to PMTiles chain's own steps for its render and overview stages.

#include "convert/pipelines.hpp"

namespace quillet {

// The levels the overviews left out, down to the lowest one chosen.
Status fill_low_levels(const PipelineContext& ctx, const RasterTiling& tiling);

// The render stage `whole`, in column bands side by side where it can be.
Status render_top_zoom(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole);

// The overview stage `whole`, reduced in-process where the top level can be read.
Status build_overviews(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole);

}  // namespace quillet
