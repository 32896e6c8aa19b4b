/*
 * Counts the logical processors this process may run on by its affinity mask, or the system's
 * whole count, at least 1, when the mask is unavailable.
 */
#include <windows.h>

#include <bit>

#include "pmtiles/cores.hpp"

namespace quillet::pmtiles {

unsigned usable_cores() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace quillet::pmtiles
