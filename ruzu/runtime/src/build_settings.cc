/*
 * Holds the process-wide build settings as a map from names to option values. The map starts from
 * default_build_settings on first use and is read and written under one mutex. Readers receive a
 * copy, so a later change does not affect settings already fetched.
 */
#include "ruzu/build_settings.h"

#include <mutex>

namespace rz::config {

namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

BuildSettings& current() {
  static BuildSettings settings = default_build_settings();
  return settings;
}

}  // namespace

// Builds an integer option that also carries its enumeration name. Value 1 has the repr
// <DeterministicMode.RUN_TO_RUN: 1>; a value outside 0 to 2 uses its number as the name.
OptionValue deterministic_mode(int64_t value) {
  static const char* const kNames[] = {"NOT_GUARANTEED", "RUN_TO_RUN", "GPU_TO_GPU"};
  const std::string name = value >= 0 && value <= 2 ? kNames[value] : std::to_string(value);
  OptionValue v = OptionValue::integer(value);
  v.type_name = "DeterministicMode";
  v.repr = "<DeterministicMode." + name + ": " + std::to_string(value) + ">";
  v.text = std::to_string(value);  // an integer enumeration prints as its number
  return v;
}

// The keys here also define which names is_build_setting accepts, so a new setting has to be added
// to this list.
BuildSettings default_build_settings() {
  const OptionValue none = OptionValue::none();
  const OptionValue yes = OptionValue::boolean(true);
  const OptionValue no = OptionValue::boolean(false);
  return {{"max_unroll", OptionValue::integer(16)},
          {"enable_backward", yes},
          {"lineinfo", no},
          {"compile_time_trace", no},
          {"deterministic", deterministic_mode(0)},
          {"deterministic_max_records", OptionValue::integer(0)},
          {"mode", OptionValue::string("release")},
          {"optimization_level", none},
          {"cpu_compiler_flags",
           OptionValue::string("-march=native -mllvm=-inline-threshold=9000 "
                               "-mllvm=-inline-cold-callsite-threshold=3000 "
                               "-mllvm=-slp-recursion-max-depth=4")},
          {"enable_mathdx_gemm", yes},
          {"enable_mathdx_solver", yes},
          {"enable_mathdx_fft", yes},
          {"default_grid_stride", yes},
          {"verify_fp", no},
          {"line_directives", yes},
          {"enable_vector_component_overwrites", no},
          {"llvm_cuda", no},
          {"use_precompiled_headers", yes},
          {"verify_autograd_array_access", no},
          {"enable_tiles_in_stack_memory", yes}};
}

BuildSettings build_settings() {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return current();
}

// Looks in a constant copy of the defaults, so it needs no lock.
bool is_build_setting(const std::string& name) {
  static const BuildSettings kNames = default_build_settings();
  return kNames.count(name) != 0;
}

// Unknown names are ignored without an error, which keeps the set of keys fixed.
void set_build_setting(const std::string& name, OptionValue value) {
  if (!is_build_setting(name)) return;
  std::lock_guard<std::mutex> lock(settings_mutex());
  current()[name] = std::move(value);
}

}  // namespace rz::config
