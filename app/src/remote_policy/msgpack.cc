/*
 * Builds, queries, encodes and decodes MessagePack values, held as a tree in which a map is an
 * ordered list of pairs. Encoding walks the tree and appends to one buffer, choosing the shortest
 * header for integers, lengths and counts. Decoding moves a single position through the input:
 * value() reads a head byte and hands containers to arr() and map(), which call value() again for
 * their contents. Reads check the remaining bytes first, and a depth limit and a budget of values
 * bound the recursion, so malformed input ends in MsgPackDecodeError.
 */
#include "app/remote_policy/msgpack.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <cmath>
#include <cstring>

namespace yarvel::app::remote_policy {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool isValidUtf8(const std::uint8_t* data, std::size_t size) {
  // Qt's decoder refuses overlong forms, surrogates and cut sequences, as MessagePack requires.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() is lazy: the conversion runs only when its result becomes a QString. Without this
  // variable hasError() would have nothing to report.
  [[maybe_unused]] const QString text =
      decoder.decode(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  return !decoder.hasError();
}

// Keys become MessagePack strings in the given order. Duplicates are kept, and find() then returns
// the first.
MsgPack MsgPack::dict(std::vector<std::pair<std::string, MsgPack>> entries) {
  Map pairs;
  pairs.reserve(entries.size());
  for (auto& [key, value] : entries) pairs.push_back({string(key), std::move(value)});
  return map(std::move(pairs));
}

// Same as dict(), but the keys are written as binary, for peers whose maps are keyed by bytes.
// find() matches both kinds.
MsgPack MsgPack::bytesKeyed(std::vector<std::pair<std::string, MsgPack>> entries) {
  Map pairs;
  pairs.reserve(entries.size());
  for (auto& [key, value] : entries) pairs.push_back({binary(toBytes(key)), std::move(value)});
  return map(std::move(pairs));
}

// Zero is false and other numbers, NaN included, are true. Strings, containers and null are false
// even when they hold something, unlike truth in Python.
bool MsgPack::isTrue() const {
  if (const bool* b = asBool()) return *b;
  if (auto n = number(); n && kind() != Kind::Bool) return *n != 0.0 || std::isnan(*n);
  return false;
}

// Integers beyond 2^53 may be rounded; integerValue() is the exact way to read them.
std::optional<double> MsgPack::number() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(payload_) ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(payload_));
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(payload_));
    case Kind::Float: return static_cast<double>(std::get<float>(payload_));
    case Kind::Double: return std::get<double>(payload_);
    default: return std::nullopt;
  }
}

// Gives a result only when the value fits without loss: a double of 3.0 gives 3, while 3.5, NaN or
// an unsigned value above the int64 maximum gives nothing. Bools and 32-bit floats give nothing
// either, though number() accepts them.
std::optional<std::int64_t> MsgPack::integerValue() const {
  switch (kind()) {
    case Kind::Int: return std::get<std::int64_t>(payload_);
    case Kind::UInt: {
      const auto v = std::get<std::uint64_t>(payload_);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
      return static_cast<std::int64_t>(v);
    }
    case Kind::Double: {
      const double v = std::get<double>(payload_);
      // 2^63 is exactly representable; everything below it that is integral fits.
      if (!std::isfinite(v) || v != std::trunc(v) || v < -9223372036854775808.0 ||
          v >= 9223372036854775808.0) {
        return {};
      }
      // The range test has to come first, because casting a double outside the int64 range is
      // undefined behaviour.
      return static_cast<std::int64_t>(v);
    }
    default: return std::nullopt;
  }
}

// Binary counts as text when it is valid UTF-8, so names sent as bytes read like strings. A String
// is returned without a check.
std::optional<std::string> MsgPack::text() const {
  if (const std::string* s = asString()) return *s;
  if (const Bytes* b = asBinary(); b && isValidUtf8(b->data(), b->size())) {
    return std::string(b->begin(), b->end());
  }
  return std::nullopt;
}

// Keys that aren't text are skipped, so the result can be shorter than the map.
std::vector<std::string> MsgPack::keys() const {
  std::vector<std::string> out;
  if (const Map* m = asMap()) {
    for (const Pair& pair : *m) {
      if (auto t = pair.key.text()) out.push_back(std::move(*t));
    }
  }
  return out;
}

// String and binary keys match by content, and the first match wins. The pointer leads into this
// value's own map and dies with it. A key that is present with a null value gives a non-null
// pointer, while a missing key or a value that isn't a map gives nullptr.
const MsgPack* MsgPack::find(std::string_view key) const {
  const Map* m = asMap();
  if (!m) return nullptr;
  for (const Pair& pair : *m) {
    if (const std::string* s = pair.key.asString(); s && *s == key) return &pair.value;
    if (const Bytes* b = pair.key.asBinary();
        b && b->size() == key.size() && std::equal(b->begin(), b->end(), key.begin())) {
      return &pair.value;
    }
  }
  return nullptr;
}

namespace {

// Writes the low size bytes, most significant first: 0x1234 with size 2 gives 12 34. Higher bits
// are dropped, which is what lets negative numbers be passed in as 64-bit two's complement.
void putBig(Bytes& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the narrowest form that holds the value: 100 is the single byte 64, 200 is CC C8, and 300
// is CD 01 2C.
void putUnsigned(Bytes& out, std::uint64_t v) {
  if (v <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    out.push_back(0xCC), putBig(out, v, 1);
  } else if (v <= 0xFFFF) {
    out.push_back(0xCD), putBig(out, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out.push_back(0xCE), putBig(out, v, 4);
  } else {
    out.push_back(0xCF), putBig(out, v, 8);
  }
}

// A length with the three wider header bytes of its family (8, 16, 32-bit fields).
void putLength(Bytes& out, std::uint64_t n, std::uint8_t b8, std::uint8_t b16, std::uint8_t b32) {
  // A b8 of 0 marks a family without an 8-bit length, which is the case for arrays and maps. An
  // array of 20 therefore starts with DC 00 14.
  if (n <= 0xFF && b8 != 0) {
    out.push_back(b8), putBig(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(b16), putBig(out, n, 2);
  } else {
    out.push_back(b32), putBig(out, n, 4);
  }
}

}  // namespace

// Appends to out without clearing it, which is how containers write their elements straight after
// their own header.
void MsgPack::encode(Bytes& out) const {
  switch (kind()) {
    case Kind::Bool: out.push_back(std::get<bool>(payload_) ? 0xC3 : 0xC2); break;
    case Kind::Null: out.push_back(0xC0); break;
    case Kind::UInt: putUnsigned(out, std::get<std::uint64_t>(payload_)); break;
    case Kind::Int: {
      const std::int64_t v = std::get<std::int64_t>(payload_);
      // Non-negative numbers share the unsigned forms, so 5 gives the same byte whichever integer
      // kind holds it. The reader brings it back through unsignedInteger().
      if (v >= 0) {
        putUnsigned(out, static_cast<std::uint64_t>(v));
      } else if (v >= -32) {
        // The low byte is already the right head byte here: -1 is FF and -32 is E0.
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (v >= -128) {
        // The low byte carries the two's complement value: -100 is written as D0 9C.
        out.push_back(0xD0), putBig(out, static_cast<std::uint64_t>(v), 1);
      } else if (v >= -32768) {
        out.push_back(0xD1), putBig(out, static_cast<std::uint64_t>(v), 2);
      } else if (v >= -2147483648LL) {
        out.push_back(0xD2), putBig(out, static_cast<std::uint64_t>(v), 4);
      } else {
        out.push_back(0xD3), putBig(out, static_cast<std::uint64_t>(v), 8);
      }
      break;
    }
    case Kind::Float: {
      std::uint32_t bits;
      const float f = std::get<float>(payload_);
      // Copies the bit pattern, not the numeric value, and putBig() then fixes the byte order
      // whatever the host uses.
      std::memcpy(&bits, &f, 4);
      out.push_back(0xCA), putBig(out, bits, 4);
      break;
    }
    case Kind::Double: {
      std::uint64_t bits;
      const double d = std::get<double>(payload_);
      std::memcpy(&bits, &d, 8);
      out.push_back(0xCB), putBig(out, bits, 8);
      break;
    }
    case Kind::String: {
      const std::string& s = std::get<std::string>(payload_);
      if (s.size() <= 31) {
        // Up to 31 bytes, the length sits in the low five bits of the head byte: "abc" starts with
        // A3.
        out.push_back(static_cast<std::uint8_t>(0xA0 + s.size()));
      } else {
        putLength(out, s.size(), 0xD9, 0xDA, 0xDB);
      }
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case Kind::Binary: {
      const Bytes& b = std::get<Bytes>(payload_);
      putLength(out, b.size(), 0xC4, 0xC5, 0xC6);
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case Kind::Array: {
      const Array& a = std::get<Array>(payload_);
      if (a.size() <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x90 + a.size()));
      } else {
        putLength(out, a.size(), 0, 0xDC, 0xDD);
      }
      for (const MsgPack& v : a) v.encode(out);
      break;
    }
    case Kind::Map: {
      const Map& m = std::get<Map>(payload_);
      if (m.size() <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x80 + m.size()));
      } else {
        putLength(out, m.size(), 0, 0xDE, 0xDF);
      }
      // Pairs go out in stored order, each key right before its value, as the reader expects.
      for (const Pair& p : m) {
        p.key.encode(out);
        p.value.encode(out);
      }
      break;
    }
    case Kind::Ext: {
      const Ext& e = std::get<Ext>(payload_);
      const std::size_t n = e.data.size();
      // These five sizes have head bytes that imply the length. Others, 0 and 3 among them, need
      // an explicit length, so 3 bytes of data start with C7 03. The type byte follows in both
      // cases.
      if (n == 1) {
        out.push_back(0xD4);
      } else if (n == 2) {
        out.push_back(0xD5);
      } else if (n == 4) {
        out.push_back(0xD6);
      } else if (n == 8) {
        out.push_back(0xD7);
      } else if (n == 16) {
        out.push_back(0xD8);
      } else {
        putLength(out, n, 0xC7, 0xC8, 0xC9);
      }
      out.push_back(static_cast<std::uint8_t>(e.type));
      out.insert(out.end(), e.data.begin(), e.data.end());
      break;
    }
  }
}

Bytes MsgPack::encoded() const {
  Bytes out;
  encode(out);
  return out;
}

namespace {

// The byte is used only for BadByte, where its two halves index the hex digits: 0xC1 prints as C1.
std::string describe(MsgPackDecodeError::Code code, std::uint8_t byte) {
  static const char* kHex = "0123456789ABCDEF";
  switch (code) {
    case MsgPackDecodeError::Code::BadByte:
      return std::string("the MessagePack data holds the reserved byte 0x") + kHex[byte >> 4] +
             kHex[byte & 15];
    case MsgPackDecodeError::Code::Truncated:
      return "the MessagePack data ends early or declares more than it holds";
    case MsgPackDecodeError::Code::BadString:
      return "the MessagePack data holds a string that isn't UTF-8";
    case MsgPackDecodeError::Code::LimitExceeded:
      return "the MessagePack data nests deeper or holds more values than allowed";
  }
  return "the MessagePack data can't be read";
}

}  // namespace

MsgPackDecodeError::MsgPackDecodeError(Code code, std::uint8_t byte)
    : std::runtime_error(describe(code, byte)), code_(code), byte_(byte) {}

// Keeps the pointer without copying, so the input must outlive the reader.
MsgPackReader::MsgPackReader(const std::uint8_t* data, std::size_t size, std::int64_t maxDepth,
                             std::int64_t budget)
    : data_(data), size_(size), maxDepth_(maxDepth), budget_(budget) {}

// Compares with what is left instead of adding n to position_, so a huge n can't wrap round. This
// relies on position_ never passing size_, which holds because callers check before they advance.
void MsgPackReader::need(std::uint64_t n) const {
  if (n > size_ - position_) throw MsgPackDecodeError(MsgPackDecodeError::Code::Truncated);
}

std::uint8_t MsgPackReader::byte() {
  need(1);
  return data_[position_++];
}

// Reads 1 to 8 bytes, most significant first, undoing putBig(): 01 2C gives 300. The result is
// zero-extended, so signed callers must cast it to the width they read.
std::uint64_t MsgPackReader::uint(int size) {
  need(size);
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | data_[position_ + i];
  position_ += size;
  return v;
}

// The check comes before the allocation, so a declared length of 4 GB in a short input throws
// without reserving that memory.
Bytes MsgPackReader::take(std::uint64_t n) {
  need(n);
  Bytes out(data_ + position_, data_ + position_ + n);
  position_ += n;
  return out;
}

std::string MsgPackReader::str(std::uint64_t n) {
  need(n);
  // Checked on the input itself, so bad text is neither copied nor stepped over.
  if (!isValidUtf8(data_ + position_, n)) {
    throw MsgPackDecodeError(MsgPackDecodeError::Code::BadString);
  }
  std::string out(reinterpret_cast<const char*>(data_ + position_), n);
  position_ += n;
  return out;
}

MsgPack MsgPackReader::arr(std::uint64_t n) {
  // Each element takes at least one byte and one unit of budget, so a larger count can't succeed
  // and is refused at once, as Truncated in both cases. The cast is sound because value() found
  // budget_ above 0 before taking its unit.
  if (n > size_ - position_ || n > static_cast<std::uint64_t>(budget_)) {
    throw MsgPackDecodeError(MsgPackDecodeError::Code::Truncated);
  }
  MsgPack::Array items;
  // An element needs far more memory than its one byte of input, so the count alone isn't trusted
  // for the reservation; larger arrays grow as elements really arrive.
  items.reserve(std::min<std::uint64_t>(n, 256));
  for (std::uint64_t i = 0; i < n; ++i) items.push_back(value());
  return MsgPack::array(std::move(items));
}

MsgPack MsgPackReader::map(std::uint64_t n) {
  // A pair takes at least two bytes and two units of budget, hence the halves: with 5 bytes left,
  // at most 2 pairs are accepted.
  if (n > (size_ - position_) / 2 || n > static_cast<std::uint64_t>(budget_ / 2)) {
    throw MsgPackDecodeError(MsgPackDecodeError::Code::Truncated);
  }
  MsgPack::Map pairs;
  pairs.reserve(std::min<std::uint64_t>(n, 256));
  for (std::uint64_t i = 0; i < n; ++i) {
    MsgPack key = value();
    MsgPack item = value();
    pairs.push_back({std::move(key), std::move(item)});
  }
  return MsgPack::map(std::move(pairs));
}

// Reads one complete value, with everything nested in it. Depth counts the values open at the
// moment, so under a limit of 1 a lone number is read but an array holding a number is not.
MsgPack MsgPackReader::value() {
  if (depth_ >= maxDepth_ || budget_ <= 0) {
    throw MsgPackDecodeError(MsgPackDecodeError::Code::LimitExceeded);
  }
  // Never given back, so the budget limits the total number of values and not just those open at
  // once.
  --budget_;
  // Lowers the depth on return and on a throw alike, so siblings start from the same level.
  struct DepthGuard {
    std::int64_t& depth;
    explicit DepthGuard(std::int64_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(depth_);

  const std::uint8_t b = byte();
  // The tests rise in order, so each needs only its upper bound, and the mask leaves the count or
  // length: 93 is an array of 3 and A5 a string of 5 bytes. C0 to DF fall through to the switch.
  if (b <= 0x7F) return MsgPack::unsignedInteger(b);
  if (b <= 0x8F) return map(b & 0x0F);
  if (b <= 0x9F) return arr(b & 0x0F);
  if (b <= 0xBF) return MsgPack::string(str(b & 0x1F));
  if (b >= 0xE0) return MsgPack::integer(static_cast<std::int8_t>(b));
  switch (b) {
    case 0xC0: return MsgPack::null();
    case 0xC1: throw MsgPackDecodeError(MsgPackDecodeError::Code::BadByte, b);
    case 0xC2: return MsgPack::boolean(false);
    case 0xC3: return MsgPack::boolean(true);
    case 0xC4: return MsgPack::binary(take(uint(1)));
    case 0xC5: return MsgPack::binary(take(uint(2)));
    case 0xC6: return MsgPack::binary(take(uint(4)));
    case 0xC7:
    case 0xC8:
    case 0xC9: {
      // The length stands before the type byte, so it has to be read first.
      const std::uint64_t n = uint(b == 0xC7 ? 1 : b == 0xC8 ? 2 : 4);
      const auto type = static_cast<std::int8_t>(byte());
      return MsgPack::ext(type, take(n));
    }
    case 0xCA: {
      const auto bits = static_cast<std::uint32_t>(uint(4));
      float f;
      std::memcpy(&f, &bits, 4);
      return MsgPack::float32(f);
    }
    case 0xCB: {
      const std::uint64_t bits = uint(8);
      double d;
      std::memcpy(&d, &bits, 8);
      return MsgPack::float64(d);
    }
    case 0xCC: return MsgPack::unsignedInteger(uint(1));
    case 0xCD: return MsgPack::unsignedInteger(uint(2));
    case 0xCE: return MsgPack::unsignedInteger(uint(4));
    case 0xCF: return MsgPack::unsignedInteger(uint(8));
    // The cast to the width just read restores the sign: 9C is 156 as an unsigned byte and -100 as
    // int8_t.
    case 0xD0: return MsgPack::integer(static_cast<std::int8_t>(uint(1)));
    case 0xD1: return MsgPack::integer(static_cast<std::int16_t>(uint(2)));
    case 0xD2: return MsgPack::integer(static_cast<std::int32_t>(uint(4)));
    case 0xD3: return MsgPack::integer(static_cast<std::int64_t>(uint(8)));
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8: {
      // The head byte gives the size as a power of two: D4 is 1 byte, D6 is 4 and D8 is 16.
      const std::uint64_t n = std::uint64_t{1} << (b - 0xD4);
      const auto type = static_cast<std::int8_t>(byte());
      return MsgPack::ext(type, take(n));
    }
    case 0xD9: return MsgPack::string(str(uint(1)));
    case 0xDA: return MsgPack::string(str(uint(2)));
    case 0xDB: return MsgPack::string(str(uint(4)));
    case 0xDC: return arr(uint(2));
    case 0xDD: return arr(uint(4));
    case 0xDE: return map(uint(2));
    default: return map(uint(4));  // 0xDF
  }
}

// Reads the first value only; bytes after it aren't looked at.
MsgPack decodePeerMsgPack(const Bytes& bytes) {
  MsgPackReader reader(bytes, kPeerMaxDepth);
  return reader.value();
}

}  // namespace yarvel::app::remote_policy
