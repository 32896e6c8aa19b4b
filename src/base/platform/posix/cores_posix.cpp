#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/cores.hpp"

namespace quillet {
namespace {
// Far enough below the caller's that the scheduler gives the process's other threads nearly all
// of a core they compete for.
constexpr int kNiceStep = 15;
constexpr int kLowestNice = 19;
}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

bool lower_this_thread_priority() {
#ifdef __linux__
  // On Linux a nice value belongs to a thread, named by its id.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, self, std::min(now + kNiceStep, kLowestNice)) == 0;
#else
  return false;
#endif
}

}  // namespace quillet
