// bench_lerc_decode: the cost of decoding LERC tiles in the decoder child against the same
// decoding in this process, on the same tiles in the same run, the side that goes first
// alternating from one repetition to the next; prints median times and their ratio.
//
//   bench_lerc_decode [--reps N] [--tiles N] [--package PATH]
//
// With --package, the tiles are also written as one bundle of a .tpkx at PATH (at most 128 × 128
// tiles), for timing a whole conversion from outside (/usr/bin/time -v quillet-cli ...).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_system.hpp"
#include "convert/cores.hpp"
#include "convert/lerc_child.hpp"
#include "lerc_fixtures.hpp"
#include "tpk_fixtures.hpp"

using namespace quillet;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds to decode every tile; exits on the first tile that fails.
double decode_all(LercTileDecoder& decoder, const std::vector<std::string>& tiles) {
  const auto t0 = Clock::now();
  // As the raster asks: each tile with the one after it.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::string& t = tiles[i];
    const std::string none;
    const std::string& next = i + 1 < tiles.size() ? tiles[i + 1] : none;
    auto tile = decoder.decode_ahead({reinterpret_cast<const uint8_t*>(t.data()), t.size()},
                                     {reinterpret_cast<const uint8_t*>(next.data()), next.size()});
    if (!tile) {
      std::fprintf(stderr, "bench_lerc_decode: %s\n", tile.error().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int count = 576;
  std::string package;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: bench_lerc_decode [--reps N] [--tiles N] [--package PATH]\n"
          "  LERC2 tiles of 257 heights decoded by the decoder child and in this process, their time ratio\n");
      return 0;
    }
    if (i + 1 < argc && a == "--reps") reps = std::atoi(argv[++i]);
    if (i + 1 < argc && a == "--tiles") count = std::atoi(argv[++i]);
    if (i + 1 < argc && a == "--package") package = argv[++i];
  }
  // Noisy heights, so the tiles stay as large as real terrain's.
  std::vector<std::string> tiles;
  std::vector<float> h(257 * 257);
  uint32_t seed = 12345;
  for (int t = 0; t < count; ++t) {
    for (float& v : h) {
      seed = seed * 1664525u + 1013904223u;
      v = 1000.0F + static_cast<float>(seed >> 8) / 65536.0F;
    }
    tiles.push_back(test::lerc2_blob(h, 257));
  }
  std::size_t bytes = 0;
  for (const auto& t : tiles) bytes += t.size();
  std::printf("%d LERC2 tiles of 257², %.1f MiB, %u usable cores\n", count, static_cast<double>(bytes) / (1 << 20),
              usable_cores());
  if (!package.empty()) {
    std::vector<testing::SlotTile> slots;
    for (std::size_t t = 0; t < tiles.size() && t < 128 * 128; ++t) {
      slots.push_back({static_cast<uint32_t>(t), tiles[t]});
    }
    testing::RootJsonOptions options;
    options.format = "LERC";
    options.lods = testing::web_lods(0, 7);
    testing::write_zip(package, {{"root.json", testing::root_json(options)},
                                 {"tile/L07/R0000C0000.bundle", testing::make_v2_bundle(slots)}});
    std::printf("wrote %s\n", package.c_str());
  }
  const auto tool = lerc_decoder_path(Resources{QUILLET_BENCH_RESOURCE_DIR});
  std::vector<double> child, here;
  for (int r = 0; r < reps; ++r) {
    // A new child each repetition: its start is part of a conversion's cost.
    ChildLercDecoder in_child(tool, {}, nullptr, default_lerc_child_limits());
    test::InProcessLercDecoder in_process;
    if (r % 2 == 0) {
      child.push_back(decode_all(in_child, tiles));
      here.push_back(decode_all(in_process, tiles));
    } else {
      here.push_back(decode_all(in_process, tiles));
      child.push_back(decode_all(in_child, tiles));
    }
    std::printf("  rep %d: child %.3f s, in-process %.3f s\n", r + 1, child.back(), here.back());
  }
  std::printf("child %.3f s, in-process %.3f s (medians of %d): child/in-process %.2f, %.2f ms a tile more\n",
              median(child), median(here), reps, median(child) / median(here),
              (median(child) - median(here)) * 1000 / count);
  return 0;
}
