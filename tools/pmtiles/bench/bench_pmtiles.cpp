// bench_pmtiles: times `pmtiles convert` on a generated MBTiles against the floor of the
// job (reading every tile blob with SQLite in storage order, the cheapest order there is,
// and writing the same number of bytes sequentially), and reports the packer's peak memory
// against its budget of 64 MiB plus 40 bytes per tile. The floor and the packer (or each of
// several packers) take turns going first, round by round, so the figures are ratios on
// whatever machine this is.
//
// Each round is run twice: warm (the input in the page cache) and cold (the input's pages
// dropped from the cache before each side, so every byte comes from the disk once, as with
// an input larger than the cache).
//
// Options: --tiles N (default 500000), --rounds N (default 3), --dir PATH (scratch
// folder, default under the system temp folder; removed at the end), --packer PATH
// (another build of the packer; given more than once, each is timed in the same rounds),
// --check-memory (exit status 1 when a peak exceeds the budget; used as a test), --layout
// table | view | view-aliased (the input's tiles as a table, or as the usual view over map
// and images tables without indexes, or that view written another way; for a view the floor
// reads the images table).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bench_system.hpp"
#include "pmtiles/stop_cleanup.hpp"
#include "support/mbtiles_builder.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::pmtiles::bench::ChildRun;
using quillet::pmtiles::testing::fake_tile;
using quillet::pmtiles::testing::Layout;
using quillet::pmtiles::testing::MbtilesBuilder;
using quillet::pmtiles::testing::Random;

constexpr double kTargetRatio = 1.3;
constexpr double kBudgetFixedBytes = 64.0 * 1024 * 1024;
constexpr double kBudgetPerTile = 40.0;
constexpr double kDuplicateShare = 0.2;
constexpr std::size_t kPoolSize = 1000;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  std::uint64_t tiles = 500000;
  int rounds = 3;
  fs::path dir;
  std::vector<fs::path> packers;
  bool check_memory = false;
  Layout layout = Layout::kTable;
};

// Sizes as raster tile sets have them: mostly small, a tail of large ones.
std::size_t tile_size(Random& r) {
  const std::uint64_t pick = r.below(100);
  if (pick < 70) return 100 + r.below(900);
  if (pick < 95) return 1000 + r.below(7000);
  return 8000 + r.below(24000);
}

struct Generated {
  std::uint64_t tiles = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duplicates = 0;
};

bool generate(const fs::path& file, std::uint64_t count, Layout layout, Generated& out) {
  auto builder = MbtilesBuilder::create(file, layout);
  if (!builder) {
    std::fprintf(stderr, "bench_pmtiles: %s\n", builder.error().c_str());
    return false;
  }
  Random r(2024);
  std::vector<std::vector<std::uint8_t>> pool;
  for (std::size_t i = 0; i < kPoolSize; ++i) pool.push_back(fake_tile("png", tile_size(r), r));
  std::vector<bool> pool_used(kPoolSize, false);
  if (!builder->metadata("name", "bench") || !builder->metadata("format", "png")) return false;
  for (std::uint32_t z = 0; out.tiles < count; ++z) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = 0; x < n && out.tiles < count; ++x) {
      for (std::uint32_t y = 0; y < n && out.tiles < count; ++y) {
        std::vector<std::uint8_t> fresh;
        const std::vector<std::uint8_t>* data = nullptr;
        if (static_cast<double>(r.below(1000)) < kDuplicateShare * 1000.0) {
          const std::size_t k = r.below(kPoolSize);
          data = &pool[k];
          if (pool_used[k]) ++out.duplicates;
          pool_used[k] = true;
        } else {
          fresh = fake_tile("png", tile_size(r), r);
          data = &fresh;
        }
        if (auto s = builder->tile(z, x, y, *data); !s) {
          std::fprintf(stderr, "bench_pmtiles: %s\n", s.error().c_str());
          return false;
        }
        ++out.tiles;
        out.bytes += data->size();
      }
    }
  }
  return static_cast<bool>(builder->finish());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
  double seconds = 0;
  double cpu = 0;
};

// The floor: every blob read once in storage order, the same bytes written once.
Timing run_floor(const fs::path& input, const fs::path& output, Layout layout) {
  const double cpu_before = quillet::pmtiles::bench::own_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(quillet::path_utf8(input).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size = -2048", nullptr, nullptr, nullptr);  // as the packer sets it
  sqlite3_stmt* stmt = nullptr;
  // Through a view the cheapest read is every image once, as stored.
  const char* sql = layout == Layout::kTable ? "SELECT tile_data FROM tiles" : "SELECT tile_data FROM images";
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::error_code ignored;
  fs::remove(output, ignored);
  const int fd = quillet::file_io::create_new(output);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kWriteBuffer);
  std::uint64_t end = 0;
  auto flush = [&] {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const std::int64_t put = quillet::file_io::write_at(fd, buffer.data() + done, buffer.size() - done, end + done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    end += buffer.size();
    buffer.clear();
  };
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    if (buffer.size() + size > kWriteBuffer) flush();
    buffer.insert(buffer.end(), data, data + size);
  }
  flush();
  quillet::file_io::close(fd);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return Timing{seconds_since(start), quillet::pmtiles::bench::own_cpu_seconds() - cpu_before};
}

ChildRun run_packer(const fs::path& tool, const fs::path& input, const fs::path& output) {
  return quillet::pmtiles::bench::run_child(tool, {"convert", input.string(), output.string()});
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-memory") {
      options.check_memory = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--tiles")
      options.tiles = std::stoull(argv[++i]);
    else if (arg == "--rounds")
      options.rounds = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--dir")
      options.dir = argv[++i];
    else if (arg == "--packer")
      options.packers.emplace_back(argv[++i]);
    else if (arg == "--layout") {
      const std::string name = argv[++i];
      if (name == "table")
        options.layout = Layout::kTable;
      else if (name == "view")
        options.layout = Layout::kViewNoIndex;
      else if (name == "view-aliased")
        options.layout = Layout::kViewAliasNoIndex;
      else
        return false;
    } else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_pmtiles [--tiles N] [--rounds N] [--dir PATH] [--packer PATH]... [--check-memory] "
                 "[--layout table|view|view-aliased]\n");
    return 2;
  }
  if (options.packers.empty()) options.packers.push_back(quillet::pmtiles::bench::own_folder() / "pmtiles");
  for (const auto& tool : options.packers) {
    if (!fs::exists(tool)) {
      std::fprintf(stderr, "bench_pmtiles: no packer at %s\n", tool.string().c_str());
      return 1;
    }
  }
  const bool own_dir = options.dir.empty();
  if (own_dir) {
    options.dir = fs::temp_directory_path() / ("bench_pmtiles-" + std::to_string(quillet::pmtiles::process_id()));
  }
  fs::create_directories(options.dir);
  const fs::path input = options.dir / "bench.mbtiles";
  const fs::path floor_out = options.dir / "floor.bin";
  const fs::path packer_out = options.dir / "bench.pmtiles";
  const std::size_t packers = options.packers.size();

  // Memory growth per tile is the slope between a quarter-size input and the full one;
  // both are large enough to fill the SQLite page cache, so that cancels out.
  Generated quarter;
  std::vector<ChildRun> quarter_runs(packers);
  if (!options.check_memory) {
    const fs::path quarter_input = options.dir / "quarter.mbtiles";
    if (!generate(quarter_input, std::max<std::uint64_t>(1, options.tiles / 4), options.layout, quarter)) return 1;
    for (std::size_t k = 0; k < packers; ++k) {
      quarter_runs[k] = run_packer(options.packers[k], quarter_input, options.dir / "quarter.pmtiles");
      if (quarter_runs[k].status != 0) {
        std::fprintf(stderr, "bench_pmtiles: the packer failed on the quarter-size input\n");
        return 1;
      }
      fs::remove(options.dir / "quarter.pmtiles");
    }
    fs::remove(quarter_input);
  }

  Generated gen;
  std::printf("bench_pmtiles: generating %llu tiles...\n", static_cast<unsigned long long>(options.tiles));
  std::fflush(stdout);
  if (!generate(input, options.tiles, options.layout, gen)) return 1;

  // One untimed pass of each warms the page cache for all alike.
  run_floor(input, floor_out, options.layout);
  fs::remove(floor_out);
  for (const auto& tool : options.packers) {
    if (run_packer(tool, input, packer_out).status != 0) {
      std::fprintf(stderr, "bench_pmtiles: the packer failed on the generated input\n");
      return 1;
    }
    fs::remove(packer_out);
  }

  // Side 0 is the floor, side k + 1 the k-th packer.
  struct Best {
    std::vector<Timing> sides;
  };
  const std::size_t sides = packers + 1;
  Best warm{std::vector<Timing>(sides, Timing{1e300, 0})};
  Best cold = warm;
  std::vector<double> peaks(packers, 0);
  const int modes = options.check_memory ? 1 : 2;
  for (int round = 0; round < options.rounds; ++round) {
    for (int mode = 0; mode < modes; ++mode) {
      Best& best = mode == 0 ? warm : cold;
      for (std::size_t turn = 0; turn < sides; ++turn) {
        // Each round starts with another side, so none always runs first.
        const std::size_t side = (turn + static_cast<std::size_t>(round)) % sides;
        if (mode == 1) quillet::pmtiles::bench::drop_cached(input);
        if (side == 0) {
          const Timing t = run_floor(input, floor_out, options.layout);
          if (t.seconds < best.sides[0].seconds) best.sides[0] = t;
          fs::remove(floor_out);
          continue;
        }
        const ChildRun run = run_packer(options.packers[side - 1], input, packer_out);
        if (run.status != 0) {
          std::fprintf(stderr, "bench_pmtiles: the packer failed on round %d\n", round + 1);
          return 1;
        }
        if (run.seconds < best.sides[side].seconds) best.sides[side] = Timing{run.seconds, run.cpu};
        peaks[side - 1] = std::max(peaks[side - 1], run.peak_bytes);
        fs::remove(packer_out);
      }
    }
  }
  if (own_dir) fs::remove_all(options.dir);

  const double budget = kBudgetFixedBytes + kBudgetPerTile * static_cast<double>(gen.tiles);
  const char* layout = options.layout == Layout::kTable ? "a tiles table"
                       : options.layout == Layout::kViewNoIndex
                           ? "the map/images view, no indexes"
                           : "the map/images view written with aliases, no indexes";
  std::printf("input: %s, %llu tiles, %.1f MiB of tile data, %.1f %% repeated contents, sizes 100 B to 32 KB\n", layout,
              static_cast<unsigned long long>(gen.tiles), static_cast<double>(gen.bytes) / kMiB,
              100.0 * static_cast<double>(gen.duplicates) / static_cast<double>(gen.tiles));
  bool over_budget = false;
  for (std::size_t k = 0; k < packers; ++k) {
    std::printf("packer: %s\n", options.packers[k].string().c_str());
    for (int mode = 0; mode < modes; ++mode) {
      const Best& best = mode == 0 ? warm : cold;
      const Timing& floor = best.sides[0];
      const Timing& packer = best.sides[k + 1];
      const double ratio = packer.seconds / floor.seconds;
      const char* name = mode == 0 ? "warm cache" : "cold cache";
      std::printf(
          "%s: floor (storage-order read + write) %.3f s, cpu %.3f s; pmtiles convert %.3f s, cpu %.3f s "
          "(best of %d)\n",
          name, floor.seconds, floor.cpu, packer.seconds, packer.cpu, options.rounds);
      std::printf("%s: time ratio %.2f x the floor (target %.1f x): %s\n", name, ratio, kTargetRatio,
                  ratio <= kTargetRatio ? "within" : "OVER");
    }
    const double peak = peaks[k];
    over_budget = over_budget || peak > budget;
    std::printf("peak memory: %.1f MiB, budget 64 MiB + 40 B x %llu tiles = %.1f MiB: %s\n", peak / kMiB,
                static_cast<unsigned long long>(gen.tiles), budget / kMiB, peak <= budget ? "within" : "OVER");
    if (!options.check_memory && gen.tiles > quarter.tiles) {
      std::printf("memory growth: %.1f B per tile (peak %.1f MiB at %llu tiles, %.1f MiB at %llu)\n",
                  (peak - quarter_runs[k].peak_bytes) / static_cast<double>(gen.tiles - quarter.tiles),
                  quarter_runs[k].peak_bytes / kMiB, static_cast<unsigned long long>(quarter.tiles), peak / kMiB,
                  static_cast<unsigned long long>(gen.tiles));
    }
  }
  if (options.check_memory && over_budget) return 1;
  return 0;
}
