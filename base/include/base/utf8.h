// UTF-8 written and checked one way for every area.
#pragma once

#include <string>
#include <string_view>

namespace yarvel {

// Appends the UTF-8 form of `code_point` (one to four bytes; callers refuse surrogates and values
// past U+10FFFF where their input may hold them).
void append_utf8(std::string& out, char32_t code_point);

// Whether `bytes` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view bytes);
// Where the first malformed sequence starts; the size when there is none.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace yarvel
