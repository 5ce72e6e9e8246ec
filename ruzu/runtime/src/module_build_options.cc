/*
 * Combines build settings: it merges option sets, joins preambles and settles the CPU compiler
 * flags. Directories and dependencies merge as ordered lists that take no repeats, while preambles
 * are concatenated, so repeated preamble text stays.
 */
#include "ruzu/module_build_options.h"

#include <set>
#include <sstream>

#include "ruzu/errors.h"

namespace rz {

namespace {

// Order is kept, and repeats already inside target are left alone. Target {a, b} with additions
// {b, c, c} becomes {a, b, c}.
void append_unique(std::vector<std::string>& target, const std::vector<std::string>& additions) {
  std::set<std::string> keys(target.begin(), target.end());
  for (const std::string& a : additions) {
    if (keys.insert(a).second) target.push_back(a);
  }
}

std::string append_preamble(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  // The newline keeps the last line of first from running into the first line of second.
  return normalize_extra_preamble(first) + second;
}

}  // namespace

std::string normalize_extra_preamble(const std::string& preamble) {
  if (!preamble.empty() && preamble.back() != '\n') return preamble + "\n";
  return preamble;
}

ModuleBuildOptions ModuleBuildOptions::merged(
    const std::vector<const ModuleBuildOptions*>& others) const {
  ModuleBuildOptions out = *this;
  for (const ModuleBuildOptions* o : others) {
    append_unique(out.extra_cuda_include_dirs, o->extra_cuda_include_dirs);
    append_unique(out.extra_cpu_include_dirs, o->extra_cpu_include_dirs);
    out.extra_cuda_preamble = append_preamble(out.extra_cuda_preamble, o->extra_cuda_preamble);
    out.extra_cpu_preamble = append_preamble(out.extra_cpu_preamble, o->extra_cpu_preamble);
    append_unique(out.extra_build_dependencies, o->extra_build_dependencies);
  }
  return out;
}

std::string resolve_cpu_compiler_flags(const std::optional<std::string>& module_flags,
                                       const std::optional<std::string>& config_flags,
                                       const std::optional<std::string>& clang_sanitizer) {
  // Presence decides, not content: module flags that are set but empty still win over the config
  // flags.
  std::string flags = module_flags ? *module_flags : config_flags ? *config_flags : "-march=native";
  const std::string sanitizer = clang_sanitizer.value_or("");
  bool asan = false;
  std::istringstream tokens(flags);
  for (std::string token; tokens >> token;) asan = asan || token == "-fsanitize=address";
  // With no sanitizer value given, the flag passes unchecked; a given value other than "address",
  // even an empty one, is refused.
  if (asan && sanitizer != "address" && clang_sanitizer) {
    throw RuntimeFailure(
        "JIT AddressSanitizer support requires a ruzu-clang library built with AddressSanitizer. "
        "Rebuild Ruzu with `build_lib.py --sanitize=address`, or remove `-fsanitize=address` from "
        "the CPU compiler flags.");
  }
  if (!asan && sanitizer == "address") {
    flags += " -fsanitize=address";
    // Empty flags would otherwise keep the leading space of the appended text. The search cannot
    // fail, since the flag was just added.
    const size_t first = flags.find_first_not_of(" \t\n\r\f\v");
    const size_t last = flags.find_last_not_of(" \t\n\r\f\v");
    flags = flags.substr(first, last - first + 1);
  }
  return flags;
}

}  // namespace rz
