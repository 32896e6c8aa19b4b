// A V2 bundle assembled from a compact input (block, optional raw header, a few index entries,
// tile bytes): the in-memory walk and the forward-stream walk must agree on every tile and on
// every refusal, and every tile must lie inside the bundle and its level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "tpk/bundle_v2.hpp"

namespace {

constexpr size_t kPrefix = 10;        // level (1), row0 (4), col0 (4), entry count (1)
constexpr size_t kEntryBytes = 10;    // slot (2), index entry (8)
constexpr uint8_t kRawHeader = 0x80;  // high bit of the count: the next 64 bytes are the header

struct Seen {
  uint32_t level, column, row;
  const uint8_t* data;
  size_t size;
};

// Serves the assembled bundle as a forward-only source. A read or skip past the end fails and
// leaves the position where it was.
class MemorySource final : public quillet::ForwardSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : m_data(data) {}
  uint64_t size() const override { return m_data.size(); }
  quillet::Status read(std::span<uint8_t> out) override {
    // Comparing with the bytes left avoids adding to m_at, which could overflow for a huge count;
    // m_at never passes the size, so the subtraction cannot wrap.
    if (out.size() > m_data.size() - m_at) return quillet::fail("short");
    std::memcpy(out.data(), m_data.data() + m_at, out.size());
    m_at += out.size();
    return quillet::ok();
  }
  quillet::Status skip(uint64_t count) override {
    if (count > m_data.size() - m_at) return quillet::fail("short");
    m_at += count;
    return quillet::ok();
  }

 private:
  std::span<const uint8_t> m_data;
  size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  quillet::BundleAddress address;
  // Keeps the level between 0 and 33: a byte of 200 gives 30.
  address.level = data[0] % 34;
  address.row0 = static_cast<uint32_t>(quillet::read_le(data + 1, 4));
  address.col0 = static_cast<uint32_t>(quillet::read_le(data + 5, 4));
  const bool raw_header = (data[9] & kRawHeader) != 0;
  // The low seven bits hold the count: 0x83 means a raw header and three entries.
  const size_t entries = data[9] & ~kRawHeader;
  size_t at = kPrefix;

  std::vector<uint8_t> bundle(quillet::kV2IndexEnd, 0);
  if (raw_header) {
    // A short input fills only part of the header, and the rest stays zero.
    const size_t n = std::min<size_t>(quillet::kV2HeaderBytes, size - at);
    std::memcpy(bundle.data(), data + at, n);
    at += n;
  } else {
    // Fills in the fields of a well-formed header, so that inputs can get past the header and
    // exercise the index and tiles.
    quillet::write_le(&bundle[0], quillet::kV2Version, 4);
    quillet::write_le(&bundle[12], quillet::kV2OffsetBytes, 4);
    quillet::write_le(&bundle[32], quillet::kV2IndexOffsetField, 8);
    quillet::write_le(&bundle[60], quillet::kV2IndexBytes, 4);
  }
  // Stops early when fewer than ten bytes remain. If two entries name the same slot, the later one
  // wins.
  for (size_t i = 0; i < entries && size - at >= kEntryBytes; ++i, at += kEntryBytes) {
    const size_t slot = quillet::read_le(data + at, 2) % quillet::kBundleSlots;
    std::memcpy(&bundle[quillet::kV2HeaderBytes + quillet::kV2EntryBytes * slot], data + at + 2, 8);
  }
  // Whatever is left becomes tile data, so its first byte sits at offset kV2IndexEnd.
  bundle.insert(bundle.end(), data + at, data + size);

  std::vector<Seen> in_memory;
  const quillet::Status memory =
      quillet::read_v2_bundle_tiles(address, bundle, "b", [&](const quillet::BundleTile& tile) {
        if (tile.data.data() < bundle.data() || tile.data.data() + tile.data.size() > bundle.data() + bundle.size()) {
          __builtin_trap();
        }
        // A forward stream cannot go back, so both walks need ascending offsets. Equal offsets
        // pass, as two slots may share data.
        if (!in_memory.empty() && tile.data.data() < in_memory.back().data) __builtin_trap();  // offset order
        in_memory.push_back({tile.level, tile.column, tile.row, tile.data.data(), tile.data.size()});
        return quillet::ok();
      });
  // A level has 2^level columns and rows, so at level 3 both must be below 8. The 64-bit shift
  // holds for levels above 31.
  for (const Seen& seen : in_memory) {
    const uint64_t side = uint64_t{1} << seen.level;
    if (seen.column >= side || seen.row >= side || seen.size == 0) __builtin_trap();
  }

  MemorySource source(bundle);
  size_t index = 0;
  const quillet::Status streamed =
      quillet::stream_v2_bundle_tiles(address, source, "b", [&](const quillet::BundleTile& tile) {
        // The stream may not deliver a tile the first walk did not. Contents are compared, not
        // addresses, since the streamed bytes may sit in another buffer.
        if (index >= in_memory.size()) __builtin_trap();
        const Seen& want = in_memory[index++];
        if (tile.level != want.level || tile.column != want.column || tile.row != want.row ||
            tile.data.size() != want.size || std::memcmp(tile.data.data(), want.data, want.size) != 0) {
          __builtin_trap();
        }
        return quillet::ok();
      });
  // Both walks must accept or both refuse, with the same message. Tile counts are compared only on
  // success; after a refusal, the streamed tiles need only match the start of the in-memory list.
  if (static_cast<bool>(memory) != static_cast<bool>(streamed)) __builtin_trap();
  if (!memory && memory.error() != streamed.error()) __builtin_trap();
  if (memory && index != in_memory.size()) __builtin_trap();
  (void)quillet::lacks_png_signature_head(bundle);
  return 0;
}
