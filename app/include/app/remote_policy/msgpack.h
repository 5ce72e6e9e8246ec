// The studio's MessagePack value with its encoder and a bounded decoder.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace yarvel::app::remote_policy {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);

class MsgPack {
 public:
  enum class Kind { Bool, Int, UInt, Float, Double, String, Binary, Array, Map, Ext, Null };
  struct Pair;
  struct Ext {
    std::int8_t type = 0;
    Bytes data;
    bool operator==(const Ext&) const = default;
  };
  using Array = std::vector<MsgPack>;
  using Map = std::vector<Pair>;

  MsgPack() = default;  // null
  static MsgPack null() { return {}; }
  static MsgPack boolean(bool v) { return MsgPack(Payload(v)); }
  static MsgPack integer(std::int64_t v) { return MsgPack(Payload(v)); }
  static MsgPack unsignedInteger(std::uint64_t v) { return MsgPack(Payload(v)); }
  static MsgPack float32(float v) { return MsgPack(Payload(v)); }
  static MsgPack float64(double v) { return MsgPack(Payload(v)); }
  static MsgPack string(std::string v) { return MsgPack(Payload(std::move(v))); }
  static MsgPack binary(Bytes v) { return MsgPack(Payload(std::move(v))); }
  static MsgPack array(Array v) { return MsgPack(Payload(std::move(v))); }
  static MsgPack map(Map v) { return MsgPack(Payload(std::move(v))); }
  static MsgPack ext(std::int8_t type, Bytes data) { return MsgPack(Payload(Ext{type, std::move(data)})); }
  // Maps from (text, value) pairs in order: with string keys, or with binary keys holding the
  // text's UTF-8 bytes (the form NumPy-array maps use).
  static MsgPack dict(std::vector<std::pair<std::string, MsgPack>> entries);
  static MsgPack bytesKeyed(std::vector<std::pair<std::string, MsgPack>> entries);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool operator==(const MsgPack& other) const { return payload_ == other.payload_; }

  // Typed access; absent (null pointer) for another case.
  const std::string* asString() const { return std::get_if<std::string>(&payload_); }
  const Bytes* asBinary() const { return std::get_if<Bytes>(&payload_); }
  const Array* asArray() const { return std::get_if<Array>(&payload_); }
  const Map* asMap() const { return std::get_if<Map>(&payload_); }
  const bool* asBool() const { return std::get_if<bool>(&payload_); }

  // Readers that give an absent result instead of failing.
  bool isTrue() const;
  std::optional<double> number() const;
  std::optional<std::int64_t> integerValue() const;
  // A string, or binary bytes that are valid UTF-8.
  std::optional<std::string> text() const;
  // Keys that are strings, or binary values that are valid UTF-8, in map order.
  std::vector<std::string> keys() const;
  // The first pair whose key is the string `key` or binary of its bytes.
  const MsgPack* find(std::string_view key) const;

  void encode(Bytes& out) const;
  Bytes encoded() const;

 private:
  using Payload = std::variant<bool, std::int64_t, std::uint64_t, float, double, std::string,
                               Bytes, Array, Map, Ext, std::monostate>;
  explicit MsgPack(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_ = std::monostate{};
};

struct MsgPack::Pair {
  MsgPack key;
  MsgPack value;
  bool operator==(const Pair&) const = default;
};

// Decoding failures; the text names the fault for the user's message.
class MsgPackDecodeError : public std::runtime_error {
 public:
  enum class Code { BadByte, Truncated, BadString, LimitExceeded };
  MsgPackDecodeError(Code code, std::uint8_t byte = 0);
  Code code() const { return code_; }
  std::uint8_t byte() const { return byte_; }

 private:
  Code code_;
  std::uint8_t byte_;
};

// The decoder's cursor over one buffer, with a nesting limit and a budget of values.
class MsgPackReader {
 public:
  static constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
  MsgPackReader(const std::uint8_t* data, std::size_t size, std::int64_t maxDepth = kUnlimited,
                std::int64_t budget = kUnlimited);
  explicit MsgPackReader(const Bytes& bytes, std::int64_t maxDepth = kUnlimited,
                         std::int64_t budget = kUnlimited)
      : MsgPackReader(bytes.data(), bytes.size(), maxDepth, budget) {}

  MsgPack value();
  std::size_t position() const { return position_; }

 private:
  std::uint8_t byte();
  std::uint64_t uint(int size);
  Bytes take(std::uint64_t n);
  std::string str(std::uint64_t n);
  MsgPack arr(std::uint64_t n);
  MsgPack map(std::uint64_t n);
  void need(std::uint64_t n) const;

  const std::uint8_t* data_;
  std::size_t size_;
  std::int64_t maxDepth_;
  std::int64_t budget_;
  std::int64_t depth_ = 0;
  std::size_t position_ = 0;
};

// Nesting allowed for data from a policy server: deep enough for any real reply, shallow
// enough that a hostile one cannot exhaust the stack.
constexpr std::int64_t kPeerMaxDepth = 512;

// One value from bytes a peer sent, under kPeerMaxDepth.
MsgPack decodePeerMsgPack(const Bytes& bytes);

bool isValidUtf8(const std::uint8_t* data, std::size_t size);

}  // namespace yarvel::app::remote_policy
