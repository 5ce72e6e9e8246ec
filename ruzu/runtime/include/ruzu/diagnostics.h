// Reports of the kernel runtime: the allocation tracker's report, the component versions and
// the diagnostics report of the build and runtime environment. Each creates the runtime first
// when there is none yet.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruzu/runtime.h"

namespace rz {

// The native tracker's whole report (sort order 1 chronological, anything else by size).
// Expects the runtime to exist.
std::string alloc_tracker_report_text(int32_t sort_order, int32_t max_items);

// 0 for "size", 1 for "chronological"; InvalidValue "Invalid sort order {repr}; expected 'size' or
// 'chronological'" otherwise, where `sort_repr` is the sort value as the caller prints it.
int32_t memory_report_sort_order(std::string_view sort, std::string_view sort_repr);
// The report of the live tracked allocations after the sort check; creates the runtime when
// needed. RuntimeFailure when tracking is not active.
std::string memory_report(std::string_view sort = "size", int32_t max_items = 10);
// Writes memory_report to `out`, adding nothing after it.
void print_memory_report(std::ostream& out, std::string_view sort = "size", int32_t max_items = 10);

// Version queries over the runtime.
std::string get_ruzu_version();
std::string get_ruzu_clang_version();
std::optional<Version> get_cuda_toolkit_version();
std::optional<Version> get_cuda_driver_version();
std::string get_llvm_version();
std::string get_nanovdb_version();
std::string get_host_compiler_version();
std::string get_libmathdx_version();
std::optional<Version> get_nvrtc_version();

// What the diagnostics report says of the software around the runtime; the Python module fills
// it from the interpreter.
struct HostSoftware {
  std::string numpy;
  // Installed optional packages among "torch", "jax", "jaxlib", with their versions, in order.
  std::vector<std::pair<std::string, std::string>> optional_packages;
  std::string python;
  std::string platform;
};

// The platform text of this host ("Linux-<release>-<machine>"), for callers without an
// interpreter.
std::string host_platform();

// "major.minor", or none.
std::optional<std::string> version_text(const std::optional<Version>& version);

// The diagnostics dictionary, keys in report order.
nlohmann::ordered_json diagnostics(const HostSoftware& host);
// The sectioned report of a diagnostics dictionary, ending with an empty line (no final line
// end).
std::string diagnostics_report(const nlohmann::ordered_json& info);
// Creates the runtime (logging warnings only) when needed, writes the report and a line end to
// `out` and returns the dictionary.
nlohmann::ordered_json print_diagnostics(std::ostream& out, const HostSoftware& host);

}  // namespace rz
