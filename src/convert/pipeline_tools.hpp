#pragma once
// The tool lines: the argument builders the chains share (the stage table, the band render).

#include <cstdint>
#include <string>
#include <vector>

#include "convert/pipelines.hpp"

namespace quillet::chain {

std::string upper(std::string text);
std::string warp_resampling(const PipelineContext& ctx, bool palette);
std::vector<std::string> cog_options(const PipelineContext& ctx);
std::vector<std::string> tile_options(const PipelineContext& ctx);
std::vector<std::string> warp_threads(const PipelineContext& ctx);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);
std::string number_text(double value);
std::string resolution_text(uint32_t zoom);
std::vector<std::string> clip_arguments(const RasterTiling& tiling, bool sized);
std::vector<std::string> packer_arguments(const ZoomChoice& zoom, const std::string& from, const std::string& to);
std::vector<std::string> naming_options(const ConvertRequest& req);
std::vector<std::string> render_arguments(const PipelineContext& ctx, const RasterTiling& tiling);

}  // namespace quillet::chain
