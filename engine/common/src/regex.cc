// Matches and rewrites text with PCRE2 patterns over UTF-8. The matching functions go through run,
// which takes the compiled pattern from a process-wide cache, matches once from a byte offset and
// can report the bounds of one group; replacement repeats that step along the text, and removal is
// replacement by nothing. A pattern that does not compile throws InvalidPattern. The code unit
// width has to be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace yarvel::engine::common {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Entries are never erased and map nodes do not move, so the pointer outlives the lock. A failed
// compile throws before insertion and is therefore tried again on the next call.
const pcre2_code* compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<pcre2_code, CodeDeleter>, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw InvalidPattern(std::string(reinterpret_cast<char*>(message)) + " at position " +
                         std::to_string(offset));
  }
  return cache.emplace(std::string(pattern), code).first->second.get();
}

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

// A negative result means no match or a matching error, such as malformed UTF-8 in the text; the
// bounds are then left untouched.
int run(std::string_view pattern, std::string_view text, std::uint32_t options, std::size_t start,
        PCRE2_SIZE* match_start = nullptr, PCRE2_SIZE* match_end = nullptr, int group = 0) {
  const pcre2_code* code = compiled(pattern);
  MatchData match(code);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             options, match.data, nullptr);
  if (rc >= 0 && match_start) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    *match_start = ovector[2 * group];
    *match_end = ovector[2 * group + 1];
  }
  return rc;
}

}  // namespace

bool regex_search(std::string_view pattern, std::string_view text) {
  return run(pattern, text, 0, 0) >= 0;
}

// Anchoring the end inside the matcher lets it backtrack: a|ab fully matches "ab", though a plain
// search would stop at "a".
bool regex_fullmatch(std::string_view pattern, std::string_view text) {
  return run(pattern, text, PCRE2_ANCHORED | PCRE2_ENDANCHORED, 0) >= 0;
}

std::string regex_remove(std::string_view pattern, std::string_view text) {
  return regex_replace(pattern, text, "");
}

std::optional<std::string> regex_group(std::string_view pattern, std::string_view text, int group) {
  PCRE2_SIZE s = 0, e = 0;
  // A group that took no part, like group 1 of (a)|b on "b", gives nullopt; one that matched
  // nothing gives an empty string.
  if (run(pattern, text, 0, 0, &s, &e, group) < 0 || s == PCRE2_UNSET) return std::nullopt;
  return std::string(text.substr(s, e - s));
}

std::string regex_replace(std::string_view pattern, std::string_view text, std::string_view replacement) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    PCRE2_SIZE s = 0, e = 0;
    // The whole text is passed with an offset, so lookbehinds still see what precedes it.
    if (run(pattern, text, 0, at, &s, &e) < 0) break;
    out.append(text.substr(at, s - at));
    out.append(replacement);
    // An empty match would recur at the same place, so one byte is copied and skipped. Replacing
    // x* by "-" in "ab" gives "-a-b-".
    if (e == s) {
      if (s >= text.size()) {
        at = text.size() + 1;
        break;
      }
      out += text[s];
      at = s + 1;
    } else {
      at = e;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace yarvel::engine::common
