// The MessagePack and NumPy-array codecs against Debian's msgpack, msgpack-numpy and NumPy.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <cmath>
#include <functional>

#include "app/remote_policy/msgpack.h"
#include "app/remote_policy/ndarray.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::fromHex;
using test::runReference;

MsgPack str(const std::string& s) { return MsgPack::string(s); }
MsgPack uint(std::uint64_t v) { return MsgPack::unsignedInteger(v); }

// The sizes asked for here stay at 16 or below, so each item is a one-byte fixint and a difference
// in the encoding can only come from the array header.
MsgPack range(int n) {
  MsgPack::Array items;
  for (int i = 0; i < n; ++i) items.push_back(uint(i));
  return MsgPack::array(items);
}

// The list is built on the first call and then shared, so callers get a reference that stays valid
// for the whole run. Each name must match a key in the reference script's output, and adding a
// case on one side alone breaks the size check in the first test. The nested message has to stay
// last, because the truncation test takes it with cases().back().
const std::vector<std::pair<std::string, MsgPack>>& cases() {
  static const std::vector<std::pair<std::string, MsgPack>> kCases = [] {
    std::vector<std::pair<std::string, MsgPack>> c;
    c.push_back({"int 5", MsgPack::integer(5)});
    c.push_back({"int -1", MsgPack::integer(-1)});
    // Each negative value here needs the next wider form: -33 is just below the fixint range of
    // -32 to -1 and takes int8, -129 takes int16, -40000 takes int32 and -2^40 takes int64.
    c.push_back({"int -33", MsgPack::integer(-33)});
    c.push_back({"int -129", MsgPack::integer(-129)});
    c.push_back({"int -40000", MsgPack::integer(-40000)});
    c.push_back({"int -2^40", MsgPack::integer(-(std::int64_t{1} << 40))});
    // The unsigned values sit at the width limits: 127 is the last positive fixint, so 128 needs
    // uint8, 65535 is the last value for uint16, 65536 needs uint32 and 2^32 needs uint64.
    c.push_back({"uint 128", uint(128)});
    c.push_back({"uint 65535", uint(65535)});
    c.push_back({"uint 65536", uint(65536)});
    c.push_back({"uint 2^32", uint(std::uint64_t{1} << 32)});
    c.push_back({"uint max", uint(~std::uint64_t{0})});
    // The same number is written as float32 and as float64 to show that the encoder keeps the
    // width it was given and doesn't shrink a double that would fit.
    c.push_back({"float 1.0", MsgPack::float32(1.0f)});
    c.push_back({"double 1.0", MsgPack::float64(1.0)});
    c.push_back({"double -0.1", MsgPack::float64(-0.1)});
    c.push_back({"true", MsgPack::boolean(true)});
    c.push_back({"nil", MsgPack::null()});
    // 31 bytes is the longest fixstr, so 32 moves to str8, 300 to str16 and 70000 to str32.
    c.push_back({"str 31", str(std::string(31, 'a'))});
    c.push_back({"str 32", str(std::string(32, 'b'))});
    c.push_back({"str 300", str(std::string(300, 'c'))});
    c.push_back({"str 70000", str(std::string(70000, 'd'))});
    // The length in a string header counts UTF-8 bytes, not characters, which only text outside
    // ASCII can show.
    c.push_back({"str utf8", str("π0 · ünï")});
    c.push_back({"bin 0", MsgPack::binary({})});
    c.push_back({"bin 300", MsgPack::binary(Bytes(300, 1))});
    c.push_back({"bin 70000", MsgPack::binary(Bytes(70000, 2))});
    c.push_back({"array 15", range(15)});
    c.push_back({"array 16", range(16)});
    // More than 65535 elements forces the array32 header. The elements are all zero, so each adds
    // one byte.
    c.push_back({"array 70000", MsgPack::array(MsgPack::Array(70000, uint(0)))});
    c.push_back({"map 0", MsgPack::map({})});
    std::vector<std::pair<std::string, MsgPack>> sixteen;
    for (int i = 0; i < 16; ++i) {
      char key[8];
      // The zero padding gives k00 to k15, so alphabetical order and insertion order are the same.
      // Each key is three characters and a terminator, which fits the buffer.
      std::snprintf(key, sizeof key, "k%02d", i);
      sixteen.push_back({key, uint(i)});
    }
    // A fixmap holds at most 15 pairs, so 16 is the smallest map that needs the map16 header.
    c.push_back({"map 16", MsgPack::dict(sixteen)});
    // Payloads of 1 and 16 bytes have their own fixext headers. 3 bytes has none and falls to
    // ext8, and 300 bytes needs ext16.
    c.push_back({"ext 1", MsgPack::ext(5, {1})});
    c.push_back({"ext 3", MsgPack::ext(5, {1, 2, 3})});
    c.push_back({"ext 16", MsgPack::ext(2, Bytes(16, 0))});
    c.push_back({"ext 300", MsgPack::ext(7, Bytes(300, 9))});
    c.push_back({"nested",
                 MsgPack::dict({{"endpoint", str("get_action")},
                                {"data", MsgPack::dict({{"observation",
                                                         MsgPack::dict({{"a", MsgPack::array({uint(1), MsgPack::float64(2.5), MsgPack::null()})}})},
                                                        {"options", MsgPack::null()}})}})});
    return c;
  }();
  return kCases;
}

TEST(MsgPackCodec, EncodesByteForByteLikePythonMsgpackAndReadsItsBytesBack) {
  const auto reference = runReference("codec_reference.py", {"msgpack"});
  // Equal sizes here, together with the lookup of each name below, mean that neither side has a
  // case the other lacks.
  ASSERT_EQ(reference.size(), cases().size());
  for (const auto& [name, value] : cases()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(reference.count(name));
    const Bytes expected = fromHex(reference.at(name).value("hex").toString());
    EXPECT_EQ(value.encoded(), expected);
    MsgPackReader reader(expected);
    const MsgPack decoded = reader.value();
    // The reader must stop exactly at the end. A value that decoded correctly but left bytes over
    // would make the next read start in the wrong place.
    EXPECT_EQ(reader.position(), expected.size());
    // The decoded value is compared by its encoding and not with the original, because "int 5"
    // comes back as an unsigned value, which doesn't equal the signed one.
    EXPECT_EQ(decoded.encoded(), expected);
  }
}

TEST(MsgPackCodec, ReadsCasesAndReadersAsSpecified) {
  // Positive fixints read back as uint, which is not equal to int.
  EXPECT_EQ(MsgPackReader(Bytes{0x05}).value(), uint(5));
  EXPECT_FALSE(MsgPackReader(Bytes{0x05}).value() == MsgPack::integer(5));
  EXPECT_EQ(MsgPackReader(Bytes{0xFF}).value(), MsgPack::integer(-1));
  EXPECT_FALSE(uint(0).isTrue());
  EXPECT_FALSE(str("true").isTrue());
  // NaN counts as true because it isn't zero, whereas the text "true" above doesn't count,
  // whatever it says.
  EXPECT_TRUE(MsgPack::float64(NAN).isTrue());
  // Only a float64 with no fraction converts to an integer here: 2.5 has a fraction, and a float32
  // is refused even when it is whole.
  EXPECT_FALSE(MsgPack::float64(2.5).integerValue());
  EXPECT_FALSE(MsgPack::float32(2.0f).integerValue());
  EXPECT_EQ(MsgPack::float64(2.0).integerValue(), 2);
  // 2^64-1 doesn't fit a signed 64-bit result, so the conversion gives nothing instead of wrapping
  // to -1.
  EXPECT_FALSE(uint(~std::uint64_t{0}).integerValue());
  EXPECT_EQ(MsgPack::boolean(true).number(), 1.0);

  const MsgPack binaryKeyed = MsgPack::bytesKeyed({{"data", uint(1)}, {"data", uint(2)}});
  ASSERT_NE(binaryKeyed.find("data"), nullptr);
  EXPECT_EQ(*binaryKeyed.find("data"), uint(1));  // the first of duplicate keys
  EXPECT_EQ(binaryKeyed.keys(), (std::vector<std::string>{"data", "data"}));
  // One byte of map header, then for each pair a two-byte bin8 header, four key bytes and a
  // one-byte value: 15 in all. String keys would need only a one-byte header each and give 13.
  EXPECT_EQ(binaryKeyed.encoded().size(), 1 + 2 * (2 + 4 + 1));
}

TEST(MsgPackCodec, HostileInputGivesWordedErrorsWithoutLargeAllocations) {
  using Code = MsgPackDecodeError::Code;
  Bytes deep;
  // Each round opens a one-pair map and writes its key "k", so the next round becomes that map's
  // value. The nil added after the loop completes the innermost map, which leaves the depth as the
  // only reason to refuse this input.
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x81, 0xA1, 'k'});
  deep.push_back(0xC0);
  struct Case {
    const char* name;
    Bytes bytes;
    Code code;
  };
  // The length cases pair a header that claims a huge count with a few bytes of content. The claim
  // of 4096 elements is there because a modest count must be refused as well, not just the extreme
  // ones.
  const std::vector<Case> table = {
      {"map nested 10,000 deep", deep, Code::LimitExceeded},
      {"array32 claiming 2^32-1 elements", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}, Code::Truncated},
      {"array claiming 4096 elements", {0xDD, 0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03}, Code::Truncated},
      {"map32 claiming 2^32-1 pairs", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}, Code::Truncated},
      {"bin32 claiming 4 GiB", {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, Code::Truncated},
      {"str32 claiming 4 GiB", {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, Code::Truncated},
      {"ext32 claiming 4 GiB", {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Code::Truncated},
      {"reserved byte", {0xC1}, Code::BadByte},
      {"string that isn't UTF-8", {0xA2, 0xFF, 0xFE}, Code::BadString},
      {"empty input", {}, Code::Truncated},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    try {
      decodePeerMsgPack(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const MsgPackDecodeError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_NE(std::string(error.what()).find("MessagePack"), std::string::npos);
    }
  }
  // Every cut of a real frame is refused, never read past its end.
  const Bytes frame = cases().back().second.encoded();
  // The loop stops one short of the full frame, which would decode. Each shorter prefix, the empty
  // one included, lacks part of the outer map and must throw.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    Bytes cut(frame.begin(), frame.begin() + n);
    EXPECT_THROW(decodePeerMsgPack(cut), MsgPackDecodeError) << n;
  }
}

TEST(MsgPackCodec, LimitsOfTheReader) {
  const Bytes scalar = {0x01};
  // The second argument limits nesting. A lone scalar fits in a depth of 1, but an array with one
  // element already needs more.
  EXPECT_EQ(MsgPackReader(scalar, 1).value(), uint(1));
  const Bytes nested = {0x91, 0x01};
  EXPECT_THROW(MsgPackReader(nested, 1).value(), MsgPackDecodeError);
  const Bytes two = {0x92, 0x01, 0x02};
  const Bytes three = {0x93, 0x01, 0x02, 0x03};
  // The third argument is a budget that admits 3 and refuses 4. The array of two is three values
  // in three bytes, counting the array itself, and the array of three is four of each. Going over
  // it is reported as Truncated, just like input that ends early.
  EXPECT_NO_THROW(MsgPackReader(two, MsgPackReader::kUnlimited, 3).value());
  try {
    MsgPackReader(three, MsgPackReader::kUnlimited, 3).value();
    ADD_FAILURE();
  } catch (const MsgPackDecodeError& error) {
    EXPECT_EQ(error.code(), MsgPackDecodeError::Code::Truncated);
  }
}

TEST(NDArrayCodec, WritesTheMsgpackNumpyAndOpenpiFormsByteForByte) {
  const auto reference = runReference("codec_reference.py", {"arrays"});
  const NDArray floats = NDArray::float32({1, 2, 3});
  EXPECT_EQ(floats.dtype, "<f4");
  EXPECT_EQ(floats.shape, std::vector<std::int64_t>{3});
  EXPECT_EQ(floats.data.size(), 12u);
  Bytes image(18);
  // Each byte differs from the others, so a swapped axis or a shifted offset would show up in the
  // comparison.
  for (int i = 0; i < 18; ++i) image[i] = static_cast<std::uint8_t>(i);
  const NDArray bytes = NDArray::uint8(image, {2, 3, 3});
  const std::vector<std::pair<std::string, MsgPack>> table = {
      {"msgpack-numpy f4", floats.msgpackNumpy()},
      {"msgpack-numpy u1", bytes.msgpackNumpy()},
      {"openpi f4", floats.openpi()},
      {"openpi u1", bytes.openpi()},
  };
  for (const auto& [name, value] : table) {
    SCOPED_TRACE(name);
    const Bytes expected = fromHex(reference.at(name).value("hex").toString());
    EXPECT_EQ(value.encoded(), expected);
    // The same reader must recognise both map forms without being told which one it gets.
    const auto back = NDArray::fromMsgPack(MsgPackReader(expected).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, name.ends_with("f4") ? floats : bytes);
  }
  // A map whose marker is set but whose data is a string falls through to absent.
  EXPECT_FALSE(NDArray::fromMsgPack(MsgPack::dict({{"__ndarray__", MsgPack::boolean(true)},
                                                   {"data", str("xyz")},
                                                   {"dtype", str("<f4")},
                                                   {"shape", MsgPack::array({})}})));
}

TEST(NDArrayCodec, ReadsNumpyNpyFilesOfEveryElementType) {
  const auto reference = runReference("codec_reference.py", {"arrays"});
  for (const auto& [name, object] : reference) {
    // The script's "arrays" output also holds the msgpack-numpy and openpi entries used by the
    // test above, so those are skipped by name.
    if (!name.starts_with("npy")) continue;
    SCOPED_TRACE(name);
    const auto array = NDArray::fromNpy(fromHex(object.value("hex").toString()));
    if (name == "npy fortran") {
      EXPECT_FALSE(array);  // column-major arrays are refused
      continue;
    }
    ASSERT_TRUE(array);
    EXPECT_EQ(array->dtype, object.value("dtype").toString().toStdString());
    std::vector<std::int64_t> shape;
    for (const auto& d : object.value("shape").toArray()) shape.push_back(d.toInteger());
    EXPECT_EQ(array->shape, shape);
    // A complex array loads with its dtype and shape intact. Only turning it into floats fails,
    // and the failure carries the dtype so that a message can name it.
    if (name == "npy <c8") {
      try {
        array->floats();
        ADD_FAILURE();
      } catch (const NDArrayFailure& failure) {
        EXPECT_EQ(failure.code(), NDArrayFailure::Code::UnsupportedDType);
        EXPECT_EQ(failure.dtype(), "<c8");
      }
      continue;
    }
    const std::vector<float> values = array->floats();
    const QJsonArray expected = object.value("values").toArray();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
      // JSON numbers are doubles, so the expected value is narrowed to float first; otherwise a
      // value like 0.1 would never compare equal.
      EXPECT_EQ(values[i], static_cast<float>(expected[i].toDouble())) << i;
    }
  }
  const auto chunk = NDArray::fromNpy(fromHex(reference.at("npy 1x50x7").value("hex").toString()));
  ASSERT_TRUE(chunk);
  // A leading batch dimension of 1 is dropped, so 1x50x7 becomes 50 rows of 7 values.
  const Rows rows = chunk->rows();
  EXPECT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0].size(), 7u);
}

TEST(NDArrayCodec, ElementsAndRowsRefuseWhatDoesNotFit) {
  using Code = NDArrayFailure::Code;
  struct Case {
    NDArray array;
    // Each case sets exactly one of these two: the values when the conversion should work, or the
    // failure code when it should throw.
    std::optional<std::vector<float>> values;
    std::optional<Code> failure;
  };
  // An empty shape skips the element count check, which is why two bool bytes with no shape give
  // two values. The data must still divide evenly into elements: 10 bytes is not a multiple of 4,
  // and a 2x2 float32 array needs 16 bytes, not 12. Complex data with no bytes gives an empty
  // result, not an unsupported dtype.
  const std::vector<Case> table = {
      {{">f4", {}, {0x3F, 0x80, 0x00, 0x00}}, std::vector<float>{1.0f}, {}},
      {{"<i2", {}, {0xFF, 0xFF}}, std::vector<float>{-1.0f}, {}},
      {{"|b1", {}, {0x00, 0x01}}, std::vector<float>{0.0f, 1.0f}, {}},
      {{"<c8", {}, {}}, std::vector<float>{}, {}},
      {{"<f4", {}, Bytes(10)}, {}, Code::SizeMismatch},
      {{"<f4", {2, 2}, Bytes(12)}, {}, Code::SizeMismatch},
      // A shape claiming 2^40 elements over a few bytes, and one whose product overflows.
      {{"<f4", {std::int64_t{1} << 40}, Bytes(8)}, {}, Code::SizeMismatch},
      {{"<f4", {std::int64_t{1} << 40, std::int64_t{1} << 40}, Bytes(8)}, {}, Code::SizeMismatch},
      {{"f", {}, Bytes(4)}, {}, Code::UnsupportedDType},
      {{"", {}, Bytes(4)}, {}, Code::UnsupportedDType},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.array.dtype);
    if (c.values) {
      EXPECT_EQ(c.array.floats(), *c.values);
    } else {
      try {
        c.array.floats();
        ADD_FAILURE();
      } catch (const NDArrayFailure& failure) {
        EXPECT_EQ(failure.code(), *c.failure);
      }
    }
  }
  // A one-dimensional array is a single row, so seven values are one action and not seven.
  EXPECT_EQ(NDArray::float32(std::vector<float>(7, 1)).rows().size(), 1u);
  EXPECT_EQ(NDArray::float32(std::vector<float>(70, 1), std::vector<std::int64_t>{10, 7}).rows().size(), 10u);
  // Rows without values are left out altogether: a 10x0 array gives no rows, not ten empty ones.
  EXPECT_TRUE(NDArray::float32({}, std::vector<std::int64_t>{10, 0}).rows().empty());
  // With a batch of 2 the result is still 50 rows, not 100, so the batches aren't joined end to
  // end.
  EXPECT_EQ(NDArray::float32(std::vector<float>(700, 1), std::vector<std::int64_t>{2, 50, 7}).rows().size(), 50u);
  // The JSON form without a shape skips the shape comparison.
  const auto json = NDArray::fromJsonNumpy(QJsonObject{{"__numpy__", "AACAPw=="}, {"dtype", "<f4"}});
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->shape.empty());
  EXPECT_EQ(json->floats(), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace yarvel::app::remote_policy
