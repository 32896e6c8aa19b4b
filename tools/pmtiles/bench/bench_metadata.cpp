// bench_pmtiles_metadata: `pmtiles convert` on one tile with many distinct metadata names, and
// on one tile whose json metadata row holds as many members, at 10^4, 10^5 and 10^6 of them. Work
// that grows linearly keeps the time per name flat; the figure to watch is the time per name at
// 10^6 over that at 10^4 (the packer's start-up is taken off first: the same file with no extra
// names is converted in the same rounds).
//
// Options: --rounds N (default 3; best of N), --dir PATH (scratch folder, removed at the end),
// --packer PATH (another build of the packer), --max N (largest count, default 1000000).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_system.hpp"
#include "pmtiles/stop_cleanup.hpp"
#include "support/mbtiles_builder.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::pmtiles::testing::fake_tile;
using quillet::pmtiles::testing::Layout;
using quillet::pmtiles::testing::MbtilesBuilder;
using quillet::pmtiles::testing::Random;

// Flat means within this factor between the smallest and the largest count: the cost per name
// grows a little as the name table outgrows the caches, while a step that is quadratic in the
// names makes it grow a hundredfold across this range.
constexpr double kFlatFactor = 3.0;
constexpr double kMiB = 1024.0 * 1024.0;

enum class Shape { kRows, kJsonMembers };

bool generate(const fs::path& file, std::uint64_t names, Shape shape) {
  std::error_code ignored;
  fs::remove(file, ignored);
  auto builder = MbtilesBuilder::create(file, Layout::kTable);
  if (!builder) return false;
  Random r(7);
  if (!builder->tile(0, 0, 0, fake_tile("png", 200, r))) return false;
  if (shape == Shape::kRows) {
    for (std::uint64_t i = 0; i < names; ++i) {
      if (!builder->metadata("name" + std::to_string(i), "value " + std::to_string(i))) return false;
    }
  } else {
    std::string json = "{";
    for (std::uint64_t i = 0; i < names; ++i) {
      json += (i == 0 ? "\"member" : ",\"member") + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
    }
    json += "}";
    if (!builder->metadata("json", json)) return false;
  }
  return static_cast<bool>(builder->finish());
}

struct Best {
  double seconds = 1e300;
  double peak_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint64_t max_names = 1000000;
  fs::path dir;
  fs::path packer = quillet::pmtiles::bench::own_folder() / "pmtiles";
  constexpr const char* kUsage = "usage: bench_pmtiles_metadata [--rounds N] [--dir PATH] [--packer PATH] [--max N]\n";
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rounds") {
      rounds = std::max(1, std::stoi(argv[i + 1]));
    } else if (arg == "--dir") {
      dir = argv[i + 1];
    } else if (arg == "--packer") {
      packer = argv[i + 1];
    } else if (arg == "--max") {
      max_names = std::max<std::uint64_t>(10000, std::stoull(argv[i + 1]));
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / ("bench_metadata-" + std::to_string(quillet::pmtiles::process_id()));
  fs::create_directories(dir);

  std::vector<std::uint64_t> counts = {0};
  for (std::uint64_t n = 10000; n <= max_names; n *= 10) counts.push_back(n);
  const fs::path output = dir / "out.pmtiles";
  for (const Shape shape : {Shape::kRows, Shape::kJsonMembers}) {
    std::vector<fs::path> inputs;
    for (const std::uint64_t n : counts) {
      inputs.push_back(dir / ("meta-" + std::to_string(n) + ".mbtiles"));
      if (!generate(inputs.back(), n, shape)) {
        std::fprintf(stderr, "bench_pmtiles_metadata: cannot write %s\n", inputs.back().string().c_str());
        return 1;
      }
    }
    // Rounds go over every count in turn, so that each count sees the machine alike.
    std::vector<Best> best(counts.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < counts.size(); ++k) {
        const auto run = quillet::pmtiles::bench::run_child(packer, {"convert", inputs[k].string(), output.string()});
        if (run.status != 0) {
          std::fprintf(stderr, "bench_pmtiles_metadata: the packer failed at %llu names\n",
                       static_cast<unsigned long long>(counts[k]));
          return 1;
        }
        best[k].seconds = std::min(best[k].seconds, run.seconds);
        best[k].peak_bytes = std::max(best[k].peak_bytes, run.peak_bytes);
        fs::remove(output);
      }
    }
    std::printf("bench_pmtiles_metadata, %s (best of %d; start-up %.3f s taken off):\n",
                shape == Shape::kRows ? "distinct metadata rows" : "members of one json row", rounds, best[0].seconds);
    std::vector<double> per_name;
    for (std::size_t k = 1; k < counts.size(); ++k) {
      const double work = std::max(0.0, best[k].seconds - best[0].seconds);
      per_name.push_back(work / static_cast<double>(counts[k]) * 1e6);
      std::printf("  %8llu names: %7.3f s, %6.2f us per name, peak memory %6.1f MiB\n",
                  static_cast<unsigned long long>(counts[k]), best[k].seconds, per_name.back(),
                  best[k].peak_bytes / kMiB);
    }
    const double ratio = per_name.back() / std::max(per_name.front(), 1e-9);
    std::printf("  time per name at %llu over at %llu: %.2f (flat within %.1f: %s)\n",
                static_cast<unsigned long long>(counts.back()), static_cast<unsigned long long>(counts[1]), ratio,
                kFlatFactor, ratio <= kFlatFactor ? "yes" : "NO");
    for (const fs::path& input : inputs) fs::remove(input);
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}
