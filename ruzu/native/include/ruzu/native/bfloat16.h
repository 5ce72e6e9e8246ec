// bfloat16 value type: the upper 16 bits of a binary32.
#pragma once

#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>

namespace rz {

// Narrowing rule: nearest-even for finite values, infinities and NaN keep their upper bits and
// a NaN whose kept payload would be zero stays a NaN.
inline uint16_t float_to_bfloat16_bits(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  if ((b & 0x7F800000u) != 0x7F800000u)
    return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
  uint16_t r = static_cast<uint16_t>(b >> 16);
  if ((b & 0x007F0000u) == 0 && (b & 0x007FFFFFu) != 0) r |= 0x0040u;
  return r;
}

inline float bfloat16_bits_to_float(uint16_t bits) {
  return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

// A bfloat16 value; operations are carried out in binary32 and narrowed by the rule above.
struct bfloat16 {
  uint16_t u;

  bfloat16() = default;
  constexpr explicit bfloat16(uint16_t bits, std::nullptr_t) : u(bits) {}
  explicit bfloat16(float f) : u(float_to_bfloat16_bits(f)) {}
  explicit bfloat16(double d) : bfloat16(static_cast<float>(d)) {}
  template <std::integral I>
  explicit bfloat16(I i) : bfloat16(static_cast<float>(i)) {}

  static constexpr bfloat16 from_bits(uint16_t bits) { return bfloat16(bits, nullptr); }

  explicit operator float() const { return bfloat16_bits_to_float(u); }
  explicit operator double() const { return bfloat16_bits_to_float(u); }
  template <std::integral I>
  explicit operator I() const {
    return static_cast<I>(bfloat16_bits_to_float(u));
  }

  bfloat16& operator+=(bfloat16 o) { return *this = bfloat16(float(*this) + float(o)); }
  bfloat16& operator-=(bfloat16 o) { return *this = bfloat16(float(*this) - float(o)); }
  bfloat16& operator*=(bfloat16 o) { return *this = bfloat16(float(*this) * float(o)); }
  bfloat16& operator/=(bfloat16 o) { return *this = bfloat16(float(*this) / float(o)); }
};

using rz_bfloat16 = bfloat16;

inline bfloat16 operator+(bfloat16 a, bfloat16 b) { return bfloat16(float(a) + float(b)); }
inline bfloat16 operator-(bfloat16 a, bfloat16 b) { return bfloat16(float(a) - float(b)); }
inline bfloat16 operator*(bfloat16 a, bfloat16 b) { return bfloat16(float(a) * float(b)); }
inline bfloat16 operator/(bfloat16 a, bfloat16 b) { return bfloat16(float(a) / float(b)); }
inline bfloat16 operator-(bfloat16 a) {
  return bfloat16::from_bits(static_cast<uint16_t>(a.u ^ 0x8000u));
}
inline bfloat16 operator+(bfloat16 a) { return a; }

inline bool operator==(bfloat16 a, bfloat16 b) { return float(a) == float(b); }
inline std::partial_ordering operator<=>(bfloat16 a, bfloat16 b) { return float(a) <=> float(b); }

static_assert(sizeof(bfloat16) == 2 && alignof(bfloat16) == 2);

}  // namespace rz
