#pragma once
// Reading JSON that comes from outside the program (requests, metadata rows, package
// manifests) with a bound on nesting: copying, printing and comparing a value recurse once
// per level, so a few hundred kilobytes of brackets would overflow the stack. Header-only so
// that the packer, which links none of our libraries, uses the same rule.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds an ordered_json as the library's own parser does, in linear time: that parser finds
// each key by walking the members before it, so an object of many keys took quadratic time. Keys
// are appended as they come; a repeated key keeps its first place and takes its last value, as
// there.
class OrderedJsonBuilder {
 public:
  using J = nlohmann::ordered_json;
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  J take() { return std::move(m_root); }

  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)) != nullptr; }
  bool string(string_t& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    m_open.push_back(put(J::object()));
    return true;
  }
  bool key(string_t& k) {
    m_key = std::move(k);
    return true;
  }
  bool end_object() {
    merge_repeated_keys(members(*m_open.back()));
    m_open.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    m_open.push_back(put(J::array()));
    return true;
  }
  bool end_array() {
    m_open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Members = J::object_t::Container;

  // The object's members as the vector they are, so that appending does not look for the key.
  static Members& members(J& object) { return static_cast<Members&>(object.get_ref<J::object_t&>()); }

  J* put(J&& value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    J& parent = *m_open.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<J::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Members& list = members(parent);
    list.emplace_back(std::move(m_key), std::move(value));
    return &list.back().second;
  }

  static void merge_repeated_keys(Members& list) {
    if (list.size() < 2) return;
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(list.size());
    bool repeated = false;
    for (size_t i = 0; i < list.size() && !repeated; ++i) repeated = !first.emplace(list[i].first, i).second;
    if (!repeated) return;
    first.clear();
    Members merged;
    merged.reserve(list.size());
    for (auto& [key, value] : list) {
      const auto [at, fresh] = first.emplace(key, merged.size());
      if (fresh) {
        merged.emplace_back(key, std::move(value));
      } else {
        merged[at->second].second = std::move(value);
      }
    }
    list = std::move(merged);
  }

  J m_root;
  std::vector<J*> m_open;  // the arrays and objects being filled, innermost last
  string_t m_key;
};

// Parses untrusted text; refused when it is not JSON or nests deeper than `max_depth`.
template <typename J = nlohmann::json>
Result<J> parse_json_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth) {
  if (json_nests_deeper_than(text, max_depth)) return fail(json_too_deep_text(max_depth));
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    OrderedJsonBuilder builder;
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return fail("not valid JSON");
    return builder.take();
  } else {
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("not valid JSON");
    return value;
  }
}

}  // namespace quillet
