// Content hashes of geometry: FNV-1a over the bytes of trivially copyable values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace rirura::detail {

// Values added in sequence hash as one byte stream. Order matters and no lengths are mixed in, so
// callers add sizes themselves where the shape matters.
class ContentHash {
 public:
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void add(std::span<const T> values) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size_bytes(); ++i) {
      // FNV-1a needs the xor before the multiply; the product wraps modulo 2^64 by design.
      state_ ^= bytes[i];
      state_ *= 1099511628211ull;
    }
  }
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void add(const T& value) { add(std::span<const T>(&value, 1)); }
  std::size_t value() const { return static_cast<std::size_t>(state_); }

 private:
  uint64_t state_ = 14695981039346656037ull;
};

}  // namespace rirura::detail
