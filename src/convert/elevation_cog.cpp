/*
 * Turns a LERC elevation package into a Cloud-Optimized GeoTIFF in two steps: the tiles are
 * decoded into one raw heights file, then gdal_translate reads that file through a small VRT and
 * writes the COG. Where integer_heights finds a free no-data value, a second VRT over the first
 * gives the band its integer type back. The VRTs name their sources by bare file name, so the
 * scratch files must stay side by side until the tool has ended. run_elevation_cog keeps this
 * order and removes them whether it succeeds or fails.
 */
#include "convert/elevation_cog.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "convert/lerc_child.hpp"
#include "convert/process.hpp"
#include "lib/log.hpp"
#include "tpk/package_check.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// Share of the progress given to reading: the COG stage starts at 0.6 and covers the remaining
// 0.4.
constexpr double kReadShare = 0.6;

// std::to_chars gives the shortest text that reads back as the same double, with a point in every
// locale, so the geotransform loses no precision.
std::string number_text(double value) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

// Quotes are left as they are, so the result fits element content but not an attribute value.
std::string xml_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

// Leaves the VRTDataset element open: the caller adds the band and the closing tag. The last
// geotransform term is negative because rows run south: with north 500 and resolution 10, row 3
// starts at 470.
std::string vrt_head(const ElevationRaster& raster) {
  return "<VRTDataset rasterXSize=\"" + std::to_string(raster.width) + "\" rasterYSize=\"" +
         std::to_string(raster.height) + "\">\n  <SRS>EPSG:" + std::to_string(kWebMercatorEpsg) +
         "</SRS>\n  <GeoTransform>" + number_text(raster.west) + ", " + number_text(raster.resolution) + ", 0, " +
         number_text(raster.north) + ", 0, " + number_text(-raster.resolution) + "</GeoTransform>\n";
}

// Takes any kind but "tpkx" for a .tpk, so the kind must have been checked before.
std::string_view package_of(const ConvertRequest& req) { return req.kind == "tpkx" ? kTpkxPackage : kTpkPackage; }

std::filesystem::path scratch_path(const ConversionNames& names, std::string_view rest) {
  return names.scratch_tiles.parent_path() /
         path_from_utf8(names.scratch_prefix + std::string(kScratchMark) + std::string(rest));
}

}  // namespace

bool is_elevation_package_request(const ConvertRequest& req) {
  if (req.kind != "tpk" && req.kind != "tpkx") return false;
  // A package that fails the check gives false here, not an error.
  auto checked = check_package_file(path_from_utf8(req.input_path), package_of(req));
  return checked && checked->elevation;
}

std::string elevation_vrt(const ElevationRaster& raster, const std::string& heights_file_name) {
  // The raw file has no header to tell its byte order, so the VRT declares this machine's; the
  // samples must be in native order.
  const std::string order = std::endian::native == std::endian::little ? "LSB" : "MSB";
  const int sample = raster.float64 ? 8 : 4;
  return vrt_head(raster) + "  <VRTRasterBand dataType=\"" + (raster.float64 ? "Float64" : "Float32") +
         "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
         "    <NoDataValue>nan</NoDataValue>\n    <SourceFilename relativeToVRT=\"1\">" +
         xml_escaped(heights_file_name) + "</SourceFilename>\n    <ImageOffset>0</ImageOffset>\n    <PixelOffset>" +
         std::to_string(sample) + "</PixelOffset>\n    <LineOffset>" + std::to_string(uint64_t{raster.width} * sample) +
         "</LineOffset>\n    <ByteOrder>" + order + "</ByteOrder>\n  </VRTRasterBand>\n</VRTDataset>\n";
}

// The table is indexed by LERC's data type code, so its order must not change; the float codes lie
// past its end. Byte heights from 0 to 200 have no room at 0 but some at 255, which becomes the
// no-data value; from 0 to 255 neither end is free.
std::optional<IntegerHeights> integer_heights(const ElevationRaster& raster) {
  struct Range {
    const char* type;
    double lowest, highest;
  };
  // LERC's char has no GDAL 3.6 type of its own: Int16 holds it.
  static constexpr Range kRanges[] = {{"Int16", -32768, 32767},
                                      {"Byte", 0, 255},
                                      {"Int16", -32768, 32767},
                                      {"UInt16", 0, 65535},
                                      {"Int32", -2147483648.0, 2147483647},
                                      {"UInt32", 0, 4294967295.0}};
  if (raster.data_type >= std::size(kRanges)) return std::nullopt;
  const Range& r = kRanges[raster.data_type];
  // NaN compares false with everything, so it needs its own test to reach the type's lowest value.
  if (std::isnan(raster.lowest) || raster.lowest > r.lowest) return IntegerHeights{r.type, r.lowest};
  if (raster.highest < r.highest) return IntegerHeights{r.type, r.highest};
  return std::nullopt;
}

std::string integer_vrt(const ElevationRaster& raster, const IntegerHeights& out, const std::string& float_vrt_name) {
  // The raw heights' NaN are skipped by the source and left at the band's no-data value; a plain
  // conversion of the type would make them 0.
  return vrt_head(raster) + "  <VRTRasterBand dataType=\"" + out.type + "\" band=\"1\">\n    <NoDataValue>" +
         number_text(out.no_data) + "</NoDataValue>\n    <ComplexSource>\n      <SourceFilename relativeToVRT=\"1\">" +
         xml_escaped(float_vrt_name) +
         "</SourceFilename>\n      <SourceBand>1</SourceBand>\n      <NODATA>nan</NODATA>\n    </ComplexSource>\n"
         "  </VRTRasterBand>\n</VRTDataset>\n";
}

Status run_elevation_cog(const PipelineContext& ctx) {
  const std::filesystem::path heights = scratch_path(ctx.names, "heights.f32");
  const std::filesystem::path vrt = scratch_path(ctx.names, "heights.vrt");
  const std::filesystem::path typed_vrt = scratch_path(ctx.names, "typed.vrt");
  // The error_code overloads make a missing file harmless, so this can run before all three files
  // have been written.
  const auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove(heights, ec);
    std::filesystem::remove(vrt, ec);
    std::filesystem::remove(typed_vrt, ec);
  };
  ctx.job.progress(0, kElevationReadStage);
  auto raster = [&] {
    // One decoder child for the whole package, gone before the COG is written.
    ChildLercDecoder decoder(lerc_decoder_path(ctx.app), {}, &ctx.job, default_lerc_child_limits());
    return write_elevation_raster(path_from_utf8(ctx.req.input_path), package_of(ctx.req), heights, decoder, ctx.job,
                                  kElevationReadStage, kReadShare);
  }();
  if (!raster) {
    cleanup();
    return std::move(raster).failure();
  }
  log_info("convert", "elevation: " + std::to_string(raster->tiles) + " tiles from " + ctx.req.input_path);
  {
    // The enclosing block closes the VRT before gdal_translate opens it.
    std::ofstream out(vrt, std::ios::binary | std::ios::trunc);
    out << elevation_vrt(*raster, path_utf8(heights.filename()));
    if (!out) {
      cleanup();
      return fail("can't write " + curly_quoted(display_name(vrt)));
    }
  }
  // Integer heights stay integers where a value of their type is free for no-data.
  const std::optional<IntegerHeights> integers = integer_heights(*raster);
  // The typed VRT reads the float one, so that one is written in either case.
  if (integers) {
    std::ofstream out(typed_vrt, std::ios::binary | std::ios::trunc);
    out << integer_vrt(*raster, *integers, path_utf8(vrt.filename()));
    if (!out) {
      cleanup();
      return fail("can't write " + curly_quoted(display_name(typed_vrt)));
    }
  }
  // The COG writer compresses in parallel by its own NUM_THREADS option; GDAL_NUM_THREADS on top
  // of it made the same writing slower.
  const EnvironmentList& env = ctx.env;
  // PREDICTOR=YES is the floating-point predictor for floats: lossless, and smaller on heights.
  const Stage stage{gdal_tool_path(ctx.app, "gdal_translate"),
                    // The VRT is ours, over our own heights file.
                    {"-if", "VRT", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co",
                     "NUM_THREADS=" + std::to_string(ctx.threads), "-co", "PREDICTOR=YES",
                     tool_path_argument(integers ? typed_vrt : vrt), tool_path_argument(ctx.names.scratch_output)},
                    env,
                    "Writing Cloud-Optimized GeoTIFF",
                    kReadShare,
                    1.0 - kReadShare};
  Status st = run_engine_stage(ctx.job, stage);
  // Only now is the tool done reading the heights through the VRTs.
  cleanup();
  // A cancellation is returned untouched to keep its code; other failures are rebuilt from their
  // reworded text.
  if (!st && st.code() != FailureCode::kCancelled) {
    return fail(without_scratch_names(std::move(st).error(), ctx.names, ctx.req.input_path));
  }
  return st;
}

}  // namespace quillet
