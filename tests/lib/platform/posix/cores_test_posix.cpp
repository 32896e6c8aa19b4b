/*
 * Compares the usable core count with the affinity mask, before, during and after a pin to one
 * core.
 */
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillet
