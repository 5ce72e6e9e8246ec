/*
 * Resolves the kernels of one loaded module to their entry points and keeps the results by mangled
 * name. On a device other than Metal the addresses come from the table of statically linked
 * kernels; on Metal they come from the module's Metal library, which the destructor unloads. Each
 * lookup tries the held hooks, then resolves, then stores, and the mutex is taken for the first
 * and last steps but not while resolving. A kernel declaration is first turned into its
 * precompiled variant, which may belong to another module.
 */
#include "ruzu/module.h"

#include "ruzu/errors.h"
#include "ruzu/kernel_module.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

ModuleExec::ModuleExec(std::string module, ContentHash module_hash, const Device& device,
                       std::optional<int64_t> block_dim, int32_t static_index, void* metal_library)
    : module_(std::move(module)),
      module_hash_(module_hash),
      device_(device),
      block_dim_(block_dim),
      static_index_(static_index),
      metal_library_(metal_library) {}

void ModuleExec::set_index_facts(nlohmann::json meta,
                                 std::map<std::string, std::string> unsupported,
                                 std::set<std::string> backward_unsupported,
                                 std::optional<std::string> backward_error) {
  meta_ = std::move(meta);
  metal_unsupported_ = std::move(unsupported);
  metal_backward_unsupported_ = std::move(backward_unsupported);
  metal_backward_error_ = std::move(backward_error);
}

ModuleExec::~ModuleExec() {
  if (metal_library_ != nullptr) rz_metal_unload_library(metal_library_);
}

// A missing forward entry is an error, while a missing backward entry is handed on as null.
KernelHooks ModuleExec::static_hooks(const std::string& key, const std::string& name) const {
  KernelHooks hooks;
  hooks.forward =
      reinterpret_cast<void*>(rz_static_lookup(static_index_, (name + "_cpu_forward").c_str()));
  hooks.backward =
      reinterpret_cast<void*>(rz_static_lookup(static_index_, (name + "_cpu_backward").c_str()));
  if (hooks.forward == nullptr) {
    throw RuntimeFailure("Static-kernel mode: kernel '" + key + "' (" + name +
                         "_cpu_forward) is missing from precompiled module '" + module_ + "' (" +
                         hex_text(module_hash_) + ")");
  }
  return hooks;
}

const KernelHooks* ModuleExec::held_hooks(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = kernel_hooks_.find(name);
  return found == kernel_hooks_.end() ? nullptr : &found->second;
}

const KernelHooks& ModuleExec::hold_hooks(const std::string& name, const KernelHooks& hooks) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so when two threads resolve the same name at once, the
  // first stored hooks win and both callers get those.
  return kernel_hooks_.emplace(name, hooks).first->second;
}

const KernelHooks& ModuleExec::get_kernel_hooks(const Kernel& kernel) {
  const std::string name = get_kernel_mangled_name(kernel);
  if (const KernelHooks* held = held_hooks(name)) return *held;
  if (!device_.is_metal()) return hold_hooks(name, static_hooks(kernel.key, name));
  KernelHooks hooks;
  hooks.forward = rz_metal_get_kernel(metal_library_, (name + "_metal_forward").c_str());
  if (hooks.forward == nullptr) {
    throw RuntimeFailure("Failed to load kernel '" + kernel.key + "' on device '" +
                         device_.alias() + "': " + rz_get_error_string());
  }
  // Backward stays null when the kernel has none or when the index facts list its mangled name as
  // unsupported on Metal.
  if (kernel.backward != nullptr && metal_backward_unsupported_.count(name) == 0) {
    hooks.backward = rz_metal_get_kernel(metal_library_, (name + "_metal_backward").c_str());
  }
  return hold_hooks(name, hooks);
}

std::string ModuleExec::get_kernel_mangled_name(KernelDecl& kernel) const {
  return kernel.get_mangled_name();
}

const KernelHooks& ModuleExec::get_kernel_hooks(KernelDecl& kernel) {
  const Kernel& compiled = kernel.precompiled_variant();
  // A variant of this module is held under the compiled kernel's name by the overload above; the
  // paths below hold hooks under the declaration's own mangled name.
  if (compiled.module == module_) return get_kernel_hooks(compiled);
  const std::string name = get_kernel_mangled_name(kernel);
  if (const KernelHooks* held = held_hooks(name)) return *held;
  if (!device_.is_metal()) return hold_hooks(name, static_hooks(kernel.key(), name));
  // A variant compiled into another module runs from that module's library.
  return hold_hooks(
      name, get_module(compiled.module).load(device_, block_dim_)->get_kernel_hooks(compiled));
}

}  // namespace rz
