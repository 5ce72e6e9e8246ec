/*
 * Pins the repr() texts with tables of inputs and expected output. The float cases sit on both
 * sides of each switch between positional and scientific layout, and the string cases cover quote
 * choice and escapes.
 */
#include "base/python_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(PythonText, FloatReprAsTheInterpreterWritesIt) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.0001 and 1e15 stay positional while 1e-05 and 1e16 turn scientific; -0.0 checks that the
  // sign survives, which comparing the numbers would not show.
  const std::pair<double, const char*> cases[] = {{0.5, "0.5"},
                                                  {1.0, "1.0"},
                                                  {-0.0, "-0.0"},
                                                  {1e-05, "1e-05"},
                                                  {0.0001, "0.0001"},
                                                  {1e16, "1e+16"},
                                                  {1e15, "1000000000000000.0"},
                                                  {123456.25, "123456.25"},
                                                  {0.1, "0.1"},
                                                  {1.5e-300, "1.5e-300"},
                                                  {inf, "inf"},
                                                  {-inf, "-inf"},
                                                  {std::nan(""), "nan"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(yarvel::python_text::float_repr(value), text);
}

TEST(PythonText, StrReprAsTheInterpreterWritesIt) {
  // A lone single quote switches the text to double quotes; with both kinds present, single quotes
  // stay and only the inner single quote is escaped.
  const std::pair<const char*, const char*> cases[] = {{"abc", "'abc'"},
                                                       {"it's", "\"it's\""},
                                                       {"a'b\"c", "'a\\'b\"c'"},
                                                       {"a\\b\n\t", "'a\\\\b\\n\\t'"},
                                                       {"\x01", "'\\x01'"}};
  for (const auto& [text, repr] : cases) EXPECT_EQ(yarvel::python_text::str_repr(text), repr);
}

}  // namespace
