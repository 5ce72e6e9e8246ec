// Test support: the shim opened exactly as the studio opens it, and child-process scenarios.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "yarvel/python_shim.h"

namespace yarvel::shim::test {

// Entry points looked up by name after dlopen(RTLD_NOW | RTLD_GLOBAL).
struct ShimApi {
  decltype(&yl_py_initialize) initialize;
  decltype(&yl_py_is_initialized) is_initialized;
  decltype(&yl_py_exec) exec;
  decltype(&yl_py_call_json) call_json;
  decltype(&yl_py_call_bytes) call_bytes;
  decltype(&yl_py_resolve) resolve;
  decltype(&yl_py_release) release;
  decltype(&yl_py_call_fast) call_fast;
  decltype(&yl_py_error_clear) error_clear;

  // Throws std::runtime_error when the library or an entry point is missing.
  static const ShimApi& open();
};

std::string bundle_dir();
std::string shim_path();

// An error record that frees its strings.
struct ErrorRecord {
  yl_py_error record{};
  ErrorRecord() = default;
  ErrorRecord(const ErrorRecord&) = delete;
  ~ErrorRecord();
  yl_py_error* get() { return &record; }
  std::string type() const { return record.type ? record.type : "<null>"; }
  std::string message() const { return record.message ? record.message : "<null>"; }
  std::string traceback() const { return record.traceback ? record.traceback : "<null>"; }
  nlohmann::json to_json() const;
};

// Runs `scenario` in a forked child and returns what it returned; {"crashed": status} when the
// child died. One process can start the interpreter once, so each start scenario gets its own.
nlohmann::json in_child(const std::function<nlohmann::json()>& scenario);

// A fresh folder under the system's temporary folder.
std::string make_temp_dir();

}  // namespace yarvel::shim::test
