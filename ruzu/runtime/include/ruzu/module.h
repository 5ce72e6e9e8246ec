// Module executables: one kernel module (ruzu/kernel_module.h) loaded on one device for one block
// size, whose kernel hooks are the kernels' entry points there. There is no compiler: on the CPU
// the code comes from the static-kernel registry (the kernels compiled into the program), on a
// Metal device from the module's Metal library; whatever would need a build refuses with
// kPrecompiledOnly.
//
// Thread-safety: hook lookups take the executable's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "ruzu/content_hash.h"
#include "ruzu/device.h"
#include "ruzu/kernel.h"
#include "ruzu/launch_options.h"

namespace rz {

class KernelDecl;

// What every code-generation or compile step answers.
inline constexpr const char* kPrecompiledOnly =
    "This Yarvel app requires a precompiled kernel variant.";

class ModuleExec {
 public:
  // `static_index` is the module's index in the static-kernel registry (CPU), `metal_library` the
  // loaded Metal library (unloaded with the executable).
  ModuleExec(std::string module, ContentHash module_hash, const Device& device,
             std::optional<int64_t> block_dim, int32_t static_index, void* metal_library);
  virtual ~ModuleExec();
  ModuleExec(const ModuleExec&) = delete;
  ModuleExec& operator=(const ModuleExec&) = delete;

  const std::string& module() const { return module_; }
  const ContentHash& module_hash() const { return module_hash_; }
  const Device& device() const { return device_; }
  std::optional<int64_t> block_dim() const { return block_dim_; }
  // True when the code belongs to the static-kernel registry (never unloaded).
  bool is_static() const { return static_index_ >= 0; }

  // What a precompiled Metal module index says of the module: its metadata, the kernels without a
  // Metal form (mangled name → reason), those without a backward entry, and why the backward
  // build failed.
  const nlohmann::json& meta() const { return meta_; }
  const std::map<std::string, std::string>& metal_unsupported() const { return metal_unsupported_; }
  const std::set<std::string>& metal_backward_unsupported() const {
    return metal_backward_unsupported_;
  }
  const std::optional<std::string>& metal_backward_error() const { return metal_backward_error_; }
  void set_index_facts(nlohmann::json meta, std::map<std::string, std::string> unsupported,
                       std::set<std::string> backward_unsupported,
                       std::optional<std::string> backward_error);

  std::string get_kernel_mangled_name(const Kernel& kernel) const { return kernel.mangled_name(); }
  // The kernel's entry points, bound once. Throws RuntimeFailure when a static module lacks the
  // kernel's forward entry, or a Metal library cannot give it.
  const KernelHooks& get_kernel_hooks(const Kernel& kernel);
  // A declared kernel's symbol name and entry points on this executable's device: those of its
  // precompiled variant here; executables of modules compiled ahead of time give their own.
  virtual std::string get_kernel_mangled_name(KernelDecl& kernel) const;
  virtual const KernelHooks& get_kernel_hooks(KernelDecl& kernel);

 protected:
  int32_t static_index() const { return static_index_; }
  void* metal_library() const { return metal_library_; }
  // The entries `<name>_cpu_forward` and `_cpu_backward` of the static-kernel registry;
  // RuntimeFailure naming the kernel `key` when the forward one is missing.
  KernelHooks static_hooks(const std::string& key, const std::string& name) const;
  // The hooks held under a symbol name, or null; hold_hooks keeps the first hooks of a name.
  const KernelHooks* held_hooks(const std::string& name);
  const KernelHooks& hold_hooks(const std::string& name, const KernelHooks& hooks);

 private:
  std::string module_;
  ContentHash module_hash_;
  const Device& device_;
  std::optional<int64_t> block_dim_;
  int32_t static_index_;
  void* metal_library_;
  std::mutex mutex_;
  std::map<std::string, KernelHooks> kernel_hooks_;
  nlohmann::json meta_ = nlohmann::json::object();
  std::map<std::string, std::string> metal_unsupported_;
  std::set<std::string> metal_backward_unsupported_;
  std::optional<std::string> metal_backward_error_;
};

}  // namespace rz
