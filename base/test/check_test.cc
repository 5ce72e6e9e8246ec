/*
 * Covers both outcomes of YARVEL_CHECK: a true condition lets execution continue, and a false one
 * aborts with file, line, message and condition text on stderr.
 */
#include "base/check.h"

#include <gtest/gtest.h>

namespace {

int checked_half(int even) {
  YARVEL_CHECK(even % 2 == 0, "halving needs an even number");
  return even / 2;
}

TEST(Check, HoldingInvariantPassesThrough) { EXPECT_EQ(checked_half(8), 4); }

TEST(CheckDeathTest, BrokenInvariantAbortsWithPlaceAndMessage) {
  EXPECT_DEATH(checked_half(3),
               "check_test.cc:[0-9]+: invariant broken: halving needs an even number "
               "\\(even % 2 == 0\\)");
}

}  // namespace
