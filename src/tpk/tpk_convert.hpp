#pragma once
// A classic tile package turned into an MBTiles file, with progress from 0 to 0.7 and
// cancellation between bundles.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "lib/progress.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

inline constexpr std::string_view kTpkReadStage = "Reading Esri tiles (.tpk)";
inline constexpr double kTpkReadShare = 0.7;

// Opens the package, finds, reads, parses and checks its conf.xml: the shared first steps
// of inspection and conversion.
Result<LevelRange> check_tpk_archive(TpkArchive& archive);

// Returns the number of tiles written (a tile written twice counts twice) or the user's
// message; "cancelled" when the job's mark was found before a bundle.
Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const JobContext& job);

}  // namespace quillet
