// Regular expressions with the semantics of the interpreter's `re` on text (PCRE2 in UTF mode with
// Unicode classes): an unanchored search and a whole-string match. Patterns are compiled once and
// kept for the life of the process; an invalid pattern throws InvalidPattern.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace yarvel::engine::common {

class InvalidPattern : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

bool regex_search(std::string_view pattern, std::string_view text);
bool regex_fullmatch(std::string_view pattern, std::string_view text);
// `text` with every match of `pattern` removed.
std::string regex_remove(std::string_view pattern, std::string_view text);

}  // namespace yarvel::engine::common
