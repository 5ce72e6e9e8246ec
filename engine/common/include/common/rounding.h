// Rounding to a number of decimals as the interpreter's round() does it: to the nearest decimal
// of the exact double value, an exact tie going to the even digit (round(2.675, 2) is 2.67,
// round(0.125, 2) is 0.12).
#pragma once

namespace yarvel::engine::common {

double round_decimals(double value, int digits);

}  // namespace yarvel::engine::common
