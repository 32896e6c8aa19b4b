// The preview picture of a raster: planned from its gdalinfo report, drawn by gdal_translate
// into a scratch file that is read back and removed.
#include "convert/preview.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "base/json_limits.hpp"
#include "base/text.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"

namespace quillet {
namespace {

// Only builds a name; nothing is created here. Two random numbers keep previews drawn at the same
// time from sharing a file, and the current directory stands in when the system names no temporary
// one.
std::filesystem::path scratch_png() {
  std::random_device random;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = ".";
  return dir / ("quillet-preview-" + std::to_string(random()) + std::to_string(random()) + ".png");
}

}  // namespace

// Runs no tool, so the report alone decides the result. The input and png strings go into the
// arguments unchanged; the caller must already have made them unreadable as options.
Result<PreviewPlan> plan_preview(const Json& report, const std::string& input, const std::string& png) {
  const Json* size = report.is_object() && report.contains("size") ? &report["size"] : nullptr;
  // Both sides must be unsigned and above zero, because the scale below divides by the longer one.
  if (size == nullptr || !size->is_array() || size->size() != 2 || !(*size)[0].is_number_unsigned() ||
      !(*size)[1].is_number_unsigned() || (*size)[0].get<uint64_t>() == 0 || (*size)[1].get<uint64_t>() == 0) {
    return fail("the raster has no size to draw");
  }
  auto ring = wgs84_ring(report);
  if (!ring) return fail("the raster has no place on the map (no WGS 84 footprint)");
  // A GeoJSON ring repeats its first point at the end. Dropping it leaves the four corners that
  // the reordering below tests for; a ring of another length keeps its order.
  if (ring->size() > 1 && ring->front() == ring->back()) ring->pop_back();
  // gdalinfo goes round the corners upper left, lower left, lower right, upper right; a picture
  // is placed top left, top right, bottom right, bottom left.
  if (ring->size() == 4) *ring = {(*ring)[0], (*ring)[3], (*ring)[2], (*ring)[1]};

  const uint64_t w = (*size)[0].get<uint64_t>();
  const uint64_t h = (*size)[1].get<uint64_t>();
  // Capped at 1, so a small raster is not enlarged. 4096 by 1000 gives 0.25 and a picture of 1024
  // by 250.
  const double scale = std::min(1.0, static_cast<double>(kMaxPreviewSide) / static_cast<double>(std::max(w, h)));
  PreviewPlan plan;
  // A very thin raster would round down to nothing: 5000 by 2 scales to 1024 by 0.4, which becomes
  // 1024 by 1.
  plan.width = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(w) * scale));
  plan.height = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(h) * scale));
  plan.footprint = std::move(*ring);
  // Only the TIFF driver opens the input, as everywhere a raster is read.
  plan.arguments = {
      "-q", "-if", "GTiff", "-of", "PNG", "-outsize", std::to_string(plan.width), std::to_string(plan.height)};
  const size_t bands = report.contains("bands") && report["bands"].is_array() ? report["bands"].size() : 0;
  // Tested first, as it also takes in one or two Byte bands without a colour table and a report
  // without bands, which counts as zero here and draws band 1.
  if (holds_data_values(report)) {
    // Values wider than a byte: stretched over their range, three bands as colour, else the first as grey.
    if (bands >= 3) {
      for (const char* a : {"-b", "1", "-b", "2", "-b", "3"}) plan.arguments.emplace_back(a);
    } else {
      for (const char* a : {"-b", "1"}) plan.arguments.emplace_back(a);
    }
    // Given no numbers, -scale makes gdal_translate take each band's own range from the data.
    for (const char* a : {"-ot", "Byte", "-scale"}) plan.arguments.emplace_back(a);
  } else if (is_palette_picture(report)) {
    // The band holds indices into the table; -expand writes the colours they stand for as four
    // bands.
    for (const char* a : {"-b", "1", "-expand", "rgba"}) plan.arguments.emplace_back(a);
  } else if (bands > 4) {
    // PNG holds at most four bands, so a raster with more is cut to its first three.
    for (const char* a : {"-b", "1", "-b", "2", "-b", "3"}) plan.arguments.emplace_back(a);
  }
  plan.arguments.push_back(input);
  plan.arguments.push_back(png);
  return plan;
}

Result<PreviewImage> preview_image(const Resources& app, const std::filesystem::path& path, const JobContext* job) {
  const auto env = engine_environment(app);
  auto report_text =
      run_tool_once(gdal_tool_path(app, "gdalinfo"), {"-json", "-if", "GTiff", tool_path_argument(path)}, env, job);
  // Cancellation is passed on with its code, so the caller can tell it from a tool that failed.
  if (!report_text && report_text.code() == FailureCode::kCancelled) return std::move(report_text).failure();
  if (!report_text) return fail("gdalinfo failed: " + report_text.error());
  auto report = parse_json_bounded<Json>(*report_text);
  if (!report) return fail("could not parse gdalinfo output: " + report.error());
  const auto png = scratch_png();
  auto plan = plan_preview(*report, tool_path_argument(path), tool_path_argument(png));
  if (!plan) return fail(plan.error());
  auto drawn = run_tool_once(gdal_tool_path(app, "gdal_translate"), plan->arguments, env, job);
  PreviewImage image;
  if (drawn) {
    // The stream closes at the end of this block, before the removal below, since Windows does not
    // delete a file that is still open.
    std::ifstream in(png, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    image.png = bytes.str();
  }
  std::error_code ec;
  // Removal comes before the checks on the outcome, so a failed or cancelled run leaves no partial
  // picture behind. A file that does not exist is no error here.
  std::filesystem::remove(png, ec);
  // GDAL puts what PNG can't hold into this side file. concat keeps the .png in the name, where
  // replace_extension would drop it.
  std::filesystem::remove(std::filesystem::path(png).concat(".aux.xml"), ec);
  if (!drawn && drawn.code() == FailureCode::kCancelled) return std::move(drawn).failure();
  if (!drawn) return fail("gdal_translate failed: " + drawn.error());
  // Also catches a picture that could not be opened, since the read then yields no bytes.
  if (image.png.empty()) return fail("gdal_translate wrote no picture");
  image.width = plan->width;
  image.height = plan->height;
  image.footprint = std::move(plan->footprint);
  return image;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs under two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative and spilling into
    // their neighbours' bits.
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    // Takes six bits at a time from the top: "Man" is 0x4d616e, which splits into 19, 22, 5, 46
    // and gives "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  // One or two bytes are left, padded with zero bits and "=" up to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace quillet
