/*
 * Reads the geographic and descriptive metadata of a tile set and turns it into checked values.
 * parse_bounds and parse_center share parse_numbers, which gives nothing if a single part of the
 * text is bad. place_tileset weighs their results against the extent of the stored tiles, in the
 * form tile_extent computes, and falls back to that extent, its middle and the lowest zoom.
 * metadata_json works apart from these and folds the metadata rows into one JSON object.
 */
#include "pmtiles/tileset_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "base/json_limits.hpp"

namespace quillet::pmtiles {

namespace {

constexpr double kMaxLon = 180.0;
constexpr double kMaxLat = 90.0;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Comma-separated decimal numbers, independent of the C locale.
std::optional<std::vector<double>> parse_numbers(std::string_view text) {
  std::vector<double> values;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // from_chars refuses a leading plus, so one is dropped: "+7.5" reads as 7.5.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part must be a number to its end: "12x" stops early, "1,,2" has an empty part, and "inf"
    // parses but is not finite.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !std::isfinite(value))
      return std::nullopt;
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

bool inside_world(double lon, double lat) { return std::fabs(lon) <= kMaxLon && std::fabs(lat) <= kMaxLat; }

// Web Mercator latitude in degrees of a row's upper edge, rows counted from the north. With n = 4,
// row 0 gives about 85.05, row 1 about 66.51 and row 2 gives 0.
double tile_lat(double row, double n) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * row / n))) * 180.0 / std::numbers::pi;
}

// Strict comparisons: boxes that only share an edge do not overlap.
bool overlaps(const Bounds& a, const Bounds& b) {
  return a.west < b.east && b.west < a.east && a.south < b.north && b.south < a.north;
}

bool contains(const Bounds& b, double lon, double lat) {
  return lon >= b.west && lon <= b.east && lat >= b.south && lat <= b.north;
}

}  // namespace

std::optional<Bounds> parse_bounds(std::string_view text) {
  const auto values = parse_numbers(text);
  if (!values || values->size() != 4) return std::nullopt;
  const Bounds b{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
  if (!inside_world(b.west, b.south) || !inside_world(b.east, b.north)) return std::nullopt;
  // Boxes without area are refused, and so are those crossing the 180th meridian, such as west 170
  // and east -170.
  if (!(b.west < b.east) || !(b.south < b.north)) return std::nullopt;
  return b;
}

std::optional<Center> parse_center(std::string_view text) {
  const auto values = parse_numbers(text);
  if (!values || values->size() < 2 || values->size() > 3) return std::nullopt;
  Center c{(*values)[0], (*values)[1], std::nullopt};
  if (!inside_world(c.lon, c.lat)) return std::nullopt;
  // The zoom is not range-checked here; place_tileset rounds and clamps it.
  if (values->size() == 3) c.zoom = (*values)[2];
  return c;
}

Bounds tile_extent(std::uint32_t z, std::uint32_t min_x, std::uint32_t min_y, std::uint32_t max_x,
                   std::uint32_t max_y) {
  const double n = std::ldexp(1.0, static_cast<int>(z));
  // Rows grow southwards, so the south edge comes from max_y + 1 and the north edge from min_y.
  // Tile 2/0/1 alone gives -180, 0, -90, 66.51.
  return Bounds{static_cast<double>(min_x) / n * 360.0 - 180.0, tile_lat(static_cast<double>(max_y) + 1.0, n),
                (static_cast<double>(max_x) + 1.0) / n * 360.0 - 180.0, tile_lat(static_cast<double>(min_y), n)};
}

Placement place_tileset(std::optional<std::string_view> bounds_row, std::optional<std::string_view> center_row,
                        const Bounds& tiles, std::uint8_t min_zoom, std::uint8_t max_zoom) {
  Placement p;
  std::optional<Bounds> declared = bounds_row ? parse_bounds(*bounds_row) : std::nullopt;
  if (declared && overlaps(*declared, tiles)) {
    p.bounds = *declared;
  } else {
    p.bounds = tiles;
    p.bounds_from_tiles = true;
  }
  p.center_lon = (p.bounds.west + p.bounds.east) / 2.0;
  p.center_lat = (p.bounds.south + p.bounds.north) / 2.0;
  p.center_zoom = min_zoom;
  const std::optional<Center> center = center_row ? parse_center(*center_row) : std::nullopt;
  // Tested against the bounds chosen above, so a center outside them is dropped together with its
  // zoom.
  if (center && contains(p.bounds, center->lon, center->lat)) {
    p.center_lon = center->lon;
    p.center_lat = center->lat;
    p.center_from_metadata = true;
    if (center->zoom) {
      // Clamped while still a double, because casting an out-of-range value to uint8_t is
      // undefined. With zooms 2 to 5, 7.6 rounds to 8 and becomes 5.
      const double zoom =
          std::clamp(std::round(*center->zoom), static_cast<double>(min_zoom), static_cast<double>(max_zoom));
      p.center_zoom = static_cast<std::uint8_t>(zoom);
    }
  }
  return p;
}

// A repeated name keeps its first position and takes its last value: a=1, b=2, a=3 gives a=3, b=2.
MetadataJson metadata_json(MetadataRows rows) {
  MetadataJson result;
  // Each name's member, found through a hash: the object finds a name by walking every member
  // before it, which made a file of many names take quadratic time.
  struct Member {
    std::size_t name_row = 0;  // where the name first came
    std::size_t value_row = 0;
    bool live = true;  // false once a json row took the name back
  };
  std::vector<Member> order;
  std::unordered_map<std::string_view, std::size_t> place;
  order.reserve(rows.size());
  place.reserve(rows.size());
  std::optional<nlohmann::ordered_json> members;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto& [name, value] = rows[row];
    if (name == "json") {
      auto parsed = parse_json_bounded<nlohmann::ordered_json>(value);
      if (parsed && parsed->is_object()) {
        members = std::move(*parsed);
        // An earlier json row kept as text gives way to this object.
        if (const auto at = place.find(name); at != place.end()) {
          order[at->second].live = false;
          place.erase(at);
        }
        continue;
      }
      members.reset();
      result.warning =
          json_nests_deeper_than(value, kMaxJsonDepth)
              ? "This file's json metadata row is " + json_too_deep_text(kMaxJsonDepth) + "; it is kept as text."
              : "This file's json metadata row is not a JSON object; it is kept as text.";
    }
    const auto [at, fresh] = place.emplace(name, order.size());
    if (fresh) {
      order.push_back(Member{row, row});
    } else {
      order[at->second].value_row = row;
    }
  }
  // The json row's members that no row names, found while the names are still there to look up.
  std::vector<bool> merged;
  if (members) {
    merged.reserve(members->size());
    // Rows win over the json row: a row name=A hides the object's "name" member.
    for (const auto& [key, member] : members->items()) merged.push_back(!place.contains(key));
  }
  // The keys are views into the rows' names, so the map must go before those strings are moved
  // out.
  std::unordered_map<std::string_view, std::size_t>().swap(place);
  // Appended to the object's vector as it is: every name is already known to be new. The rows'
  // texts move in rather than being copied.
  using Members = nlohmann::ordered_json::object_t::Container;
  auto& out = static_cast<Members&>(result.object.get_ref<nlohmann::ordered_json::object_t&>());
  out.reserve(order.size() + (members ? members->size() : 0));
  for (const Member& m : order) {
    if (m.live) out.emplace_back(std::move(rows[m.name_row].first), std::move(rows[m.value_row].second));
  }
  if (members) {
    std::size_t k = 0;
    for (auto& [key, member] : members->items()) {
      // k advances for skipped members too, keeping the flags in step with the loop that filled
      // them.
      if (merged[k++]) out.emplace_back(key, std::move(member));
    }
  }
  return result;
}

}  // namespace quillet::pmtiles
