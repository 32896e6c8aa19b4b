#include "convert/inspect.hpp"

#include <cerrno>

#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/input_file.hpp"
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

Result<PmtilesSummary> pmtiles_summary(const std::filesystem::path& path) {
  const int fd = file_io::open_read(path);
  if (fd < 0) return fail(std::string("it cannot be opened (") + error_text(errno) + ")");
  const auto size = file_io::regular_file_size(fd);
  const ReadAt read = [fd](uint64_t offset, uint64_t length) -> Result<std::string> {
    std::string bytes(static_cast<size_t>(length), '\0');
    const auto got = file_io::read_at(fd, bytes.data(), bytes.size(), offset);
    if (got < 0) return fail(std::string("it cannot be read (") + error_text(errno) + ")");
    if (static_cast<uint64_t>(got) != length) return fail("it ends early");
    return bytes;
  };
  auto summary = size ? read_pmtiles_summary(read, *size) : Result<PmtilesSummary>(fail("it is not a regular file"));
  file_io::close(fd);
  return summary;
}

InspectResult package_answer(const std::filesystem::path& path, std::string_view package, std::string kind,
                             uint64_t size) {
  auto facts = inspect_package_file(path, package);
  if (!facts) return interpret_package_check(Result<LevelRange>(std::move(facts).failure()), std::move(kind), size);
  return interpret_package_check(facts->levels, std::move(kind), size, facts->extent);
}

}  // namespace

Result<InspectResult> inspect_path(const Resources& app, const std::filesystem::path& path,
                                   const std::optional<std::string>& assign_crs, const JobContext* job) {
  const ExtensionClass kind = classify_extension(path);
  if (kind != ExtensionClass::kUnsupported) {
    if (auto regular = require_regular_file(path); !regular) return fail(std::move(regular).error());
  }
  const uint64_t size = measured_size(path);
  switch (kind) {
    case ExtensionClass::kMbtiles:
      if (auto st = require_mbtiles(path); !st) return refused_content_answer(st.error(), size);
      return mbtiles_answer(size);
    case ExtensionClass::kPmtiles:
      return interpret_pmtiles_summary(pmtiles_summary(path), path, size);
    case ExtensionClass::kRaster: {
      if (auto st = require_geotiff(path); !st) return refused_content_answer(st.error(), size);
      auto report = gdalinfo_report(app, path, job);
      if (!report && report.code() == FailureCode::kCancelled) return std::move(report).failure();
      if (!report) return fail("gdalinfo failed: " + report.error());
      auto borrowed = borrowed_crs(app, path, report_crs_wkt(*report), assign_crs, job);
      if (!borrowed) return fail(borrowed.error());
      auto result = *borrowed ? interpret_raster_report(*report, path, size, &(*borrowed)->wkt)
                              : interpret_raster_report(*report, path, size);
      if (result && *borrowed) result->crs_source = (*borrowed)->source_file;
      // Any writer's COG is one, whatever its tags say: its structure tells.
      if (result && result->kind == "geotiff" && file_has_cog_layout(path)) result->kind = "cog";
      return result;
    }
    case ExtensionClass::kTpkx:
      return package_answer(path, kTpkxPackage, "tpkx", size);
    case ExtensionClass::kTpk:
      return package_answer(path, kTpkPackage, "tpk", size);
    case ExtensionClass::kUnsupported:
      break;
  }
  return unsupported_answer(size);
}

}  // namespace quillet
