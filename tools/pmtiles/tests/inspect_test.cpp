/*
 * Checks the verifier and the text description against a real archive made by the packer.
 * packed_archive builds it, memory_source feeds its bytes to the code under test, and the fault
 * test damages copies through small helpers that rewrite the header or the root directory. Those
 * helpers leave everything else as it was, so that each fault is met by the check meant for it.
 */
#include "pmtiles/inspect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "pmtiles/convert.hpp"
#include "pmtiles/gzip.hpp"
#include "pmtiles/stop_cleanup.hpp"
#include "support/mbtiles_builder.hpp"

namespace quillet::pmtiles {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns a directory for the life of one test and removes it at the end, even when an assertion
// returns early. The name depends on the process and the test only, so a second instance in the
// same test would wipe the first one's files.
class ScratchDir {
 public:
  ScratchDir() {
    m_path = std::filesystem::temp_directory_path() / ("pmtiles-test-" + std::to_string(process_id()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() { std::filesystem::remove_all(m_path); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A small archive with runs, shared contents and two zooms, made by the packer.
Bytes packed_archive(const std::filesystem::path& dir) {
  const auto input = dir / "in.mbtiles";
  const auto output = dir / "out.pmtiles";
  {
    // The enclosing block destroys the builder before the converter opens the same database.
    auto b = testing::MbtilesBuilder::create(input, testing::Layout::kTable);
    EXPECT_TRUE(b) << b.error();
    testing::Random r(7);
    const auto sea = testing::fake_tile("png", 64, r);
    EXPECT_TRUE(b->tile(0, 0, 0, testing::fake_tile("png", 100, r)));
    for (std::uint32_t x = 0; x < 4; ++x) {
      for (std::uint32_t y = 0; y < 4; ++y)
        EXPECT_TRUE(b->tile(2, x, y, x == 3 ? testing::fake_tile("png", 50 + x * 4 + y, r) : sea));
    }
    EXPECT_TRUE(b->metadata("name", "sample"));
    EXPECT_TRUE(b->finish());
  }
  auto done = convert_mbtiles(input, output, temp_path_for(output, 1), {});
  EXPECT_TRUE(done) << done.error();
  std::ifstream in(output, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Takes the parse result without a check, so the archive must still begin with a readable header.
Header header_of(const Bytes& archive) { return *parse_header(std::span(archive).first(kHeaderSize)); }

// Overwrites the header in place; its size is fixed, so no other section moves.
void put_header(Bytes& archive, const Header& h) {
  const auto bytes = serialize_header(h);
  std::copy(bytes.begin(), bytes.end(), archive.begin());
}

// Rewrites the root directory after `change` has edited its entries.
void edit_root(Bytes& archive, const std::function<void(std::vector<Entry>&)>& change) {
  Header h = header_of(archive);
  auto plain = gzip_decompress(std::span(archive).subspan(h.root_offset, h.root_length), 1 << 20);
  auto entries = decode_directory(*plain);
  change(*entries);
  const auto root = gzip_compress(encode_directory(*entries));
  ASSERT_LE(h.root_offset + root.size(), kRootPartSize);
  std::copy(root.begin(), root.end(), archive.begin() + static_cast<std::ptrdiff_t>(h.root_offset));
  h.root_length = root.size();
  put_header(archive, h);
}

TEST(PmtilesVerify, accepts_what_the_packer_writes_and_counts_it) {
  ScratchDir dir;
  const Bytes archive = packed_archive(dir.path());
  auto summary = verify_archive(memory_source(archive));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->addressed_tiles, 17u);
  // Neighbouring tiles with the same content are merged into runs, so there are fewer entries than
  // tiles.
  EXPECT_LT(summary->tile_entries, summary->addressed_tiles);
  EXPECT_EQ(summary->tile_contents, 6u);  // zoom 0, the sea, four tiles of column three
  EXPECT_EQ(summary->lowest_zoom, 0u);
  EXPECT_EQ(summary->highest_zoom, 2u);
  EXPECT_EQ(summary->metadata.at("name"), "sample");
}

// `message` need only be a part of the error, but one that tells this fault from the others.
struct Fault {
  const char* what;
  std::function<void(Bytes&)> damage;
  const char* message;
};

// Entry 0 is the zoom 0 tile and entry 1 the first shared run at zoom 2. As zoom 2 is full, the
// next entry starts right after that run, so one more tile in it overlaps. The metadata fault
// flips byte 12, just behind gzip's fixed ten-byte header, so the damage hits the packed content.
TEST(PmtilesVerify, finds_each_kind_of_fault) {
  ScratchDir dir;
  const Bytes good = packed_archive(dir.path());
  const Fault faults[] = {
      {"truncated", [](Bytes& a) { a.resize(100); }, "too short"},
      {"version", [](Bytes& a) { a[7] = 2; }, "unsupported PMTiles version"},
      {"root beyond the first part",
       [](Bytes& a) {
         Header h = header_of(a);
         h.root_offset = kRootPartSize - 4;
         put_header(a, h);
       },
       "first part"},
      {"tile data cut short",
       [](Bytes& a) {
         Header h = header_of(a);
         h.data_length -= 1;
         put_header(a, h);
       },
       "outside the tile data"},
      {"addressed count",
       [](Bytes& a) {
         Header h = header_of(a);
         h.addressed_tiles += 1;
         put_header(a, h);
       },
       "addressed tiles"},
      {"zoom range",
       [](Bytes& a) {
         Header h = header_of(a);
         h.max_zoom = 1;
         put_header(a, h);
       },
       "outside the header's zoom range"},
      {"zero length", [](Bytes& a) { edit_root(a, [](std::vector<Entry>& e) { e.back().length = 0; }); }, "length 0"},
      {"order", [](Bytes& a) { edit_root(a, [](std::vector<Entry>& e) { e[1].tile_id = e[0].tile_id; }); },
       "not ascending"},
      {"overlapping run", [](Bytes& a) { edit_root(a, [](std::vector<Entry>& e) { e[1].run_length += 1; }); },
       "overlaps"},
      {"unclustered data", [](Bytes& a) { edit_root(a, [](std::vector<Entry>& e) { e[0].offset = e[1].offset; }); },
       "clustered"},
      {"metadata",
       [](Bytes& a) {
         Header h = header_of(a);
         a[h.metadata_offset + 12] ^= 0xff;
       },
       "metadata"},
  };
  for (const Fault& f : faults) {
    // A fresh copy per fault, since damage left from one case could trigger an earlier check in
    // the next.
    Bytes archive = good;
    f.damage(archive);
    auto summary = verify_archive(memory_source(archive));
    ASSERT_FALSE(summary) << f.what;
    EXPECT_NE(summary.error().find(f.message), std::string::npos) << f.what << ": " << summary.error();
  }
}

TEST(PmtilesShow, describes_header_and_metadata) {
  ScratchDir dir;
  const Bytes archive = packed_archive(dir.path());
  auto text = describe_archive(memory_source(archive));
  ASSERT_TRUE(text) << text.error();
  // Line ends are part of most patterns, so "addressed tiles: 17" can't match a longer number.
  for (const char* want :
       {"tile type: png\n", "clustered: yes\n", "zoom: 0 to 2\n", "addressed tiles: 17\n", "\"name\": \"sample\""}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
}

}  // namespace
}  // namespace quillet::pmtiles
