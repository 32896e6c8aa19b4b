// conf.xml text of any shape: parsing and the checks must answer, never crash or hang; the same
// bytes read as the conf.cdi beside it give a box the right way round or nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "tpk/conf_cdi.hpp"
#include "tpk/tpk_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quillet::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto config = quillet::parse_conf_xml(text);
  if (config) {
    auto range = quillet::check_tpk_config(*config);
    if (range && range->min_level > range->max_level) __builtin_trap();
    // A level that is no zoom level is never skipped: the package is refused.
    if (range && !config->unreadable_levels.empty()) __builtin_trap();
  }
  if (auto box = quillet::parse_conf_cdi_extent(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (!((*box)[0] < (*box)[2] && (*box)[1] < (*box)[3])) __builtin_trap();
  }
  return 0;
}
