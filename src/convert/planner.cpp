#include "convert/planner.hpp"

#include <algorithm>
#include <new>
#include <system_error>

#include "base/input_file.hpp"
#include "base/text.hpp"
#include "convert/borrowed_crs.hpp"
#include "convert/classify.hpp"
#include "convert/cores.hpp"
#include "convert/elevation_cog.hpp"
#include "convert/engine.hpp"
#include "convert/file_system.hpp"
#include "convert/input_format.hpp"
#include "convert/inspect.hpp"
#include "convert/inspect_report.hpp"
#include "convert/pipelines.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"
#include "convert/space.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

std::string quoted_path(const fs::path& p) { return curly_quoted(path_to_text(p.empty() ? fs::path(".") : p)); }

std::string kind_phrase(const std::string& kind) {
  if (kind == "geotiff") return "a GeoTIFF";
  if (kind == "cog") return "a Cloud-Optimized GeoTIFF";
  if (kind == "tpk" || kind == "tpkx") return "a ." + kind + " tile package";
  if (kind == "mbtiles") return "an MBTiles file";
  if (kind == "pmtiles") return "a PMTiles archive";
  return curly_quoted(kind);
}

std::string output_phrase(const std::string& format) {
  if (format == "cog") return "a COG";
  if (format == "pmtiles") return "PMTiles";
  return curly_quoted(format);
}

// A COG is a GeoTIFF too: a request may call either raster by either name.
bool kinds_agree(const std::string& requested, const std::string& found) {
  return requested == found || (is_raster_kind(requested) && is_raster_kind(found));
}

Status check_request_fits(const ConvertRequest& req, const InspectResult& found) {
  const std::string name = curly_quoted(display_name(path_from_utf8(req.input_path)));
  // Heights are no map images, whether this build can read them or not.
  if (req.output_format == "pmtiles" && req.kind == found.kind && is_elevation_package_request(req)) {
    return fail("this ." + found.kind +
                " holds LERC elevation data, not map images, so it can't become PMTiles. Convert it to COG instead.");
  }
  if (found.validation.code == "unsupported") return fail(found.validation.message);
  if (!kinds_agree(req.kind, found.kind)) {
    return fail(name + " is " + kind_phrase(found.kind) + ", not " + kind_phrase(req.kind) +
                " as the request says; inspect it again and convert it as what it is.");
  }
  if (std::find(found.outputs.begin(), found.outputs.end(), req.output_format) != found.outputs.end()) return ok();
  if (found.validation.code != "ok" && !found.validation.message.empty()) return fail(found.validation.message);
  if (found.outputs.empty()) return fail(name + " can't be converted.");
  std::string offered;
  for (const std::string& output : found.outputs) offered += (offered.empty() ? "" : " or ") + output_phrase(output);
  return fail(name + " can't become " + output_phrase(req.output_format) + "; it can become " + offered + ".");
}

}  // namespace

PipelineContext plan_context(const ConversionPlan& plan, const Resources& app, const JobContext& job,
                             const ConversionNames& names, const EnvironmentList& env, unsigned threads) {
  return PipelineContext{app,
                         job,
                         plan.request,
                         names,
                         env,
                         threads,
                         plan.cog_predictor,
                         plan.source_srs,
                         plan.report ? &*plan.report : nullptr};
}

namespace {

Status choose_chain(ConversionPlan& plan, const Resources& app, const JobContext& job) {
  const EnvironmentList env;
  auto chain = chain_for(plan.pipeline, plan_context(plan, app, job, plan.names, env, 1));
  if (!chain) return std::move(chain).failure();
  plan.chain = *chain;
  return ok();
}

}  // namespace

Result<ConversionPlan> plan_conversion(const Resources& app, const ConvertRequest& req, const JobContext& job) {
  const fs::path input = path_from_utf8(req.input_path);
  auto inspected = inspect_input(app, input, req.assign_crs, &job);
  if (!inspected) return std::move(inspected).failure();
  ConversionPlan plan;
  plan.request = req;
  if (inspected->unread) {
    // A TIFF the engine could not report on: the chain's own tools say what is wrong with it,
    // unless a system was to be borrowed from it.
    if (req.assign_crs || sidecar_prj(input)) return fail("gdalinfo failed: " + *inspected->unread);
    if (!is_raster_kind(req.kind)) {
      return fail(curly_quoted(display_name(input)) + " is a TIFF raster, not " + kind_phrase(req.kind) +
                  " as the request says; inspect it again and convert it as what it is.");
    }
    plan.pipeline = choose_pipeline(req.kind, req.output_format);
    if (plan.pipeline == Pipeline::kNone) {
      return fail("unsupported conversion: " + req.kind + " -> " + req.output_format);
    }
    plan.inspected = std::move(inspected->answer);
    plan.names = conversion_names(plan.request, 0);
    if (auto st = choose_chain(plan, app, job); !st) return std::move(st).failure();
    return plan;
  }
  // Another world's raster is kept in its own system; asked for tiles, it is told why not.
  if (inspected->report && req.output_format == "pmtiles" && is_other_world(crs_wkt_of(*inspected->report))) {
    return fail(other_world_message(display_name(req.input_path)));
  }
  if (auto st = check_request_fits(req, inspected->answer); !st) return std::move(st).failure();
  plan.request.kind = inspected->answer.kind;
  plan.pipeline = choose_pipeline(plan.request.kind, plan.request.output_format);
  if (plan.pipeline == Pipeline::kNone) {
    return fail("unsupported conversion: " + plan.request.kind + " -> " + plan.request.output_format);
  }
  plan.inspected = std::move(inspected->answer);
  plan.report = std::move(inspected->report);
  plan.source_srs = std::move(inspected->borrowed_wkt);
  plan.cog_predictor = !(plan.report && has_colour_table(*plan.report));
  plan.names = conversion_names(plan.request, 0);
  if (auto st = choose_chain(plan, app, job); !st) return std::move(st).failure();
  return plan;
}

namespace {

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

Result<ConvertResult> run_conversion(const Resources& app, OutputClaims& claims, const JobContext& job,
                                     const ConvertRequest& req) {
  if (req.output_format != "cog" && req.output_format != "pmtiles") {
    return fail("unsupported conversion: " + req.kind + " -> " + req.output_format);
  }
  const fs::path input = path_from_utf8(req.input_path);
  if (auto regular = require_regular_file(input); !regular) return fail(std::move(regular).error());
  const fs::path output = output_path(req);
  if (same_file(output, input)) {
    return fail("the output " + curly_quoted(display_name(output)) +
                " would replace the input file itself; choose another output folder.");
  }
  if (auto st = check_output_folder(output.parent_path()); !st) return fail(st.error());
  if (auto st = check_output_name(output, input); !st) return std::move(st).failure();
  // A name within our limit may still be past the file system's (or the path past the system's).
  if (auto there = something_at(output, input); !there) return std::move(there).failure();

  auto claim = claims.claim(req);
  if (!claim) return fail(claim.error());
  const ConversionNames& names = claim->names();
  // Checked once the name is ours: no other conversion can make the file from here on.
  if (auto st = keep_existing(req, names.output, input); !st) return std::move(st).failure();
  // The plan reads the input once, checking it is what the request says before any tool runs on it.
  auto plan = plan_conversion(app, req, job);
  if (!plan) return std::move(plan).failure();
  const fs::path input_aux = input.parent_path() / path_from_utf8(path_utf8(input.filename()) + ".aux.xml");
  const bool input_aux_existed = file_identity(input_aux).exists;

  const EnvironmentList env = engine_environment(app);
  const PipelineContext ctx = plan_context(*plan, app, job, names, env, usable_cores());
  Status status = run_chain_of(plan->pipeline, plan->chain, ctx);
  // A cancel that came after the last tool ended still keeps the earlier output.
  if (status && job.cancelled()) status = cancel_failure();
  if (!status) {
    std::error_code ec;
    if (!input_aux_existed) fs::remove(input_aux, ec);
    // GDAL's own refusal names a configuration option; the user gets the figures and a way out.
    if (auto full = out_of_space_message(status.error(), display_name(input), output.parent_path(),
                                         req.output_format == "pmtiles")) {
      return fail(std::move(*full));
    }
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
  const fs::path output = output_path(req);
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
