#pragma once
// A tile package turned into an MBTiles file, with progress from 0 to 0.7 and cancellation
// at every tile. Classic .tpk packages hold a compact cache V1 or V2 described by conf.xml;
// .tpkx packages a compact cache V2 described by root.json (or, in some, by conf.xml).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "lib/progress.hpp"
#include "tpk/bundle.hpp"
#include "tpk/cache_v2.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

inline constexpr std::string_view kTpkReadStage = "Reading Esri tiles (.tpk)";
inline constexpr std::string_view kTpkxReadStage = "Reading Esri tile package (.tpkx)";
inline constexpr double kTpkReadShare = 0.7;
inline constexpr std::string_view kTpkPackage = ".tpk";
inline constexpr std::string_view kTpkxPackage = ".tpkx";

// Finds, reads and parses the package's conf.xml; "no conf.xml found inside this .tpk." when
// there is none.
Result<TpkConfig> read_tpk_config(TpkArchive& archive);

// Finds, reads, parses and checks conf.xml as a classic (V1) cache: the shared first steps of
// inspection and conversion of a classic package.
Result<LevelRange> check_tpk_archive(TpkArchive& archive);

// What the package's description decides before any tile is read: a classic cache with its
// declared levels, or a V2 cache with its bundles placed on web zooms.
struct PackageCheck {
  std::optional<LevelRange> classic;
  V2Plan v2;  // when `classic` is empty
  // Where the data lie: xmin, ymin, xmax, ymax in Web Mercator metres (root.json's fullExtent,
  // or conf.cdi beside conf.xml), when the package says.
  std::optional<std::array<double, 4>> extent = std::nullopt;
};

// `package` is kTpkPackage (conf.xml) or kTpkxPackage (root.json, else conf.xml). A V2 cache
// without bundles is refused with "this {} contains no tile bundles."; a classic one is left
// to its caller, as before.
Result<PackageCheck> check_package(TpkArchive& archive, std::string_view package);

// How much of a classic (V1) bundle the reading may hold: its index, a few inflated chunks and
// one tile of at most `max_tile_bytes` (a larger tile fails the run). `use`, when given, gets the
// most tile bytes any one bundle's walk held.
struct BundleLimits {
  uint64_t max_tile_bytes = kMaxBundleTileBytes;
  BundleWalkUse* use = nullptr;
};

// Returns the number of tiles written (a tile written twice counts twice) or the user's
// message; "cancelled" (code kCancelled) when a cancel was requested.
Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const JobContext& job, const BundleLimits& limits = {});
Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const JobContext& job, const BundleLimits& limits = {});

// The V2 half of both: every tile of the plan's bundles, byte for byte (a PNG missing the
// head of its signature gets it back), in one uncommitted write committed at the end. When every
// bundle is deflated, `inflate_streams` of them are inflated at once (0: one fewer than the usable
// cores, at most 4); their tiles are stored in the order they arrive.
Result<uint64_t> write_v2_tiles(TpkArchive& archive, const V2Plan& plan, const std::filesystem::path& output,
                                const JobContext& job, std::string_view stage, std::string_view package,
                                std::string_view tileset_name, unsigned inflate_streams = 0);

}  // namespace quillet
