// The runtime object: binds the native library (version check), discovers the devices, keeps the
// device registry and the default device, answers version and error-text queries and hands out
// precompiled-header folders. `init` creates the one runtime of the process on first use; a
// failed construction leaves none and the next `init` tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ruzu/device.h"
#include "ruzu/native_library.h"

namespace rz {

// (major, minor).
using Version = std::pair<int32_t, int32_t>;

// Defined once in the library (not inline), so extension modules built with hidden visibility
// set the same flags the library reads.
namespace config {
// Start process-wide allocation tracking at `init`; read at every `init`.
extern bool track_memory;
// Check a CUDA device's context in `verify_cuda_device`.
extern bool verify_cuda;
}  // namespace config

// A native version number major * 1000 + minor * 10 as (major, minor); none for 0 or less.
std::optional<Version> version_from_native(int32_t value);

class Runtime {
 public:
  // Throws RuntimeFailure "Ruzu initialization failed with error code ..." when the native
  // library's version differs from `version`.
  explicit Runtime(const char* version);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Device& cpu_device() const { return *cpu_device_; }
  const std::vector<const Device*>& metal_devices() const { return metal_devices_; }
  const std::vector<const Device*>& cuda_devices() const { return cuda_devices_; }
  // The CPU, the Metal devices, then the CUDA devices.
  std::vector<const Device*> devices() const;

  // Empty for the default device; then a registered alias, "cuda" (the current CUDA device) and
  // "metal" (the first Metal device). InvalidValue "Invalid device identifier: {ident}" otherwise.
  const Device& get_device(std::string_view ident = {});
  const Device& default_device() const { return *default_device_; }
  void set_default_device(std::string_view ident);
  void set_default_device(const Device& device) { default_device_ = &device; }

  // The device whose memory holds `ptr`: the first Metal device that owns it, else the CPU.
  const Device& device_for_host_pointer(const void* ptr) const;

  // CUDA context mapping. Without CUDA: get_current_cuda_device raises the "cuda" device
  // message, map_cuda_device "Unable to determine CUDA context for device alias '{alias}'"
  // and unmap_cuda_device "Invalid CUDA device alias '{alias}'".
  const Device& get_current_cuda_device();
  // NotFound when the device's alias is not registered.
  const Device& rename_device(const Device& device, const std::string& alias);
  const Device& map_cuda_device(const std::string& alias, void* context = nullptr);
  void unmap_cuda_device(const std::string& alias);
  // With config::verify_cuda: RuntimeFailure "CUDA error {err} detected on device {device}:
  // {message}" when the device's context reports an error.
  void verify_cuda_device(std::string_view ident = {});

  bool is_cuda_enabled() const { return is_cuda_enabled_; }
  bool is_cuda_compatibility_enabled() const { return is_cuda_compatibility_enabled_; }
  const std::optional<Version>& toolkit_version() const { return toolkit_version_; }
  const std::optional<Version>& driver_version() const { return driver_version_; }
  // The CPU compiler library; none in this build, whose kernels are compiled into the program.
  const NativeLibrary* llvm() const { return nullptr; }
  // The native runtime's symbols, for its optional entry points.
  const NativeLibrary& core() const { return *core_; }

  // Memory-pool access states between pairs of distinct CUDA devices, by (target, peer) ordinal.
  const std::map<Version, bool>& cuda_mempool_access_enabled() const {
    return cuda_mempool_access_enabled_;
  }
  // Stores `enable` for (target, peer) when both are distinct CUDA devices; ignores other pairs.
  void set_cached_mempool_access_enabled(const Device& target, const Device& peer, bool enable);

  // Native library loading and texts.
  static std::unique_ptr<NativeLibrary> load_dll(const std::string& dll_path) {
    return rz::load_dll(dll_path);
  }
  std::string get_error_string() const;
  std::string get_ruzu_version() const;
  std::string get_ruzu_clang_version() const;
  std::string get_llvm_version() const;
  std::string get_nanovdb_version() const;
  std::string get_host_compiler_version() const;
  std::string get_libmathdx_version() const;
  std::optional<Version> get_nvrtc_version() const;
  std::string clang_sanitizer() const;

  // The calling thread's precompiled-header folder ("rz_pch_..." in the temporary folder),
  // created on its first request and kept for the runtime's life.
  std::string get_or_create_pch_dir();
  // The folder for the CUDA compiler (toolkits before 13.0) and the CPU compiler library (when
  // loaded); none otherwise.
  std::optional<std::string> get_nvrtc_pch_dir();
  std::optional<std::string> get_clang_pch_dir();
  static bool nvrtc_uses_pch_dir(const std::optional<Version>& toolkit_version);

  // The lines of the start-up report, joined by newlines.
  std::string greeting() const;

 private:
  void register_device(Device& device);
  void discover_cuda_devices();

  std::unique_ptr<NativeLibrary> core_;
  std::vector<std::unique_ptr<Device>> owned_;
  Device* cpu_device_ = nullptr;
  std::vector<const Device*> metal_devices_;
  std::vector<const Device*> cuda_devices_;
  std::vector<Device*> cuda_primary_devices_;
  std::vector<int32_t> cuda_custom_context_count_;
  std::map<std::string, Device*, std::less<>> device_map_;
  std::map<const void*, Device*> context_map_;
  std::map<std::pair<const void*, const void*>, bool> cuda_peer_access_enabled_;
  std::map<Version, bool> cuda_mempool_access_enabled_;
  const Device* default_device_ = nullptr;
  bool is_cuda_enabled_ = false;
  bool is_cuda_compatibility_enabled_ = false;
  std::optional<Version> toolkit_version_;
  std::optional<Version> driver_version_;

  std::mutex pch_dirs_lock_;
  std::map<std::thread::id, std::filesystem::path> pch_dirs_;
};

// Creates the process's runtime when there is none yet, and starts allocation tracking (scope
// "global", stopped at exit) when config::track_memory asks and tracking is off.
void init();
// The runtime, created first when needed.
Runtime& runtime();
// The runtime, or null before the first successful `init`.
Runtime* runtime_if_created();
// Ends the tracking that `init` started: pops the top scope and switches tracking off.
void stop_global_alloc_tracking();

// Shorthands over runtime().
const Device& get_device(std::string_view ident = {});
const Device& get_preferred_device();
std::vector<const Device*> get_devices();
void set_device(std::string_view ident);
// Waits for every device; `synchronize_device` for one.
void synchronize();
void synchronize_device(const Device& device);
// Whether a Metal device becomes the default device: the variable RUZU_METAL_DEFAULT_DEVICE
// when set and not blank ("0", "false", "no", "off" turn it off); the CPU otherwise.
bool metal_default_device();

// Makes a device the default for the guard's lifetime.
class ScopedDevice {
 public:
  explicit ScopedDevice(const Device& device);
  explicit ScopedDevice(std::string_view ident) : ScopedDevice(get_device(ident)) {}
  ~ScopedDevice();
  ScopedDevice(const ScopedDevice&) = delete;
  ScopedDevice& operator=(const ScopedDevice&) = delete;

  const Device& device() const { return device_; }

 private:
  const Device& device_;
  const Device& saved_;
};

}  // namespace rz
