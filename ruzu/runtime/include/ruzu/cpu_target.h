// The identity of the CPU compilation target: compiler version, target triple and, when the flags
// select the host processor, its instruction-set features, condensed into an eight-digit hash
// that keeps CPU objects of one target apart from another's. The facts come from the runtime's
// CPU compiler library; this program carries none (its kernels are compiled ahead of time), so
// every query answers its placeholder: no features, empty version, triple and hash, host
// processor "unknown".
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace rz {

// What a CPU compiler reports of its target.
struct CpuTarget {
  std::string toolchain_version;  // empty: no compiler
  std::string target_triple;
  std::set<std::string> features;
};

// True when "-march=native" is one of the whitespace-separated tokens of `flags`.
bool uses_march_native(std::string_view flags);

// The first eight hexadecimal digits of SHA-256 over "ruzu-cpu-target-v1", "llvm:<version>",
// "triple:<triple>" and, when the flags select the host processor, "isa:<sorted features joined
// by ','>", one per line; empty when the toolchain version is.
std::string cpu_target_hash(const CpuTarget& target, std::string_view resolved_flags);

// The facts of this program's CPU compiler library (there is none: the placeholders).
std::set<std::string> get_cpu_feature_set();
std::string get_cpu_toolchain_version();
std::string get_cpu_target_triple();
std::string get_cpu_target_hash(std::string_view resolved_flags);
std::string get_host_cpu_name();

}  // namespace rz
