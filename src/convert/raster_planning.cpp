// The raster planning: what a raster chain decides from the input's report before any tool runs.
#include <algorithm>
#include <cmath>

#include "base/json_limits.hpp"
#include "base/text.hpp"
#include "convert/input_format.hpp"
#include "convert/inspect_report.hpp"
#include "convert/pipeline_tools.hpp"
#include "convert/pipelines.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"

namespace quillet {
using namespace chain;
namespace {

// A second read of the input, for the statistics only a data raster's stretch needs. The pass
// reads every block once: a small block cache does as well, and kept the run at 114 MiB where the
// default one grew to 548 MiB on a 16000-pixel DEM.
Result<Json> read_statistics(const PipelineContext& ctx) {
  std::vector<std::string> args = concat({"-json", "-mm", "--config", "GDAL_CACHEMAX", "64"}, kOpenAsGeoTiff);
  args.push_back(tool_path_argument(ctx.req.input_path));
  auto text = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"), args, ctx.env, &ctx.job);
  if (!text && text.code() == FailureCode::kCancelled) return std::move(text).failure();
  if (!text) return fail("gdalinfo failed: " + text.error());
  if (ctx.job.cancelled()) return cancel_failure();
  auto report = parse_json_bounded<Json>(*text);
  if (!report) return fail("could not parse gdalinfo output");
  return report;
}

}  // namespace

// A report that cannot be had leaves the tools to say what is wrong with the input.
Result<RasterTiling> plan_raster(const PipelineContext& ctx, bool tiles) {
  const Json* report = ctx.input_report;
  if (report == nullptr) return raster_tiling(ctx.req.zoom, std::nullopt, {});
  if (ctx.job.cancelled()) return cancel_failure();
  if (is_other_world(crs_wkt_of(*report))) return fail(other_world_message(display_name(ctx.req.input_path)));
  if (!tiles) {
    RasterTiling cut;
    cut.clip = mercator_clip(*report);
    return cut;
  }
  std::vector<std::string> stretch;
  if (holds_data_values(*report)) {
    auto stats = read_statistics(ctx);
    if (!stats) return std::move(stats).failure();
    stretch = stretch_arguments(*stats);
  }
  RasterTiling tiling = raster_tiling(ctx.req.zoom, native_web_zoom(*report), std::move(stretch));
  if (tiling.top_zoom) {
    const auto oversized = oversized_warp_text(*report, *tiling.top_zoom, display_name(ctx.req.input_path));
    if (oversized) return Failure{*oversized, FailureCode::kUnusableChoice};
  }
  tiling.palette = is_palette_picture(*report);
  tiling.clip = mercator_clip(*report);
  return tiling;
}

RasterTiling raster_tiling(const ZoomChoice& zoom, std::optional<uint32_t> native_zoom,
                           std::vector<std::string> stretch) {
  RasterTiling tiling;
  tiling.stretch = std::move(stretch);
  tiling.low_zoom = zoom.min;
  tiling.native_zoom = native_zoom;
  if (zoom.max) {
    tiling.top_zoom = zoom.max;
  } else if (native_zoom) {
    // The raster's own top, or the lowest level asked for when that is finer. Warping straight
    // to the top zoom's pixels leaves the tiler nothing to resample.
    tiling.top_zoom = std::max(zoom.min.value_or(0), *native_zoom);
  }
  return tiling;
}

std::optional<RasterGrid> warped_grid(const Json& report, uint32_t zoom) {
  if (!report.is_object()) return std::nullopt;
  const auto size = report.find("size");
  const auto transform = report.find("geoTransform");
  if (size == report.end() || !size->is_array() || size->size() != 2 || transform == report.end() ||
      !transform->is_array() || transform->size() != 6) {
    return std::nullopt;
  }
  for (const Json& v : *size) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > UINT32_MAX) return std::nullopt;
  }
  for (const Json& v : *transform) {
    if (!v.is_number()) return std::nullopt;
  }
  const double res = web_mercator_resolution(zoom);
  const double x_res = (*transform)[1].get<double>();
  const double y_res = -(*transform)[5].get<double>();
  // A north-up raster at the zoom's own pixel size, its corner on a pixel edge of the zoom.
  constexpr double kTolerance = 1e-6;
  if ((*transform)[2].get<double>() != 0 || (*transform)[4].get<double>() != 0 ||
      std::abs(x_res / res - 1) > kTolerance || std::abs(y_res / res - 1) > kTolerance) {
    return std::nullopt;
  }
  const double half_world = web_mercator_resolution(0) * 128;
  const double column = ((*transform)[0].get<double>() + half_world) / res;
  const double row = (half_world - (*transform)[3].get<double>()) / res;
  if (column < -0.5 || std::abs(column - std::round(column)) > 1e-3 || std::abs(row - std::round(row)) > 1e-3) {
    return std::nullopt;
  }
  if (row < -0.5) return std::nullopt;
  return RasterGrid{(*size)[0].get<uint32_t>(), (*size)[1].get<uint32_t>(), static_cast<uint64_t>(std::llround(column)),
                    static_cast<uint64_t>(std::llround(row))};
}

bool report_has_colour_table(std::string_view gdalinfo_json) {
  auto report = parse_json_bounded<Json>(gdalinfo_json);
  return report && has_colour_table(*report);
}

bool has_colour_table(const Json& report) {
  if (!report.is_object() || !report.contains("bands") || !report.at("bands").is_array()) return false;
  for (const Json& band : report.at("bands")) {
    if (band.is_object() && band.contains("colorTable")) return true;
  }
  return false;
}

Status check_lossy_choice(const PipelineContext& ctx, const Json* report) {
  const auto& compression = ctx.req.advanced.compression;
  if (!compression || !is_lossy_compression(*compression)) return ok();
  // No report: the tool's own run says what is wrong with the input.
  if (report == nullptr) return ok();
  if (holds_data_values(*report) || is_palette_picture(*report)) {
    return fail(curly_quoted(display_name(ctx.req.input_path)) + " is not an 8-bit picture, and " +
                upper(*compression) + " would change its values; choose DEFLATE or ZSTD for it.");
  }
  return ok();
}

}  // namespace quillet
