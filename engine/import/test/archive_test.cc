// Code recognition by name and head bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/archive.h"

namespace im = yarvel::engine::import;

// Several rows pin the edges of the bytecode rule: the first two bytes are read as a little-endian
// number and CR LF must follow. b7 0b is 0x0bb7, or 2999, and is turned down; b8 0b is 3000 and
// counts; a0 0f is 4000 and doesn't.
TEST(CodeHead, Signatures) {
  struct Case {
    std::string head;
    bool code;
  };
  const std::vector<Case> cases = {
      {"#!", true},
      {"abc", false},
      {"\x7f" "ELF\x02\x01", true},
      {"MZ\x90", true},
      {std::string("\0asm\x01\0\0\0", 8), true},
      {"<?php echo 1;", true},
      {"\xfe\xed\xfa\xce", true},
      {"\xcf\xfa\xed\xfe....", true},
      {"\xca\xfe\xba\xbe", true},
      {"\xf3\x0d\x0d\x0a", true},   // 3571, CR LF: bytecode
      {"\xf3\x0d\x0a\x0d", false},  // LF CR
      {"\xb7\x0b\x0d\x0a", false},  // 2999
      {"\xa0\x0f\x0d\x0a", false},  // 4000
      {"\xb8\x0b\x0d\x0a", true},   // 3000
      {"", false},
      {std::string(16, 'a') + "#!", false},  // only the first 16 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(im::code_head(c.head), c.code) << c.head;
}

TEST(CodeName, SegmentsAndCase) {
  const std::vector<std::string> py = {".py"};
  EXPECT_TRUE(im::code_name("scripts/run.py", py));
  EXPECT_TRUE(im::code_name("Scripts/RUN.Py", py));
  EXPECT_FALSE(im::code_name("scripts/run.pyc", py));
  EXPECT_TRUE(im::code_name("Tool.app/Contents/Info.plist", {".app"}));
  EXPECT_TRUE(im::code_name("Tool.app/", {".app"}));
  EXPECT_FALSE(im::code_name("a/b", {}));
  EXPECT_TRUE(im::code_name("x", {""}));
  EXPECT_FALSE(im::code_name("//", {""}));
  EXPECT_TRUE(im::code_name("happy", {"py"}));
}
