// Texts exactly as the interpreter writes them, for files and messages that must read the same
// as Python's: repr() of a float and of a string.
#pragma once

#include <string>

namespace yarvel::python_text {

// repr(): shortest round-trip digits, positional from 1e-4 up to 1e16 ("0.5", "1.0", "-0.0"),
// scientific beyond with a two-digit exponent at least ("1e-05", "1e+16"); "nan", "inf", "-inf".
std::string float_repr(double value);

// repr() of a string: single quotes unless only double quotes avoid escaping, with \\, \n, \r,
// \t and \xNN for the other control characters.
std::string str_repr(const std::string& text);

}  // namespace yarvel::python_text
