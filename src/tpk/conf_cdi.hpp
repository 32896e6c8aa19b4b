#pragma once
// The extent a classic tile package declares in conf.cdi (beside conf.xml): the envelope of its
// data in the cache's coordinate system. Pure function over the file's text.

#include <array>
#include <optional>
#include <string_view>

namespace quillet {

// XMin, YMin, XMax, YMax of the EnvelopeN; nothing when one is missing, not a number, or the box
// is empty.
std::optional<std::array<double, 4>> parse_conf_cdi_extent(std::string_view text);

}  // namespace quillet
