// The tool lines: the arguments each chain hands the GDAL tools and the packer.
#include "convert/pipeline_tools.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "base/text.hpp"
#include "convert/input_format.hpp"
#include "convert/output_names.hpp"

namespace quillet::chain {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// The warp's resampling: the user's, else nearest for palette indexes and bilinear for the rest.
std::string warp_resampling(const PipelineContext& ctx, bool palette) {
  if (ctx.req.advanced.resampling) return gdal_resampling(*ctx.req.advanced.resampling);
  return palette ? "near" : "bilinear";
}

// The COG creation options; PREDICTOR is lossless and measured 5-40 % smaller on imagery
// and data rasters, and means nothing to the lossy codecs.
std::vector<std::string> cog_options(const PipelineContext& ctx) {
  const AdvancedOptions& adv = ctx.req.advanced;
  const std::string compression = adv.compression.value_or("deflate");
  std::vector<std::string> options = {
      "-co", "COMPRESS=" + upper(compression),
      "-co", "OVERVIEW_RESAMPLING=" + (adv.resampling ? gdal_resampling(*adv.resampling, true) : "AVERAGE"),
      "-co", "NUM_THREADS=" + std::to_string(ctx.threads)};
  if (ctx.cog_predictor && !is_lossy_compression(compression)) options.insert(options.end(), {"-co", "PREDICTOR=YES"});
  if (adv.tile_size) options.insert(options.end(), {"-co", "BLOCKSIZE=" + std::to_string(*adv.tile_size)});
  if (compression == "webp" && adv.webp_quality) {
    options.insert(options.end(), {"-co", "QUALITY=" + std::to_string(*adv.webp_quality)});
  }
  return options;
}

// The tiler's options for the tiles themselves: quality and resampling when chosen.
std::vector<std::string> tile_options(const PipelineContext& ctx) {
  const AdvancedOptions& adv = ctx.req.advanced;
  std::vector<std::string> options;
  if (adv.webp_quality) options.insert(options.end(), {"-co", "QUALITY=" + std::to_string(*adv.webp_quality)});
  if (adv.resampling) options.insert(options.end(), {"-co", "RESAMPLING=" + gdal_resampling(*adv.resampling, true)});
  return options;
}

// Multi-threaded warping: the output is the same as with one thread.
std::vector<std::string> warp_threads(const PipelineContext& ctx) {
  return {"-multi", "-wo", "NUM_THREADS=" + std::to_string(ctx.threads)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string number_text(double value) {
  // Shortest text that reads back to the same double, whatever the locale.
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

std::string resolution_text(uint32_t zoom) { return number_text(web_mercator_resolution(zoom)); }

// The warp's extent for a raster cut at the projection's latitudes; without a resolution of its
// own the warp keeps the raster's width in pixels.
std::vector<std::string> clip_arguments(const RasterTiling& tiling, bool sized) {
  if (!tiling.clip) return {};
  const MercatorClip& c = *tiling.clip;
  std::vector<std::string> args = {"-te", number_text(c.min_x), number_text(c.min_y), number_text(c.max_x),
                                   number_text(c.max_y)};
  if (!sized) args.insert(args.end(), {"-ts", std::to_string(c.width), "0"});
  return args;
}

// The packer's zoom filter: only the bounds the user chose.
std::vector<std::string> packer_arguments(const ZoomChoice& zoom, const std::string& from, const std::string& to) {
  std::vector<std::string> args = {"convert"};
  if (zoom.min) args.insert(args.end(), {"--minzoom", std::to_string(*zoom.min)});
  if (zoom.max) args.insert(args.end(), {"--maxzoom", std::to_string(*zoom.max)});
  args.insert(args.end(), {from, to});
  return args;
}

// The tileset's name and description in the scratch MBTiles: the input's stem, never the scratch name.
std::vector<std::string> naming_options(const ConvertRequest& req) {
  const std::string stem = utf8_lossy(conversion_stem(path_from_utf8(req.input_path)));
  return {"-co", "NAME=" + stem, "-co", "DESCRIPTION=" + stem};
}

std::vector<std::string> render_arguments(const PipelineContext& ctx, const RasterTiling& tiling) {
  return concat(
      concat(concat({"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP"}, naming_options(ctx.req)), tile_options(ctx)),
      tiling.stretch);
}

}  // namespace quillet::chain
