#pragma once
// Recognises the usual MBTiles `tiles` view of `map` rows over deduplicated `images`, the one
// shape the packer reads in another order than SQLite would.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::pmtiles {

// The view's text with quotes dropped, lower case, blanks collapsed and none around punctuation.
std::string normalized_sql(std::string_view sql);

// The join condition of `tiles` when it is that view (each view column taken as it stands from
// one of the two tables); nullopt for any other text. The match is exact rather than clever.
std::optional<std::string> map_images_condition(std::string_view view_sql);

}  // namespace quillet::pmtiles
