#pragma once
// The command line's flags for a conversion's knobs (--resampling, --webp-quality, --tile-size,
// --compression), read into the same record the page sends.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "lib/advanced_options.hpp"

namespace quillet {

inline constexpr const char* kAdvancedFlagsUsage =
    "[--resampling nearest|bilinear|cubic|average|lanczos] [--webp-quality 1-100] [--tile-size 256|512] "
    "[--compression deflate|zstd|jpeg|webp]";

enum class FlagOutcome { kNotMine, kTaken, kRefused };

// Takes rest[i] (and its value, moving i past it) when it is one of the flags; a missing or
// refused value is said on `err` as "quillet-cli convert: ...".
FlagOutcome take_advanced_flag(const std::vector<std::string>& rest, std::size_t& i, AdvancedOptions& options,
                               std::ostream& err);

}  // namespace quillet
