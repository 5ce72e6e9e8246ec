/*
 * Opens shared libraries, looks up their symbols and checks that a loaded library reports the
 * expected version. A NativeLibrary closes its handle on destruction if it owns it, and moving
 * passes that duty on. Load failures and version problems surface as RuntimeFailure, while a
 * missing symbol is just null until a caller such as the version check objects.
 */
#include "ruzu/native_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "base/utf8.h"
#include "ruzu/errors.h"

namespace rz {

namespace {

constexpr const char* kLibstdcxxHelp =
    "https://docs.yarvel.dev/ruzu/installation#conda-environments";

// "0xff" for the byte 0xFF.
std::string byte_text(char byte) {
  // Five bytes hold "0x", two digits and the terminator.
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned char>(byte));
  return text;
}

}  // namespace

std::string load_failure_message(const std::string& dll_path, const std::string& loader_error) {
  // The loader names a GLIBCXX version when the installed libstdc++ lacks one the library needs,
  // hence the separate advice.
  if (loader_error.find("GLIBCXX") != std::string::npos) {
    return "Failed to load the shared library '" + dll_path +
           "'.\nThe execution environment's libstdc++ runtime is older than the version the "
           "Ruzu library was built for.\nSee " +
           kLibstdcxxHelp + " for details.";
  }
  return "Failed to load the shared library '" + dll_path + "'";
}

NativeLibrary NativeLibrary::containing(const void* symbol) {
  NativeLibrary library;
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, but still adds a
    // reference, so the handle must be closed like any other.
    library.handle_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  // A null path opens the main program, through which globally visible symbols can still be found.
  if (library.handle_ == nullptr) library.handle_ = dlopen(nullptr, RTLD_NOW);
  library.owned_ = library.handle_ != nullptr;
  return library;
}

NativeLibrary::NativeLibrary(NativeLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), owned_(std::exchange(other.owned_, false)) {}

NativeLibrary::NativeLibrary(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call, and RTLD_LOCAL
  // keeps the symbols from serving libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw RuntimeFailure(load_failure_message(path, reason ? reason : ""));
  }
  owned_ = true;
}

NativeLibrary::~NativeLibrary() {
  if (owned_ && handle_ != nullptr) dlclose(handle_);
}

void* NativeLibrary::symbol(const char* name) const {
  // The null test matters because glibc treats a null handle as RTLD_DEFAULT and would search the
  // whole process.
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void verify_library_version(const NativeLibrary& lib, const std::string& library_name,
                            const std::string& version_symbol, const std::string& expected) {
  auto* entry = lib.entry<const char*()>(version_symbol.c_str());
  if (entry == nullptr) {
    throw RuntimeFailure("The " + library_name +
                         " native library does not export the version symbol '" + version_symbol +
                         "'.");
  }
  const char* answer = entry();
  // A null answer becomes an empty string and is reported below as an empty version.
  const std::string loaded = answer != nullptr ? answer : "";
  if (const size_t good = yarvel::valid_utf8_prefix(loaded); good != loaded.size()) {
    try {
      // Thrown and caught at once because throw_with_nested attaches the exception being handled.
      // For the bytes "1." then 0xFF, the inner message names byte 0xff in position 2.
      throw InvalidValue("'utf-8' codec can't decode byte " + byte_text(loaded[good]) +
                         " in position " + std::to_string(good));
    } catch (const InvalidValue&) {
      std::throw_with_nested(
          RuntimeFailure("Failed to read the " + library_name + " native library version."));
    }
  }
  if (loaded.empty()) {
    throw RuntimeFailure("The " + library_name +
                         " native library returned an empty version string.");
  }
  if (loaded != expected) {
    throw RuntimeFailure("Version mismatch detected in the " + library_name +
                         " native library.\n  Expected Ruzu version: " + expected + "\n  Loaded " +
                         library_name + " library version: " + loaded +
                         "\n  This may occur due to environment variables or multiple Ruzu "
                         "installations.\n  Rebuild or reinstall Ruzu so the native library "
                         "matches the Python package.");
  }
}

std::unique_ptr<NativeLibrary> load_dll(const std::string& dll_path) {
  return std::make_unique<NativeLibrary>(dll_path);
}

}  // namespace rz
