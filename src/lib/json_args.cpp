/*
 * Parses a command's argument text into a JSON value plus a list of repeated keys. While
 * parse_args runs, the parser callback keeps a stack of open containers, and each object remembers
 * the keys it has seen. The paths recorded this way let member and duplicate_in tell which
 * top-level argument a repeat belongs to. Repeats are only recorded here, so a caller has to ask
 * for them.
 */
#include "lib/json_args.hpp"

#include <set>

#include "base/json_limits.hpp"

namespace quillet {
namespace {

struct OpenContainer {
  bool is_object = false;
  std::string current_key;
  std::set<std::string> keys;
};

}  // namespace

// A missing key, or a value that is no object, leaves the result null. Paths lose their first
// element: a repeat at ["req"] becomes one at the root of the returned member. A repeat of `key`
// itself has an empty path and is not carried over.
ParsedArgs ParsedArgs::member(const std::string& key) const {
  ParsedArgs out;
  if (value.is_object()) {
    if (auto it = value.find(key); it != value.end()) out.value = *it;
  }
  for (const auto& d : duplicates) {
    if (!d.path.empty() && d.path.front() == key) {
      out.duplicates.push_back({std::vector<std::string>(d.path.begin() + 1, d.path.end()), d.key});
    }
  }
  return out;
}

// The pointer refers into `duplicates`, so it lasts only as long as this object and its unchanged
// list.
const DuplicateKey* ParsedArgs::duplicate_in(const std::string& key) const {
  for (const auto& d : duplicates) {
    if ((d.path.empty() && d.key == key) || (!d.path.empty() && d.path.front() == key)) return &d;
  }
  return nullptr;
}

Result<ParsedArgs> parse_args(std::string_view text) {
  // Nesting is checked on the raw text, before the parser builds any value.
  if (json_nests_deeper_than(text, kMaxJsonDepth)) return fail(json_too_deep_text(kMaxJsonDepth));
  ParsedArgs out;
  std::vector<OpenContainer> open;
  auto path_now = [&open] {
    std::vector<std::string> path;
    // The innermost container is the one holding the duplicate; the path leads to it.
    for (size_t i = 0; i + 1 < open.size(); ++i) path.push_back(open[i].is_object ? open[i].current_key : "[]");
    return path;
  };
  // For {"req":{"a":1,"a":2}} the second "a" finds the root at "req" beneath its own object,
  // giving path ["req"] and key "a".
  auto callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open.push_back({true, {}, {}});
        break;
      case E::array_start:
        open.push_back({false, {}, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty()) {
          std::string key = parsed.get<std::string>();
          if (!open.back().keys.insert(key).second) out.duplicates.push_back({path_now(), key});
          open.back().current_key = std::move(key);
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

}  // namespace quillet
