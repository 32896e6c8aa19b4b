/*
 * Turns the archive's entries into gzipped directories whose root fits in max_root bytes. A single
 * root holding every entry is tried first; failing that, the entries are cut into equal runs,
 * compressed on several threads, and the root holds one pointer per run. Leaves grow until that
 * root fits.
 */
#include "pmtiles/directory_builder.hpp"

#include <algorithm>
#include <thread>

#include "base/cores.hpp"
#include "pmtiles/gzip.hpp"

namespace quillet::pmtiles {

namespace {

// Leaves are compressed side by side; each is its own gzip member, so the bytes are the same.
constexpr unsigned kMaxLeafThreads = 4;
constexpr std::size_t kLeavesPerThread = 8;

std::vector<std::vector<std::uint8_t>> compress_leaves(std::span<const Entry> entries, std::size_t leaf_size) {
  const std::size_t count = (entries.size() + leaf_size - 1) / leaf_size;
  std::vector<std::vector<std::uint8_t>> leaves(count);
  // Each thread takes every step-th leaf and writes only its own slots of the presized vector, so
  // no lock is needed.
  const auto compress = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < count; i += step) {
      const std::size_t start = i * leaf_size;
      leaves[i] = gzip_compress(encode_directory(entries.subspan(start, std::min(leaf_size, entries.size() - start))));
    }
  };
  // Few leaves start few threads: 20 leaves give 20 / 8 + 1 = 3, cores permitting, the caller
  // being one of them.
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>({usable_cores(), kMaxLeafThreads, count / kLeavesPerThread + 1}));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(compress, t, threads);
  compress(0, threads);
  for (std::thread& helper : helpers) helper.join();
  return leaves;
}

}  // namespace

DirectoryLayout build_directories(std::span<const Entry> entries, std::size_t max_root) {
  DirectoryLayout layout;
  if (auto root = gzip_compress_within(encode_directory(entries), max_root)) {
    layout.root = std::move(*root);
    return layout;
  }

  std::vector<Entry> root_entries;
  // Doubling the leaf size roughly halves the root's entries; both outputs are rebuilt each round.
  for (std::size_t leaf_size = kFirstLeafSize;; leaf_size *= 2) {
    layout.leaves.clear();
    root_entries.clear();
    const auto leaves = compress_leaves(entries, leaf_size);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      // The offset is taken before the leaf is appended, so it is relative to the first leaf; run
      // length 0 marks a leaf pointer.
      root_entries.push_back(
          Entry{entries[i * leaf_size].tile_id, layout.leaves.size(), static_cast<std::uint32_t>(leaves[i].size()), 0});
      layout.leaves.insert(layout.leaves.end(), leaves[i].begin(), leaves[i].end());
    }
    layout.root = gzip_compress(encode_directory(root_entries));
    layout.leaf_count = root_entries.size();
    if (layout.root.size() <= max_root) return layout;
  }
}

}  // namespace quillet::pmtiles
