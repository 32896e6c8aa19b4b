/*
 * Reads and narrows the calling thread's affinity mask, which new threads and child processes
 * inherit.
 */
#include <sched.h>

#include "support/cores.hpp"

namespace quillet::test {

// Returns 0 when the mask cannot be read.
unsigned allowed_cores() {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&mask));
}

bool on_one_core(const std::function<void()>& body) {
  cpu_set_t saved;
  // An empty set must stop here, or the search below would find no core to end on.
  if (sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) == 0) return false;
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  body();
  return sched_setaffinity(0, sizeof saved, &saved) == 0;
}

}  // namespace quillet::test
