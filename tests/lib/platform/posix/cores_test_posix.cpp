#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "base/cores.hpp"
#include "support/cores.hpp"

namespace quillet {
namespace {

TEST(UsableCores, follows_the_affinity_mask) {
  const unsigned all = usable_cores();
  EXPECT_EQ(all, test::allowed_cores());
  ASSERT_TRUE(test::on_one_core([] { EXPECT_EQ(usable_cores(), 1u); }));
  EXPECT_EQ(usable_cores(), all);
}

int own_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_EQ(errno, 0);
  return nice;
}

// The lowering is the calling thread's alone: the thread that started it keeps its priority.
TEST(ThreadPriority, lowers_only_the_calling_thread) {
  const int before = own_nice();
  if (before >= 19) GTEST_SKIP() << "already at the lowest priority";
  int lowered = before;
  bool done = false;
  std::thread([&] {
    done = lower_this_thread_priority();
    lowered = own_nice();
  }).join();
  ASSERT_TRUE(done);
  EXPECT_GT(lowered, before);
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace quillet
