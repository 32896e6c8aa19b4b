// conf.cdi's envelope, read by its four element names.
#include "tpk/conf_cdi.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <string>

namespace quillet {
namespace {

// A missing element yields an empty string from pugixml, and so no number.
std::optional<double> number_of(const pugi::xml_node& envelope, const char* name) {
  std::string_view value = envelope.child(name).child_value();
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The whole text must be consumed, so "12.5m" and "12,5" are refused rather than cut to 12.5 and
  // 12. from_chars also accepts "inf" and "nan", hence the finite test.
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::array<double, 4>> parse_conf_cdi_extent(std::string_view text) {
  pugi::xml_document doc;
  // No doctype in the tree: entities are never expanded, and a declaration fails the parse.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  // The root element is taken whatever its name; the four bounds must be its direct children.
  const pugi::xml_node envelope = doc.document_element();
  auto x0 = number_of(envelope, "XMin");
  auto y0 = number_of(envelope, "YMin");
  auto x1 = number_of(envelope, "XMax");
  auto y1 = number_of(envelope, "YMax");
  // The optionals are tested before they are read. Equal bounds, such as XMin and XMax both 5,
  // count as an empty box.
  if (!x0 || !y0 || !x1 || !y1 || !(*x0 < *x1) || !(*y0 < *y1)) return std::nullopt;
  return std::array{*x0, *y0, *x1, *y1};
}

}  // namespace quillet
