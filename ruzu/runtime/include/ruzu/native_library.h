// A shared library opened by path (or the running process image) and its entry points by name.
// The native runtime is linked into this library, so the runtime reaches its entry points
// directly; this handle serves the optional ones, which a native build may lack, and opening
// further libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace rz {

class NativeLibrary {
 public:
  // The loaded library that holds `symbol` (the process image when none does).
  static NativeLibrary containing(const void* symbol);
  // RuntimeFailure "Failed to load the shared library '{path}'" when the loader refuses it; when
  // the loader's reason names a missing GLIBCXX version, the three-line message that explains
  // the older libstdc++ instead.
  explicit NativeLibrary(const std::string& path);
  ~NativeLibrary();
  NativeLibrary(NativeLibrary&& other) noexcept;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // The entry point's address, or null when the library does not export it.
  void* symbol(const char* name) const;
  template <class F>
  F* entry(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  NativeLibrary() = default;

  void* handle_ = nullptr;
  bool owned_ = false;
};

// Checks the version a loaded native library reports through its no-argument entry point
// `version_symbol` against `expected`. RuntimeFailure "The <name> native library does not export
// the version symbol '<symbol>'.", "Failed to read the <name> native library version." (for a
// version that is not UTF-8; the decoding error nested as its cause), "... returned an empty
// version string." or the multi-line "Version mismatch detected in the <name> native library.
// ..." message.
void verify_library_version(const NativeLibrary& lib, const std::string& library_name,
                            const std::string& version_symbol, const std::string& expected);

// Opens the library at `dll_path`; see NativeLibrary(path).
std::unique_ptr<NativeLibrary> load_dll(const std::string& dll_path);

// The message of a failed load for the loader's reason `loader_error`.
std::string load_failure_message(const std::string& dll_path, const std::string& loader_error);

}  // namespace rz
