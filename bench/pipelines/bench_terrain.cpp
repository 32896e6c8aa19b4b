// bench_terrain: a DEM's PMTiles as a picture and as terrain tiles, the same conversion through
// the planner in the same run, the side that goes first alternating from one repetition to the
// next; prints median wall time per side and their ratio (target: terrain within 1.3× the
// picture). Then a LERC elevation package of one large bundle to COG: the run's peak resident
// memory against the bundle's size (target: below the bundle + 64 MiB).
//
//   bench_terrain [--reps N] [--size PIXELS] [--dir PATH]
//
// The DEM is the Mt Hood fixture enlarged to PIXELS on its longer side (default 8000).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_system.hpp"
#include "convert/cores.hpp"
#include "convert/planner.hpp"
#include "lerc_fixtures.hpp"
#include "tpk_fixtures.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

class NullSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override {}
};

double convert_once(const Resources& app, const fs::path& input, const fs::path& out, const std::string& tiles,
                    const std::string& format = "pmtiles", const std::string& kind = "geotiff") {
  NullSink sink;
  ConvertState state;
  OutputClaims claims;
  ConvertRequest req;
  req.id = "bench";
  req.input_path = input.string();
  req.kind = kind;
  req.output_format = format;
  req.output_dir = out.string();
  req.tiles = tiles;
  const auto t0 = Clock::now();
  auto r = convert_file(app, claims, JobContext{"bench", sink, state}, req);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "bench_terrain: %s failed: %s\n", tiles.c_str(), r.error().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The LERC read alone, in a process of its own, so its peak is the conversion's.
  if (argc == 4 && std::string(argv[1]) == "--lerc-cog") {
    const Resources app{bench::own_program().parent_path()};
    convert_once(app, argv[2], argv[3], "picture", "cog", "tpkx");
    std::FILE* f = std::fopen((fs::path(argv[3]) / "peak.txt").string().c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(bench::own_peak_resident_bytes()));
    std::fclose(f);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::printf(
          "usage: bench_terrain [--reps N] [--size PIXELS] [--dir PATH]\n"
          "  a DEM's PMTiles as a picture and as terrain tiles in one run, their time ratio;\n"
          "  then a LERC package of one large bundle to COG and its peak memory\n");
      return 0;
    }
  }
  int reps = 3;
  int size = 8000;
  fs::path dir = fs::temp_directory_path() / "quillet-bench-terrain";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--reps") reps = std::atoi(argv[i + 1]);
    if (a == "--size") size = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  fs::remove_all(dir);
  fs::create_directories(dir / "picture");
  fs::create_directories(dir / "terrain");
  const Resources app{bench::own_program().parent_path()};
  const fs::path dem = dir / "dem.tif";
  if (bench::run_quietly("/usr/bin/gdal_translate",
                         {"-outsize", std::to_string(size), "0", "-r", "bilinear", "-co", "TILED=YES", "-co",
                          "COMPRESS=DEFLATE", QUILLET_GEOTIFF_DATA "/elev_int16_utm10n_mt_hood.tif", dem.string()},
                         bench::own_environment()) != 0) {
    std::fprintf(stderr, "bench_terrain: could not make the DEM\n");
    return 1;
  }
  std::printf("DEM: Mt Hood Int16 enlarged to %d px wide, %u usable cores\n", size, usable_cores());
  std::vector<double> picture, terrain;
  for (int r = 0; r < reps; ++r) {
    // Alternate which side runs first, so neither always meets a warm cache.
    if (r % 2 == 0) {
      picture.push_back(convert_once(app, dem, dir / "picture", "picture"));
      terrain.push_back(convert_once(app, dem, dir / "terrain", "terrain-rgb"));
    } else {
      terrain.push_back(convert_once(app, dem, dir / "terrain", "terrain-rgb"));
      picture.push_back(convert_once(app, dem, dir / "picture", "picture"));
    }
    std::printf("  rep %d: picture %.2f s, terrain-rgb %.2f s\n", r + 1, picture.back(), terrain.back());
  }
  const double ratio = median(terrain) / median(picture);
  std::printf("picture %.2f s, terrain-rgb %.2f s (medians of %d): terrain/picture %.2f, target <= 1.30: %s\n",
              median(picture), median(terrain), reps, ratio, ratio <= 1.3 ? "met" : "MISSED");
  std::printf("sizes: picture %.1f MB, terrain %.1f MB\n", fs::file_size(dir / "picture" / "dem.pmtiles") / 1e6,
              fs::file_size(dir / "terrain" / "dem.pmtiles") / 1e6);

  // One bundle of 24 × 24 LERC2 tiles of 257 heights, noisy so they stay large.
  constexpr uint32_t kSide = 24;
  std::uint64_t bundle_bytes = 0;
  const fs::path package = dir / "elevation.tpkx";
  {
    std::vector<testing::SlotTile> slots;
    std::vector<float> h(257 * 257);
    uint32_t seed = 12345;
    for (uint32_t row = 0; row < kSide; ++row) {
      for (uint32_t col = 0; col < kSide; ++col) {
        for (float& v : h) {
          seed = seed * 1664525u + 1013904223u;
          v = 1000.0F + static_cast<float>(seed >> 8) / 65536.0F;
        }
        slots.push_back({row * 128 + col, test::lerc2_blob(h, 257)});
      }
    }
    const std::string bundle = testing::make_v2_bundle(slots);
    bundle_bytes = bundle.size();
    testing::RootJsonOptions options;
    options.format = "LERC";
    options.lods = testing::web_lods(0, 7);
    testing::write_zip(package, {{"root.json", testing::root_json(options)}, {"tile/L07/R0000C0000.bundle", bundle}});
  }
  fs::create_directories(dir / "cog");
  const auto t0 = Clock::now();
  if (bench::run_quietly(bench::own_program(), {"--lerc-cog", package.string(), (dir / "cog").string()},
                         bench::own_environment()) != 0) {
    std::fprintf(stderr, "bench_terrain: the LERC conversion failed\n");
    return 1;
  }
  const double cog_s = std::chrono::duration<double>(Clock::now() - t0).count();
  unsigned long long peak = 0;
  if (std::FILE* f = std::fopen((dir / "cog" / "peak.txt").string().c_str(), "r")) {
    if (std::fscanf(f, "%llu", &peak) != 1) peak = 0;
    std::fclose(f);
  }
  const double mib = 1024.0 * 1024.0;
  std::printf(
      "LERC to COG: one bundle of %.1f MiB (%u tiles of 257²), %.2f s; the converting process's peak "
      "resident memory %.1f MiB; target below the bundle + 64 MiB = %.1f MiB: %s\n",
      bundle_bytes / mib, kSide * kSide, cog_s, peak / mib, bundle_bytes / mib + 64,
      peak > 0 && peak / mib < bundle_bytes / mib + 64 ? "met" : "MISSED");
  fs::remove_all(dir);
  return 0;
}
