#include "ruzu/module.h"

#include <deque>

#include "ruzu/errors.h"
#include "ruzu/launch.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

ModuleExec::ModuleExec(std::string module, KernelHash module_hash, const Device& device,
                       int32_t block_dim, int32_t static_index, void* metal_library)
    : module_(std::move(module)),
      module_hash_(module_hash),
      device_(device),
      block_dim_(block_dim),
      static_index_(static_index),
      metal_library_(metal_library) {}

ModuleExec::~ModuleExec() {
  if (metal_library_ != nullptr) rz_metal_unload_library(metal_library_);
}

const KernelHooks& ModuleExec::get_kernel_hooks(const Kernel& kernel) {
  const std::string name = get_kernel_mangled_name(kernel);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = kernel_hooks_.find(name);
  if (found != kernel_hooks_.end()) return found->second;
  KernelHooks hooks;
  if (device_.is_metal()) {
    hooks.forward = rz_metal_get_kernel(metal_library_, (name + "_metal_forward").c_str());
    if (hooks.forward == nullptr) {
      throw RuntimeFailure("Failed to load kernel '" + kernel.key + "' on device '" +
                           device_.alias() + "': " + rz_get_error_string());
    }
    if (kernel.backward != nullptr) {
      hooks.backward = rz_metal_get_kernel(metal_library_, (name + "_metal_backward").c_str());
    }
  } else {
    hooks.forward =
        reinterpret_cast<void*>(rz_static_lookup(static_index_, (name + "_cpu_forward").c_str()));
    hooks.backward =
        reinterpret_cast<void*>(rz_static_lookup(static_index_, (name + "_cpu_backward").c_str()));
    if (hooks.forward == nullptr) {
      throw RuntimeFailure("Static-kernel mode: kernel '" + kernel.key + "' (" + name +
                           "_cpu_forward) is missing from precompiled module '" + module_ + "' (" +
                           hash_text(module_hash_) + ")");
    }
  }
  return kernel_hooks_.emplace(name, hooks).first->second;
}

KernelHash CompiledModule::hash() const { return module_hash(name_); }

std::string CompiledModule::identifier() const {
  if (strip_hash(name_)) return "rz_" + name_;
  return "rz_" + name_ + "_" + hash_text(hash()).substr(0, 7);
}

std::shared_ptr<ModuleExec> CompiledModule::load(const Device& device, int32_t block_dim) {
  const int32_t active = resolve_launch_block_dim(device, block_dim);
  const KernelHash current = hash();
  std::lock_guard<std::mutex> lock(mutex_);
  auto held = execs_.find({&device, active});
  if (held != execs_.end() && (strip_hash(name_) || held->second->module_hash() == current)) {
    return held->second;
  }
  std::shared_ptr<ModuleExec> exec;
  if (device.is_cpu()) {
    const std::string hex = hash_text(current);
    const int32_t index = rz_static_find_module(name_.c_str(), hex.c_str());
    if (index < 0) {
      throw RuntimeFailure("Static-kernel mode: CPU module '" + name_ + "' with hash " + hex +
                           " (" + identifier() + ", block_dim=" + std::to_string(active) +
                           ") is not in the precompiled kernel registry of 'the program' (" +
                           std::to_string(rz_static_module_count()) +
                           " modules). Run a workload that loads this module during kernel "
                           "collection and rebuild the static kernel library.");
    }
    exec = std::make_shared<ModuleExec>(name_, current, device, active, index, nullptr);
  } else if (device.is_metal()) {
    void* library =
        rz_metal_load_library(device.metal_ordinal(), metal_library_path(name_).c_str());
    if (library == nullptr) {
      throw RuntimeFailure("Failed to load module " + name_ + " on device " + device.alias() +
                           ": " + rz_get_error_string());
    }
    exec = std::make_shared<ModuleExec>(name_, current, device, active, -1, library);
  } else {
    throw RuntimeFailure(kPrecompiledOnly);  // a CUDA module would have to be built
  }
  execs_[{&device, active}] = exec;
  return exec;
}

void CompiledModule::unload() {
  std::lock_guard<std::mutex> lock(mutex_);
  execs_.clear();
}

void CompiledModule::set_strip_hash(bool strip) {
  if (strip_hash(name_) == strip) return;
  rz::set_strip_hash(name_, strip);
  unload();
}

void CompiledModule::codegen(const Device&) const { throw RuntimeFailure(kPrecompiledOnly); }

void CompiledModule::compile(const Device&, const std::string&) const {
  throw RuntimeFailure(kPrecompiledOnly);
}

CompiledModule& compiled_module(std::string_view name) {
  static std::mutex mutex;
  static std::deque<CompiledModule> modules;  // a deque: modules never move
  std::lock_guard<std::mutex> lock(mutex);
  for (CompiledModule& m : modules) {
    if (m.name() == name) return m;
  }
  return modules.emplace_back(std::string(name));
}

}  // namespace rz
