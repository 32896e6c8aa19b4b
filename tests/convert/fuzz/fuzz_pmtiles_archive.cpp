// A whole file of any bytes read as a PMTiles archive: the header, the root and every leaf
// directory must answer a summary or a reason, never crash or read outside the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/pmtiles_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const quillet::ReadAt read = [file](uint64_t offset, uint64_t length) -> quillet::Result<std::string> {
    if (offset > file.size() || length > file.size() - offset) __builtin_trap();  // bounds are checked first
    return std::string(file.substr(offset, length));
  };
  auto summary = quillet::read_pmtiles_summary(read, size);
  if (summary) {
    if (summary->header.min_zoom > summary->header.max_zoom) __builtin_trap();
  } else if (summary.error().empty()) {
    __builtin_trap();
  }
  (void)quillet::parse_pmtiles_directory(file);
  return 0;
}
