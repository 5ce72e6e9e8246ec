// SHA-256 of bytes as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace rz::primitives {

std::string sha256_hex(std::string_view bytes);

}  // namespace rz::primitives
