#pragma once
// MBTiles to PMTiles, streaming: per tile only its id, its row key, its place in
// the output and a slot of the content index stay in memory, never its data.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "pmtiles/archive_writer.hpp"

namespace quillet::pmtiles {

struct ConvertHooks {
  // Whole percentages, rising, 0 to 100.
  std::function<void(int percent)> progress;
  // Problems with the input that do not stop the conversion, one sentence each.
  // They carry no digits, since whoever reads the progress takes any number for a percentage.
  std::function<void(const std::string& text)> warning;
  // Threads for the first read of a large plain table; 0 lets the packer choose.
  unsigned scan_threads = 0;
};

// The name of the file written while converting: recognisable, so that whoever
// kills the process can remove it.
std::filesystem::path temp_path_for(const std::filesystem::path& output, long pid);

// Writes the archive to temp_path and renames it to output at the end; on
// failure removes temp_path and leaves output untouched. The failure text names
// the file concerned. With a zoom filter only the tiles inside are kept, and the
// header's and metadata's zooms and bounds are those of the kept tiles; a filter
// that keeps none fails with the input's own zoom range.
Result<ConvertSummary> convert_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                       const std::filesystem::path& temp_path, const ConvertHooks& hooks,
                                       const ZoomFilter& zoom = {});

}  // namespace quillet::pmtiles
