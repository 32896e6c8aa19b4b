#pragma once
// Whether a TIFF's structure is a Cloud-Optimized GeoTIFF's, read from its first bytes: a pure
// function over the head of the file, whatever tool wrote it and whatever its compression.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quillet {

// Bytes of a file's head read to judge its layout; the IFDs and their arrays of a COG come first.
inline constexpr std::size_t kCogHeadBytes = std::size_t{8} << 20;

// Images at most this wide and high need no overviews.
inline constexpr uint32_t kCogPlainSide = 512;

// True when `head` (the file's first bytes, or all of it) holds a TIFF laid out as a COG:
// the first IFD right after the header or its ghost area (which does not declare a known
// incompatible edition), every image tiled (a stripped one is not, however small), the overviews' IFDs after the main
// one and each smaller than the one before, every IFD before the first image data, the data of the smallest overview
// first and the full resolution's last, and overviews present when the image is larger than 512 pixels either way.
// Masks are allowed beside each image. Anything that would have to be read past `head` counts as not a COG.
bool is_cog_layout(std::span<const uint8_t> head);

// The same, telling a no that came from a head too short to hold the IFDs from a plain no.
enum class CogVerdict { kCog, kNotCog, kNeedMore };
CogVerdict cog_layout_verdict(std::span<const uint8_t> head);

// Bytes read first; most COGs' IFDs fit, and a folder of thousands is not read 8 MiB a file.
inline constexpr std::size_t kCogFirstHeadBytes = std::size_t{64} << 10;

// Reads the file's head, more of it when the first part was too short to tell.
bool file_has_cog_layout(const std::filesystem::path& path);

// The first `max_bytes` of a file (fewer when it is shorter); empty when it cannot be read.
std::vector<uint8_t> read_file_head(const std::filesystem::path& path, std::size_t max_bytes = kCogHeadBytes);

}  // namespace quillet
