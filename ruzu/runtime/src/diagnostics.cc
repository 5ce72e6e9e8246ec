/*
 * Collects version, build and device facts from the runtime into an ordered JSON object and lays
 * that object out as an aligned text report. diagnostics() gathers the values, and the section
 * helpers append lines to one ReportLines in a fixed order, relying on the keys it wrote. The same
 * file fetches the allocation tracker's report and offers single version queries. These entry
 * points create the runtime when none exists, except the helpers that only format or call the
 * tracker directly.
 */
#include "ruzu/diagnostics.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ruzu/errors.h"
#include "ruzu/logger.h"
#include "ruzu/native/alloc_tracker.h"
#include "ruzu/native/runtime_core.h"

namespace rz {

namespace {

constexpr size_t kFirstReportBuffer = 65536;
constexpr int kLabelWidth = 18;

// The runtime, created first when there is none.
Runtime& existing_runtime() {
  if (runtime_if_created() == nullptr) init();
  return runtime();
}

// Builds the native entry name from the flag, so "debug" looks up rz_is_debug_enabled. A missing
// entry throws instead of reading as false, which keeps an unknown flag apart from a disabled one.
bool build_flag(const Runtime& rt, const std::string& name) {
  const std::string entry_name = "rz_is_" + name + "_enabled";
  auto* entry = rt.core().entry<int32_t()>(entry_name.c_str());
  if (entry == nullptr) {
    throw RuntimeFailure("The native library has no entry point " + entry_name);
  }
  return entry() != 0;
}

// Absent text becomes JSON null, so the key still exists and readers can test it with is_null().
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The interpreter's default text of a report value.
std::string value_text(const nlohmann::ordered_json& value) {
  // Strings are taken out directly because dump() would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) {
    char text[64];
    // Floats get exactly one decimal, so 24 prints as 24.0 and 23.65 loses its second digit.
    std::snprintf(text, sizeof text, "%.1f", value.get<double>());
    return text;
  }
  return value.dump();
}

// Gathers report lines and joins them at the end. Labels are padded to a common width so that
// values line up within one indent level.
class ReportLines {
 public:
  void field(const std::string& label, const std::string& value, int indent = 2) {
    std::string line(indent, ' ');
    line += label;
    // The padding excludes the indent: "Name:" has 5 characters and gets 13 spaces, so at indent 4
    // its value starts after 22 characters. A label of 18 characters or more gets no padding and
    // touches its value.
    if (label.size() < kLabelWidth) line.append(kLabelWidth - label.size(), ' ');
    lines_.push_back(line + value);
  }
  void field_of(const std::string& label, const nlohmann::ordered_json& value, int indent = 2) {
    field(label, value_text(value), indent);
  }
  void section(const std::string& title) {
    // The blank separator goes before each section except one that opens the report.
    if (!lines_.empty()) lines_.emplace_back();
    lines_.push_back(title);
  }
  void line(const std::string& text) { lines_.push_back(text); }
  std::string joined() const {
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
      // Newlines go only between lines, so the text ends without one unless the last line is
      // empty.
      if (i > 0) text += "\n";
      text += lines_[i];
    }
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

// Lists the CPU first, then the primary CUDA devices. The CPU entry has only an alias and a name,
// and devices_section() uses the missing "arch" key to recognise such short entries.
nlohmann::ordered_json device_entries(const Runtime& rt) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  devices.push_back({{"alias", rt.cpu_device().alias()}, {"name", rt.cpu_device().name()}});
  for (const Device* d : rt.cuda_devices()) {
    if (!d->is_primary()) continue;
    // Bytes are divided by 2^30 and then rounded to one decimal: 25757220864 bytes are about
    // 23.988 GiB, which is stored as 24.0.
    const double gib = static_cast<double>(d->total_memory()) / 1073741824.0;
    devices.push_back(
        {{"alias", d->alias()},
         {"name", d->name()},
         {"arch", "sm_" + std::to_string(d->arch())},
         {"sm_count", d->sm_count()},
         {"memory_gb", std::round(gib * 10.0) / 10.0},
         {"mempool_enabled", d->is_mempool_supported() && d->is_mempool_enabled()},
         {"is_cpu_memory_access_from_gpu_supported", d->is_cpu_memory_access_from_gpu_supported()},
         {"is_gpu_memory_access_from_cpu_supported", d->is_gpu_memory_access_from_cpu_supported()},
         {"is_cpu_gpu_atomic_supported", d->is_cpu_gpu_atomic_supported()},
         {"pci_bus_id", d->pci_bus_id()}});
  }
  return devices;
}

void software_section(ReportLines& r, const nlohmann::ordered_json& info) {
  r.section("Software");
  r.field_of("Ruzu (package):", info["ruzu_python"]);
  r.field_of("Ruzu (core):", info["ruzu_native"]);
  r.field_of("ruzu-clang:", info["ruzu_clang"]);
  r.field_of("NumPy:", info["numpy"]);
  const std::pair<const char*, const char*> optional[] = {
      {"torch", "PyTorch:"}, {"jax", "JAX:"}, {"jaxlib", "jaxlib:"}};
  for (const auto& [key, label] : optional) {
    // These keys exist only if the host supplied the package. The check must come first, because
    // operator[] on a const JSON object requires the key to be present.
    if (info.contains(key)) r.field_of(label, info[key]);
  }
  r.field_of("Python:", info["python"]);
  r.field_of("Platform:", info["platform"]);
  // diagnostics() does not set this key by itself, so the line appears only when the object holds
  // it from elsewhere.
  if (info.contains("git_commit")) r.field_of("Git commit:", info["git_commit"]);
}

void cuda_section(ReportLines& r, const nlohmann::ordered_json& info) {
  r.section("CUDA");
  r.field_of("Enabled:", info["cuda_enabled"]);
  const std::pair<const char*, const char*> versions[] = {
      {"cuda_toolkit", "Toolkit:"}, {"cuda_driver", "Driver:"}, {"nvrtc", "NVRTC:"}};
  for (const auto& [key, label] : versions) {
    // Unlike the optional packages, these keys are always written by diagnostics() and hold null
    // when the version is unknown, so the test is for null and the line is left out.
    if (!info[key].is_null()) r.field_of(label, info[key]);
  }
  r.field_of("Forward compat:", info["cuda_compatibility"]);
}

void libraries_and_build_sections(ReportLines& r, const nlohmann::ordered_json& info) {
  r.section("Libraries");
  // The version is shown only if the build flag is on and the text is not empty. The is_string()
  // test guards the get() after it, which would throw on null.
  const bool mathdx = info["mathdx_enabled"].get<bool>() && info["libmathdx"].is_string() &&
                      !info["libmathdx"].get<std::string>().empty();
  r.field("MathDx:", mathdx ? info["libmathdx"].get<std::string>() : std::string("not available"));
  r.field_of("cuBQL:", info["cubql_enabled"].get<bool>() ? "enabled" : "not available");
  r.field_of("NanoVDB:", info["nanovdb"]);
  r.section("Build");
  r.field_of("Compiler:", info["host_compiler"]);
  r.field_of("Debug:", info["debug"]);
  r.field_of("Verify FP:", info["verify_fp"]);
  r.field_of("Fast math:", info["fast_math"]);
  const std::string sanitizer = info["sanitizer"].get<std::string>();
  r.field("Sanitizer:", sanitizer.empty() ? std::string("none") : sanitizer);
}

void cpu_section(ReportLines& r, const nlohmann::ordered_json& info) {
  r.section("CPU");
  r.field_of("Model:", info["cpu_name"]);
  const auto& features = info["cpu_features"];
  r.field("ISA features:", std::to_string(features.size()));
  // With no features the section ends after the count of 0, as it does for the empty array that
  // diagnostics() supplies.
  if (features.empty()) return;
  std::string shown;
  // At most eight names are listed. With nine or more the list ends in ", ...", while the count
  // above still gives the full number.
  for (size_t i = 0; i < std::min<size_t>(features.size(), 8); ++i) {
    if (i > 0) shown += ", ";
    shown += features[i].get<std::string>();
  }
  if (features.size() > 8) shown += ", ...";
  // An empty label turns into 18 spaces, which places the names under the value column, two
  // characters further right because of the larger indent.
  r.field("", shown, 4);
}

void devices_section(ReportLines& r, const nlohmann::ordered_json& info) {
  r.section("Devices");
  for (const auto& d : info["devices"]) {
    r.line("  " + d["alias"].get<std::string>());
    r.field_of("Name:", d["name"], 4);
    // The CPU entry stops here, since the fields below exist only for CUDA devices.
    if (!d.contains("arch")) continue;
    r.field("Memory:", value_text(d["memory_gb"]) + " GiB", 4);
    r.field_of("Arch:", d["arch"], 4);
    r.field_of("SMs:", d["sm_count"], 4);
    r.field_of("PCI:", d["pci_bus_id"], 4);
    r.field_of("Mempool:", d["mempool_enabled"].get<bool>() ? "enabled" : "disabled", 4);
    r.field_of("GPU->CPU mem:", d["is_cpu_memory_access_from_gpu_supported"], 4);
    r.field_of("CPU->GPU mem:", d["is_gpu_memory_access_from_cpu_supported"], 4);
    r.field_of("CPU/GPU atomics:", d["is_cpu_gpu_atomic_supported"], 4);
  }
}

}  // namespace

// Asks for the report with a growing buffer until it fits. The size is measured again on each
// pass, so a report that grew between two calls leads to another round.
std::string alloc_tracker_report_text(int32_t sort_order, int32_t max_items) {
  size_t capacity = kFirstReportBuffer;
  while (true) {
    std::string buffer(capacity, '\0');
    const int64_t needed = rz_alloc_tracker_report(buffer.data(), capacity, sort_order, max_items);
    // The comparison is strict so that one byte remains beyond the text. A report of 70000 bytes
    // does not fit in 65536, and the next pass uses 70001.
    if (static_cast<size_t>(needed) < capacity) {
      buffer.resize(static_cast<size_t>(needed));
      return buffer;
    }
    capacity = static_cast<size_t>(needed) + 1;
  }
}

// The second argument is the sort value as the error message should show it, so a caller can pass
// its own quoted form.
int32_t memory_report_sort_order(std::string_view sort, std::string_view sort_repr) {
  if (sort == "size") return 0;
  if (sort == "chronological") return 1;
  throw InvalidValue("Invalid sort order " + std::string(sort_repr) +
                     "; expected 'size' or 'chronological'");
}

std::string memory_report(std::string_view sort, int32_t max_items) {
  // The sort name is checked before the runtime is created, so a wrong name throws without
  // starting anything.
  const int32_t sort_order = memory_report_sort_order(sort, "'" + std::string(sort) + "'");
  if (runtime_if_created() == nullptr) init();
  // Tracking is tested after init(), because the setting that turns it on takes effect there.
  if (rz_alloc_tracker_is_enabled() == 0) {
    throw RuntimeFailure(
        "Allocation tracking is not active. Set rz.config.track_memory = True before calling "
        "rz.init(), or use rz.ScopedMemoryTracker as a context manager.");
  }
  return alloc_tracker_report_text(sort_order, max_items);
}

void print_memory_report(std::ostream& out, std::string_view sort, int32_t max_items) {
  out << memory_report(sort, max_items);
}

std::string get_ruzu_version() { return existing_runtime().get_ruzu_version(); }
std::string get_ruzu_clang_version() { return existing_runtime().get_ruzu_clang_version(); }
std::optional<Version> get_cuda_toolkit_version() { return existing_runtime().toolkit_version(); }
std::optional<Version> get_cuda_driver_version() { return existing_runtime().driver_version(); }
std::string get_llvm_version() { return existing_runtime().get_llvm_version(); }
std::string get_nanovdb_version() { return existing_runtime().get_nanovdb_version(); }
std::string get_host_compiler_version() { return existing_runtime().get_host_compiler_version(); }
std::string get_libmathdx_version() { return existing_runtime().get_libmathdx_version(); }
std::optional<Version> get_nvrtc_version() { return existing_runtime().get_nvrtc_version(); }

// Joins system name, release and machine, for example Linux-6.1.0-x86_64.
std::string host_platform() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + "-" + name.release + "-" + name.machine;
}

// Writes major and minor only, so the pair 12 and 4 becomes 12.4; an absent version stays absent.
std::optional<std::string> version_text(const std::optional<Version>& version) {
  if (!version) return std::nullopt;
  return std::to_string(version->first) + "." + std::to_string(version->second);
}

// Gathers all facts in one pass. The JSON type keeps insertion order, so the order of these
// assignments is the key order of the result. A key added here reaches the text report only if a
// section helper prints it.
nlohmann::ordered_json diagnostics(const HostSoftware& host) {
  Runtime& rt = existing_runtime();
  nlohmann::ordered_json info;
  info["ruzu_python"] = kRuntimeVersion;
  info["ruzu_native"] = rt.get_ruzu_version();
  const std::string llvm = rt.get_llvm_version();
  const std::string clang = rt.get_ruzu_clang_version();
  // The LLVM version is added only when known: clang text 1.2.0 with LLVM 18.1.0 gives "1.2.0
  // (LLVM 18.1.0)".
  info["ruzu_clang"] = llvm != "unknown" ? clang + " (LLVM " + llvm + ")" : clang;
  info["llvm"] = llvm;
  info["numpy"] = host.numpy;
  // Package names become top-level keys, so a name equal to a key set above overwrites that value,
  // and one equal to a key set below is overwritten.
  for (const auto& [name, version] : host.optional_packages) info[name] = version;
  info["python"] = host.python;
  info["platform"] = host.platform;
  info["cuda_enabled"] = rt.is_cuda_enabled();
  info["cuda_toolkit"] = optional_text(version_text(rt.toolkit_version()));
  info["cuda_driver"] = optional_text(version_text(rt.driver_version()));
  info["nvrtc"] = optional_text(version_text(rt.get_nvrtc_version()));
  info["cuda_compatibility"] = rt.is_cuda_compatibility_enabled();
  info["mathdx_enabled"] = build_flag(rt, "mathdx");
  const std::string mathdx = rt.get_libmathdx_version();
  info["libmathdx"] =
      mathdx.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mathdx);
  info["cubql_enabled"] = build_flag(rt, "cubql");
  info["nanovdb"] = rt.get_nanovdb_version();
  info["host_compiler"] = rt.get_host_compiler_version();
  // The host CPU's name and features come from the CPU compiler library, which is not loaded.
  info["cpu_name"] = "unknown";
  info["cpu_features"] = nlohmann::ordered_json::array();
  info["debug"] = build_flag(rt, "debug");
  info["verify_fp"] = build_flag(rt, "verify_fp");
  info["fast_math"] = build_flag(rt, "fast_math");
  info["sanitizer"] = rt.clang_sanitizer();
  info["devices"] = device_entries(rt);
  return info;
}

std::string diagnostics_report(const nlohmann::ordered_json& info) {
  ReportLines r;
  software_section(r, info);
  cuda_section(r, info);
  libraries_and_build_sections(r, info);
  cpu_section(r, info);
  devices_section(r, info);
  // The empty last line makes the joined text end in a newline.
  r.line("");
  return r.joined();
}

nlohmann::ordered_json print_diagnostics(std::ostream& out, const HostSoftware& host) {
  if (runtime_if_created() == nullptr) {
    // The log level is raised only while the runtime starts, which keeps messages below warning
    // level out of the way of the report. This must happen before diagnostics(), which would
    // otherwise create the runtime at the normal level.
    ScopedLogLevel quiet(LogLevel::WARNING);
    init();
  }
  nlohmann::ordered_json info = diagnostics(host);
  // The report already ends in a newline, so this one leaves a blank line after it.
  out << diagnostics_report(info) << "\n";
  return info;
}

}  // namespace rz
