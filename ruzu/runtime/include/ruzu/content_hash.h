// Content hashes: SHA-256 digests that name compiled code (kernels, modules) and their text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

using ContentHash = std::array<uint8_t, 32>;

ContentHash sha256_digest(std::string_view bytes);
// Lower-case hexadecimal text of bytes.
std::string hex_text(const uint8_t* bytes, size_t size);
inline std::string hex_text(const ContentHash& h) { return hex_text(h.data(), h.size()); }

}  // namespace rz
