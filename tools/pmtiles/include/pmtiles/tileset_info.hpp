#pragma once
// The archive's descriptive parts taken from MBTiles metadata rows: the JSON
// metadata, and bounds and center checked against the tiles actually present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::pmtiles {

struct Bounds {
  double west = 0;
  double south = 0;
  double east = 0;
  double north = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Center {
  double lon = 0;
  double lat = 0;
  std::optional<double> zoom;
};

// "west,south,east,north" in degrees; nullopt unless all four are numbers inside
// the world and the box has an area.
std::optional<Bounds> parse_bounds(std::string_view text);
// "lon,lat" or "lon,lat,zoom"; nullopt unless lon and lat are inside the world.
std::optional<Center> parse_center(std::string_view text);

// Outer edges of the tiles x in [min_x, max_x], y in [min_y, max_y] (XYZ rows) at zoom z.
Bounds tile_extent(std::uint32_t z, std::uint32_t min_x, std::uint32_t min_y, std::uint32_t max_x, std::uint32_t max_y);

struct Placement {
  Bounds bounds;
  double center_lon = 0;
  double center_lat = 0;
  std::uint8_t center_zoom = 0;
  bool bounds_from_tiles = false;
  bool center_from_metadata = false;
};

// Metadata bounds are kept when valid and overlapping the tiles; otherwise the tiles'
// extent. A metadata center is kept when it lies within the chosen bounds; its zoom is
// clamped into the tiles' zoom range. Without one, the middle of the bounds at min_zoom.
Placement place_tileset(std::optional<std::string_view> bounds_row, std::optional<std::string_view> center_row,
                        const Bounds& tiles, std::uint8_t min_zoom, std::uint8_t max_zoom);

using MetadataRows = std::vector<std::pair<std::string, std::string>>;

struct MetadataJson {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  std::optional<std::string> warning;
};

// Every row as a string member, in row order (a repeated name keeps its last value).
// The `json` row's object members are merged in where no row of the same name exists;
// a `json` row that is not a JSON object stays a string member and yields a warning.
// The rows' texts are moved into the object.
MetadataJson metadata_json(MetadataRows rows);

}  // namespace quillet::pmtiles
