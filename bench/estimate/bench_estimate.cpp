// bench_estimate: the output estimate against the size the conversion then writes, on the test
// rasters and tile sets and on inputs made from them that stress the estimate: a raster enlarged
// four times, a rotated one, a DEM (as a picture and as terrain tiles, enlarged four times too),
// zoom ranges above the raster's own detail, tile sets narrowed by zoom. Per case it prints the
// estimate with its range, the written size, their ratio, the space the run was said to need and
// how long the estimate took; the last line gives the worst ratio and whether every case stayed
// within 1.5x.
//
// With --large, also a raster enlarged ten times (177 MB, 7910 × 7180 pixels), converted at its
// own zoom and at z10-14 (its top warped raster alone is 2 GB then).
//
//   bench_estimate [--dir PATH] [--only NAME] [--large]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "bench_system.hpp"
#include "convert/engine.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

const fs::path kData = QUILLET_TEST_DATA;

struct Case {
  std::string name;
  fs::path input;
  std::string kind;
  std::string format;
  bool reproject = false;
  Json zoom = nullptr;
  std::string tiles = {};  // terrain-rgb or terrarium: terrain tiles instead of a picture
};

std::string mb(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(bytes) / 1e6);
  return text;
}

int run_gdal(const Resources& app, const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> env = bench::own_environment();
  for (const auto& [k, v] : engine_environment(app)) env.push_back(k + "=" + v);
  return bench::run_quietly(gdal_tool_path(app, tool), args, env);
}

// The enlarged raster and the rotated one, made from the RGB test raster.
bool make_inputs(const Resources& app, const fs::path& dir, bool large) {
  const std::string rgb = path_utf8(kData / "geotiff" / "utm18n_rgb_byte.tif");
  if (large && !fs::exists(dir / "large.tif") &&
      run_gdal(app, "gdal_translate",
               {"-q", "-outsize", "1000%", "1000%", "-r", "bilinear", "-co", "TILED=YES", rgb,
                path_utf8(dir / "large.tif")}) != 0) {
    return false;
  }
  if (run_gdal(app, "gdal_translate",
               {"-q", "-outsize", "400%", "400%", "-r", "bilinear", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", rgb,
                path_utf8(dir / "enlarged.tif")}) != 0) {
    return false;
  }
  // A DEM large enough that its terrain tiles are sampled in blocks rather than made whole.
  if (run_gdal(app, "gdal_translate",
               {"-q", "-outsize", "400%", "400%", "-r", "bilinear", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE",
                path_utf8(kData / "geotiff" / "elev_int16_utm10n_mt_hood.tif"), path_utf8(dir / "dem_enlarged.tif")}) !=
      0) {
    return false;
  }
  // A 25° rotation of the same pixels: its footprint is a diamond inside its bounding box.
  if (run_gdal(app, "gdal_translate", {"-q", "-of", "VRT", rgb, path_utf8(dir / "plain.vrt")}) != 0) return false;
  std::ifstream in(dir / "plain.vrt");
  std::stringstream text;
  text << in.rdbuf();
  std::string vrt = text.str();
  const auto start = vrt.find("<GeoTransform>");
  const auto end = vrt.find("</GeoTransform>");
  if (start == std::string::npos || end == std::string::npos) return false;
  const double a = 25.0 * 3.141592653589793 / 180.0;
  const double px = 300.0379266750948;
  char transform[256];
  std::snprintf(transform, sizeof transform, "<GeoTransform>101985.0, %.10f, %.10f, 2826915.0, %.10f, %.10f",
                px * std::cos(a), px * std::sin(a), px * std::sin(a), -px * std::cos(a));
  vrt.replace(start, end - start, transform);
  std::ofstream(dir / "rotated.vrt") << vrt;
  return run_gdal(app, "gdal_translate",
                  {"-q", "-co", "COMPRESS=DEFLATE", path_utf8(dir / "rotated.vrt"), path_utf8(dir / "rotated.tif")}) ==
         0;
}

Json zoom_of(int min, int max) { return Json{{"min", min}, {"max", max}}; }

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "quillet-bench-estimate";
  std::string only;
  bool large = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: bench_estimate [--dir PATH] [--only NAME] [--large]\n"
          "  estimates each case's output, converts it, prints estimate, range, written size and ratio\n"
          "  --dir PATH    where the made inputs and the outputs go (default: the system's temp folder)\n"
          "  --only NAME   the cases whose name holds NAME\n"
          "  --large       also a raster enlarged ten times (177 MB; its z10-14 run needs 2 GB)\n");
      return 0;
    }
    if (a == "--large") large = true;
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  fs::create_directories(dir);
  const Resources app_resources{QUILLET_BENCH_RESOURCE_DIR};
  if (!make_inputs(app_resources, dir, large)) {
    std::fprintf(stderr, "bench_estimate: could not make the inputs in %s\n", path_utf8(dir).c_str());
    return 1;
  }
  const fs::path geotiff = kData / "geotiff";
  std::vector<Case> cases = {
      {"rgb utm18n -> pmtiles", geotiff / "utm18n_rgb_byte.tif", "geotiff", "pmtiles"},
      {"rgb utm18n z10-12 -> pmtiles", geotiff / "utm18n_rgb_byte.tif", "geotiff", "pmtiles", false, zoom_of(10, 12)},
      {"rgb utm18n -> cog", geotiff / "utm18n_rgb_byte.tif", "geotiff", "cog"},
      {"rgb utm18n -> cog 3857", geotiff / "utm18n_rgb_byte.tif", "geotiff", "cog", true},
      {"enlarged x4 -> pmtiles", dir / "enlarged.tif", "geotiff", "pmtiles"},
      {"enlarged x4 z8-13 -> pmtiles", dir / "enlarged.tif", "geotiff", "pmtiles", false, zoom_of(8, 13)},
      {"enlarged x4 -> cog", dir / "enlarged.tif", "geotiff", "cog"},
      {"rotated 25deg -> pmtiles", dir / "rotated.tif", "geotiff", "pmtiles"},
      {"rotated 25deg -> cog", dir / "rotated.tif", "geotiff", "cog"},
      {"world wgs84 -> pmtiles", geotiff / "wgs84_world_rgb.tif", "geotiff", "pmtiles"},
      {"cog 3857 jpeg -> cog", geotiff / "cog_3857_rgb_jpeg.tif", "cog", "cog"},
      {"cog 3857 jpeg -> pmtiles", geotiff / "cog_3857_rgb_jpeg.tif", "cog", "pmtiles"},
      {"dem mt hood -> pmtiles", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles"},
      {"dem mt hood z8-13 -> pmtiles", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false,
       zoom_of(8, 13)},
      {"dem mt hood -> terrain-rgb", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false, nullptr,
       "terrain-rgb"},
      {"dem mt hood z8-14 -> terrarium", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false,
       zoom_of(8, 14), "terrarium"},
      {"dem enlarged x4 -> terrain-rgb", dir / "dem_enlarged.tif", "geotiff", "pmtiles", false, nullptr, "terrain-rgb"},
      {"dem geographic -> terrarium", geotiff / "elev_float32_geog_odd_datum.tif", "geotiff", "pmtiles", false, nullptr,
       "terrarium"},
      {"dem mt hood -> cog", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "cog"},
      {"rgba uint16 -> pmtiles", geotiff / "utm12n_rgba_uint16.tif", "geotiff", "pmtiles"},
      {"palette lcc -> pmtiles", geotiff / "palette_lcc.tif", "geotiff", "pmtiles"},
      {"tpkx usa -> pmtiles", kData / "tpkx" / "esri_usa_z0-5.tpkx", "tpkx", "pmtiles"},
      {"tpkx usa z1-3 -> pmtiles", kData / "tpkx" / "esri_usa_z0-5.tpkx", "tpkx", "pmtiles", false, zoom_of(1, 3)},
      {"tpk states z2-4 -> pmtiles", kData / ".." / "tpk" / "data" / "states_filled_v1_z0-4.tpk", "tpk", "pmtiles",
       false, zoom_of(2, 4)},
      {"mbtiles plain z0-3 -> pmtiles", fs::path(QUILLET_MBTILES_DATA) / "plain_1_png_z0-4.mbtiles", "mbtiles",
       "pmtiles", false, zoom_of(0, 3)},
  };

  if (large) {
    cases.push_back({"large x10 -> pmtiles", dir / "large.tif", "geotiff", "pmtiles"});
    cases.push_back({"large x10 z10-14 -> pmtiles", dir / "large.tif", "geotiff", "pmtiles", false, zoom_of(10, 14)});
    cases.push_back({"large x10 -> cog", dir / "large.tif", "geotiff", "cog"});
    cases.push_back({"large x10 -> cog 3857", dir / "large.tif", "geotiff", "cog", true});
  }
  NullEventSink events;
  App app(app_resources, events);
  std::printf("%-32s %12s %25s %12s %7s %12s %7s\n", "case", "estimate MB", "range MB", "written MB", "ratio",
              "needed MB", "est. s");
  double worst = 1;
  int outside = 0;
  int failed = 0;
  int n = 0;
  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    const fs::path out = dir / ("out" + std::to_string(++n));
    fs::remove_all(out);
    fs::create_directories(out);
    Json req = {{"id", "bench-" + std::to_string(n)}, {"inputPath", path_utf8(c.input)}, {"kind", c.kind},
                {"outputFormat", c.format},           {"outputDir", path_utf8(out)},     {"reproject", c.reproject}};
    if (!c.zoom.is_null()) req["zoom"] = c.zoom;
    if (!c.tiles.empty()) req["tiles"] = c.tiles;
    const std::string args = Json{{"req", req}}.dump();
    const auto t0 = std::chrono::steady_clock::now();
    const CallOutcome estimate = app.dispatcher().call("estimate_output", args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const CallOutcome written = app.dispatcher().call("convert_file", args);
    if (!estimate.ok || !written.ok) {
      std::printf("%-32s failed: %s\n", c.name.c_str(), (estimate.ok ? written.value : estimate.value).dump().c_str());
      ++failed;
      continue;
    }
    const auto bytes = estimate.value["estimatedBytes"].get<uint64_t>();
    const auto actual = written.value["outputBytes"].get<uint64_t>();
    const double ratio = static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(actual, 1));
    const double off = std::max(ratio, 1 / ratio);
    worst = std::max(worst, off);
    if (off > 1.5) ++outside;
    const std::string range =
        mb(estimate.value["lowBytes"].get<uint64_t>()) + "-" + mb(estimate.value["highBytes"].get<uint64_t>());
    std::printf("%-32s %12s %25s %12s %7.2f %12s %7.2f\n", c.name.c_str(), mb(bytes).c_str(), range.c_str(),
                mb(actual).c_str(), ratio, mb(estimate.value["neededBytes"].get<uint64_t>()).c_str(), seconds);
  }
  std::printf("worst ratio %.2fx; %d of %d cases outside 1.5x; %d failed\n", worst, outside, n, failed);
  return failed > 0 ? 1 : 0;
}
