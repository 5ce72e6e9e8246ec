/*
 * Packs integer lists by storing the differences between neighbours in as few bytes as fit, then
 * running the result through LZ4, and reverses both steps on reading. The integer entry points fix
 * the payload widths and chain the generic coder with the LZ4 layer. The coded form does not
 * record how many integers it holds, so a reader must pass the same count the writer had. Damaged
 * input surfaces as MalformedLayer, while failures on the writing side throw Error.
 */
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "usd/crate_format.h"
#include "usd/errors.h"

namespace usd::crate {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw MalformedLayer("damaged crate data: " + what);
}

// Deltas wrap around like the unsigned arithmetic other writers use.
template <class Int>
Int wrap_sub(Int a, Int b) {
  using U = std::make_unsigned_t<Int>;
  // Signed overflow is undefined, so the arithmetic runs on the unsigned type. For int32,
  // 2147483647 minus -2147483648 gives -1, and wrap_add turns that -1 back into 2147483647.
  return static_cast<Int>(static_cast<U>(a) - static_cast<U>(b));
}
template <class Int>
Int wrap_add(Int a, Int b) {
  using U = std::make_unsigned_t<Int>;
  return static_cast<Int>(static_cast<U>(a) + static_cast<U>(b));
}

// The layout is the common delta at full width, then two-bit codes, then the payloads in value
// order. As int32, {4, 5, 6, 9} has deltas 4, 1, 1, 3: the common delta is 1, the codes are 1, 0,
// 0, 1 (byte 0x41), and the payloads are the bytes 4 and 3, 7 bytes in all.
template <class Int, class Small, class Medium>
std::string encode(const std::vector<Int>& values) {
  std::string out;
  if (values.empty()) return out;
  // The most common delta is written once and coded in two bits.
  std::map<Int, size_t> counts;
  Int prev = 0;
  for (Int v : values) {
    ++counts[wrap_sub(v, prev)];
    prev = v;
  }
  Int common = 0;
  size_t best = 0;
  // On a tie the larger delta wins, so equal input gives equal output.
  for (const auto& [delta, n] : counts)
    if (n > best || (n == best && delta > common)) {
      best = n;
      common = delta;
    }
  out.append(reinterpret_cast<const char*>(&common), sizeof(Int));
  // Kept as an index because the appends below may reallocate the string.
  size_t codes_at = out.size();
  // Four codes share a byte, rounded up: 5 values take 2 bytes.
  out.append((values.size() * 2 + 7) / 8, '\0');
  prev = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    Int delta = wrap_sub(values[i], prev);
    prev = values[i];
    uint8_t code;
    if (delta == common) {
      code = 0;
    } else if (delta >= std::numeric_limits<Small>::min() &&
               delta <= std::numeric_limits<Small>::max()) {
      code = 1;
      Small s = static_cast<Small>(delta);
      out.append(reinterpret_cast<const char*>(&s), sizeof s);
    } else if (delta >= std::numeric_limits<Medium>::min() &&
               delta <= std::numeric_limits<Medium>::max()) {
      code = 2;
      Medium m = static_cast<Medium>(delta);
      out.append(reinterpret_cast<const char*>(&m), sizeof m);
    } else {
      code = 3;
      out.append(reinterpret_cast<const char*>(&delta), sizeof delta);
    }
    // The first value of each group of four sits in the lowest bits; value 5 goes to bits 2 and 3
    // of byte 1.
    out[codes_at + i / 4] =
        static_cast<char>(static_cast<uint8_t>(out[codes_at + i / 4]) | (code << (2 * (i % 4))));
  }
  return out;
}

template <class Int, class Small, class Medium>
std::vector<Int> decode(std::string_view in, size_t count) {
  std::vector<Int> out;
  if (count == 0) return out;
  size_t codes = (count * 2 + 7) / 8;
  if (in.size() < sizeof(Int) + codes) fail("integer data is too short");
  Int common;
  std::memcpy(&common, in.data(), sizeof(Int));
  const uint8_t* code_bytes = reinterpret_cast<const uint8_t*>(in.data() + sizeof(Int));
  size_t at = sizeof(Int) + codes;
  out.reserve(count);
  Int prev = 0;
  // Reads the next payload and moves past it, with its own bounds check because payload lengths
  // depend on the codes. Small and Medium are signed, so widening keeps negative deltas.
  auto take = [&](auto tag) {
    using T = decltype(tag);
    if (at + sizeof(T) > in.size()) fail("integer data is too short");
    T v;
    std::memcpy(&v, in.data() + at, sizeof(T));
    at += sizeof(T);
    return static_cast<Int>(v);
  };
  for (size_t i = 0; i < count; ++i) {
    uint8_t code = (code_bytes[i / 4] >> (2 * (i % 4))) & 3;
    // Only the chosen branch runs, so a common delta consumes no payload bytes.
    Int delta = code == 0   ? common
                : code == 1 ? take(Small{})
                : code == 2 ? take(Medium{})
                            : take(Int{});
    prev = wrap_add(prev, delta);
    out.push_back(prev);
  }
  return out;
}

// An upper bound that assumes full-width payloads throughout: 4 int32 values give 4 + 1 + 16 = 21
// bytes.
size_t encoded_size(size_t count, size_t int_size) {
  return count ? int_size + (count * 2 + 7) / 8 + count * int_size : 0;
}

}  // namespace

std::string lz4_compress(std::string_view in) {
  if (in.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
    throw Error("crate data over 2 GB cannot be written");
  std::string out(1 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
  out[0] = 0;  // a single chunk
  int n = LZ4_compress_default(in.data(), out.data() + 1, static_cast<int>(in.size()),
                               static_cast<int>(out.size() - 1));
  if (n <= 0 && !in.empty()) throw Error("LZ4 compression failed");
  // Even for empty input the leading chunk byte remains, which lz4_decompress requires.
  out.resize(1 + static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The size passed in is a capacity, not an exact length; the result is cut to the bytes actually
// produced.
std::string lz4_decompress(std::string_view in, size_t uncompressed_size) {
  if (in.empty()) fail("empty compressed block");
  // LZ4 expands at most 255 times; a larger claim is a damaged or hostile file.
  uncompressed_size = std::min(uncompressed_size, in.size() * 256 + 64);
  std::string out(uncompressed_size, '\0');
  uint8_t chunks = static_cast<uint8_t>(in[0]);
  if (chunks == 0) {
    int n = LZ4_decompress_safe(in.data() + 1, out.data(), static_cast<int>(in.size() - 1),
                                static_cast<int>(out.size()));
    if (n < 0) fail("LZ4 block does not decompress");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // With a nonzero count, each chunk has a 4-byte size before it, and the outputs are laid end to
  // end in one buffer.
  size_t at = 1, written = 0;
  for (uint8_t c = 0; c < chunks; ++c) {
    if (at + 4 > in.size()) fail("LZ4 chunk header is cut off");
    int32_t size;
    std::memcpy(&size, in.data() + at, 4);
    at += 4;
    if (size < 0 || at + static_cast<size_t>(size) > in.size()) fail("LZ4 chunk is cut off");
    int n = LZ4_decompress_safe(in.data() + at, out.data() + written, size,
                                static_cast<int>(out.size() - written));
    if (n < 0) fail("LZ4 chunk does not decompress");
    written += static_cast<size_t>(n);
    at += static_cast<size_t>(size);
  }
  out.resize(written);
  return out;
}

std::string compress_ints32(const std::vector<int32_t>& values) {
  return lz4_compress(encode<int32_t, int8_t, int16_t>(values));
}

std::string compress_ints64(const std::vector<int64_t>& values) {
  return lz4_compress(encode<int64_t, int16_t, int32_t>(values));
}

// The widths must match compress_ints32, since the codes only say small, medium or full.
std::vector<int32_t> decompress_ints32(std::string_view compressed, size_t count) {
  return decode<int32_t, int8_t, int16_t>(lz4_decompress(compressed, encoded_size(count, 4)),
                                          count);
}

std::vector<int64_t> decompress_ints64(std::string_view compressed, size_t count) {
  return decode<int64_t, int16_t, int32_t>(lz4_decompress(compressed, encoded_size(count, 8)),
                                           count);
}

}  // namespace usd::crate
