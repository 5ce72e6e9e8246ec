#include "ruzu/runtime.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/runtime_core.h"

namespace rz {

namespace {

std::string quoted_padded(const std::string& text) {
  std::string q = "\"" + text + "\"";
  if (q.size() < 10) q.append(10 - q.size(), ' ');
  return q;
}

}  // namespace

bool metal_default_device() {
  const char* value = std::getenv("RUZU_METAL_DEFAULT_DEVICE");
  std::string text = value ? value : "";
  text.erase(0, text.find_first_not_of(" \t\n"));
  text.erase(text.find_last_not_of(" \t\n") + 1);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty()) return false;
  return text != "0" && text != "false" && text != "no" && text != "off";
}

Runtime::Runtime(const char* version) {
  const int32_t result = rz_init(version);
  if (result != 0) {
    const std::string error = rz_get_error_string();
    throw RuntimeError("Ruzu initialization failed with error code " + std::to_string(result) +
                       " for Ruzu version " + version + ": " + (error.empty() ? "unknown" : error));
  }
  cpu_device_ = std::make_unique<Device>("cpu", -1);
  if (rz_is_metal_enabled() != 0) {
    const int32_t count = rz_metal_device_get_count();
    for (int32_t i = 0; i < count; ++i) {
      owned_metal_.push_back(std::make_unique<Device>("metal:" + std::to_string(i), i));
      metal_devices_.push_back(owned_metal_.back().get());
    }
  }
  default_device_ = !metal_devices_.empty() && metal_default_device() ? metal_devices_.front()
                                                                      : cpu_device_.get();
}

std::vector<const Device*> Runtime::devices() const {
  std::vector<const Device*> all{cpu_device_.get()};
  all.insert(all.end(), metal_devices_.begin(), metal_devices_.end());
  return all;
}

const Device& Runtime::get_device(std::string_view ident) const {
  if (ident.empty()) return *default_device_;
  if (ident == "cpu") return *cpu_device_;
  if (ident == "metal" && !metal_devices_.empty()) return *metal_devices_.front();
  for (const Device* d : metal_devices_) {
    if (d->alias() == ident) return *d;
  }
  throw ValueError("Invalid device identifier: " + std::string(ident));
}

void Runtime::set_default_device(std::string_view ident) { default_device_ = &get_device(ident); }

const Device& Runtime::device_for_host_pointer(const void* ptr) const {
  for (const Device* d : metal_devices_) {
    if (d->owns_pointer(ptr)) return *d;
  }
  return *cpu_device_;
}

std::string Runtime::greeting() const {
  std::string text = std::string("Ruzu ") + kRuntimeVersion + " initialized:\n";
  text += "   CUDA not enabled in this build\n";
  text += "   Devices:\n";
  text += "     " + quoted_padded(cpu_device_->alias()) + " : \"" + cpu_device_->name() + "\"\n";
  for (const Device* d : metal_devices_) {
    text += "     " + quoted_padded(d->alias()) + " : \"" + d->name() + "\" (Metal)\n";
  }
  text += "   Kernel cache:\n";
  text += "     (none: kernels are compiled into the program)";
  return text;
}

Runtime& runtime() {
  static Runtime instance(kRuntimeVersion);
  return instance;
}

const Device& get_device(std::string_view ident) { return runtime().get_device(ident); }

const Device& get_preferred_device() {
  const Runtime& rt = runtime();
  return rt.metal_devices().empty() ? rt.cpu_device() : *rt.metal_devices().front();
}

std::vector<const Device*> get_devices() { return runtime().devices(); }

void set_device(std::string_view ident) { runtime().set_default_device(ident); }

void synchronize() {
  for (const Device* d : runtime().metal_devices()) d->synchronize();
}

void synchronize_device(const Device& device) { device.synchronize(); }

ScopedDevice::ScopedDevice(const Device& device)
    : device_(device), saved_(runtime().default_device()) {
  runtime().set_default_device(device);
}

ScopedDevice::~ScopedDevice() { runtime().set_default_device(saved_); }

}  // namespace rz
