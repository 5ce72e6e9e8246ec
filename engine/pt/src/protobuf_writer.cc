/*
 * Encodes protobuf fields as byte strings, each a key followed by its value, for callers to
 * concatenate.
 */
#include "pt/protobuf_writer.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace yarvel::engine::pt::protobuf {

// Writes seven bits at a time, lowest first, with the high bit marking that more follow: 300
// becomes AC 02, and 0 a single zero byte.
std::string varint(std::uint64_t n) {
  std::string out;
  for (;;) {
    const auto b = static_cast<char>(n & 0x7F);
    n >>= 7;
    if (n == 0) {
      out += b;
      return out;
    }
    out += static_cast<char>(b | 0x80);
  }
}

std::string key(std::uint64_t field, std::uint32_t wire) { return varint((field << 3) | wire); }

// A negative value is sign-extended to 64 bits and takes ten varint bytes.
std::string int_field(std::uint64_t field, std::int64_t v) {
  return key(field, 0) + varint(static_cast<std::uint64_t>(v));
}

std::string bytes_field(std::uint64_t field, std::string_view b) {
  return key(field, 2) + varint(b.size()) + std::string(b);
}

std::string float_field(std::uint64_t field, double v) {
  const auto f = static_cast<float>(v);
  // A finite double beyond float range, such as 1e39, throws; an infinity passes through.
  if (std::isinf(f) && !std::isinf(v))
    throw std::overflow_error("float too large to pack with f format");
  char bytes[4];
  std::memcpy(bytes, &f, 4);
  return key(field, 5) + std::string(bytes, 4);
}

}  // namespace yarvel::engine::pt::protobuf
