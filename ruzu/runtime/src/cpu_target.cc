/*
 * Builds a short text key from the CPU compiler's target and answers queries for its version,
 * triple and features from one shared, default-constructed record. The feature list enters the key
 * only when the resolved flags ask for the native machine.
 */
#include "ruzu/cpu_target.h"

#include <sstream>

#include "ruzu/content_hash.h"

namespace rz {

namespace {

// The CPU compiler library's report; this program loads none.
const CpuTarget& compiler_target() {
  static const CpuTarget none;
  return none;
}

}  // namespace

bool uses_march_native(std::string_view flags) {
  // Splitting on whitespace compares whole tokens, so a longer flag that merely begins with
  // -march=native does not count.
  std::istringstream tokens{std::string(flags)};
  std::string token;
  while (tokens >> token) {
    if (token == "-march=native") return true;
  }
  return false;
}

std::string cpu_target_hash(const CpuTarget& target, std::string_view resolved_flags) {
  if (target.toolchain_version.empty()) return "";
  std::string text =
      "ruzu-cpu-target-v1\nllvm:" + target.toolchain_version + "\ntriple:" + target.target_triple;
  if (uses_march_native(resolved_flags)) {
    // A std::set iterates in sorted order, so equal feature sets give equal text, such as avx,fma.
    std::string features;
    for (const std::string& f : target.features) features += (features.empty() ? "" : ",") + f;
    text += "\nisa:" + features;
  }
  // Eight hex digits keep the first 32 bits of the digest.
  return hex_text(sha256_digest(text)).substr(0, 8);
}

std::set<std::string> get_cpu_feature_set() { return compiler_target().features; }
std::string get_cpu_toolchain_version() { return compiler_target().toolchain_version; }
std::string get_cpu_target_triple() { return compiler_target().target_triple; }

std::string get_cpu_target_hash(std::string_view resolved_flags) {
  return cpu_target_hash(compiler_target(), resolved_flags);
}

std::string get_host_cpu_name() { return "unknown"; }

}  // namespace rz
