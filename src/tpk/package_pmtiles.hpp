#pragma once
// A tile package straight into a PMTiles archive: the reading hands each tile to the archive
// writer, which makes the same archive the packer makes of the package's MBTiles form, without
// that database in between.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "pmtiles/archive_writer.hpp"
#include "tpk/read_progress.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {

struct PackageArchiveOptions {
  pmtiles::ZoomFilter zoom;
  // Sentences about the tiles that do not stop the archive (mixed formats, empty tiles).
  std::function<void(const std::string& text)> warning;
  // The stage text while the archive is closed (contents copied into place, directories);
  // empty keeps the reading's.
  std::string closing_stage;
};

// Writes `output` afresh; the contents of deflated bundles wait in a spill file beside it until
// the end (at most the archive's tile data), those of stored ones are read from the package again. On failure `output`
// may be left behind, for the caller to remove. Progress covers the reading and the archive's closing; "cancelled"
// (code kCancelled) when a cancel was asked.
Result<pmtiles::ConvertSummary> convert_package_to_pmtiles(const std::filesystem::path& input, std::string_view package,
                                                           const std::filesystem::path& output,
                                                           const ReadProgress& progress,
                                                           const PackageArchiveOptions& options = {},
                                                           const BundleLimits& limits = {});

}  // namespace quillet
