#pragma once
// Reading JSON that comes from outside the program (requests, metadata rows, package
// manifests) with a bound on nesting: copying, printing and comparing a value recurse once
// per level, so a few hundred kilobytes of brackets would overflow the stack. Header-only so
// that the packer, which links none of our libraries, uses the same rule.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quillet {

// Deeper than any manifest or metadata written by a tool; far below what the stack holds.
inline constexpr size_t kMaxJsonDepth = 128;

// True when arrays and objects in `text` nest more than `max_depth` levels. Brackets inside
// strings do not count; stops at the first level over the bound.
inline bool json_nests_deeper_than(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

inline std::string json_too_deep_text(size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

// Parses untrusted text; refused when it is not JSON or nests deeper than `max_depth`.
template <typename J = nlohmann::json>
Result<J> parse_json_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth) {
  if (json_nests_deeper_than(text, max_depth)) return fail(json_too_deep_text(max_depth));
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not valid JSON");
  return value;
}

}  // namespace quillet
