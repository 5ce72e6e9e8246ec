/*
 * Checks which names validComponent takes: "..." passes, but "." and ".." do not.
 */
#include <gtest/gtest.h>

#include "installer/records.h"

using namespace yarvel::installer;

TEST(ValidComponent, Table) {
  for (const char* ok : {"...", "3.12", "uv", "2026.1-r2_b"}) EXPECT_TRUE(validComponent(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(validComponent(bad)) << bad;
}
