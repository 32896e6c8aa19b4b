#pragma once
// Reading a command's argument object. The JSON reader alone keeps the last of two
// equal keys silently; here every duplicate is remembered with where it occurred, so
// that decoding the argument it belongs to can refuse it.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/records.hpp"

namespace quillet {

struct DuplicateKey {
  std::vector<std::string> path;  // keys of the enclosing objects from the root ("[]" for an array)
  std::string key;
};

struct ParsedArgs {
  Json value;
  std::vector<DuplicateKey> duplicates;

  // The member `key` of the top-level object with the duplicates found inside it.
  ParsedArgs member(const std::string& key) const;
  // The first duplicate at or inside the top-level member `key`, if any.
  const DuplicateKey* duplicate_in(const std::string& key) const;
};

Result<ParsedArgs> parse_args(std::string_view text);

}  // namespace quillet
