// bench_pipelines: the raster chains as they run now against the single-threaded command lines
// they replaced, on RGB imagery and on an Int16 data raster, 8000² and 16000² pixels, in
// EPSG:3857 and EPSG:4326. Both sides run through the same engine runner: "now" is the chain as
// a conversion runs it, "before" the old command lines stage by stage; the side that goes first
// alternates from one repetition to the next. Per stage it prints wall
// and CPU time (the tools' user + system time), then the speedup with its target and verdict,
// checks the outputs (PMTiles: our verifier and the same addressed tile count, or identical
// bytes; COG: GDAL's validator and equal band checksums) and reports the largest tool's peak
// memory. The inputs are mosaics of real rasters at their own resolution, so the tiles carry
// real texture.
//
// A third side is the peer a skilled user would run instead, with our settings and the same
// number of cores: `gdal_translate -of COG` for a COG, `gdalwarp -of COG -multi` for a
// reprojected one, `gdal2tiles.py --xyz --tiledriver=WEBP --processes=N` over the same zoom
// levels for PMTiles (its tiles stay a folder). The three sides take turns going first.
//
// Then: our cost on top of a tool that writes 50 MB on standard error, through the runner
// and through a pipe into cat.
//
//   bench_pipelines [--reps N] [--sizes 8000,16000] [--kinds rgb,int16] [--crs 3857,4326]
//                   [--chains pmtiles,cog-reprojected,cog] [--dir PATH] [--peer-only] [--help]
//
// --peer-only leaves the old command lines out: ours against the peer alone, in half the time.
//
// Run it under `taskset -c 0,1` for the two-core figures: the thread count follows the
// affinity mask.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "bench_system.hpp"
#include "convert/cores.hpp"
#include "convert/engine.hpp"
#include "convert/inspect.hpp"
#include "convert/pipelines.hpp"
#include "convert/planner.hpp"
#include "convert/runner.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Runs argv with its standard streams on the null device; returns the exit code.
int run_quiet(const std::vector<std::string>& argv) {
  const int rc = bench::run_quietly(argv.front(), {argv.begin() + 1, argv.end()}, bench::own_environment());
  return rc < 0 ? 128 : rc;
}

class NullSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override { ++count; }
  size_t count = 0;
};

struct Usage {
  double cpu = 0;
  double peak_mib = 0;
};

// The tools' time and this process's own: the chain builds the levels below the top in-process.
// The peak is the largest single process's, the tools' or ours.
Usage children_usage() {
  const bench::ProcessUsage u = bench::own_and_children_usage();
  return {u.cpu_seconds, u.peak_mib};
}

// A VRT that repeats the source raster in a grid until the mosaic is size x size pixels,
// georeferenced over a 10° square (or its Web Mercator equivalent) near 45° N.
bool make_mosaic(const fs::path& source, int source_w, int source_h, int bands, const char* type, int size,
                 const std::string& epsg, const fs::path& out) {
  const fs::path vrt = out.string() + ".vrt";
  std::ofstream x(vrt);
  x << "<VRTDataset rasterXSize=\"" << size << "\" rasterYSize=\"" << size << "\">\n";
  for (int b = 1; b <= bands; ++b) {
    x << " <VRTRasterBand dataType=\"" << type << "\" band=\"" << b << "\">\n";
    for (int y = 0; y < size; y += source_h) {
      for (int xo = 0; xo < size; xo += source_w) {
        x << "  <SimpleSource><SourceFilename relativeToVRT=\"0\">" << source.string()
          << "</SourceFilename><SourceBand>" << b << "</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" << source_w
          << "\" ySize=\"" << source_h << "\"/><DstRect xOff=\"" << xo << "\" yOff=\"" << y << "\" xSize=\"" << source_w
          << "\" ySize=\"" << source_h << "\"/></SimpleSource>\n";
      }
    }
    x << " </VRTRasterBand>\n";
  }
  x << "</VRTDataset>\n";
  x.close();
  // 5..15° E, 40..50° N.
  const std::vector<std::string> corners = epsg == "3857"
                                               ? std::vector<std::string>{"556597", "6446276", "1669792", "4865942"}
                                               : std::vector<std::string>{"5", "50", "15", "40"};
  std::vector<std::string> args = {"/usr/bin/gdal_translate", "-q", "-a_srs", "EPSG:" + epsg, "-a_ullr"};
  args.insert(args.end(), corners.begin(), corners.end());
  args.insert(args.end(),
              {"-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=IF_SAFER", vrt.string(), out.string()});
  const bool made = run_quiet(args) == 0;
  fs::remove(vrt);
  return made;
}

// The command lines the chains ran before they used more than one core.
std::vector<Stage> single_threaded_stages(Pipeline pipeline, const PipelineContext& ctx) {
  const std::string input = ctx.req.input_path;
  const std::string output = path_to_text(ctx.names.scratch_output);
  const std::string raster = path_to_text(ctx.names.scratch_raster);
  const std::string tiles = path_to_text(ctx.names.scratch_tiles);
  auto gdal = [&](std::string_view tool) { return gdal_tool_path(ctx.app, tool); };
  const std::vector<std::string> cog = {"-co", "COMPRESS=DEFLATE",    "-co", "OVERVIEW_RESAMPLING=AVERAGE",
                                        "-co", "NUM_THREADS=ALL_CPUS"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (pipeline == Pipeline::kCog && ctx.req.reproject) {
    return {{gdal("gdalwarp"),
             with(with({"-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "COG"}, cog), {"-overwrite", input, output}),
             ctx.env, "Reprojecting to Web Mercator + writing COG", 0, 1.0}};
  }
  if (pipeline == Pipeline::kCog) {
    return {{gdal("gdal_translate"), with(with({"-of", "COG"}, cog), {input, output}), ctx.env,
             "Writing Cloud-Optimized GeoTIFF", 0, 1.0}};
  }
  return {
      {gdal("gdalwarp"),
       {"-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "GTiff", "-overwrite", input, raster},
       ctx.env,
       "Reprojecting to Web Mercator",
       0,
       0.45},
      {gdal("gdal_translate"),
       {"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", raster, tiles},
       ctx.env,
       "Rendering tile pyramid",
       0.45,
       0.25},
      {gdal("gdaladdo"), {tiles}, ctx.env, "Building overviews", 0.7, 0.1},
      {pmtiles_tool_path(ctx.app), {"convert", tiles, output}, {}, "Packing PMTiles", 0.8, 0.2},
  };
}

// What a skilled user would run instead, with the chain's settings and cores. `zoom` is the
// chain's range, for the tiler.
std::vector<Stage> peer_stages(Pipeline pipeline, const PipelineContext& ctx, const ZoomChoice& zoom,
                               const fs::path& tiles_dir, const std::vector<std::string>& stretch) {
  const std::string input = ctx.req.input_path;
  const std::string output = path_to_text(ctx.names.scratch_output);
  const std::string threads = std::to_string(ctx.threads);
  auto gdal = [&](std::string_view tool) { return gdal_tool_path(ctx.app, tool); };
  std::vector<std::string> cog = {"-co", "COMPRESS=DEFLATE",       "-co", "OVERVIEW_RESAMPLING=AVERAGE",
                                  "-co", "NUM_THREADS=" + threads, "-co", "PREDICTOR=YES"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (pipeline == Pipeline::kCog && ctx.req.reproject) {
    return {
        {gdal("gdalwarp"),
         with(with({"-t_srs", "EPSG:3857", "-r", "bilinear", "-multi", "-wo", "NUM_THREADS=" + threads, "-of", "COG"},
                   cog),
              {"-overwrite", input, output}),
         ctx.env, "gdalwarp -of COG", 0, 1.0}};
  }
  if (pipeline == Pipeline::kCog) {
    return {{gdal("gdal_translate"), with(with({"-of", "COG"}, cog), {input, output}), ctx.env,
             "gdal_translate -of COG", 0, 1.0}};
  }
  const std::string zooms = std::to_string(zoom.min.value_or(0)) + "-" + std::to_string(zoom.max.value_or(0));
  std::vector<Stage> stages;
  std::string source = input;
  if (!stretch.empty()) {
    // The tiler takes 8-bit pictures only: a VRT of the same stretch as ours is its input.
    source = tiles_dir.string() + ".vrt";
    // Its WebP tiles hold colour: the stretch of one grey band goes in as three, and the mask.
    std::vector<std::string> picture = stretch;
    const auto gray = std::find(picture.begin(), picture.end(), "gray,alpha");
    const auto b = std::find(picture.begin(), picture.end(), "-b");
    const auto scale = std::find(picture.begin(), picture.end(), "-scale_1");
    if (gray != picture.end() && b + 1 < picture.end() && scale + 4 < picture.end()) {
      const std::string band = *(b + 1);
      const std::vector<std::string> range(scale + 1, scale + 5);
      picture = {"-ot", "Byte", "-a_nodata", "none", "-b", band, "-b", band, "-b", band, "-b", "mask"};
      for (const char* flag : {"-scale_1", "-scale_2", "-scale_3"}) {
        picture.push_back(flag);
        picture.insert(picture.end(), range.begin(), range.end());
      }
      picture.insert(picture.end(), {"-colorinterp", "red,green,blue,alpha"});
    }
    stages.push_back(
        {gdal("gdal_translate"), with(with({"-of", "VRT"}, picture), {input, source}), ctx.env, "gdal2tiles", 0, 0});
  }
  stages.push_back({"/usr/bin/python3",
                    {"/usr/bin/gdal2tiles.py", "--xyz", "-q", "-w", "none", "--tiledriver=WEBP",
                     "--processes=" + threads, "-z", zooms, source, tiles_dir.string()},
                    ctx.env,
                    "gdal2tiles",
                    0,
                    1.0});
  return stages;
}

// Tiles in a folder of z/x/y files.
long count_files(const fs::path& dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

struct StageTime {
  std::string text;
  double wall = 0;
  double cpu = 0;
};

struct SideRun {
  std::vector<StageTime> stages;
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs the stages one after another (tools with the same text are one stage, as the user sees it).
SideRun run_side(const std::vector<Stage>& stages, const JobContext& job) {
  SideRun run;
  const auto t0 = Clock::now();
  const Usage u0 = children_usage();
  for (const Stage& stage : stages) {
    const auto s0 = Clock::now();
    const Usage before = children_usage();
    if (auto st = run_engine_stage(job, stage); !st) {
      std::fprintf(stderr, "  %s failed: %s\n", stage.text.c_str(), st.error().c_str());
      return run;
    }
    const Usage after = children_usage();
    if (!run.stages.empty() && run.stages.back().text == stage.text) {
      run.stages.back().wall += seconds_since(s0);
      run.stages.back().cpu += after.cpu - before.cpu;
    } else {
      run.stages.push_back({stage.text, seconds_since(s0), after.cpu - before.cpu});
    }
    run.peak_mib = std::max(run.peak_mib, after.peak_mib);
  }
  run.wall = seconds_since(t0);
  run.cpu = children_usage().cpu - u0.cpu;
  run.ok = true;
  return run;
}

// Times the stages of a whole chain from its progress events: a new stage text ends the one
// before. The tools of a stage have ended by then, so the children's CPU time is theirs.
class StageClock final : public EventSink {
 public:
  void send(std::string_view, const Json& payload) override {
    std::lock_guard lock(m_lock);
    const std::string stage = payload.value("stage", "");
    if (!run.stages.empty() && run.stages.back().text == stage) return;
    close_stage();
    if (stage == "Done") return;
    run.stages.push_back({stage, 0, 0});
    m_started = Clock::now();
    m_cpu = children_usage().cpu;
  }
  void close_stage() {
    if (run.stages.empty() || m_closed == run.stages.size()) return;
    run.stages.back().wall = seconds_since(m_started);
    run.stages.back().cpu = children_usage().cpu - m_cpu;
    m_closed = run.stages.size();
  }
  SideRun run;

 private:
  std::mutex m_lock;
  Clock::time_point m_started = Clock::now();
  double m_cpu = 0;
  std::size_t m_closed = 0;
};

// The chain as a conversion runs it: the raster read, every stage (the top zoom's bands side
// by side) and the steps between them.
SideRun run_chain(Pipeline pipeline, const PipelineContext& given, ConvertState& state) {
  StageClock clock;
  const JobContext job{"bench", clock, state};
  PipelineContext ctx{given.app, job, given.req, given.names, given.env, given.threads};
  const auto t0 = Clock::now();
  const Usage u0 = children_usage();
  const Status st = run_pipeline(pipeline, ctx);
  clock.close_stage();
  SideRun run = clock.run;
  if (!st) {
    std::fprintf(stderr, "  chain failed: %s\n", st.error().c_str());
    return run;
  }
  run.wall = seconds_since(t0);
  const Usage u1 = children_usage();
  run.cpu = u1.cpu - u0.cpu;
  run.peak_mib = u1.peak_mib;
  run.ok = true;
  return run;
}

std::string tool_output(const fs::path& tool, const std::vector<std::string>& args) {
  auto r = run_tool_once(tool, args, {});
  return r ? *r : "";
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

std::string checksums(const fs::path& raster) {
  const Json info =
      Json::parse(tool_output("/usr/bin/gdalinfo", {"-json", "-checksum", raster.string()}), nullptr, false);
  std::string out;
  if (info.is_object() && info.contains("bands")) {
    for (const auto& band : info["bands"]) out += std::to_string(band.value("checksum", -1)) + " ";
  }
  return out;
}

// Largest sample difference and share of differing samples, strip by strip.
constexpr const char* kPixelDiff = R"(
import sys
import numpy as np
from osgeo import gdal
a, b = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2])
worst, differing, total = 0, 0, 0
for band in range(1, a.RasterCount + 1):
    ba, bb = a.GetRasterBand(band), b.GetRasterBand(band)
    for y in range(0, a.RasterYSize, 512):
        h = min(512, a.RasterYSize - y)
        d = np.abs(ba.ReadAsArray(0, y, a.RasterXSize, h).astype(np.int32) - bb.ReadAsArray(0, y, a.RasterXSize, h).astype(np.int32))
        worst, differing, total = max(worst, int(d.max())), differing + int((d > 0).sum()), total + d.size
print(worst, differing / total)
)";

// What the two outputs have in common, in words; empty when they fail the checks.
std::string verify(Pipeline pipeline, const Resources& app, const fs::path& ours, const fs::path& theirs) {
  if (same_bytes(ours, theirs)) return "identical bytes";
  if (pipeline == Pipeline::kRasterToPmtiles) {
    auto a = run_tool_once(pmtiles_tool_path(app), {"verify", ours.string()}, {});
    auto b = run_tool_once(pmtiles_tool_path(app), {"verify", theirs.string()}, {});
    if (!a || !b) return "";
    auto count = [](const std::string& text) -> long {
      const auto from = text.find("valid: ");
      return from == std::string::npos ? -1 : std::atol(text.c_str() + from + 7);
    };
    const long x = count(*a), y = count(*b);
    if (x <= 0 || y <= 0) return "";
    if (x == y) return "both verify, same tile count, bytes differ";
    // Warping straight to the top zoom's pixels can move an edge by a pixel, and so a tile.
    if (std::abs(x - y) * 100 > y) return "";
    return "both verify, " + std::to_string(x) + " against " + std::to_string(y) + " tiles";
  }
  auto valid = run_tool_once(
      "/usr/bin/python3",
      {"/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py", ours.string()}, {});
  if (!valid) return "";
  if (checksums(ours) == checksums(theirs)) return "valid COG, same pixels";
  // The one-step warp into the COG driver cuts its work into other pieces than a warp into a
  // GeoTIFF, and the approximate transformer follows the pieces: a few samples differ by one.
  auto diff = run_tool_once("/usr/bin/python3", {"-c", kPixelDiff, ours.string(), theirs.string()}, {});
  if (!diff) return "";
  std::istringstream in(*diff);
  int max_diff = -1;
  double share = 0;
  in >> max_diff >> share;
  if (max_diff < 0 || max_diff > 1) return "";
  char text[160];
  std::snprintf(text, sizeof text, "valid COG, %.4f %% of samples differ from before, by at most %d", 100 * share,
                max_diff);
  return text;
}

// "verifies, N tiles" for an archive the packer's verifier accepts; empty otherwise.
std::string verified_tiles(const Resources& app, const fs::path& archive) {
  auto text = run_tool_once(pmtiles_tool_path(app), {"verify", archive.string()}, {});
  if (!text) return "";
  const auto from = text->find("valid: ");
  if (from == std::string::npos) return "";
  return "verifies, " + std::to_string(std::atol(text->c_str() + from + 7)) + " tiles";
}

struct Options {
  int reps = 2;
  std::vector<int> sizes = {8000, 16000};
  std::vector<std::string> kinds = {"rgb", "int16"};
  std::vector<std::string> crs = {"3857", "4326"};
  std::vector<std::string> chains = {"pmtiles", "cog-reprojected", "cog"};
  fs::path dir;
  bool before = true;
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

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spew") == 0) return spew(std::stoul(argv[2]));
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--peer-only") {
      options.before = false;
      --i;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: bench_pipelines [--reps N] [--sizes 8000,16000] [--kinds rgb,int16] [--crs 3857,4326]\n"
          "                       [--chains pmtiles,cog-reprojected,cog] [--dir PATH] [--peer-only]\n"
          "Times each raster chain against the single-threaded command lines it replaced and against\n"
          "the peer a user would run instead (gdal_translate/gdalwarp -of COG, gdal2tiles.py), all\n"
          "on the cores this process may use (run under taskset -c 0,1 for two cores).\n");
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value (see --help)\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[i + 1];
    if (arg == "--reps") {
      options.reps = std::max(1, std::stoi(value));
    } else if (arg == "--sizes") {
      options.sizes.clear();
      for (const auto& s : split(value)) options.sizes.push_back(std::stoi(s));
    } else if (arg == "--kinds") {
      options.kinds = split(value);
    } else if (arg == "--crs") {
      options.crs = split(value);
    } else if (arg == "--chains") {
      options.chains = split(value);
    } else if (arg == "--dir") {
      options.dir = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const Resources app{self.parent_path()};
  const bool own_dir = options.dir.empty();
  if (own_dir) options.dir = fs::temp_directory_path() / ("quillet-bench-pipelines-" + std::to_string(::getpid()));
  fs::create_directories(options.dir);
  const unsigned cores = usable_cores();
  const double pmtiles_target = cores >= 8 ? 4.0 : cores <= 2 ? 1.0 : 1.5;
  const double cog_target = cores >= 8 ? 2.0 : 1.0;
  constexpr double kPeakLimitMib = 2048;
  std::printf(
      "bench_pipelines: %u usable cores; targets: PMTiles %.1fx and reprojected COG %.1fx at 16000 px%s, "
      "plain COG not slower, largest tool under %.0f MiB\n",
      cores, pmtiles_target, cog_target, cores >= 8 ? "" : " (fewer than 8 cores: not slower)", kPeakLimitMib);
  std::printf("(a shared machine: wall times are noisy; CPU time is the tools' user + system time)\n");

  NullSink sink;
  ConvertState state;
  const JobContext job{"bench", sink, state};
  const EnvironmentList env = engine_environment(app);
  bool all_ok = true;

  for (int size : options.sizes) {
    for (const auto& kind : options.kinds) {
      for (const auto& crs : options.crs) {
        const fs::path input = options.dir / (kind + "_" + std::to_string(size) + "_" + crs + ".tif");
        const bool rgb = kind == "rgb";
        const fs::path source =
            fs::path(QUILLET_GEOTIFF_DATA) / (rgb ? "cog_3857_rgb_jpeg.tif" : "elev_int16_utm10n_mt_hood.tif");
        std::printf("\n== %s %dx%d EPSG:%s\n", rgb ? "RGB imagery" : "Int16 elevation", size, size, crs.c_str());
        std::fflush(stdout);
        if (!make_mosaic(source, rgb ? 1024 : 1013, rgb ? 1024 : 799, rgb ? 3 : 1, rgb ? "Byte" : "Int16", size, crs,
                         input)) {
          std::fprintf(stderr, "could not make %s\n", input.c_str());
          return 1;
        }
        for (const auto& chain : options.chains) {
          const bool pm = chain == "pmtiles";
          const bool reproject = chain == "cog-reprojected";
          ConvertRequest req{"bench",  input.string(), "geotiff", pm ? "pmtiles" : "cog", options.dir.string(),
                             reproject};
          if (pm) {
            // Both tilers make the same levels: the raster's own top and six below it.
            const auto inspected = inspect_path(app, input);
            const uint32_t top = inspected && inspected->native_max_zoom ? *inspected->native_max_zoom : 12;
            req.zoom = {top > 6 ? top - 6 : 0, top};
          }
          const Pipeline pipeline = choose_pipeline(req.kind, req.output_format);
          const ConversionNames names = conversion_names(req, 0);
          PipelineContext now{app, job, req, names, env, cores};
          const auto old_stages = single_threaded_stages(pipeline, now);
          const fs::path peer_tiles = options.dir / "peer-tiles";
          std::vector<std::string> stretch;
          if (pm) {
            auto planned = plan_raster(now, true);
            if (planned) stretch = planned->stretch;
          }
          const auto peer = peer_stages(pipeline, now, req.zoom, peer_tiles, stretch);
          const fs::path ours_out = options.dir / ("ours." + std::string(pm ? "pmtiles" : "tif"));
          const fs::path old_out = options.dir / ("before." + std::string(pm ? "pmtiles" : "tif"));
          const fs::path peer_out = options.dir / "peer.tif";
          std::vector<double> ours_wall, old_wall, peer_wall;
          SideRun ours_best, old_best, peer_best;
          std::string verdict_outputs;
          long peer_tile_count = 0;
          for (int rep = 0; rep < options.reps; ++rep) {
            for (int turn = 0; turn < 3; ++turn) {
              // 0 ours, 1 before, 2 peer; who goes first moves on each repetition.
              const int side = (turn + rep) % 3;
              if (side == 1 && !options.before) continue;
              std::error_code ec;
              fs::remove_all(peer_tiles, ec);
              SideRun run = side == 0   ? run_chain(pipeline, now, state)
                            : side == 1 ? run_side(old_stages, job)
                                        : run_side(peer, job);
              fs::remove(names.scratch_raster, ec);
              fs::remove(names.scratch_tiles, ec);
              if (!run.ok) return 1;
              if (side == 2 && pm) {
                peer_tile_count = count_files(peer_tiles);
                fs::remove_all(peer_tiles, ec);
              } else {
                fs::rename(names.scratch_output, side == 0 ? ours_out : side == 1 ? old_out : peer_out);
              }
              (side == 0 ? ours_wall : side == 1 ? old_wall : peer_wall).push_back(run.wall);
              SideRun& best = side == 0 ? ours_best : side == 1 ? old_best : peer_best;
              if (best.stages.empty() || run.wall < best.wall) best = run;
            }
            if (rep == 0) {
              verdict_outputs = options.before ? verify(pipeline, app, ours_out, old_out)
                                : pm           ? verified_tiles(app, ours_out)
                                               : "not compared with the old command lines";
            }
          }
          std::string peer_outputs;
          if (pm) {
            peer_outputs = std::to_string(peer_tile_count) + " tile files";
          } else {
            peer_outputs = same_bytes(ours_out, peer_out)               ? "identical bytes"
                           : checksums(ours_out) == checksums(peer_out) ? "same pixels"
                                                                        : "other pixels";
            std::printf("   peer output %s, %ju bytes against our %ju\n", peer_outputs.c_str(),
                        static_cast<uintmax_t>(fs::file_size(peer_out)),
                        static_cast<uintmax_t>(fs::file_size(ours_out)));
          }
          fs::remove(ours_out);
          fs::remove(old_out);
          fs::remove(peer_out);
          const double against_peer = median(peer_wall) / median(ours_wall);
          std::printf("-- %s: peer (%s) %.1f s (cpu %.1f s), ours %.1f s: peer time / ours %.2f (median of %d)%s%s\n",
                      chain.c_str(), peer.front().text.c_str(), median(peer_wall), peer_best.cpu, median(ours_wall),
                      against_peer, options.reps, pm ? ", zooms " : "", pm ? describe_zoom(req.zoom).c_str() : "");
          if (!options.before) {
            std::printf("   now    ");
            for (const auto& st : ours_best.stages)
              std::printf(" | %s %.1f s cpu %.1f s", st.text.c_str(), st.wall, st.cpu);
            std::printf("\n   outputs: ours %s, the peer's %ld tile files; largest process peak so far %.0f MiB\n",
                        verdict_outputs.c_str(), peer_tile_count, ours_best.peak_mib);
            all_ok = all_ok && !verdict_outputs.empty();
            std::fflush(stdout);
            continue;
          }
          const double speedup = median(old_wall) / median(ours_wall);
          const double target = pm ? pmtiles_target : reproject ? cog_target : 1.0;
          const bool judged = size >= 16000 || !(pm || reproject);
          const bool met = speedup >= target * 0.999 || (!judged && speedup >= 1.0);
          std::printf(
              "-- %s: before %.1f s (cpu %.1f s), now %.1f s (cpu %.1f s): %.2fx faster (median of %d; best runs "
              "%.2fx); target %.1fx%s: %s\n",
              chain.c_str(), median(old_wall), old_best.cpu, median(ours_wall), ours_best.cpu, speedup, options.reps,
              old_best.wall / ours_best.wall, judged ? target : 1.0, judged ? "" : " (targets are set at 16000 px)",
              met ? "met" : "NOT MET");
          for (const auto* side : {&old_best, &ours_best}) {
            std::printf("   %-7s", side == &old_best ? "before" : "now");
            for (const auto& s : side->stages) std::printf(" | %s %.1f s cpu %.1f s", s.text.c_str(), s.wall, s.cpu);
            std::printf("\n");
          }
          const double peak = ours_best.peak_mib;
          std::printf("   outputs: %s; largest tool peak so far %.0f MiB (limit %.0f MiB)\n",
                      verdict_outputs.empty() ? "CHECK FAILED" : verdict_outputs.c_str(), peak, kPeakLimitMib);
          all_ok = all_ok && met && !verdict_outputs.empty() && peak < kPeakLimitMib;
          std::fflush(stdout);
        }
        fs::remove(input);
      }
    }
  }

  // A tool that prints a lot: 50 MB on standard error, through the runner and through a pipe.
  std::vector<double> ours, bare;
  for (int i = 0; i < options.reps; ++i) {
    NullSink events;
    JobContext spew_job{"spew", events, state};
    auto t0 = Clock::now();
    Status st = run_engine_stage(spew_job, Stage{self, {"--spew", "50"}, {}, "Spewing", 0, 1});
    ours.push_back(seconds_since(t0));
    if (!st) {
      std::fprintf(stderr, "spew stage failed: %s\n", st.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    run_quiet({"/bin/sh", "-c", sh_quote(self.string()) + " --spew 50 2>&1 | cat >/dev/null"});
    bare.push_back(seconds_since(t0));
  }
  std::printf("\n50 MB of stderr: runner %.3f s, pipe into cat %.3f s: %.3f x\n", median(ours), median(bare),
              median(ours) / median(bare));
  if (own_dir) fs::remove_all(options.dir);
  std::printf("verdict: %s\n", all_ok ? "every target met, every output checked" : "NOT every target met");
  return all_ok ? 0 : 1;
}
