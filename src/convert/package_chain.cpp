#include "convert/package_chain.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "convert/runner.hpp"
#include "lib/log.hpp"
#include "tpk/package_pmtiles.hpp"

namespace quillet {
namespace {

constexpr std::string_view kPackingStage = "Packing PMTiles";

// The whole bar is the package's; a note from the archive goes out where the bar stands, as a
// tool's warning line does.
class PackageBar final : public ReadProgress {
 public:
  explicit PackageBar(const JobContext& job) : m_job(job) {}
  void progress(double fraction, std::string_view stage) const override {
    m_shown = fraction;
    m_stage = std::string(stage);
    m_job.progress(fraction, stage);
  }
  bool cancelled() const override { return m_job.cancelled(); }
  void note(const std::string& text) const {
    if (m_noted.size() >= runner_detail::kMaxNotes || std::find(m_noted.begin(), m_noted.end(), text) != m_noted.end())
      return;
    m_noted.push_back(text);
    m_job.note(m_shown, m_stage, text);
  }

 private:
  const JobContext& m_job;
  mutable double m_shown = 0;
  mutable std::string m_stage;
  mutable std::vector<std::string> m_noted;
};

}  // namespace

Status run_package_chain(const PipelineContext& ctx, std::string_view package) {
  const PackageBar bar(ctx.job);
  bar.progress(0, read_stage(package));
  PackageArchiveOptions options;
  options.zoom = pmtiles::ZoomFilter{ctx.req.zoom.min, ctx.req.zoom.max};
  options.warning = [&](const std::string& text) { bar.note(text); };
  options.closing_stage = kPackingStage;
  auto summary =
      convert_package_to_pmtiles(path_from_utf8(ctx.req.input_path), package, ctx.names.scratch_output, bar, options);
  if (!summary) {
    std::error_code ec;
    std::filesystem::remove(ctx.names.scratch_output, ec);
    if (summary.code() == FailureCode::kCancelled) return std::move(summary).failure();
    return fail(without_scratch_names(std::move(summary).error(), ctx.names, ctx.req.input_path));
  }
  log_info("convert", std::string(package.substr(1)) + ": " + std::to_string(summary->header.addressed_tiles) +
                          " tiles from " + ctx.req.input_path);
  return ok();
}

}  // namespace quillet
