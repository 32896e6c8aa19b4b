#pragma once
// gzip members for directories and metadata.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quillet::pmtiles {

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data);
// The same member when it takes at most `limit` bytes, else nothing; stops compressing as soon
// as the limit is passed.
std::optional<std::vector<std::uint8_t>> gzip_compress_within(std::span<const std::uint8_t> data, std::size_t limit);
// Refuses output beyond max_size, so a hostile archive cannot exhaust memory.
Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data, std::size_t max_size);

}  // namespace quillet::pmtiles
