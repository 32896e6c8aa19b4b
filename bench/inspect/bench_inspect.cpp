// How much inspection adds to the one gdalinfo run it costs: spawn, pipe reading, JSON parse
// and interpretation, against `gdalinfo -json FILE` started directly with its output to
// /dev/null. Repetitions are interleaved (alternating which goes first) and medians compared.
//
// Usage: bench_inspect [--reps N] [FILE...]   (defaults: 31 repetitions, two test rasters)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_system.hpp"
#include "convert/engine.hpp"
#include "convert/inspect.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy because sorting reorders it. The input must not be empty; main ensures this
// by raising the repetitions to at least one. An even count averages the middle pair: 4, 1, 3, 2
// sorts to 1, 2, 3, 4 and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// gdalinfo from the engine tree with the engine environment, nothing read back.
class BareRun {
 public:
  // Builds the environment once, up front, so that the timed run() holds little beyond starting
  // gdalinfo and waiting for it.
  BareRun(const quillet::Resources& app, const std::string& file)
      : m_tool(quillet::gdal_tool_path(app, "gdalinfo").string()), m_file(file) {
    const auto added = quillet::engine_environment(app);
    for (const std::string& entry : quillet::bench::own_environment()) {
      bool replaced = false;
      // The "=" makes the whole name match: an added PATH replaces "PATH=/bin" but leaves
      // "PATHEXT=.exe" alone.
      for (const auto& [name, value] : added) replaced = replaced || entry.starts_with(name + "=");
      // Inherited entries that the engine sets itself are dropped, so the child doesn't get two
      // values for one name.
      if (!replaced) m_env_text.push_back(entry);
    }
    for (const auto& [name, value] : added) m_env_text.push_back(name + "=" + value);
  }

  bool run() { return quillet::bench::run_quietly(m_tool, {"-json", m_file}, m_env_text) == 0; }

 private:
  std::string m_tool;
  std::string m_file;
  std::vector<std::string> m_env_text;
};

// Drops what f returns, so callers record success through a captured variable.
template <typename F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 31;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: bench_inspect [--reps N] [FILE...]\n"
          "Times inspect_path against a bare `gdalinfo -json FILE` (31 interleaved repetitions and two test\n"
          "rasters unless told otherwise) and prints what inspection adds.\n");
      return 0;
    }
    if (a == "--reps" && i + 1 < argc) {
      // Text that is not a number reads as 0 and so becomes one repetition.
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    files = {std::string(QUILLET_BENCH_DATA_DIR) + "/elev_int16_utm10n_mt_hood.tif",
             std::string(QUILLET_BENCH_DATA_DIR) + "/utm11n_nad27_byte_20x20.tif"};
  }
  const quillet::Resources app{QUILLET_BENCH_RESOURCE_DIR};
  constexpr int kWarmup = 3;
  constexpr double kBudgetPercent = 5.0;

  std::printf("bench_inspect: inspect_path vs bare `gdalinfo -json FILE`, %d interleaved repetitions, medians\n", reps);
  int status = 0;
  for (const auto& file : files) {
    BareRun bare(app, file);
    std::vector<double> bare_ms;
    std::vector<double> ours_ms;
    bool failed = false;
    // The first kWarmup rounds run but are not recorded. With 31 repetitions there are 34 rounds,
    // and those from i = 3 to 33 count.
    for (int i = 0; i < kWarmup + reps && !failed; ++i) {
      double b = 0;
      double o = 0;
      // Once failed is set, the short circuit skips the other side too, and the loop ends after
      // this round.
      const auto run_bare = [&] { b = time_ms([&] { failed = failed || !bare.run(); }); };
      const auto run_ours = [&] { o = time_ms([&] { failed = failed || !quillet::inspect_path(app, file); }); };
      if (i % 2 == 0) {
        run_bare();
        run_ours();
      } else {
        run_ours();
        run_bare();
      }
      if (i >= kWarmup) {
        bare_ms.push_back(b);
        ours_ms.push_back(o);
      }
    }
    // A failed file sets the exit status, but the remaining files are still measured.
    if (failed) {
      std::printf("  %s: gdalinfo or inspection failed; is the engine tree built?\n", file.c_str());
      status = 1;
      continue;
    }
    const double mb = median(bare_ms);
    const double mo = median(ours_ms);
    // For example, 40 ms bare and 41 ms inspected give a ratio of 1.025, an overhead of +2.5 %.
    // The budget is printed beside it and does not affect the exit status.
    const double overhead = (mo / mb - 1.0) * 100.0;
    std::printf(
        "  %s\n    bare gdalinfo %.2f ms, inspect_path %.2f ms, ratio %.4f, overhead %+.2f %% (budget %.0f %%)\n",
        file.c_str(), mb, mo, mo / mb, overhead, kBudgetPercent);
  }
  return status;
}
