// The runtime object: binds the native library (version check), discovers the devices, holds
// the default device and writes the start-up report. Created on first use and kept for the
// process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/device.h"

namespace rz {

class Runtime {
 public:
  // Throws RuntimeError "Ruzu initialization failed with error code ..." when the native
  // library's version differs from `version`.
  explicit Runtime(const char* version);

  const Device& cpu_device() const { return *cpu_device_; }
  const std::vector<const Device*>& metal_devices() const { return metal_devices_; }
  std::vector<const Device*> devices() const;

  // None (empty) for the default device; "cpu", "metal" (the first Metal device), or an alias.
  // Throws ValueError "Invalid device identifier: {ident}" otherwise.
  const Device& get_device(std::string_view ident = {}) const;
  const Device& default_device() const { return *default_device_; }
  void set_default_device(std::string_view ident);
  void set_default_device(const Device& device) { default_device_ = &device; }

  // The device whose memory holds `ptr`: a Metal device that owns it, else the CPU.
  const Device& device_for_host_pointer(const void* ptr) const;

  // The lines of the start-up report, joined by newlines.
  std::string greeting() const;

 private:
  std::unique_ptr<Device> cpu_device_;
  std::vector<std::unique_ptr<Device>> owned_metal_;
  std::vector<const Device*> metal_devices_;
  const Device* default_device_ = nullptr;
};

// The process's runtime, created on first use with the library version.
Runtime& runtime();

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
