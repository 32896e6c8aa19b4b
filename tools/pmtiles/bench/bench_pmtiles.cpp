// bench_pmtiles: times `pmtiles convert` on a generated MBTiles against the floor of the
// job (reading every tile blob with SQLite in storage order, the cheapest order there is,
// and writing the same number of bytes sequentially), and reports the packer's peak memory
// against its budget of 64 MiB plus 40 bytes per tile. The two sides alternate which goes
// first in each round, so the figures are ratios on whatever machine this is.
//
// Each round is run twice: warm (the input in the page cache) and cold (the input's pages
// dropped from the cache before each side, so every byte comes from the disk once, as with
// an input larger than the cache).
//
// Options: --tiles N (default 500000), --rounds N (default 3), --dir PATH (scratch
// folder, default under the system temp folder; removed at the end), --packer PATH
// (another build of the packer, to compare), --check-memory (exit status 1 when the peak
// exceeds the budget; used as a test).

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/mbtiles_builder.hpp"

namespace {

namespace fs = std::filesystem;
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
  fs::path packer;
  bool check_memory = false;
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

bool generate(const fs::path& file, std::uint64_t count, Generated& out) {
  auto builder = MbtilesBuilder::create(file, Layout::kTable);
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

// Drops the file's pages from the page cache, so the next reader gets them from the disk.
void drop_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
  double seconds = 0;
  double cpu = 0;
};

// The floor: every blob read once in storage order, the same bytes written once.
Timing run_floor(const fs::path& input, const fs::path& output) {
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(input.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size = -16384", nullptr, nullptr, nullptr);  // as the packer sets it
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT tile_data FROM tiles", -1, &stmt, nullptr);
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kWriteBuffer);
  auto flush = [&] {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t put = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    buffer.clear();
  };
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    if (buffer.size() + size > kWriteBuffer) flush();
    buffer.insert(buffer.end(), data, data + size);
  }
  flush();
  ::close(fd);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  Timing t{seconds_since(start), 0};
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  t.cpu = cpu_seconds(after) - cpu_seconds(before);
  return t;
}

struct ToolRun {
  double seconds = 0;
  double cpu = 0;
  double peak_bytes = 0;
  int status = -1;
};

ToolRun run_packer(const fs::path& tool, const fs::path& input, const fs::path& output) {
  ToolRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::execl(tool.c_str(), tool.c_str(), "convert", input.c_str(), output.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(start);
  run.cpu = cpu_seconds(usage);
  run.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB on Linux
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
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
      options.packer = argv[++i];
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_pmtiles [--tiles N] [--rounds N] [--dir PATH] [--packer PATH] [--check-memory]\n");
    return 2;
  }
  const fs::path tool =
      options.packer.empty() ? fs::canonical("/proc/self/exe").parent_path() / "pmtiles" : options.packer;
  if (!fs::exists(tool)) {
    std::fprintf(stderr, "bench_pmtiles: no packer at %s\n", tool.c_str());
    return 1;
  }
  const bool own_dir = options.dir.empty();
  if (own_dir) options.dir = fs::temp_directory_path() / ("bench_pmtiles-" + std::to_string(::getpid()));
  fs::create_directories(options.dir);
  const fs::path input = options.dir / "bench.mbtiles";
  const fs::path floor_out = options.dir / "floor.bin";
  const fs::path packer_out = options.dir / "bench.pmtiles";

  // Memory growth per tile is the slope between a quarter-size input and the full one;
  // both are large enough to fill the SQLite page cache, so that cancels out.
  Generated quarter;
  ToolRun quarter_run;
  if (!options.check_memory) {
    const fs::path quarter_input = options.dir / "quarter.mbtiles";
    if (!generate(quarter_input, std::max<std::uint64_t>(1, options.tiles / 4), quarter)) return 1;
    quarter_run = run_packer(tool, quarter_input, options.dir / "quarter.pmtiles");
    if (quarter_run.status != 0) {
      std::fprintf(stderr, "bench_pmtiles: the packer failed on the quarter-size input\n");
      return 1;
    }
    fs::remove(quarter_input);
    fs::remove(options.dir / "quarter.pmtiles");
  }

  Generated gen;
  std::printf("bench_pmtiles: generating %llu tiles...\n", static_cast<unsigned long long>(options.tiles));
  std::fflush(stdout);
  if (!generate(input, options.tiles, gen)) return 1;

  // One untimed pass of each warms the page cache for both alike.
  run_floor(input, floor_out);
  fs::remove(floor_out);
  if (run_packer(tool, input, packer_out).status != 0) {
    std::fprintf(stderr, "bench_pmtiles: the packer failed on the generated input\n");
    return 1;
  }
  fs::remove(packer_out);

  struct Best {
    Timing floor{1e300, 0};
    Timing packer{1e300, 0};
  };
  Best warm, cold;
  double peak = 0;
  const int modes = options.check_memory ? 1 : 2;
  for (int round = 0; round < options.rounds; ++round) {
    for (int mode = 0; mode < modes; ++mode) {
      Best& best = mode == 0 ? warm : cold;
      for (int side = 0; side < 2; ++side) {
        // Alternate which side goes first.
        const bool floor_side = (side == 0) == (round % 2 == 0);
        if (mode == 1) drop_cached(input);
        if (floor_side) {
          const Timing t = run_floor(input, floor_out);
          if (t.seconds < best.floor.seconds) best.floor = t;
          fs::remove(floor_out);
        } else {
          const ToolRun run = run_packer(tool, input, packer_out);
          if (run.status != 0) {
            std::fprintf(stderr, "bench_pmtiles: the packer failed on round %d\n", round + 1);
            return 1;
          }
          if (run.seconds < best.packer.seconds) best.packer = Timing{run.seconds, run.cpu};
          peak = std::max(peak, run.peak_bytes);
          fs::remove(packer_out);
        }
      }
    }
  }
  if (own_dir) fs::remove_all(options.dir);

  const double budget = kBudgetFixedBytes + kBudgetPerTile * static_cast<double>(gen.tiles);
  std::printf("input: %llu tiles, %.1f MiB of tile data, %.1f %% repeated contents, sizes 100 B to 32 KB\n",
              static_cast<unsigned long long>(gen.tiles), static_cast<double>(gen.bytes) / kMiB,
              100.0 * static_cast<double>(gen.duplicates) / static_cast<double>(gen.tiles));
  std::printf("packer: %s\n", tool.c_str());
  for (int mode = 0; mode < modes; ++mode) {
    const Best& best = mode == 0 ? warm : cold;
    const double ratio = best.packer.seconds / best.floor.seconds;
    std::printf(
        "%s: floor (storage-order read + write) %.3f s, cpu %.3f s; pmtiles convert %.3f s, cpu %.3f s "
        "(best of %d)\n",
        mode == 0 ? "warm cache" : "cold cache", best.floor.seconds, best.floor.cpu, best.packer.seconds,
        best.packer.cpu, options.rounds);
    std::printf("%s: time ratio %.2f x the floor (target %.1f x): %s\n", mode == 0 ? "warm cache" : "cold cache", ratio,
                kTargetRatio, ratio <= kTargetRatio ? "within" : "OVER");
  }
  std::printf("peak memory: %.1f MiB, budget 64 MiB + 40 B x %llu tiles = %.1f MiB: %s\n", peak / kMiB,
              static_cast<unsigned long long>(gen.tiles), budget / kMiB, peak <= budget ? "within" : "OVER");
  if (!options.check_memory && gen.tiles > quarter.tiles) {
    std::printf("memory growth: %.1f B per tile (peak %.1f MiB at %llu tiles, %.1f MiB at %llu)\n",
                (peak - quarter_run.peak_bytes) / static_cast<double>(gen.tiles - quarter.tiles),
                quarter_run.peak_bytes / kMiB, static_cast<unsigned long long>(quarter.tiles), peak / kMiB,
                static_cast<unsigned long long>(gen.tiles));
  }
  if (options.check_memory && peak > budget) return 1;
  return 0;
}
