// Regular expressions with the semantics of the interpreter's `re` on text (PCRE2 in UTF mode with
// Unicode classes): an unanchored search and a whole-string match. Patterns are compiled once and
// kept for the life of the process; an invalid pattern throws InvalidPattern.
#pragma once

#include <optional>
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
// `text` with every match of `pattern` replaced by `replacement` (taken literally).
std::string regex_replace(std::string_view pattern, std::string_view text, std::string_view replacement);
// The text of capture `group` of the first match; none without a match or when it took no part.
std::optional<std::string> regex_group(std::string_view pattern, std::string_view text, int group = 1);

}  // namespace yarvel::engine::common
