#include <windows.h>

#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "base/cores.hpp"

namespace quillet {
namespace {

TEST(UsableCores, follows_the_affinity_mask) {
  DWORD_PTR saved = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system));
  const unsigned all = usable_cores();
  EXPECT_EQ(all, static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(saved))));
  // The lowest processor on its own, then two when there are two.
  const DWORD_PTR one = saved & (~saved + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), one));
  EXPECT_EQ(usable_cores(), 1u);
  const DWORD_PTR rest = saved & ~one;
  if (rest != 0) {
    const DWORD_PTR two = one | (rest & (~rest + 1));
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
    EXPECT_EQ(usable_cores(), 2u);
  }
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), saved));
  EXPECT_EQ(usable_cores(), all);
}

// The lowering is the calling thread's alone: the thread that started it keeps its priority.
TEST(ThreadPriority, lowers_only_the_calling_thread) {
  const int before = GetThreadPriority(GetCurrentThread());
  int lowered = before;
  bool done = false;
  std::thread([&] {
    done = lower_this_thread_priority();
    lowered = GetThreadPriority(GetCurrentThread());
  }).join();
  ASSERT_TRUE(done);
  EXPECT_LT(lowered, before);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), before);
}

}  // namespace
}  // namespace quillet
