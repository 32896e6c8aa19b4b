// An index and a bundle of any bytes: every tile handed out must lie inside the bundle
// buffer and inside its level. The streamed walk, reading the same bundle forward, must hand out
// the same tiles, and under a small tile budget either the same or a refusal, within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tpk/bundle.hpp"

namespace {
constexpr size_t kHeader = 10;  // level (1), row0 (4), col0 (4), index share (1)
constexpr uint64_t kSmallBudget = 64;

using Tile = std::tuple<uint32_t, uint32_t, std::string>;

class ForwardBytes final : public quillet::ForwardSource {
 public:
  explicit ForwardBytes(std::span<const uint8_t> data) : m_data(data) {}
  uint64_t size() const override { return m_data.size(); }
  quillet::Status read(std::span<uint8_t> out) override {
    if (out.size() > m_data.size() - m_at) __builtin_trap();  // the walk never reads past the end
    std::memcpy(out.data(), m_data.data() + m_at, out.size());
    m_at += out.size();
    return quillet::ok();
  }
  quillet::Status skip(uint64_t count) override {
    if (count > m_data.size() - m_at) __builtin_trap();
    m_at += count;
    return quillet::ok();
  }

 private:
  std::span<const uint8_t> m_data;
  uint64_t m_at = 0;
};

quillet::TileVisitor collect(std::vector<Tile>& into) {
  return [&into](const quillet::BundleTile& tile) {
    into.emplace_back(tile.column, tile.row, std::string(tile.data.begin(), tile.data.end()));
    return quillet::ok();
  };
}

}  // namespace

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
  std::vector<Tile> walked;
  quillet::Status status = quillet::read_bundle_tiles(address, index, bundle, [&](const quillet::BundleTile& tile) {
    if (tile.data.empty() || tile.data.data() < bundle.data() ||
        tile.data.data() + tile.data.size() > bundle.data() + bundle.size()) {
      __builtin_trap();
    }
    const uint64_t side = uint64_t{1} << tile.level;
    if (tile.column >= side || tile.row >= side) __builtin_trap();
    (void)quillet::sniff_tile_format(tile.data);
    walked.emplace_back(tile.column, tile.row, std::string(tile.data.begin(), tile.data.end()));
    return quillet::ok();
  });
  if (!status) __builtin_trap();
  std::sort(walked.begin(), walked.end());

  std::vector<Tile> streamed;
  ForwardBytes whole(bundle);
  if (!quillet::stream_bundle_tiles(address, index, whole, "fuzz", collect(streamed), bundle.size() + 1)) {
    __builtin_trap();
  }
  std::sort(streamed.begin(), streamed.end());
  if (streamed != walked) __builtin_trap();

  std::vector<Tile> budgeted;
  ForwardBytes small(bundle);
  quillet::BundleWalkUse use;
  quillet::Status limited =
      quillet::stream_bundle_tiles(address, index, small, "fuzz", collect(budgeted), kSmallBudget, &use);
  if (use.most_held > 2 * (kSmallBudget + 4)) __builtin_trap();
  if (limited) {
    std::sort(budgeted.begin(), budgeted.end());
    if (budgeted != walked) __builtin_trap();
  } else if (limited.error().rfind("reading fuzz: a tile of ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
