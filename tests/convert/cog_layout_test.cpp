// The COG structure check over TIFFs laid out in code: the orders a COG reader needs and the
// near-misses that look like one (no overviews past 512 pixels, overviews after the data,
// IFDs that point back or past the head).

#include "convert/cog_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillet {
namespace {

// One image of the file: its size, its kind and where its one block's data goes.
struct Image {
  uint32_t width;
  uint32_t height;
  bool tiled = true;
  uint32_t subfile = 0;  // 1 reduced, 4 mask, 5 reduced mask
};

enum class Order { kCog, kDataFirst, kOverviewsLast, kMainDataFirst };

// A classic little-endian TIFF (or BigTIFF) whose images each hold one block of 16 bytes.
struct TiffWriter {
  bool big = false;
  std::string ghost;    // GDAL's structural metadata text, "" for none
  int ghost_shift = 0;  // a first IFD offset this far from where it belongs

  std::vector<uint8_t> bytes;

  void put(uint64_t at, uint64_t v, unsigned w) {
    if (bytes.size() < at + w) bytes.resize(at + w);
    for (unsigned i = 0; i < w; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  unsigned word() const { return big ? 8 : 4; }
  uint64_t ifd_size() const { return big ? 8 + 5 * 20 + 8 : 2 + 5 * 12 + 4; }

  // Writes one IFD at `at` for `image` with its data at `data`, pointing on to `next`.
  void ifd(uint64_t at, const Image& image, uint64_t data, uint64_t next) {
    const unsigned count_w = big ? 8 : 2;
    const unsigned entry = big ? 20 : 12;
    put(at, 5, count_w);
    uint64_t e = at + count_w;
    const auto tag = [&](uint16_t t, uint16_t type, uint64_t value) {
      put(e, t, 2);
      put(e + 2, type, 2);
      put(e + 4, 1, word());
      put(e + 4 + word(), value, type == 3 ? 2 : (type == 16 ? 8 : 4));
      e += entry;
    };
    tag(254, 4, image.subfile);
    tag(256, 4, image.width);
    tag(257, 4, image.height);
    tag(image.tiled ? 322 : 278, 4, image.tiled ? 256 : image.height);
    tag(image.tiled ? 324 : 273, big ? 16 : 4, data);
    put(e, next, word());
  }

  std::vector<uint8_t> write(const std::vector<Image>& images, Order order) {
    bytes.clear();
    bytes.push_back('I');
    bytes.push_back('I');
    uint64_t at = 8;
    if (big) {
      put(2, 43, 2);
      put(4, 8, 2);
      at = 16;
    } else {
      put(2, 42, 2);
    }
    if (!ghost.empty()) {
      const std::string size = std::to_string(ghost.size());
      const std::string line = "GDAL_STRUCTURAL_METADATA_SIZE=" + std::string(6 - size.size(), '0') + size + " bytes\n";
      const std::string area = line + ghost;
      for (std::size_t i = 0; i < area.size(); ++i) put(at + i, static_cast<uint8_t>(area[i]), 1);
      at += area.size();
      at += at % 2;
    }
    at += static_cast<uint64_t>(ghost_shift);
    put(big ? 8 : 4, at, word());
    const std::size_t n = images.size();
    constexpr uint64_t kBlock = 16;
    std::vector<uint64_t> ifds(n);
    std::vector<uint64_t> data(n);
    const uint64_t ifds_end = at + n * ifd_size();
    for (std::size_t i = 0; i < n; ++i) ifds[i] = at + i * ifd_size();
    for (std::size_t i = 0; i < n; ++i) {
      switch (order) {
        case Order::kCog:  // smallest image's data first
          data[i] = ifds_end + (n - 1 - i) * kBlock;
          break;
        case Order::kMainDataFirst:
          data[i] = ifds_end + i * kBlock;
          break;
        case Order::kDataFirst:  // every IFD after all the data
        case Order::kOverviewsLast:
          break;
      }
    }
    if (order == Order::kDataFirst) {
      for (std::size_t i = 0; i < n; ++i) {
        data[i] = at + (n - 1 - i) * kBlock;
        ifds[i] = at + n * kBlock + i * ifd_size();
      }
      put(big ? 8 : 4, ifds[0], word());
    }
    if (order == Order::kOverviewsLast) {
      // Main IFD and its data first, the overviews' IFDs and data appended after them.
      data[0] = at + ifd_size();
      uint64_t tail = data[0] + kBlock;
      for (std::size_t i = 1; i < n; ++i) {
        ifds[i] = tail;
        data[i] = tail + ifd_size();
        tail = data[i] + kBlock;
      }
    }
    for (std::size_t i = 0; i < n; ++i) ifd(ifds[i], images[i], data[i], i + 1 < n ? ifds[i + 1] : 0);
    for (std::size_t i = 0; i < n; ++i) put(data[i] + kBlock - 1, 0xAB, 1);
    return bytes;
  }
};

const std::vector<Image> kPyramid = {{2048, 1024}, {1024, 512, true, 1}, {512, 256, true, 1}};
const std::vector<Image> kWithMasks = {{2048, 1024}, {2048, 1024, true, 4}, {1024, 512, true, 1}, {1024, 512, true, 5}};

TEST(CogLayout, accepted) {
  struct Case {
    const char* name;
    std::vector<Image> images;
    bool big;
    std::string ghost;
  };
  const Case cases[] = {
      {"tiled pyramid in COG order", kPyramid, false, ""},
      {"BigTIFF pyramid", kPyramid, true, ""},
      {"behind a ghost area", kPyramid, false, "LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\n"},
      {"an odd-sized ghost area padded to even", kPyramid, false, "X\n"},
      {"masks beside their images", kWithMasks, false, ""},
      {"a small image without overviews", {{300, 200}}, false, ""},
  };
  for (const Case& c : cases) {
    TiffWriter w;
    w.big = c.big;
    w.ghost = c.ghost;
    EXPECT_TRUE(is_cog_layout(w.write(c.images, Order::kCog))) << c.name;
  }
}

TEST(CogLayout, refused) {
  struct Case {
    const char* name;
    std::vector<Image> images;
    Order order;
    std::string ghost = "";
    int shift = 0;
  };
  const Case cases[] = {
      {"tiled without overviews past 512 pixels", {{1024, 1024}}, Order::kCog},
      {"overviews appended after the data", kPyramid, Order::kOverviewsLast},
      {"every IFD after the data", kPyramid, Order::kDataFirst},
      {"full resolution's data before the overviews'", kPyramid, Order::kMainDataFirst},
      {"an overview larger than the one before",
       {{2048, 1024}, {512, 256, true, 1}, {1024, 512, true, 1}},
       Order::kCog},
      {"a wide stripped image with overviews", {{2048, 1024, false}, {1024, 512, false, 1}}, Order::kCog},
      {"a small stripped image", {{500, 500, false}}, Order::kCog},
      {"a stripped overview", {{2048, 1024}, {1024, 512, false, 1}}, Order::kCog},
      {"first IFD not right after the header", kPyramid, Order::kCog, "", 64},
      {"a ghost area declaring an incompatible edition", kPyramid, Order::kCog, "KNOWN_INCOMPATIBLE_EDITION=YES\n"},
  };
  for (const Case& c : cases) {
    TiffWriter w;
    w.ghost = c.ghost;
    w.ghost_shift = c.shift;
    EXPECT_FALSE(is_cog_layout(w.write(c.images, c.order))) << c.name;
  }
}

TEST(CogLayout, refuses_what_is_not_a_readable_tiff) {
  TiffWriter w;
  std::vector<uint8_t> good = w.write(kPyramid, Order::kCog);
  ASSERT_TRUE(is_cog_layout(good));

  std::vector<uint8_t> cut(good.begin(), good.begin() + 40);  // the head ends inside the first IFD
  EXPECT_FALSE(is_cog_layout(cut));
  // A head too short to tell asks for more; a near-miss that fits in it is a plain no.
  EXPECT_EQ(cog_layout_verdict(cut), CogVerdict::kNeedMore);
  EXPECT_EQ(cog_layout_verdict(w.write({{1024, 1024}}, Order::kCog)), CogVerdict::kNotCog);
  EXPECT_EQ(cog_layout_verdict(good), CogVerdict::kCog);
  std::vector<uint8_t> not_tiff = good;
  not_tiff[0] = 'P';
  EXPECT_FALSE(is_cog_layout(not_tiff));
  std::vector<uint8_t> wrong_magic = good;
  wrong_magic[2] = 41;
  EXPECT_FALSE(is_cog_layout(wrong_magic));
  // The last IFD points back at the first: a loop.
  std::vector<uint8_t> loop = good;
  const uint64_t last_next = 8 + 3 * w.ifd_size() - 4;
  loop[last_next] = 8;
  EXPECT_FALSE(is_cog_layout(loop));
  EXPECT_FALSE(is_cog_layout({}));
}

}  // namespace
}  // namespace quillet
