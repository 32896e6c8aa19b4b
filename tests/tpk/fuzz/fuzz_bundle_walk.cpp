// An index and a bundle of any bytes: every tile handed out must lie inside the bundle
// buffer and inside its level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tpk/bundle.hpp"

namespace {
constexpr size_t kHeader = 10;  // level (1), row0 (4), col0 (4), index share (1)
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  quillet::BundleAddress address;
  address.level = data[0] % 40;
  std::memcpy(&address.row0, data + 1, 4);
  std::memcpy(&address.col0, data + 5, 4);
  const std::span<const uint8_t> rest(data + kHeader, size - kHeader);
  const size_t split = rest.size() * data[9] / 255;
  const auto index = rest.first(split);
  const auto bundle = rest.subspan(split);
  quillet::Status status = quillet::read_bundle_tiles(address, index, bundle, [&](const quillet::BundleTile& tile) {
    if (tile.data.empty() || tile.data.data() < bundle.data() ||
        tile.data.data() + tile.data.size() > bundle.data() + bundle.size()) {
      __builtin_trap();
    }
    const uint64_t side = uint64_t{1} << tile.level;
    if (tile.column >= side || tile.row >= side) __builtin_trap();
    (void)quillet::sniff_tile_format(tile.data);
    return quillet::ok();
  });
  if (!status) __builtin_trap();
  return 0;
}
