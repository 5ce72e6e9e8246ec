/*
 * Checks digests against known values, piecewise feeding against the one-shot form, and
 * hexadecimal text.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

namespace {

// Digests from the published SHA-256 test vectors.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(yarvel::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(yarvel::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheWholeDigest) {
  yarvel::Sha256 digest;
  digest.update("a");
  // An empty piece must leave the digest unchanged.
  digest.update("");
  digest.update("bc");
  EXPECT_EQ(digest.finish_hex(), yarvel::sha256_hex("abc"));
}

TEST(Sha256, HexTextOfEveryByteValue) {
  // The explicit length keeps the leading zero byte, where a plain literal would end at once.
  EXPECT_EQ(yarvel::hex_text(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(yarvel::sha256("abc").size(), 32u);
}

}  // namespace
