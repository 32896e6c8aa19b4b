/*
 * Packs a tile directory so that its gzipped root takes at most max_root bytes, first as one flat
 * directory, then as a root pointing at leaves whose entry count doubles on each retry.
 */
#include "pmtiles/directory_builder.hpp"

#include <algorithm>

#include "pmtiles/gzip.hpp"

namespace quillet::pmtiles {

DirectoryLayout build_directories(std::span<const Entry> entries, std::size_t max_root) {
  DirectoryLayout layout;
  layout.root = gzip_compress(encode_directory(entries));
  if (layout.root.size() <= max_root) return layout;

  std::vector<Entry> root_entries;
  for (std::size_t leaf_size = kFirstLeafSize;; leaf_size *= 2) {
    layout.leaves.clear();
    root_entries.clear();
    for (std::size_t start = 0; start < entries.size(); start += leaf_size) {
      const auto chunk = entries.subspan(start, std::min(leaf_size, entries.size() - start));
      const auto leaf = gzip_compress(encode_directory(chunk));
      // A run length of 0 marks an entry that points at a leaf; its offset counts from the start
      // of the leaves buffer.
      root_entries.push_back(
          Entry{chunk.front().tile_id, layout.leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
      layout.leaves.insert(layout.leaves.end(), leaf.begin(), leaf.end());
    }
    layout.root = gzip_compress(encode_directory(root_entries));
    layout.leaf_count = root_entries.size();
    if (layout.root.size() <= max_root) return layout;
  }
}

}  // namespace quillet::pmtiles
