#pragma once
// The content index of the archive writer: which earlier tile holds the same bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::pmtiles {

// Open addressing over 64-bit slots: (entry index + 1) << 32 | low hash bits.
// Eight bytes per slot at a load of at most 0.7 keeps it near 11 bytes per tile.
class ContentIndex {
 public:
  explicit ContentIndex(std::size_t max_items)
      : m_slots(std::max<std::size_t>(16, max_items + max_items * 3 / 7 + 1), 0) {}

  // Calls same(entry index) for each stored candidate with the same tag; returns
  // the first it accepts, or records `entry` as the holder of this content.
  template <typename Same>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, std::uint32_t entry, Same&& same) {
    const std::uint64_t capacity = m_slots.size();
    const auto tag = static_cast<std::uint32_t>(hash);
    std::uint64_t pos = ((hash >> 32) * capacity) >> 32;
    while (true) {
      const std::uint64_t slot = m_slots[pos];
      if (slot == 0) {
        m_slots[pos] = ((static_cast<std::uint64_t>(entry) + 1) << 32) | tag;
        return std::nullopt;
      }
      if (static_cast<std::uint32_t>(slot) == tag) {
        const auto candidate = static_cast<std::uint32_t>((slot >> 32) - 1);
        if (same(candidate)) return candidate;
      }
      if (++pos == capacity) pos = 0;
    }
  }

  void release() { std::vector<std::uint64_t>().swap(m_slots); }

 private:
  std::vector<std::uint64_t> m_slots;
};

}  // namespace quillet::pmtiles
