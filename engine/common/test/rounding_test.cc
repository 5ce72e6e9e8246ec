#include "common/rounding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yarvel::engine::common {
namespace {

TEST(Rounding, NearestDecimalOfTheExactDoubleTiesToEven) {
  const struct {
    double value;
    int digits;
    double rounded;
  } cases[] = {
      {2.675, 2, 2.67},  // the double lies below 2.675
      {0.125, 2, 0.12},  // an exact tie goes to the even digit
      {0.375, 2, 0.38},
      {-1.25, 1, -1.2},
      {0.00016, 4, 0.0002},
      {0.00004, 4, 0.0},
      {123.456789, 3, 123.457},
      {1e20, 3, 1e20},
  };
  for (const auto& c : cases) EXPECT_EQ(round_decimals(c.value, c.digits), c.rounded) << c.value;
  EXPECT_TRUE(std::signbit(round_decimals(-0.00004, 4))) << "a negative value rounds to -0.0";
  EXPECT_TRUE(std::isnan(round_decimals(NAN, 2)));
}

}  // namespace
}  // namespace yarvel::engine::common
