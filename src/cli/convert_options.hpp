#pragma once
// The options of `quillet-cli convert`, read from its arguments into one record.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/advanced_options.hpp"
#include "lib/records.hpp"

namespace quillet {

inline constexpr const char* kConvertUsage =
    "convert FILE... --to cog|pmtiles [--out-dir DIR] [--reproject] [--min-zoom N] [--max-zoom N] "
    "[--overwrite] [--assign-crs EPSG:N] [--tiles picture|terrain-rgb|terrarium] [--dry-run [--json]]";

struct ConvertOptions {
  std::vector<std::string> files;  // folders already stand for their map files
  std::string format;              // "cog" or "pmtiles"
  std::optional<std::string> out_dir;
  bool reproject = false;
  ZoomChoice zoom;
  bool overwrite = false;
  std::optional<std::string> assign_crs;
  AdvancedOptions advanced;
  bool all_levels = false;
  std::optional<std::string> tiles;
  bool options_ended = false;
  bool verbose = false;
  // A dry run plans and measures each file and writes nothing.
  bool dry_run = false;
  bool json = false;
};

// Reads the arguments into `o`; the exit status when the command ends here (help printed on
// `out`, a refusal said on `err`), none when the conversion is to go ahead.
std::optional<int> read_convert_options(const std::vector<std::string>& rest, ConvertOptions& o, std::ostream& out,
                                        std::ostream& err);

}  // namespace quillet
