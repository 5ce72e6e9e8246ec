// Extra build options a kernel module may carry (include folders, source preambles, files whose
// contents enter the module hash), their merging, and the effective CPU compiler flags.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rz {

struct ModuleBuildOptions {
  std::vector<std::string> extra_cuda_include_dirs;
  std::vector<std::string> extra_cpu_include_dirs;
  std::string extra_cuda_preamble;
  std::string extra_cpu_preamble;
  std::vector<std::string> extra_build_dependencies;

  // A new record: these values, then each of `others` in order; path lists keep the first of
  // equal paths, preambles join on a new line. Neither input changes.
  ModuleBuildOptions merged(const std::vector<const ModuleBuildOptions*>& others) const;
};

// A non-empty preamble ending with a line feed.
std::string normalize_extra_preamble(const std::string& preamble);

// The effective CPU compiler flags: the module's, else the configuration's, else "-march=native";
// reconciled with an AddressSanitizer build of the CPU compiler library (`clang_sanitizer`, none
// while no runtime exists). RuntimeFailure when the flags ask for AddressSanitizer that the
// library lacks.
std::string resolve_cpu_compiler_flags(const std::optional<std::string>& module_flags,
                                       const std::optional<std::string>& config_flags,
                                       const std::optional<std::string>& clang_sanitizer);

}  // namespace rz
