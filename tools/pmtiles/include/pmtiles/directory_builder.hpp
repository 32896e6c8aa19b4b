#pragma once
// Splits a sorted entry list into a root directory that fits the first part of
// the file and, when it does not fit whole, leaf directories.

#include <cstdint>
#include <span>
#include <vector>

#include "pmtiles/format.hpp"

namespace quillet::pmtiles {

inline constexpr std::size_t kMaxRootSize = kRootPartSize - kHeaderSize;
inline constexpr std::size_t kFirstLeafSize = 4096;  // entries per leaf on the first attempt

struct DirectoryLayout {
  std::vector<std::uint8_t> root;    // gzip-compressed
  std::vector<std::uint8_t> leaves;  // gzip-compressed leaves, one after another
  std::size_t leaf_count = 0;
};

// Entries must be sorted by tile id. The root is at most max_root bytes; each
// attempt that misses doubles the number of entries per leaf.
DirectoryLayout build_directories(std::span<const Entry> entries, std::size_t max_root = kMaxRootSize);

}  // namespace quillet::pmtiles
