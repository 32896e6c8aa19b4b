/*
 * Reads conf.xml into a TpkConfig, then decides whether that configuration maps onto web tiles.
 * parse_conf_xml finds elements by local name at any depth and leaves a field at its default when
 * the element is missing or does not parse. check_tpk_config sees only the result, so a value that
 * fell back to its default is judged as that default. LevelID texts are the exception: those that
 * do not parse are carried along so that the check can refuse them.
 */
#include "tpk/tpk_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <pugixml.hpp>

#include "base/text.hpp"

namespace quillet {
namespace {

constexpr int64_t kWebMercatorWkids[] = {3857, 102100, 102113};

// Drops a namespace prefix, so that "esri:LODInfo" and "LODInfo" both match "LODInfo".
std::string_view local_name(const char* name) {
  std::string_view full(name);
  const size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Visits the elements named `wanted` (local name) in `scope` and below, in document order,
// until `visit` answers true. Iterative so that deeply nested documents cannot exhaust the stack.
template <typename Visit>
void walk_named(pugi::xml_node scope, std::string_view wanted, Visit visit) {
  pugi::xml_node node = scope;
  while (node) {
    // The scope itself is tested too. `visit` runs only on a matching element, and its true ends
    // the whole walk.
    if (node.type() == pugi::node_element && local_name(node.name()) == wanted && visit(node)) return;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != scope && !node.next_sibling()) node = node.parent();
    // Climbing stops at the scope, so its own siblings are not entered: a search inside one
    // LODInfo cannot run on into the next.
    if (node == scope) break;
    node = node.next_sibling();
  }
}

// Gives a null node when nothing matches; value_of turns that into nullopt, so lookups chain
// without a test in between.
pugi::xml_node find_first(pugi::xml_node scope, std::string_view wanted) {
  pugi::xml_node found;
  walk_named(scope, wanted, [&](pugi::xml_node node) {
    found = node;
    return true;
  });
  return found;
}

template <typename Visit>
void for_each_named(pugi::xml_node scope, std::string_view wanted, Visit visit) {
  walk_named(scope, wanted, [&](pugi::xml_node node) {
    visit(node);
    return false;
  });
}

// Only the first child counts, and it must be text or CDATA: an empty element, or one that starts
// with a child element, has no value. The view points into the document, so anything that outlives
// it has to be copied.
std::optional<std::string_view> value_of(pugi::xml_node element) {
  if (!element) return std::nullopt;
  pugi::xml_node child = element.first_child();
  if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
  return trim_unicode(child.value());
}

template <typename T>
std::optional<T> whole(std::string_view text, int base = 10) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number must take up the whole text: "256px" stops at the p and is refused, as is a value
  // too large for T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
std::optional<T> read_value(pugi::xml_node element, std::optional<T> (*parse)(std::string_view)) {
  auto text = value_of(element);
  if (!text) return std::nullopt;
  return parse(*text);
}

}  // namespace

// from_chars takes no leading plus, so one is removed here. "+-1" needs no test of its own,
// because an unsigned read refuses the minus.
std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return whole<uint32_t>(text);
}

std::optional<int64_t> parse_i64_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  return whole<int64_t>(text);
}

std::optional<double> parse_decimal_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  // Exponents are accepted ("1e3" gives 1000), and so are "inf" and "nan"; the tolerance tests in
  // check_tpk_config turn those two away.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<TpkConfig> parse_conf_xml(std::string_view text) {
  pugi::xml_document doc;
  // The declaration is kept in the tree only so that it can be refused below; pugixml
  // never expands entities it declares.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) {
    return fail(std::string("conf.xml parse error: ") + parsed.description() + " at offset " +
                std::to_string(parsed.offset));
  }
  for (pugi::xml_node child : doc.children()) {
    if (child.type() == pugi::node_doctype) {
      return fail("conf.xml parse error: document type declarations are not allowed");
    }
  }
  const pugi::xml_node root = doc.document_element();

  TpkConfig config;
  if (auto format = value_of(find_first(root, "StorageFormat"))) config.storage_format = std::string(*format);
  config.compact_v1 = config.storage_format.size() == kCompactV1Keyword.size() &&
                      iequals_ascii(config.storage_format, kCompactV1Keyword);
  if (auto cols = read_value<uint32_t>(find_first(root, "TileCols"), parse_u32_decimal)) config.tile_cols = *cols;
  if (auto rows = read_value<uint32_t>(find_first(root, "TileRows"), parse_u32_decimal)) config.tile_rows = *rows;
  if (auto packet = read_value<uint32_t>(find_first(root, "PacketSize"), parse_u32_decimal)) {
    config.packet_size = *packet;
  }
  if (auto format = value_of(find_first(root, "CacheTileFormat"))) config.tile_format = std::string(*format);
  // A missing or unreadable WKID stays 0, which is no Web Mercator code and is refused later,
  // whereas a missing TileCols stays 256 and passes.
  if (auto wkid = read_value<int64_t>(find_first(root, "WKID"), parse_i64_decimal)) config.wkid = *wkid;
  // X and Y are looked up below TileOrigin, so that an X or Y elsewhere is not taken for the
  // origin. Without a TileOrigin the origin stays at 0, 0, far outside the tolerance.
  if (pugi::xml_node origin = find_first(root, "TileOrigin")) {
    if (auto x = read_value<double>(find_first(origin, "X"), parse_decimal_float)) config.origin_x = *x;
    if (auto y = read_value<double>(find_first(origin, "Y"), parse_decimal_float)) config.origin_y = *y;
  }
  for_each_named(root, "LODInfo", [&](pugi::xml_node lod) {
    const auto level_text = value_of(find_first(lod, "LevelID"));
    auto level = level_text ? parse_u32_decimal(*level_text) : std::nullopt;
    auto resolution = read_value<double>(find_first(lod, "Resolution"), parse_decimal_float);
    // A level is listed only when both its numbers parse. A LevelID text that does not parse is
    // kept for check_tpk_config to refuse.
    if (level_text && !level) config.unreadable_levels.emplace_back(*level_text);
    if (level && resolution) config.levels.push_back(CacheLevel{*level, *resolution});
  });
  return config;
}

bool is_web_mercator_wkid(int64_t code) {
  return std::find(std::begin(kWebMercatorWkids), std::end(kWebMercatorWkids), code) != std::end(kWebMercatorWkids);
}

Result<LevelRange> check_tpk_config(const TpkConfig& config) {
  // Unreadable levels count here, so that a package with nothing else gets the more exact message
  // further down.
  if (config.levels.empty() && config.unreadable_levels.empty()) {
    return fail("this .tpk has no cache levels (no LODInfo in conf.xml).");
  }
  if (!config.compact_v1) {
    const std::string which = config.storage_format.empty() ? std::string("an unknown")
                                                            : "the " + quillet::curly_quoted(config.storage_format);
    return fail("this .tpk uses " + which +
                " storage format, not the classic Compact (V1) cache this tool reads. Re-export it as .tpkx from "
                "ArcGIS Pro.");
  }
  if (config.tile_cols != kStandardTileSize) {
    return fail("this .tpk uses " + std::to_string(config.tile_cols) +
                "px tiles; only standard 256px caches are supported.");
  }
  if (!is_web_mercator_wkid(config.wkid)) {
    return fail("this .tpk isn't in Web Mercator (spatial reference WKID " + std::to_string(config.wkid) +
                "). Quillet tiles are Web Mercator; re-project the cache in ArcGIS Pro first.");
  }
  // Written as "not within" so that a NaN, for which every comparison is false, is refused.
  if (!(std::fabs(config.origin_x - kWebMercatorOriginX) <= kOriginTolerance) ||
      !(std::fabs(config.origin_y - kWebMercatorOriginY) <= kOriginTolerance)) {
    return fail(
        "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
        "standard web tiles.");
  }
  if (!config.unreadable_levels.empty()) {
    return fail("this .tpk names a cache level " + quillet::curly_quoted(config.unreadable_levels.front()) +
                " that is no zoom level (a whole number from 0 to " + std::to_string(kMaxWebZoom) +
                "); re-export the package from ArcGIS Pro.");
  }
  // There is at least one level by now, as the checks above refuse a package without any, so both
  // start values give way to real ones: levels 3, 5 and 4 give 3 to 5.
  LevelRange range{std::numeric_limits<uint32_t>::max(), 0};
  for (const CacheLevel& level : config.levels) {
    if (level.level_id > kMaxWebZoom) {
      return fail("this .tpk has cache level " + std::to_string(level.level_id) + "; web maps stop at zoom " +
                  std::to_string(kMaxWebZoom) + ", so its levels can't be mapped to web tiles.");
    }
    // Each level halves the resolution of the one before: level 10 expects 156543.034 / 1024,
    // about 152.874, and the 1% tolerance accepts roughly 151.35 to 154.40. The zoom limit is
    // tested first, which keeps the cast in range.
    const double expected = std::ldexp(kLevel0Resolution, -static_cast<int>(level.level_id));
    if (!(std::fabs(level.resolution - expected) / expected <= kResolutionTolerance)) {
      return fail("this .tpk uses a non-standard tiling scheme (level " + std::to_string(level.level_id) +
                  " resolution doesn't match the standard web map scale). Re-export as .tpkx from ArcGIS Pro.");
    }
    range.min_level = std::min(range.min_level, level.level_id);
    range.max_level = std::max(range.max_level, level.level_id);
  }
  return range;
}

}  // namespace quillet
