// IEEE 754 binary16 value type and its conversions to and from binary32.
#pragma once

#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>

namespace rz {

// Round to nearest, ties away from zero: the rounding of the exported conversion function.
inline uint16_t float_to_half_bits(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const uint32_t sign = b >> 31;
  const uint32_t a = b & 0x7FFFFFFFu;
  uint32_t r;
  if ((a >> 23) == 255) {
    r = a == 0x7F800000u ? 0x7C00u : 0x7E00u;
  } else {
    // Rebias by multiplying with 2^-112; subnormal products carry the binary16 subnormals.
    const float scaled =
        std::bit_cast<float>(a & 0x7FFFF000u) * std::bit_cast<float>(uint32_t{0x07800000u});
    const uint32_t rounded = std::bit_cast<uint32_t>(scaled) + 0x1000u;
    r = (rounded < 0x0F800000u ? rounded : 0x0F800000u) >> 13;
  }
  return static_cast<uint16_t>(r | (sign << 15));
}

// Round to nearest, ties to even: the rounding of every half-precision operation.
inline uint16_t float_to_half_bits_rne(float x) {
  uint32_t f = std::bit_cast<uint32_t>(x);
  const uint32_t sign = f & 0x80000000u;
  f ^= sign;
  uint32_t o;
  if (f >= (127u + 16u) << 23) {
    o = f > 0x7F800000u ? 0x7E00u : 0x7C00u;
  } else if (f < 113u << 23) {
    // Adding 0.5 puts the binary16 subnormal step (2^-24) at the last binary32 bit, so the
    // hardware's nearest-even addition does the rounding.
    const float magic = std::bit_cast<float>(uint32_t{126u << 23});
    o = std::bit_cast<uint32_t>(std::bit_cast<float>(f) + magic) - (126u << 23);
  } else {
    const uint32_t odd = (f >> 13) & 1u;
    f += (static_cast<uint32_t>(15 - 127) << 23) + 0xFFFu + odd;
    o = f >> 13;
  }
  return static_cast<uint16_t>(o | (sign >> 16));
}

// Exact widening.
inline float half_bits_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t fraction = h & 0x3FFu;
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (fraction << 13));
  if (exponent != 0)
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (fraction << 13));
  const float magnitude = static_cast<float>(fraction) * 0x1p-24f;
  return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
}

// A binary16 value. Arithmetic widens to binary32 exactly, operates there and rounds the result
// back to nearest-even, so every step of a chain rounds.
struct half {
  uint16_t u;

  half() = default;
  constexpr explicit half(uint16_t bits, std::nullptr_t) : u(bits) {}
  explicit half(float f) : u(float_to_half_bits_rne(f)) {}
  // Through binary32, like every wider value that reaches half precision.
  explicit half(double d) : half(static_cast<float>(d)) {}
  template <std::integral I>
  explicit half(I i) : half(static_cast<float>(i)) {}

  static constexpr half from_bits(uint16_t bits) { return half(bits, nullptr); }

  explicit operator float() const { return half_bits_to_float(u); }
  explicit operator double() const { return half_bits_to_float(u); }
  template <std::integral I>
  explicit operator I() const {
    return static_cast<I>(half_bits_to_float(u));
  }

  half& operator+=(half o) { return *this = half(float(*this) + float(o)); }
  half& operator-=(half o) { return *this = half(float(*this) - float(o)); }
  half& operator*=(half o) { return *this = half(float(*this) * float(o)); }
  half& operator/=(half o) { return *this = half(float(*this) / float(o)); }
};

inline half operator+(half a, half b) { return half(float(a) + float(b)); }
inline half operator-(half a, half b) { return half(float(a) - float(b)); }
inline half operator*(half a, half b) { return half(float(a) * float(b)); }
inline half operator/(half a, half b) { return half(float(a) / float(b)); }
// Negation flips the sign bit; it never rounds.
inline half operator-(half a) { return half::from_bits(static_cast<uint16_t>(a.u ^ 0x8000u)); }
inline half operator+(half a) { return a; }

inline bool operator==(half a, half b) { return float(a) == float(b); }
inline std::partial_ordering operator<=>(half a, half b) { return float(a) <=> float(b); }

static_assert(sizeof(half) == 2 && alignof(half) == 2);

}  // namespace rz
