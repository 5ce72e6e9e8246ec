/*
 * Checks the wire-format reader against short hand-written messages: the value each wire type
 * delivers, the error each kind of damage raises, and where strict and lenient walks differ. One
 * helper collects the fields of a whole walk, and another turns an OnnxError from such a walk into
 * its message and lets other exceptions through. In the byte lists a field starts with its key,
 * the field number times 8 plus the wire type, so 0x12 is field 2 with wire type 2.
 */
#include "onnx/protobuf_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "onnx/errors.h"

namespace yarvel::engine::onnx {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// The fields hold offsets and not pointers, so they stay meaningful after a temporary byte list is
// gone. The default end is clamped to the buffer by the walker.
std::vector<Field> walk_all(const ByteVector& bytes, std::size_t start = 0,
                            std::size_t end = static_cast<std::size_t>(-1)) {
  FieldWalker walker(bytes, start, end);
  std::vector<Field> fields;
  while (auto field = walker.next()) fields.push_back(*field);
  return fields;
}

std::string onnx_error_of(const ByteVector& bytes, std::size_t end = static_cast<std::size_t>(-1)) {
  try {
    walk_all(bytes, 0, end);
  } catch (const OnnxError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ProtobufReader, EmptyMessagesYieldNothing) {
  EXPECT_TRUE(walk_all({}).empty());
  // Start equals end here, so nothing is read although the buffer has bytes.
  EXPECT_TRUE(walk_all({0x08, 0x01}, 1, 1).empty());
}

TEST(ProtobufReader, EachWireTypeDeliversItsValue) {
  auto varint = walk_all({0x08, 0x96, 0x01});
  ASSERT_EQ(varint.size(), 1u);
  EXPECT_EQ(varint[0].number, 1u);
  EXPECT_EQ(varint[0].wire_type, kWireVarint);
  // 0x96 adds 22 and 0x01 adds 1 << 7, which makes 150.
  EXPECT_EQ(varint[0].value, 150u);

  ByteVector text = {0x12, 0x03, 'a', 'b', 'c'};
  auto delimited = walk_all(text);
  ASSERT_EQ(delimited.size(), 1u);
  EXPECT_EQ(delimited[0].number, 2u);
  EXPECT_EQ(delimited[0].wire_type, kWireLengthDelimited);
  // The key and the length take offsets 0 and 1, so the text covers 2 up to but not including 5.
  EXPECT_EQ(delimited[0].span, (Span{2, 5}));
  EXPECT_EQ(read_string(text, delimited[0].span), "abc");

  auto fixed32 = walk_all({0x0D, 0x00, 0x00, 0x80, 0x3F});
  ASSERT_EQ(fixed32.size(), 1u);
  EXPECT_EQ(fixed32[0].wire_type, kWireFixed32);
  // The walker delivers raw bits: 1065353216 is 0x3F800000, the float 1.0.
  EXPECT_EQ(fixed32[0].value, 1065353216u);

  auto fixed64 = walk_all({0x09, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(fixed64.size(), 1u);
  EXPECT_EQ(fixed64[0].wire_type, kWireFixed64);
  EXPECT_EQ(fixed64[0].value, 0x0807060504030201u);

  // Field number 0 is delivered like any other; the walker doesn't judge numbers.
  auto zero = walk_all({0x00, 0x00});
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].number, 0u);
  EXPECT_EQ(zero[0].value, 0u);
}

TEST(ProtobufReader, LengthsPastTheMessageAreTruncated) {
  // The length asks for 5 bytes where one is left.
  EXPECT_EQ(onnx_error_of({0x0A, 0x05, 0x61}), "truncated protobuf");
  // The sub-message's own end counts, even when the buffer holds the bytes.
  EXPECT_EQ(onnx_error_of({0x0A, 0x05, 0x61, 0, 0, 0, 0, 0}, 3), "truncated protobuf");
  // A 2 GB length and a length beyond 64 bits.
  EXPECT_EQ(onnx_error_of({0x0A, 0x80, 0x80, 0x80, 0x80, 0x08, 0x00}), "truncated protobuf");
  EXPECT_EQ(onnx_error_of({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x7F, 0x00}),
            "truncated protobuf");
}

TEST(ProtobufReader, UnknownWireTypesFailAtTheirField) {
  for (std::uint8_t wire : {3, 4, 6, 7}) {
    // Field 1 with a good varint comes first, then a key for field 1 with the bad wire type.
    const ByteVector bytes = {0x08, 0x01, static_cast<std::uint8_t>(0x08 | wire)};
    FieldWalker walker(bytes);
    ASSERT_TRUE(walker.next().has_value());  // the field before the bad one
    try {
      walker.next();
      FAIL() << "wire type " << int(wire) << " accepted";
    } catch (const OnnxError& error) {
      EXPECT_EQ(std::string(error.what()), "protobuf wire type " + std::to_string(wire));
    }
    // After the throw the walk is over, so a caller that catches the error can't read on from the
    // middle of the bad field.
    EXPECT_FALSE(walker.next().has_value());
  }
}

TEST(ProtobufReader, AVarintOffTheBufferIsAnIndexError) {
  // The three cases end before the value, inside the value and inside the key.
  EXPECT_THROW(walk_all({0x08}), ReadPastEnd);
  EXPECT_THROW(walk_all({0x08, 0x80}), ReadPastEnd);
  EXPECT_THROW(walk_all({0x80}), ReadPastEnd);
}

TEST(ProtobufReader, FixedWidthFieldsShortOfTheBufferUseWhatIsThere) {
  // Six of the eight bytes are absent and count as zero, leaving 0x0201.
  auto fields = walk_all({0x09, 0x01, 0x02});
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].value, 0x0201u);
}

TEST(ProtobufReader, StrictWalksRefuseOverlongVarintsAndCutFixedValues) {
  auto fault_of = [](const ByteVector& bytes, std::size_t end) {
    FieldWalker walker(bytes, 0, end, Strictness::kStrict);
    try {
      while (walker.next()) {
      }
    } catch (const WireFormatError& error) {
      return error.fault();
    }
    return WireFault::kUnknownWireType;  // stands for "no fault" in this table
  };
  // Nine bytes of 0xFF fill 63 bits and the final 0x01 sets bit 63: the largest value a strict
  // walk accepts.
  const ByteVector ten_ones = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  FieldWalker accepted(ten_ones, Strictness::kStrict);
  EXPECT_EQ(accepted.next()->value, ~0ull);
  ByteVector ten_two = ten_ones;
  // 0x02 in the tenth byte would be bit 64, which doesn't fit.
  ten_two.back() = 0x02;
  EXPECT_EQ(fault_of(ten_two, ten_two.size()), WireFault::kVarintTooLong);
  const ByteVector fixed = {0x09, 1, 2, 3, 4, 5, 6, 7, 8};
  // The buffer holds all eight value bytes, but only four lie before the end at 5, and a strict
  // walk goes by the end.
  EXPECT_EQ(fault_of(fixed, 5), WireFault::kFixedPastEnd);
  // The lenient walk keeps the low bits and reads what is there.
  EXPECT_EQ(walk_all(ten_two).size(), 1u);
  EXPECT_EQ(walk_all(fixed, 0, 5).size(), 1u);
}

TEST(ProtobufReader, SignedAndPackedIntegers) {
  EXPECT_EQ(to_signed(~0ull), -1);
  EXPECT_EQ(to_signed(1ull << 63), INT64_MIN);
  EXPECT_EQ(to_signed((1ull << 63) - 1), INT64_MAX);
  // The first ten bytes encode -1 as 64 set bits; the last byte is a separate value, 2.
  ByteVector packed = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
  EXPECT_EQ(read_varints(packed, {0, packed.size()}), (std::vector<std::int64_t>{-1, 2}));
  EXPECT_TRUE(read_varints(packed, {3, 3}).empty());
}

TEST(ProtobufReader, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    ByteVector bytes;
    std::string text;
  };
  // In the surrogate case A0 is above the limit of 9F that follows ED, so ED is replaced alone,
  // and A0 and 80, which can't start a sequence, get one replacement each. The last case is well
  // formed and must come through unchanged.
  const std::vector<Case> cases = {
      {{0xFF}, "\xEF\xBF\xBD"},
      {{'a', 0xE2, 0x82}, "a\xEF\xBF\xBD"},                          // truncated sequence
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {{0xC3, 0xA9, 0x80}, "\xC3\xA9\xEF\xBF\xBD"},
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_string(c.bytes, {0, c.bytes.size()}), c.text);
}

}  // namespace
}  // namespace yarvel::engine::onnx
