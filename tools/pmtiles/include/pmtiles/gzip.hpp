#pragma once
// gzip members for directories and metadata.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quillet::pmtiles {

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data);
// Refuses output beyond max_size, so a hostile archive cannot exhaust memory.
Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data, std::size_t max_size);

}  // namespace quillet::pmtiles
