#pragma once
// The window's size and place kept between runs, as one line of text in a small file the
// shell reads at start and writes when the window closes.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// Larger than any screen: a size past it is a damaged file, not a window.
inline constexpr int kMaxWindowSide = 16384;

// "width height x y maximized" ("1200 800 40 30 0"). None for anything else, or a size below
// `min_width` × `min_height` or above kMaxWindowSide: the defaults then hold.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text, int min_width, int min_height);

std::string format_window_geometry(const WindowGeometry& geometry);

}  // namespace quillet::shell
