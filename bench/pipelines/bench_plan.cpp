// bench_plan: what a conversion costs on top of its tools. "ours" is convert_file as the App runs
// it (the plan's inspection and its one engine report, the claim, the chain, the rename); "bare"
// is the same tool runs with the same arguments and nothing else. The sides take turns going
// first; it prints the medians and their ratio against the 1.03x the chain may cost, the best
// runs' ratio and that of the CPU time (ours counts its own process too), which a busy machine
// disturbs less than the wall time.
//
//   bench_plan [--reps N] [--size PIXELS] [--chains cog,cog-reprojected] [--dir PATH] [--help]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "convert/claims.hpp"
#include "convert/cores.hpp"
#include "convert/engine.hpp"
#include "convert/planner.hpp"
#include "convert/runner.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// A size × size mosaic of the RGB fixture, deflated and tiled, placed over 5..15° E, 40..50° N in
// WGS 84, so the reprojected COG has a real warp to do.
bool make_input(const fs::path& source, int size, const fs::path& out) {
  constexpr int kSide = 1024;
  const fs::path vrt = out.string() + ".vrt";
  std::ofstream x(vrt);
  x << "<VRTDataset rasterXSize=\"" << size << "\" rasterYSize=\"" << size << "\">\n";
  for (int b = 1; b <= 3; ++b) {
    x << " <VRTRasterBand dataType=\"Byte\" band=\"" << b << "\">\n";
    for (int y = 0; y < size; y += kSide) {
      for (int xo = 0; xo < size; xo += kSide) {
        x << "  <SimpleSource><SourceFilename relativeToVRT=\"0\">" << source.string()
          << "</SourceFilename><SourceBand>" << b << "</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" << kSide
          << "\" ySize=\"" << kSide << "\"/><DstRect xOff=\"" << xo << "\" yOff=\"" << y << "\" xSize=\"" << kSide
          << "\" ySize=\"" << kSide << "\"/></SimpleSource>\n";
      }
    }
    x << " </VRTRasterBand>\n";
  }
  x << "</VRTDataset>\n";
  x.close();
  auto made = run_tool_once("/usr/bin/gdal_translate",
                            {"-q", "-a_srs", "EPSG:4326", "-a_ullr", "5", "50", "15", "40", "-co", "TILED=YES", "-co",
                             "COMPRESS=DEFLATE", vrt.string(), out.string()},
                            {});
  fs::remove(vrt);
  if (!made) std::fprintf(stderr, "could not make the input: %s\n", made.error().c_str());
  return made.has_value();
}

// CPU seconds (user + system) of this process and of its ended children so far.
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int size = 6000;
  std::vector<std::string> chains = {"cog", "cog-reprojected"};
  fs::path dir;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: bench_plan [--reps N] [--size PIXELS] [--chains cog,cog-reprojected] [--dir PATH]\n");
      return 0;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "%s takes a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[i + 1];
    if (arg == "--reps") {
      reps = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--size") {
      size = std::max(1024, std::atoi(value.c_str()));
    } else if (arg == "--chains") {
      chains = split(value);
    } else if (arg == "--dir") {
      dir = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const Resources app{self.parent_path()};
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / ("quillet-bench-plan-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const unsigned cores = usable_cores();
  std::printf("bench_plan: %u usable cores, load average %.2f at the start; %dx%d RGB input, median of %d\n", cores,
              load_average(), size, size, reps);
  const fs::path input = dir / "mosaic.tif";
  if (!make_input(fs::path(QUILLET_GEOTIFF_DATA) / "cog_3857_rgb_jpeg.tif", size, input)) return 1;

  NullEventSink sink;
  ConvertState state;
  OutputClaims claims;
  const EnvironmentList env = engine_environment(app);
  bool within = true;
  for (const std::string& chain : chains) {
    ConvertRequest req{"bench", path_utf8(input), "geotiff", "cog", path_utf8(dir), chain == "cog-reprojected"};
    req.overwrite = true;
    const JobContext job{req.id, sink, state};
    // The bare side: the plan's own stages, run one after the other.
    auto plan = plan_conversion(app, req, job);
    if (!plan) {
      std::fprintf(stderr, "no plan: %s\n", plan.error().c_str());
      return 1;
    }
    const PipelineContext ctx = plan_context(*plan, app, job, plan->names, env, cores);
    RasterTiling tiling;
    if (req.reproject) {
      auto planned = plan_raster(ctx, false);
      if (!planned) return 1;
      tiling = *planned;
    }
    const std::vector<Stage> stages = pipeline_stages(plan->pipeline, ctx, tiling);
    // The plan alone: the inspection and its one report, what ours adds before the first tool.
    std::vector<double> planning;
    for (int rep = 0; rep < reps; ++rep) {
      const auto t0 = Clock::now();
      if (!plan_conversion(app, req, job)) return 1;
      planning.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::vector<double> ours, bare, ours_cpu, bare_cpu;
    for (int rep = 0; rep < reps; ++rep) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_now = (turn + rep) % 2 == 0;
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        if (ours_now) {
          auto run = convert_file(app, claims, job, req);
          if (!run) {
            std::fprintf(stderr, "conversion failed: %s\n", run.error().c_str());
            return 1;
          }
        } else {
          for (const Stage& stage : stages) {
            if (Status st = run_engine_stage(job, stage); !st) {
              std::fprintf(stderr, "%s failed: %s\n", stage.tool.c_str(), st.error().c_str());
              return 1;
            }
          }
        }
        (ours_now ? ours : bare).push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        (ours_now ? ours_cpu : bare_cpu).push_back(cpu_seconds() - cpu0);
        std::error_code ec;
        fs::remove(plan->names.scratch_output, ec);
        fs::remove(plan->names.scratch_raster, ec);
        fs::remove(plan->names.output, ec);
      }
    }
    const double ratio = median(ours) / median(bare);
    const double best = *std::min_element(ours.begin(), ours.end()) / *std::min_element(bare.begin(), bare.end());
    const double cpu = median(ours_cpu) / median(bare_cpu);
    within = within && ratio <= 1.03;
    std::printf(
        "-- %s: bare tools %.3f s (cpu %.3f s), ours %.3f s (cpu %.3f s): ours / bare %.3f (target at most 1.03): %s; "
        "best runs %.3f, cpu %.3f; the plan alone %.3f s\n",
        chain.c_str(), median(bare), median(bare_cpu), median(ours), median(ours_cpu), ratio,
        ratio <= 1.03 ? "met" : "NOT met", best, cpu, median(planning));
    std::fflush(stdout);
  }
  std::printf("load average %.2f at the end\n", load_average());
  if (own_dir) fs::remove_all(dir);
  return within ? 0 : 1;
}
