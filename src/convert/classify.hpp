#pragma once
// Deciding from the file name alone what an input is. MBTiles and unsupported files are
// answered here in full; rasters and tile packages go on to inspection with their class.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/records.hpp"

namespace quillet {

enum class ExtensionClass { kRaster, kTpkx, kTpk, kMbtiles, kPmtiles, kUnsupported };

ExtensionClass classify_extension(const std::filesystem::path& path);

// The kinds inspection gives a TIFF raster: one chain serves both.
bool is_raster_kind(std::string_view kind);

// Length in bytes, 0 when the metadata cannot be read.
uint64_t measured_size(const std::filesystem::path& path);

InspectResult mbtiles_answer(uint64_t size_bytes);
InspectResult unsupported_answer(uint64_t size_bytes);
// An input whose content is not what its name claims: "unsupported", with the reason.
InspectResult refused_content_answer(const std::string& message, uint64_t size_bytes);

}  // namespace quillet
