#include "convert/cog_layout.hpp"

#include <optional>
#include <string_view>

#include "base/file_io.hpp"

namespace quillet {
namespace {

constexpr uint16_t kClassicMagic = 42;
constexpr uint16_t kBigMagic = 43;
constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagTileWidth = 322;
constexpr uint16_t kTagTileOffsets = 324;
constexpr uint32_t kSubfileMask = 4;
// IFDs past this many are not an image's overviews but a broken or looping chain.
constexpr std::size_t kMaxIfds = 256;
constexpr std::string_view kGhostKey = "GDAL_STRUCTURAL_METADATA_SIZE=";
constexpr std::string_view kIncompatible = "KNOWN_INCOMPATIBLE_EDITION=YES";

// Reads little- or big-endian integers out of the head; nothing past its end.
class Head {
 public:
  Head(std::span<const uint8_t> bytes, bool big_endian) : m_bytes(bytes), m_big(big_endian) {}

  std::optional<uint64_t> uint(uint64_t at, unsigned width) const {
    if (at > m_bytes.size() || m_bytes.size() - at < width) {
      m_ran_out = true;
      return std::nullopt;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t b = m_bytes[at + (m_big ? i : width - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
  std::size_t size() const { return m_bytes.size(); }
  // True once a read wanted bytes past the head's end.
  bool ran_out() const { return m_ran_out; }
  std::string_view text(uint64_t at, std::size_t n) const {
    if (at > m_bytes.size() || m_bytes.size() - at < n) {
      m_ran_out = true;
      return {};
    }
    return {reinterpret_cast<const char*>(m_bytes.data() + at), n};
  }

 private:
  std::span<const uint8_t> m_bytes;
  bool m_big;
  mutable bool m_ran_out = false;
};

unsigned type_width(uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

struct Ifd {
  uint64_t offset = 0;
  uint64_t next = 0;
  uint32_t subfile = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool tiled = false;
  uint64_t first_block = 0;  // offset of the first block with data; 0 when none has any
};

struct Format {
  bool big = false;
  unsigned count_width = 2;  // entry count
  unsigned entry_size = 12;
  unsigned value_width = 4;  // the value/offset field
};

// The first non-zero element of an offsets array.
std::optional<uint64_t> first_nonzero(const Head& head, const Format& f, uint16_t type, uint64_t count,
                                      uint64_t value_field) {
  const unsigned width = type_width(type);
  if (width == 0 || (width != 2 && width != 4 && width != 8)) return std::nullopt;
  uint64_t at = value_field;
  if (count * width > f.value_width) {
    auto pointed = head.uint(value_field, f.value_width);
    if (!pointed) return std::nullopt;
    at = *pointed;
  }
  for (uint64_t i = 0; i < count; ++i) {
    auto v = head.uint(at + i * width, width);
    if (!v) return std::nullopt;
    if (*v != 0) return *v;
  }
  return uint64_t{0};
}

std::optional<Ifd> read_ifd(const Head& head, const Format& f, uint64_t offset) {
  Ifd ifd;
  ifd.offset = offset;
  auto count = head.uint(offset, f.count_width);
  if (!count) return std::nullopt;
  const uint64_t entries = offset + f.count_width;
  std::optional<uint64_t> first;
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t e = entries + i * f.entry_size;
    auto tag = head.uint(e, 2);
    auto type = head.uint(e + 2, 2);
    auto n = head.uint(e + 4, f.value_width);
    if (!tag || !type || !n) return std::nullopt;
    const uint64_t value_field = e + 4 + f.value_width;
    const auto scalar = [&]() -> std::optional<uint64_t> {
      const unsigned w = type_width(static_cast<uint16_t>(*type));
      if (w == 0 || w > f.value_width || *n != 1) return std::nullopt;
      return head.uint(value_field, w);
    };
    switch (*tag) {
      case kTagNewSubfileType:
        if (auto v = scalar()) ifd.subfile = static_cast<uint32_t>(*v);
        break;
      case kTagImageWidth:
        if (auto v = scalar()) ifd.width = static_cast<uint32_t>(*v);
        break;
      case kTagImageLength:
        if (auto v = scalar()) ifd.height = static_cast<uint32_t>(*v);
        break;
      case kTagTileWidth:
        ifd.tiled = true;
        break;
      case kTagTileOffsets:
      case kTagStripOffsets:
        first = first_nonzero(head, f, static_cast<uint16_t>(*type), *n, value_field);
        if (!first) return std::nullopt;
        break;
      default:
        break;
    }
  }
  auto next = head.uint(entries + *count * f.entry_size, f.value_width);
  if (!next || !first || ifd.width == 0 || ifd.height == 0) return std::nullopt;
  ifd.next = *next;
  ifd.first_block = *first;
  return ifd;
}

// Where the first IFD must stand: right after the header, or after GDAL's ghost area of
// structural metadata (padded to an even offset). None when the area declares an edition
// that broke the layout.
std::optional<uint64_t> expected_first_ifd(const Head& head, uint64_t header_end) {
  if (head.text(header_end, kGhostKey.size()) != kGhostKey) return header_end;
  constexpr std::size_t kDigits = 6;
  const std::string_view digits = head.text(header_end + kGhostKey.size(), kDigits);
  if (digits.size() != kDigits) return std::nullopt;
  uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  // The key's line is "...=NNNNNN bytes\n".
  constexpr std::size_t kLineTail = std::string_view(" bytes\n").size();
  const uint64_t body = header_end + kGhostKey.size() + kDigits + kLineTail;
  const std::string_view text = head.text(body, size);
  if (text.size() != size || text.find(kIncompatible) != std::string_view::npos) return std::nullopt;
  const uint64_t end = body + size;
  return end + end % 2;
}

}  // namespace

bool is_cog_layout(std::span<const uint8_t> bytes) { return cog_layout_verdict(bytes) == CogVerdict::kCog; }

CogVerdict cog_layout_verdict(std::span<const uint8_t> bytes) {
  const CogVerdict no = bytes.size() < 8 ? CogVerdict::kNeedMore : CogVerdict::kNotCog;
  if (bytes.size() < 8) return no;
  Format f;
  if (bytes[0] == 'I' && bytes[1] == 'I') {
    f.big = false;
  } else if (bytes[0] == 'M' && bytes[1] == 'M') {
    f.big = true;
  } else {
    return CogVerdict::kNotCog;
  }
  const Head head(bytes, f.big);
  // A no that came from running out of bytes may be a yes with more of the file.
  const auto refused = [&] { return head.ran_out() ? CogVerdict::kNeedMore : CogVerdict::kNotCog; };
  const auto magic = head.uint(2, 2);
  uint64_t header_end = 8;
  std::optional<uint64_t> first;
  if (magic == kClassicMagic) {
    first = head.uint(4, 4);
  } else if (magic == kBigMagic) {
    f = {f.big, 8, 20, 8};
    header_end = 16;
    if (head.uint(4, 2) != 8) return refused();
    first = head.uint(8, 8);
  } else {
    return refused();
  }
  const auto expected = expected_first_ifd(head, header_end);
  if (!first || !expected || *first != *expected) return refused();

  // The chain of IFDs; masks stand beside their images and keep no order of their own.
  std::vector<Ifd> images;
  uint64_t last_ifd = 0;
  for (uint64_t at = *first; at != 0;) {
    if (images.size() >= kMaxIfds || at <= last_ifd) return refused();  // a loop or a chain going back
    auto ifd = read_ifd(head, f, at);
    if (!ifd) return refused();
    last_ifd = at;
    at = ifd->next;
    if ((ifd->subfile & kSubfileMask) == 0) images.push_back(*ifd);
  }
  if (images.empty()) return refused();
  const Ifd& main = images.front();
  if ((main.width > kCogPlainSide || main.height > kCogPlainSide) && images.size() < 2) return refused();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Ifd& image = images[i];
    // Strips are read whole rows at a time: a reader of one window gets far more than it asked.
    if (!image.tiled) return refused();
    if (i > 0 && (image.width > images[i - 1].width || image.height > images[i - 1].height)) return refused();
    // Every IFD comes before the first data, and the smallest image's data first.
    if (image.first_block != 0 && image.first_block < last_ifd) return refused();
    if (i + 1 < images.size() && image.first_block != 0 && images[i + 1].first_block != 0 &&
        image.first_block < images[i + 1].first_block) {
      return refused();
    }
  }
  return CogVerdict::kCog;
}

bool file_has_cog_layout(const std::filesystem::path& path) {
  std::vector<uint8_t> head = read_file_head(path, kCogFirstHeadBytes);
  const CogVerdict first = cog_layout_verdict(head);
  if (first != CogVerdict::kNeedMore || head.size() < kCogFirstHeadBytes) return first == CogVerdict::kCog;
  return is_cog_layout(read_file_head(path, kCogHeadBytes));
}

std::vector<uint8_t> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  std::vector<uint8_t> out;
  const int fd = file_io::open_read(path);
  if (fd < 0) return out;
  out.resize(max_bytes);
  std::size_t got = 0;
  while (got < max_bytes) {
    const std::int64_t n = file_io::read_at(fd, out.data() + got, max_bytes - got, got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  file_io::close(fd);
  out.resize(got);
  return out;
}

}  // namespace quillet
