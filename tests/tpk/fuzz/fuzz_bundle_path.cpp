// Entry names of any bytes: placing a bundle and naming its index.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tpk/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)quillet::parse_bundle_path(name);
  (void)quillet::is_bundle_name(name);
  const std::string index = quillet::index_entry_name(name);
  if (index.size() != name.size()) __builtin_trap();
  return 0;
}
