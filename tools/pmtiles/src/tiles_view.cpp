/*
 * Compares a view's SQL with one known join by text alone, without parsing SQL. The text is first
 * normalized, then split at its first " from " into a column list and a tail, and both must match.
 * Any difference gives nullopt.
 */
#include "tiles_view.hpp"

#include <algorithm>
#include <array>

namespace quillet::pmtiles {

std::string normalized_sql(std::string_view sql) {
  // Blanks next to these characters are dropped, so "map , images" and "map,images" come out
  // alike.
  constexpr std::string_view kTight = ",=.();";
  std::string out;
  bool blank = false;
  for (const char c : sql) {
    if (c == '"' || c == '`' || c == '[' || c == ']') continue;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks is held back until the next character shows whether it is needed, so leading
    // and trailing blanks never reach the output.
    if (blank && !out.empty() && kTight.find(c) == std::string_view::npos &&
        kTight.find(out.back()) == std::string_view::npos) {
      out += ' ';
    }
    blank = false;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

std::optional<std::string> map_images_condition(std::string_view view_sql) {
  const std::string sql = normalized_sql(view_sql);
  constexpr std::string_view kHead = "create view tiles as select ";
  if (!sql.starts_with(kHead)) return std::nullopt;
  const std::size_t from = sql.find(" from ");
  if (from == std::string::npos) return std::nullopt;
  const std::array<std::string_view, 4> wanted = {"map.zoom_level", "map.tile_column", "map.tile_row",
                                                  "images.tile_data"};
  std::array<bool, 4> seen{};
  std::string_view list(sql.data() + kHead.size(), from - kHead.size());
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t dot = item.find('.');
    const std::size_t blank = item.find(' ');
    const std::string_view column = item.substr(0, blank);
    if (blank != std::string_view::npos) {
      std::string_view alias = item.substr(blank + 1);
      if (alias.starts_with("as ")) alias.remove_prefix(3);
      // An alias may only repeat the column's own name: "map.tile_row as tile_row" passes,
      // "map.tile_row as y" does not.
      if (dot == std::string_view::npos || alias != column.substr(dot + 1)) return std::nullopt;
    }
    const auto at = std::find(wanted.begin(), wanted.end(), column);
    // Columns may come in any order, but an unknown or repeated one rejects the view.
    if (at == wanted.end() || seen[static_cast<std::size_t>(at - wanted.begin())]) return std::nullopt;
    seen[static_cast<std::size_t>(at - wanted.begin())] = true;
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  const std::string_view tail(sql.data() + from + 6, sql.size() - from - 6);
  for (const std::string_view join : {"map join images on ", "map inner join images on ", "map,images where "}) {
    if (!tail.starts_with(join)) continue;
    // The whole rest is compared, so a further join or filter after the condition finds no match.
    const std::string_view condition = tail.substr(join.size());
    // The sides keep their order: with differing collations the left one decides.
    if (condition == "images.tile_id=map.tile_id") return "images.tile_id = map.tile_id";
    if (condition == "map.tile_id=images.tile_id") return "map.tile_id = images.tile_id";
  }
  return std::nullopt;
}

}  // namespace quillet::pmtiles
