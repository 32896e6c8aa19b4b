/*
 * Checks that built directories decode back to the entries they were made from, and that
 * compression under a byte limit changes nothing but whether a result comes back. Generated
 * entries go through build_directories, and the root and leaves are then unpacked and compared
 * with the input. The entries come from a fixed seed, so a failure repeats with the same data.
 */
#include "pmtiles/directory_builder.hpp"

#include <gtest/gtest.h>

#include "pmtiles/gzip.hpp"

namespace quillet::pmtiles {
namespace {

std::vector<Entry> decode_gz(std::span<const std::uint8_t> bytes) {
  auto plain = gzip_decompress(bytes, std::size_t{1} << 30);
  EXPECT_TRUE(plain) << plain.error();
  auto entries = decode_directory(*plain);
  EXPECT_TRUE(entries) << entries.error();
  return *entries;
}

// Entries with varied lengths and some back references, as a deduplicated archive has.
std::vector<Entry> sample_entries(std::size_t count) {
  // Ids rise by 1 to 3 and lengths run from 20 to 5019. The offset advances only for new data, so
  // distinct tiles lie end to end.
  std::vector<Entry> entries;
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto length = static_cast<std::uint32_t>(20 + (state >> 40) % 5000);
    id += 1 + (state >> 60) % 3;
    // Entry 3 reuses the offset and length of entry 1, entry 10 those of entry 5. The run length
    // here is 1 to 4, never 0, which flatten would take for a leaf pointer.
    if (i % 7 == 3 && i > 0) {
      entries.push_back(
          Entry{id, entries[i / 2].offset, entries[i / 2].length, 1 + static_cast<std::uint32_t>(state >> 62)});
    } else {
      entries.push_back(Entry{id, offset, length, 1});
      offset += length;
    }
  }
  return entries;
}

// Follows every root entry into its leaf and gathers the tile entries in order.
std::vector<Entry> flatten(const DirectoryLayout& layout) {
  std::vector<Entry> out;
  for (const Entry& e : decode_gz(layout.root)) {
    if (e.run_length > 0) {
      out.push_back(e);
      continue;
    }
    EXPECT_LE(e.offset + e.length, layout.leaves.size());
    // A pointer's offset counts from the start of the leaves, and its length is the compressed
    // size of one leaf.
    const auto leaf = decode_gz(std::span(layout.leaves).subspan(e.offset, e.length));
    EXPECT_EQ(leaf.front().tile_id, e.tile_id);
    out.insert(out.end(), leaf.begin(), leaf.end());
  }
  return out;
}

TEST(PmtilesDirectoryBuilder, a_small_set_stays_in_the_root) {
  const auto entries = sample_entries(100);
  const auto layout = build_directories(entries);
  EXPECT_TRUE(layout.leaves.empty());
  EXPECT_EQ(layout.leaf_count, 0u);
  EXPECT_EQ(decode_gz(layout.root), entries);
}

TEST(PmtilesDirectoryBuilder, a_large_set_gets_leaves_and_a_root_within_the_first_part) {
  const auto entries = sample_entries(200000);
  const auto layout = build_directories(entries);
  EXPECT_GT(layout.leaf_count, 1u);
  EXPECT_LE(layout.root.size(), kMaxRootSize);
  EXPECT_EQ(flatten(layout), entries);
}

TEST(PmtilesDirectoryBuilder, a_tight_root_limit_grows_the_leaves_until_it_fits) {
  const auto entries = sample_entries(50000);
  const std::size_t limit = 60;
  const auto layout = build_directories(entries, limit);
  EXPECT_LE(layout.root.size(), limit);
  // The quotient is the number of full leaves at the starting size, so a lower count shows that
  // the leaves grew.
  EXPECT_LT(layout.leaf_count, entries.size() / kFirstLeafSize);
  EXPECT_EQ(flatten(layout), entries);
}

// Leaves are compressed side by side: each leaf must be the member a lone compression gives,
// in order, so that the archive's bytes do not depend on the threads.
TEST(PmtilesDirectoryBuilder, leaves_are_the_members_of_each_chunk_in_order) {
  const auto entries = sample_entries(100000);
  const auto layout = build_directories(entries);
  std::vector<std::uint8_t> expected;
  // This holds only while the root fits at the starting leaf size; larger leaves would move the
  // chunk borders. The last chunk may be shorter.
  for (std::size_t start = 0; start < entries.size(); start += kFirstLeafSize) {
    const auto chunk = std::span(entries).subspan(start, std::min(kFirstLeafSize, entries.size() - start));
    const auto leaf = gzip_compress(encode_directory(chunk));
    expected.insert(expected.end(), leaf.begin(), leaf.end());
  }
  EXPECT_EQ(layout.leaves, expected);
}

TEST(PmtilesGzip, compressing_within_a_limit_gives_the_same_member_or_nothing) {
  const auto plain = encode_directory(sample_entries(3000));
  const auto whole = gzip_compress(plain);
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // The limit is inclusive: the exact size fits and one byte less does not. Sixteen bytes cannot
  // hold even the 18 bytes of a gzip header and trailer.
  for (const Case c :
       {Case{whole.size() + 100, true}, Case{whole.size(), true}, Case{whole.size() - 1, false}, Case{16, false}}) {
    const auto within = gzip_compress_within(plain, c.limit);
    EXPECT_EQ(within.has_value(), c.fits) << c.limit;
    if (within) {
      EXPECT_EQ(*within, whole) << c.limit;
    }
  }
}

}  // namespace
}  // namespace quillet::pmtiles
