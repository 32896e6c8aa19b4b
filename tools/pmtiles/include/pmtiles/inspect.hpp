#pragma once
// Reading an archive back: its description for people, and a structural check.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "pmtiles/format.hpp"

namespace quillet::pmtiles {

// Random access to the archive's bytes; the whole file is never needed at once.
struct ByteSource {
  std::uint64_t size = 0;
  std::function<Result<std::vector<std::uint8_t>>(std::uint64_t offset, std::uint64_t length)> read;
};

ByteSource memory_source(const std::vector<std::uint8_t>& bytes);
Result<ByteSource> file_source(const std::filesystem::path& path);

struct ArchiveSummary {
  Header header;
  nlohmann::ordered_json metadata;
  std::uint64_t addressed_tiles = 0;
  std::uint64_t tile_entries = 0;
  std::uint64_t tile_contents = 0;
  std::uint64_t leaf_directories = 0;
  std::uint32_t lowest_zoom = 0;  // of the tiles actually addressed
  std::uint32_t highest_zoom = 0;
};

// Checks section bounds, the root's place in the first part, every directory
// (non-empty, ids ascending without overlap, lengths non-zero, offsets inside
// their section), tile zooms against the header, the clustered order, the header
// counts and the metadata object. The failure text describes the first fault.
Result<ArchiveSummary> verify_archive(const ByteSource& source);

// Header fields and metadata as text; no directory walk.
Result<std::string> describe_archive(const ByteSource& source);

}  // namespace quillet::pmtiles
