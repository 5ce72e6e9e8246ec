// Failures printed the way the interpreter's repr() prints them, as the engine's notes show them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/errors.h"

namespace {

using yarvel::engine::core::error_repr;

TEST(ErrorRepr, QuotesAndEscapesLikeTheInterpreter) {
  struct Case {
    const char* message;
    const char* repr;
  };
  const Case cases[] = {
      {"bad kind", "ValueError('bad kind')"},
      {"No module named 'x'", "ValueError(\"No module named 'x'\")"},
      {"both ' and \"", "ValueError('both \\' and \"')"},
      {"two\nlines\tand a \\", "ValueError('two\\nlines\\tand a \\\\')"},
      {"bell\a", "ValueError('bell\\x07')"},
      {"", "ValueError('')"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_repr("ValueError", c.message), c.repr) << c.message;
  EXPECT_EQ(error_repr(std::invalid_argument("no")), "ValueError('no')");
}

}  // namespace
