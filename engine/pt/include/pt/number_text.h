// Numbers written as the interpreter writes them.
#pragma once

#include <string>

#include "common/python_json.h"

namespace yarvel::engine::pt {

// repr() of a float: the shortest digits that read back, with ".0" on whole values and an
// exponent ("1e-05", "1e+16") below 1e-4 or from 1e16 on; "inf", "-inf", "nan".
using common::python_float_repr;

// "%g": six significant digits, trailing zeros dropped.
std::string percent_g(double value);

}  // namespace yarvel::engine::pt
