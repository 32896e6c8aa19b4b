// The kept window geometry: what reads back, and what a damaged file gives (nothing: defaults).

#include "shell/window_geometry.hpp"

#include <gtest/gtest.h>

namespace quillet::shell {
namespace {

TEST(WindowGeometry, round_trip) {
  for (const WindowGeometry& g : {WindowGeometry{1200, 800, 40, 30, false}, WindowGeometry{900, 600, -1920, 0, true}}) {
    EXPECT_EQ(parse_window_geometry(format_window_geometry(g), 640, 480), g);
  }
}

TEST(WindowGeometry, refused) {
  for (const char* text :
       {"", "1200 800 40 30", "1200 800 40 30 0 7", "1200 800 40 30 2", "wide 800 0 0 0", "600 400 0 0 0",
        "20000 800 0 0 0", "1200 800 99999 0 0", "1200.5 800 0 0 0", "\x00\x01garbage"}) {
    EXPECT_EQ(parse_window_geometry(text, 640, 480), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quillet::shell
