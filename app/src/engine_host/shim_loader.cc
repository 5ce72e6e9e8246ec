/*
 * Opens the Python shim library at run time and forwards calls to the function pointers bound from
 * it. The first forwarded call, or the first question about failure, loads the library once; the
 * result, a full table of entry points or a failure text, then stays for the life of the loader.
 * Forwarders ask ready() first and return their own failure value when it says no. Clearing an
 * error needs no library, as it only frees strings.
 */
#include "app/engine_host/shim_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace yarvel::app::engine_host {
namespace {

constexpr const char* kShimFile = "libYarvelPythonShim.so";

// dlerror() returns null when no error is pending, and a std::string must not be built from null.
// Reading the text also clears it, so it is fetched once per failure.
std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

// The error_code overload reports an unreadable folder as an empty path instead of throwing. The
// library file itself is not checked here; if it is missing, dlopen() in load() reports that.
std::string ShimLoader::libraryIn(const std::filesystem::path& frameworks) {
  std::error_code error;
  if (!std::filesystem::is_directory(frameworks, error)) return {};
  return (frameworks / kShimFile).string();
}

ShimLoader::ShimLoader(std::string libraryPath) : libraryPath_(std::move(libraryPath)) {}

void ShimLoader::load() {
  if (libraryPath_.empty()) {
    failure_ = std::string("Could not locate ") + kShimFile + " in the app bundle";
    return;
  }
  // Global symbols, so that the extension modules the interpreter loads find libpython's.
  void* library = dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    failure_ = loaderError();
    return;
  }
  // Filled locally and copied to entries_ only after each symbol was found, so a half-bound table
  // is not kept.
  EntryPoints found;
  const auto bind = [&](auto& slot, const char* name) {
    // After the first missing symbol the other binds do nothing, which keeps the first failure's
    // text.
    if (failure_) return;
    void* address = dlsym(library, name);
    if (address == nullptr) {
      failure_ = loaderError();
      return;
    }
    // dlsym() knows no signatures, so the slot's declared type has to match the library's
    // function.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
  bind(found.initialize, "yl_py_initialize");
  bind(found.isInitialized, "yl_py_is_initialized");
  bind(found.exec, "yl_py_exec");
  bind(found.callJson, "yl_py_call_json");
  bind(found.callBytes, "yl_py_call_bytes");
  bind(found.resolve, "yl_py_resolve");
  bind(found.release, "yl_py_release");
  bind(found.callFast, "yl_py_call_fast");
  if (failure_) {
    dlclose(library);
    return;
  }
  entries_ = found;  // the library stays open for the life of the process
}

// call_once makes concurrent first callers wait until load() has finished; after that failure_ and
// entries_ are only read.
bool ShimLoader::ready(yl_py_error* error) {
  std::call_once(once_, [this] { load(); });
  if (!failure_) return true;
  if (error != nullptr) {
    // Frees the strings of an earlier error before they are overwritten, so the record must hold
    // null or malloc'ed pointers when it comes in. strdup() matches the free() used there.
    yl_py_error_clear(error);
    error->type = strdup("PythonLoadError");
    error->message = strdup(failure_->c_str());
    error->traceback = strdup(failure_->c_str());
  }
  return false;
}

// Loads the library if needed, so the answer is valid even before the first forwarded call.
std::optional<std::string> ShimLoader::failure() {
  std::call_once(once_, [this] { load(); });
  return failure_;
}

int ShimLoader::yl_py_initialize(const char* resources, const char* executable, const char* pycache,
                                 const char* logPath, yl_py_error* error) {
  if (!ready(error)) return -1;
  return entries_.initialize(resources, executable, pycache, logPath, error);
}

int ShimLoader::yl_py_is_initialized() {
  // A library that failed to load also reads as not initialized; failure() tells the two apart.
  if (!ready(nullptr)) return 0;
  return entries_.isInitialized() != 0 ? 1 : 0;
}

int ShimLoader::yl_py_exec(const char* code, yl_py_error* error) {
  if (!ready(error)) return -1;
  return entries_.exec(code, error);
}

char* ShimLoader::yl_py_call_json(const char* module, const char* function, const char* jsonArg,
                                  yl_py_error* error) {
  if (!ready(error)) return nullptr;
  return entries_.callJson(module, function, jsonArg, error);
}

int ShimLoader::yl_py_call_bytes(const char* module, const char* function, const char* jsonArg,
                                 void** outData, uint64_t* outSize, yl_py_error* error) {
  if (!ready(error)) return -1;
  return entries_.callBytes(module, function, jsonArg, outData, outSize, error);
}

void* ShimLoader::yl_py_resolve(const char* module, const char* function, yl_py_error* error) {
  if (!ready(error)) return nullptr;
  return entries_.resolve(module, function, error);
}

void ShimLoader::yl_py_release(void* handle) {
  // Without the library yl_py_resolve() hands out no handle, so there is nothing to release.
  if (ready(nullptr)) entries_.release(handle);
}

int ShimLoader::yl_py_call_fast(void* handle, const yl_py_value* args, int count,
                                yl_py_value* result, void* destination, uint64_t capacity,
                                yl_py_error* error) {
  if (!ready(error)) return -1;
  return entries_.callFast(handle, args, count, result, destination, capacity, error);
}

void ShimLoader::yl_py_error_clear(yl_py_error* error) {
  if (error == nullptr) return;
  std::free(error->type);
  std::free(error->message);
  std::free(error->traceback);
  // Nulling the pointers lets the same record be cleared again or reused without a double free.
  error->type = nullptr;
  error->message = nullptr;
  error->traceback = nullptr;
}

}  // namespace yarvel::app::engine_host
