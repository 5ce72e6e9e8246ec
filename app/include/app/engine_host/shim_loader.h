#pragma once
// The interpreter shim, opened by path on first use. The studio is not linked against the shim:
// each entry point below loads it once (the first caller does the work, concurrent callers
// wait) and then forwards its arguments unchanged. A shim that cannot be loaded is remembered
// for the loader's life, and every call then fills the caller's error record with type
// "PythonLoadError" and the loader's reason, so a broken bundle shows up as an engine error on
// the first call, never as a crash at launch. Thread-safe; serialising the calls themselves is
// the engine thread's business.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "yarvel/python_shim.h"

namespace yarvel::app::engine_host {

class ShimLoader {
 public:
  // The shim in the bundle's library folder; empty when that folder does not exist.
  static std::string libraryIn(const std::filesystem::path& frameworks);

  // `libraryPath` empty: the bundle has no library folder, every call fails with the locating
  // message.
  explicit ShimLoader(std::string libraryPath);
  ShimLoader(const ShimLoader&) = delete;
  ShimLoader& operator=(const ShimLoader&) = delete;

  int yl_py_initialize(const char* resources, const char* executable, const char* pycache,
                       const char* logPath, yl_py_error* error);
  int yl_py_is_initialized();
  int yl_py_exec(const char* code, yl_py_error* error);
  char* yl_py_call_json(const char* module, const char* function, const char* jsonArg,
                        yl_py_error* error);
  int yl_py_call_bytes(const char* module, const char* function, const char* jsonArg,
                       void** outData, uint64_t* outSize, yl_py_error* error);
  void* yl_py_resolve(const char* module, const char* function, yl_py_error* error);
  void yl_py_release(void* handle);
  int yl_py_call_fast(void* handle, const yl_py_value* args, int count, yl_py_value* result,
                      void* destination, uint64_t capacity, yl_py_error* error);

  // Frees the record's three strings and clears them; a null record is ignored. Never reaches
  // the shim: the shim and the studio share the process's C allocator.
  static void yl_py_error_clear(yl_py_error* error);

  // The reason the load failed, once it has run; none while loaded or not yet tried.
  std::optional<std::string> failure();

 private:
  struct EntryPoints {
    decltype(&::yl_py_initialize) initialize = nullptr;
    decltype(&::yl_py_is_initialized) isInitialized = nullptr;
    decltype(&::yl_py_exec) exec = nullptr;
    decltype(&::yl_py_call_json) callJson = nullptr;
    decltype(&::yl_py_call_bytes) callBytes = nullptr;
    decltype(&::yl_py_resolve) resolve = nullptr;
    decltype(&::yl_py_release) release = nullptr;
    decltype(&::yl_py_call_fast) callFast = nullptr;
  };

  void load();
  // Runs the load once; true when the shim is usable. Otherwise fills `error` (when given).
  bool ready(yl_py_error* error);

  std::string libraryPath_;
  std::once_flag once_;
  std::optional<std::string> failure_;
  EntryPoints entries_;
};

}  // namespace yarvel::app::engine_host
