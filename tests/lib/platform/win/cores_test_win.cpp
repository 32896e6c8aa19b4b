/*
 * Narrows this process's affinity mask to one and then two processors and expects the core count
 * to follow each time.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <bit>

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
    // The lowest remaining bit joins the first: a saved mask of 0b1100 gives 0b0100, then 0b1100.
    const DWORD_PTR two = one | (rest & (~rest + 1));
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
    EXPECT_EQ(usable_cores(), 2u);
  }
  // The mask belongs to the whole process, so later tests would inherit the narrowed one.
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), saved));
  EXPECT_EQ(usable_cores(), all);
}

}  // namespace
}  // namespace quillet
