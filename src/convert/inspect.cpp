/*
 * Turns a path into an inspection answer: the extension picks a branch, and each branch checks or
 * reads the content in its own way. Rasters take the longest path: a TIFF content check, a
 * gdalinfo run, a bounded JSON parse, a possible borrowed coordinate system and a look at the
 * file's structure. Content that does not fit its extension gives an answer that says so, while
 * cancellation and unparsable reports fail the call. inspect_path is a thin layer over
 * inspect_input that drops the report and treats an unread raster as a failure.
 */
#include "convert/inspect.hpp"

#include <cerrno>

#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/input_file.hpp"
#include "base/json_limits.hpp"
#include "base/text.hpp"
#include "convert/borrowed_crs.hpp"
#include "convert/classify.hpp"
#include "convert/cog_layout.hpp"
#include "convert/engine.hpp"
#include "convert/input_format.hpp"
#include "convert/inspect_report.hpp"
#include "convert/pmtiles_archive.hpp"
#include "convert/process.hpp"
#include "convert/runner.hpp"
#include "tpk/package_check.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

Result<std::string> gdalinfo_report(const Resources& app, const std::filesystem::path& path, const JobContext* job) {
  return run_tool_once(gdal_tool_path(app, "gdalinfo"), {"-json", "-if", "GTiff", tool_path_argument(path)},
                       engine_environment(app), job);
}

// Opens the file once and lends the descriptor to the archive reader through a callback. Each
// failure is a phrase about "it", for the caller to place in a sentence that names the file.
Result<PmtilesSummary> pmtiles_summary(const std::filesystem::path& path) {
  const int fd = file_io::open_read(path);
  if (fd < 0) return fail(std::string("it cannot be opened (") + error_text(errno) + ")");
  const auto size = file_io::regular_file_size(fd);
  // The callback captures the descriptor by value and does not own it, so it may be called only
  // until the close below.
  const ReadAt read = [fd](uint64_t offset, uint64_t length) -> Result<std::string> {
    std::string bytes(static_cast<size_t>(length), '\0');
    const auto got = file_io::read_at(fd, bytes.data(), bytes.size(), offset);
    if (got < 0) return fail(std::string("it cannot be read (") + error_text(errno) + ")");
    // A short read counts as a failure, so the parser never sees the zero padding left in the
    // buffer: asking for 100 bytes with 60 left gives "it ends early".
    if (static_cast<uint64_t>(got) != length) return fail("it ends early");
    return bytes;
  };
  // Without a size nothing is read, and the failure takes the summary's place so that both cases
  // still reach the close.
  auto summary = size ? read_pmtiles_summary(read, *size) : Result<PmtilesSummary>(fail("it is not a regular file"));
  file_io::close(fd);
  return summary;
}

InspectResult package_answer(const std::filesystem::path& path, std::string_view package, std::string kind,
                             uint64_t size) {
  auto facts = inspect_package_file(path, package);
  // A package that fails its check still yields an answer; the failure is handed on in place of
  // the level range, and no extent goes with it.
  if (!facts) return interpret_package_check(Result<LevelRange>(std::move(facts).failure()), std::move(kind), size);
  return interpret_package_check(facts->levels, std::move(kind), size, facts->extent);
}

}  // namespace

Result<Json> read_raster_report(const Resources& app, const std::filesystem::path& path, const JobContext* job) {
  auto text = gdalinfo_report(app, path, job);
  // Cancellation passes through with its code and without the "gdalinfo failed" prefix, so callers
  // can tell a stopped job from a broken raster.
  if (!text && text.code() == FailureCode::kCancelled) return std::move(text).failure();
  if (!text) return fail("gdalinfo failed: " + text.error());
  auto report = parse_json_bounded<Json>(*text);
  if (!report) return fail("could not parse gdalinfo output: " + report.error());
  return report;
}

Result<InspectResult> inspect_path(const Resources& app, const std::filesystem::path& path,
                                   const std::optional<std::string>& assign_crs, const JobContext* job) {
  auto inspected = inspect_input(app, path, assign_crs, job);
  if (!inspected) return std::move(inspected).failure();
  // inspect_input reports a raster that gdalinfo could not read as a success with `unread` set;
  // here that becomes a failure again, so the size-only answer is not mistaken for a real one.
  if (inspected->unread) return fail("gdalinfo failed: " + *inspected->unread);
  return std::move(inspected->answer);
}

Result<InputInspection> inspect_input(const Resources& app, const std::filesystem::path& path,
                                      const std::optional<std::string>& assign_crs, const JobContext* job) {
  // Wraps an answer that has no engine report, borrowed system or unread text, which is what the
  // non-raster branches return.
  const auto answer = [](InspectResult r) {
    return InputInspection{std::move(r), std::nullopt, std::string(), std::nullopt};
  };
  const ExtensionClass kind = classify_extension(path);
  // Unsupported extensions skip the regular-file check, so they reach the plain unsupported answer
  // at the end instead of failing here.
  if (kind != ExtensionClass::kUnsupported) {
    if (auto regular = require_regular_file(path); !regular) return fail(std::move(regular).error());
  }
  const uint64_t size = measured_size(path);
  switch (kind) {
    case ExtensionClass::kMbtiles:
      if (auto st = require_mbtiles(path); !st) return answer(refused_content_answer(st.error(), size));
      return answer(mbtiles_answer(size));
    case ExtensionClass::kPmtiles:
      return answer(interpret_pmtiles_summary(pmtiles_summary(path), path, size));
    case ExtensionClass::kRaster: {
      // This must come before gdalinfo runs, because GDAL may also open the overview and mask
      // files beside the raster.
      if (auto st = require_geotiff(path); !st) return answer(refused_content_answer(st.error(), size));
      auto text = gdalinfo_report(app, path, job);
      if (!text && text.code() == FailureCode::kCancelled) return std::move(text).failure();
      if (!text) {
        // Other tool failures do not fail the call: the caller gets the size and the engine's text
        // and decides what to make of them.
        InputInspection unread = answer(unsupported_answer(size));
        unread.unread = std::move(text).error();
        return unread;
      }
      auto report = parse_json_bounded<Json>(*text);
      if (!report) return fail("could not parse gdalinfo output: " + report.error());
      // Success can still hold nothing, meaning no system was borrowed; the raster is then
      // described from its report alone.
      auto borrowed = borrowed_crs(app, path, crs_wkt_of(*report), assign_crs, job);
      if (!borrowed) return fail(borrowed.error());
      InputInspection out;
      out.answer =
          *borrowed ? raster_answer(*report, path, size, &(*borrowed)->wkt) : raster_answer(*report, path, size);
      if (*borrowed) {
        out.answer.crs_source = (*borrowed)->source_file;
        out.borrowed_wkt = (*borrowed)->wkt;
      }
      // Any writer's COG is one, whatever its tags say: its structure tells.
      if (out.answer.kind == "geotiff" && file_has_cog_layout(path)) out.answer.kind = "cog";
      // Moved out last, since the steps above still read the report.
      out.report = std::move(*report);
      return out;
    }
    case ExtensionClass::kTpkx:
      return answer(package_answer(path, kTpkxPackage, "tpkx", size));
    case ExtensionClass::kTpk:
      return answer(package_answer(path, kTpkPackage, "tpk", size));
    case ExtensionClass::kUnsupported:
      break;
  }
  return answer(unsupported_answer(size));
}

}  // namespace quillet
