/*
 * Tests the encoder at the first and last code point of each sequence length, and the checker on
 * malformed input and on the offset it reports.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, EncodesEachLengthAtItsEdges) {
  // Built by count, since a string made from a literal zero byte would be empty.
  const std::pair<char32_t, std::string> cases[] = {{U'\0', std::string(1, '\0')},
                                                    {0x7F, "\x7F"},
                                                    {0x80, "\xC2\x80"},
                                                    {0x7FF, "\xDF\xBF"},
                                                    {0x800, "\xE0\xA0\x80"},
                                                    {0xFFFD, "\xEF\xBF\xBD"},
                                                    {0x10000, "\xF0\x90\x80\x80"},
                                                    {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [code_point, bytes] : cases) {
    // The existing letter shows that the encoder appends rather than replaces.
    std::string out = "a";
    yarvel::append_utf8(out, code_point);
    EXPECT_EQ(out, "a" + bytes) << static_cast<unsigned>(code_point);
    EXPECT_TRUE(yarvel::valid_utf8(out));
  }
}

TEST(Utf8, RefusesMalformedSequences) {
  // In order: a stray continuation, two overlong forms, a surrogate, a value past U+10FFFF, two
  // truncated sequences, and two impossible leads.
  for (const std::string bad :
       {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82",
        "\xF8\x88\x80\x80\x80", "ok\xFF"})
    EXPECT_FALSE(yarvel::valid_utf8(bad)) << bad;
  EXPECT_TRUE(yarvel::valid_utf8(""));
  EXPECT_TRUE(yarvel::valid_utf8("plain \xC3\xA9t\xC3\xA9"));
}

TEST(Utf8, FindsWhereTheFirstMalformedSequenceStarts) {
  EXPECT_EQ(yarvel::valid_utf8_prefix("ab\xC3\xA9"), 4u);
  // The offset is that of the truncated sequence's lead, 2, not the end of input, 3.
  EXPECT_EQ(yarvel::valid_utf8_prefix("ab\xC3"), 2u);
  EXPECT_EQ(yarvel::valid_utf8_prefix("\xC3\xA9x\xED\xA0\x80"), 3u);
}
