#pragma once
// A tile package's tiles read into a sink (the scratch MBTiles file, or a PMTiles archive),
// with progress over the reading's own work and cancellation at every tile. Classic .tpk
// packages hold a compact cache V1 or V2 described by conf.xml; .tpkx packages a compact cache
// V2 described by root.json (or, in some, by conf.xml).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "lib/progress.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "tpk/bundle.hpp"
#include "tpk/cache_v2.hpp"
#include "tpk/read_progress.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

inline constexpr std::string_view kTpkReadStage = "Reading Esri tiles (.tpk)";
inline constexpr std::string_view kTpkxReadStage = "Reading Esri tile package (.tpkx)";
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

// What the tiles' description is made of, known once every tile was read: the tiles stored (a
// tile stored twice counts twice), the tile set's name, the format of the first tile in reading
// order ("png" when none tells), the package's zoom range and the top level's extent.
struct PackageTiles {
  uint64_t stored = 0;
  std::string name;
  std::string format;
  uint32_t min_zoom = 0;
  uint32_t max_zoom = 0;
  std::optional<TileExtent> extent;
};

// Every tile of the package at `input` into `sink`; `package` is kTpkPackage or kTpkxPackage.
// Fails with the user's message, or "cancelled" (code kCancelled) when a cancel was requested.
Result<PackageTiles> read_package_tiles(const std::filesystem::path& input, std::string_view package, TileSink& sink,
                                        const ReadProgress& progress, const BundleLimits& limits = {});

// The package into an MBTiles file; returns the number of tiles written.
Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const ReadProgress& progress, const BundleLimits& limits = {});
Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const ReadProgress& progress, const BundleLimits& limits = {});
// The same with the reading on a job's whole bar.
Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const JobContext& job, const BundleLimits& limits = {});
Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const JobContext& job, const BundleLimits& limits = {});

// The V2 half of the reading: every tile of the plan's bundles, byte for byte (a PNG missing the
// head of its signature gets it back). When every bundle is deflated, `inflate_streams` of them
// are inflated at once (0: one fewer than the usable cores, at most 4); their tiles reach the
// sink in the order they arrive.
Result<PackageTiles> read_v2_tiles(TpkArchive& archive, const V2Plan& plan, TileSink& sink,
                                   const ReadProgress& progress, std::string_view stage, std::string_view package,
                                   std::string_view tileset_name, unsigned inflate_streams = 0);

// The stage text of reading a package of this kind.
std::string_view read_stage(std::string_view package);

// The tiles' description as the seven metadata rows of the scratch MBTiles file, in order.
std::vector<std::pair<std::string, std::string>> package_metadata_rows(const PackageTiles& tiles);

}  // namespace quillet
