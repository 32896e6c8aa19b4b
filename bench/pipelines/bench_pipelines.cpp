// Our cost on top of the tools: each chain on a 4000x4000 raster through convert_file and as
// the bare tool command lines in a shell script, interleaved in one run; and a tool that
// writes 50 MB on standard error, through the runner and through a pipe into cat.
//
//   bench_pipelines [repetitions]      (default 3; prints medians and ratios)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "convert/engine.hpp"
#include "convert/pipelines.hpp"
#include "convert/planner.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs argv with standard output and error sent to /dev/null; returns the exit code.
int run_quiet(const std::vector<std::string>& argv, const EnvironmentList& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: exec API
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The same command lines the chain runs, as a shell script with the engine environment.
fs::path write_script(const fs::path& path, const std::vector<Stage>& stages, const std::vector<fs::path>& scratch) {
  std::ofstream out(path);
  out << "#!/bin/sh\nset -e\n";
  for (const auto& stage : stages) {
    std::string line;
    for (const auto& [k, v] : stage.environment) line += k + "=" + sh_quote(v) + " ";
    line += sh_quote(stage.tool.string());
    for (const auto& a : stage.arguments) line += " " + sh_quote(a);
    out << line << " >/dev/null 2>&1\n";
  }
  for (const auto& s : scratch) out << "rm -f " << sh_quote(s.string()) << "\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class NullSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override { ++count; }
  size_t count = 0;
};

int spew(size_t megabytes) {
  // Lines like a chatty tool's: text with numbers in it.
  std::string chunk;
  for (int i = 0; chunk.size() < 64 * 1024; ++i) chunk += "Warning 1: value " + std::to_string(i % 100) + " clipped\n";
  const size_t total = megabytes * 1024 * 1024;
  for (size_t written = 0; written < total;) {
    const ssize_t n = ::write(2, chunk.data(), std::min(chunk.size(), total - written));
    if (n <= 0) return 1;
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spew") == 0) return spew(std::stoul(argv[2]));
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const Resources app{self.parent_path()};
  const fs::path dir = fs::temp_directory_path() / ("quillet-bench-pipelines-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path input = dir / "big.tif";
  std::printf("making a 4000x4000 raster...\n");
  if (run_quiet({"/usr/bin/gdal_translate", "-outsize", "4000", "4000", "-r", "bilinear",
                 std::string(QUILLET_TEST_DATA) + "/elev_int16_utm12n_small.tif", input.string()}) != 0) {
    std::fprintf(stderr, "could not make the input raster\n");
    return 1;
  }
  NullSink sink;
  App quillet(app, sink);

  struct Chain {
    const char* name;
    const char* format;
    bool reproject;
  };
  const Chain chains[] = {{"COG", "cog", false}, {"COG, reprojected", "cog", true}, {"PMTiles", "pmtiles", false}};
  std::printf("%-18s %12s %12s %8s\n", "chain", "ours (s)", "bare (s)", "ratio");
  for (const auto& chain : chains) {
    ConvertRequest req{"bench", input.string(), "geotiff", chain.format, dir.string(), chain.reproject};
    const ConversionNames names = conversion_names(req, 0);
    const EnvironmentList env = engine_environment(app);
    ConvertState state;
    JobContext job{req.id, sink, state};
    PipelineContext ctx{app, job, req, names, env};
    const fs::path script =
        write_script(dir / "bare.sh", pipeline_stages(choose_pipeline(req.kind, req.output_format), ctx),
                     {names.scratch_raster, names.scratch_tiles});
    std::vector<double> ours, bare;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      Json args = {{"req",
                    {{"id", "bench"},
                     {"inputPath", req.input_path},
                     {"kind", req.kind},
                     {"outputFormat", req.output_format},
                     {"outputDir", req.output_dir},
                     {"reproject", req.reproject}}}};
      CallOutcome outcome = quillet.dispatcher().call("convert_file", args.dump());
      ours.push_back(seconds_since(t0));
      if (!outcome.ok) {
        std::fprintf(stderr, "convert_file failed: %s\n", outcome.value.dump().c_str());
        return 1;
      }
      fs::remove(names.output);
      t0 = Clock::now();
      if (run_quiet({"/bin/sh", script.string()}) != 0) {
        std::fprintf(stderr, "the bare script failed\n");
        return 1;
      }
      bare.push_back(seconds_since(t0));
      fs::remove(names.output);
    }
    std::printf("%-18s %12.2f %12.2f %8.3f\n", chain.name, median(ours), median(bare), median(ours) / median(bare));
  }

  // A tool that prints a lot: 50 MB on standard error.
  std::vector<double> ours, bare;
  for (int i = 0; i < reps; ++i) {
    ConvertState state;
    NullSink events;
    JobContext job{"spew", events, state};
    auto t0 = Clock::now();
    Status st = run_engine_stage(job, Stage{self, {"--spew", "50"}, {}, "Spewing", 0, 1});
    ours.push_back(seconds_since(t0));
    if (!st) {
      std::fprintf(stderr, "spew stage failed: %s\n", st.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    // The same bytes read through a pipe by a reader that does nothing with them.
    run_quiet({"/bin/sh", "-c", sh_quote(self.string()) + " --spew 50 2>&1 | cat >/dev/null"});
    bare.push_back(seconds_since(t0));
    if (i == 0) std::printf("50 MB of stderr: %zu progress events\n", events.count);
  }
  std::printf("%-18s %12.3f %12.3f %8.3f\n", "50 MB stderr", median(ours), median(bare), median(ours) / median(bare));
  fs::remove_all(dir);
  return 0;
}
