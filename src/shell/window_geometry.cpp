/*
 * Turns the window's geometry into one line of text and back, refusing text that is malformed or
 * out of range instead of repairing it.
 */
#include "shell/window_geometry.hpp"

#include <array>
#include <charconv>

namespace quillet::shell {

std::optional<WindowGeometry> parse_window_geometry(std::string_view text, int min_width, int min_height) {
  constexpr std::size_t kFields = 5;
  std::array<int, kFields> v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < kFields; ++i) {
    while (p < end && *p == ' ') ++p;
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    // A number too large for int fails here as well, as does text that ends early: "1200 800 40"
    // stops at the fourth field.
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r')) ++p;
  if (p != end) return std::nullopt;
  const WindowGeometry g{v[0], v[1], v[2], v[3], v[4] == 1};
  if (v[4] != 0 && v[4] != 1) return std::nullopt;
  if (g.width < min_width || g.height < min_height || g.width > kMaxWindowSide || g.height > kMaxWindowSide) {
    return std::nullopt;
  }
  // Negative positions are valid, so the limit applies on both sides of zero.
  if (g.x < -kMaxWindowSide || g.x > kMaxWindowSide || g.y < -kMaxWindowSide || g.y > kMaxWindowSide) {
    return std::nullopt;
  }
  return g;
}

// The field order must match the indexes parse_window_geometry reads.
std::string format_window_geometry(const WindowGeometry& g) {
  return std::to_string(g.width) + " " + std::to_string(g.height) + " " + std::to_string(g.x) + " " +
         std::to_string(g.y) + " " + (g.maximized ? "1" : "0") + "\n";
}

}  // namespace quillet::shell
