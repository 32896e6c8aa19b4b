#include "convert/planner.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "convert/engine.hpp"
#include "convert/pipelines.hpp"

namespace quillet {
namespace fs = std::filesystem;

Pipeline choose_pipeline(const std::string& kind, const std::string& output_format) {
  if (output_format == "cog") return Pipeline::kCog;
  if (output_format != "pmtiles") return Pipeline::kNone;
  if (kind == "tpk") return Pipeline::kTpkToPmtiles;
  if (kind == "tpkx") return Pipeline::kTpkxToPmtiles;
  if (kind == "mbtiles") return Pipeline::kMbtilesToPmtiles;
  return Pipeline::kRasterToPmtiles;
}

std::string conversion_stem(const fs::path& input) { return file_stem_text(input).value_or("output"); }

std::string output_file_name(const ConvertRequest& req) {
  const std::string stem = conversion_stem(req.input_path);
  if (req.output_format == "cog") {
    return stem + "_cog." + (lowered_extension(req.input_path) == "tiff" ? "tiff" : "tif");
  }
  return stem + "." + req.output_format;
}

ConversionNames conversion_names(const ConvertRequest& req, unsigned scratch_variant) {
  std::string scratch_stem = conversion_stem(req.input_path);
  if (scratch_variant > 0) scratch_stem += "-" + std::to_string(scratch_variant);
  const fs::path dir(req.output_dir);
  return {dir / output_file_name(req), dir / (scratch_stem + ".__tmp.tif"), dir / (scratch_stem + ".__tmp.mbtiles")};
}

namespace {

constexpr unsigned kMaxScratchVariants = 1000;

// Scratch and output names held by conversions running in this process.
class ScratchClaims {
 public:
  // Claims the first variant whose names are neither held nor on disk (a file we did not
  // create is never used as scratch, so it is never deleted either).
  Result<ConversionNames> claim(const ConvertRequest& req) {
    std::lock_guard lock(m_mutex);
    const fs::path output = conversion_names(req, 0).output;
    // Two runs writing one output would delete or corrupt each other's result.
    if (m_outputs.contains(key(output))) {
      return fail(curly_quoted(display_name(output)) + " is already being written by another conversion.");
    }
    for (unsigned n = 0; n < kMaxScratchVariants; ++n) {
      ConversionNames names = conversion_names(req, n);
      if (held_or_present(names.scratch_raster) || held_or_present(names.scratch_tiles)) continue;
      m_held.insert(key(names.scratch_raster));
      m_held.insert(key(names.scratch_tiles));
      m_outputs.insert(key(names.output));
      return names;
    }
    return fail("no free scratch file name in " + path_to_text(req.output_dir));
  }

  void release(const ConversionNames& names) {
    std::lock_guard lock(m_mutex);
    m_held.erase(key(names.scratch_raster));
    m_held.erase(key(names.scratch_tiles));
    m_outputs.erase(key(names.output));
  }

 private:
  bool held_or_present(const fs::path& p) const {
    std::error_code ec;
    return m_held.contains(key(p)) || fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  }

  // One spelling per file: "/out/a", "/out//a" and "out/a" from the right folder are the same.
  static std::string key(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().native() : canonical.native();
  }

  std::mutex m_mutex;
  std::set<std::string> m_held;
  std::set<std::string> m_outputs;
};

ScratchClaims& scratch_claims() {
  static ScratchClaims claims;
  return claims;
}

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileIdentity identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().native());
  }
  return names;
}

// Files that appeared in the output folder during the run and carry one of our names as
// prefix: the tools' own temporaries (.ovr.tmp, -journal, .partial_tiles.db, .aux.xml, the
// packer's temporary output) left behind when a tool was killed.
void remove_new_files(const fs::path& dir, const std::set<std::string>& before,
                      const std::vector<std::string>& prefixes) {
  for (const auto& name : names_in(dir)) {
    if (before.contains(name)) continue;
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) {
        std::error_code ec;
        fs::remove((dir.empty() ? fs::path(".") : dir) / name, ec);
        break;
      }
    }
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

Result<ConvertResult> convert_file(const Resources& app, const JobContext& job, const ConvertRequest& req) {
  const Pipeline pipeline = choose_pipeline(req.kind, req.output_format);
  const EnvironmentList env = engine_environment(app);
  job.state.clear_mark(job.id);
  // Every failure clears the job's mark again, so a cancel never outlives the run it stopped.
  auto failed = [&job](std::string text) -> Result<ConvertResult> {
    job.state.clear_mark(job.id);
    return fail(std::move(text));
  };

  if (pipeline == Pipeline::kNone) return failed("unsupported conversion: " + req.kind + " -> " + req.output_format);
  const fs::path input(req.input_path);
  const fs::path output = conversion_names(req, 0).output;
  if (same_file(output, input)) {
    return failed("the output " + curly_quoted(display_name(output)) +
                  " would replace the input file itself; choose another output folder.");
  }
  auto claimed = scratch_claims().claim(req);
  if (!claimed) return failed(claimed.error());
  const ConversionNames names = *claimed;
  const fs::path dir = names.output.parent_path();
  const std::set<std::string> before = names_in(dir);
  const FileIdentity output_before = identity_of(names.output);
  const std::string input_aux = input.filename().native() + ".aux.xml";
  const bool input_aux_existed = fs::exists(input.parent_path() / input_aux);

  PipelineContext ctx{app, job, req, names, env};
  Status status = run_pipeline(pipeline, ctx);

  std::error_code ec;
  fs::remove(names.scratch_raster, ec);
  fs::remove(names.scratch_tiles, ec);
  const std::string raster_stem = names.scratch_raster.stem().native() + ".";
  const std::string tiles_stem = names.scratch_tiles.stem().native() + ".";
  std::vector<std::string> prefixes = {names.scratch_raster.filename().native(),
                                       names.scratch_tiles.filename().native(), raster_stem, tiles_stem};
  if (!status) prefixes.push_back(names.output.filename().native());
  remove_new_files(dir, before, prefixes);
  scratch_claims().release(names);

  if (!status) {
    // A file that stood at the output path and that no stage touched stays as it was.
    if (!output_before.exists || !(identity_of(names.output) == output_before)) fs::remove(names.output, ec);
    if (!input_aux_existed) fs::remove(input.parent_path() / input_aux, ec);
    return failed(std::move(status).error());
  }

  const auto size = fs::file_size(names.output, ec);
  job.progress(1.0, "Done");
  return ConvertResult{path_to_text(names.output), ec ? 0 : static_cast<uint64_t>(size)};
}

}  // namespace quillet
