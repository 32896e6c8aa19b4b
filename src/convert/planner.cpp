#include "convert/planner.hpp"

#include <new>
#include <system_error>

#include "base/input_file.hpp"
#include "base/text.hpp"
#include "convert/borrowed_crs.hpp"
#include "convert/cores.hpp"
#include "convert/elevation_cog.hpp"
#include "convert/engine.hpp"
#include "convert/file_system.hpp"
#include "convert/input_format.hpp"
#include "convert/inspect_report.hpp"
#include "convert/pipelines.hpp"
#include "convert/process.hpp"
#include "convert/runner.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

std::string quoted_path(const fs::path& p) { return curly_quoted(path_to_text(p.empty() ? fs::path(".") : p)); }

// The system a raster without its own borrows from an assigned code or its `<stem>.prj`;
// "" when it has one, or neither applies (then no report is read at all).
Result<std::string> source_srs_for(const Resources& app, const ConvertRequest& req, const JobContext& job) {
  if (req.kind != "geotiff" && req.kind != "cog") return std::string();
  const fs::path input(req.input_path);
  if (!req.assign_crs && !sidecar_prj(input)) return std::string();
  auto report = run_tool_once(gdal_tool_path(app, "gdalinfo"), {"-json", "-if", "GTiff", tool_path_argument(input)},
                              engine_environment(app), &job);
  if (!report && report.code() == FailureCode::kCancelled) return std::move(report).failure();
  if (!report) return fail("gdalinfo failed: " + report.error());
  auto borrowed = borrowed_crs(app, input, report_crs_wkt(*report), req.assign_crs, &job);
  if (!borrowed) return fail(borrowed.error());
  return *borrowed ? (*borrowed)->wkt : std::string();
}

// The folder must be one; a missing one is made, with its parents, before anything runs.
Status check_output_folder(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::status(dir.empty() ? fs::path(".") : dir, ec);
  if (st.type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) return fail("the output folder " + quoted_path(dir) + " could not be created: " + ec.message());
    return ok();
  }
  if (ec) return fail("can't use the output folder " + quoted_path(dir) + ": " + ec.message());
  if (st.type() != fs::file_type::directory) {
    return fail(quoted_path(dir) + " is a file, not a folder; choose a folder for the output.");
  }
  return ok();
}

std::string name_too_long_text(const fs::path& input) {
  return "the output path for " + curly_quoted(display_name(input)) +
         " is too long for the file system; rename the file to something shorter, or choose an output folder with a "
         "shorter path.";
}

std::string already_there_text(const fs::path& output) {
  return curly_quoted(display_name(output)) +
         " already exists and was left as it is; allow replacing it, or choose another output folder.";
}

Status check_output_name(const fs::path& output, const fs::path& input) {
  if (path_utf8(output.filename()).size() <= kMaxFileNameBytes) return ok();
  return fail("the output name for " + curly_quoted(display_name(input)) + " would be longer than " +
              std::to_string(kMaxFileNameBytes) + " bytes; rename the file to something shorter.");
}

// Whether anything (a link included) stands at the path; a name the file system cannot take
// is refused with its own sentence, not read as "there".
Result<bool> something_at(const fs::path& path, const fs::path& input) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (ec == std::errc::filename_too_long) return fail(name_too_long_text(input));
  if (type == fs::file_type::not_found) return false;
  return !ec;
}

// Refuses to go on when something stands at the output and the request may not replace it.
Status keep_existing(const ConvertRequest& req, const fs::path& output, const fs::path& input) {
  if (req.overwrite) return ok();
  auto there = something_at(output, input);
  if (!there) return std::move(there).failure();
  if (*there) return fail(already_there_text(output));
  return ok();
}

// The tools open the input by its content: it must be what its name claims before any does.
// An elevation package is read by our own reader, the tools see only what it wrote.
Status require_claimed_format(Pipeline pipeline, const ConvertRequest& req, const fs::path& input) {
  if (pipeline == Pipeline::kCog && is_elevation_package_request(req)) return ok();
  if (pipeline == Pipeline::kCog || pipeline == Pipeline::kRasterToPmtiles) return require_geotiff(input);
  if (pipeline == Pipeline::kMbtilesToPmtiles) return require_mbtiles(input);
  return ok();
}

Result<ConvertResult> run_conversion(const Resources& app, OutputClaims& claims, const JobContext& job,
                                     const ConvertRequest& req) {
  const Pipeline pipeline = choose_pipeline(req.kind, req.output_format);
  if (pipeline == Pipeline::kNone) return fail("unsupported conversion: " + req.kind + " -> " + req.output_format);
  const fs::path input = path_from_utf8(req.input_path);
  if (auto regular = require_regular_file(input); !regular) return fail(std::move(regular).error());
  const fs::path output = conversion_names(req, 0).output;
  if (same_file(output, input)) {
    return fail("the output " + curly_quoted(display_name(output)) +
                " would replace the input file itself; choose another output folder.");
  }
  if (auto st = check_output_folder(output.parent_path()); !st) return fail(st.error());
  if (auto st = check_output_name(output, input); !st) return std::move(st).failure();
  // A name within our limit may still be past the file system's (or the path past the system's).
  if (auto there = something_at(output, input); !there) return std::move(there).failure();
  // Before the first tool run, the report that borrows a coordinate system among them.
  if (auto st = require_claimed_format(pipeline, req, input); !st) return std::move(st).failure();
  auto srs = source_srs_for(app, req, job);
  if (!srs) return std::move(srs).failure();

  auto claim = claims.claim(req);
  if (!claim) return fail(claim.error());
  const ConversionNames& names = claim->names();
  // Checked once the name is ours: no other conversion can make the file from here on.
  if (auto st = keep_existing(req, names.output, input); !st) return std::move(st).failure();
  const fs::path input_aux = input.parent_path() / path_from_utf8(path_utf8(input.filename()) + ".aux.xml");
  const bool input_aux_existed = file_identity(input_aux).exists;

  const EnvironmentList env = engine_environment(app);
  PipelineContext ctx{app, job, req, names, env, usable_cores()};
  ctx.source_srs = std::move(*srs);
  Status status = run_pipeline(pipeline, ctx);
  // A cancel that came after the last tool ended still keeps the earlier output.
  if (status && job.cancelled()) status = cancel_failure();
  if (!status) {
    std::error_code ec;
    if (!input_aux_existed) fs::remove(input_aux, ec);
    return std::move(status).failure();
  }

  // Something else may have made the file while the chain ran.
  if (auto st = keep_existing(req, names.output, input); !st) return std::move(st).failure();
  std::error_code ec;
  // One step from the complete scratch output to the output: an earlier file there stays
  // whole until this moment.
  fs::rename(names.scratch_output, names.output, ec);
  if (ec) return fail("can't write " + curly_quoted(display_name(names.output)) + ": " + ec.message());
  const auto size = fs::file_size(names.output, ec);
  job.progress(1.0, "Done");
  return ConvertResult{path_to_text(names.output), ec ? 0 : static_cast<uint64_t>(size)};
}

}  // namespace

Result<OutputStatus> output_status(const ConvertRequest& req) {
  const fs::path input = path_from_utf8(req.input_path);
  const fs::path output = conversion_names(req, 0).output;
  if (auto st = check_output_name(output, input); !st) return std::move(st).failure();
  auto there = something_at(output, input);
  if (!there) return std::move(there).failure();
  return OutputStatus{output, *there};
}

Result<ConvertResult> convert_file(const Resources& app, OutputClaims& claims, const JobContext& job,
                                   const ConvertRequest& req) {
  // The caller cleared the cancel request when the request arrived: a cancel sent after it must survive
  // until the first check of the run.
  Result<ConvertResult> result = fail("");
  // The claim and its scratch files are gone by the time an exception arrives here.
  try {
    result = run_conversion(app, claims, job, req);
  } catch (const std::bad_alloc&) {
    result = fail("not enough memory to convert " + curly_quoted(display_name(path_from_utf8(req.input_path))) + ".");
  } catch (const fs::filesystem_error& e) {
    const fs::path& where = e.path1().empty() ? path_from_utf8(req.output_dir) : e.path1();
    result = fail("can't use " + curly_quoted(path_to_text(where)) + ": " + e.code().message());
  } catch (const std::exception& e) {
    result = fail("conversion stopped: " + std::string(e.what()));
  }
  // Every failure clears the job's cancel request again, so a cancel never outlives the run it stopped.
  if (!result) job.state.clear_cancel_request(job.id);
  return result;
}

}  // namespace quillet
