// Compiled kernel modules and their executables. A compiled module is the set of compiled kernels
// registered under one name, with its content hash; loading it on a device for a block size gives
// a ModuleExec whose kernel hooks are the kernels' entry points there. There is no compiler: on the
// CPU the code comes from the static-kernel registry (the kernels compiled into the program), on a
// Metal device from the module's Metal library; whatever would need a build refuses with
// kPrecompiledOnly.
//
// Modules are process-wide; loading and lookups take the registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ruzu/device.h"
#include "ruzu/kernel.h"
#include "ruzu/launch_options.h"

namespace rz {

// What every code-generation or compile step answers.
inline constexpr const char* kPrecompiledOnly =
    "This Yarvel app requires a precompiled kernel variant.";

// One module loaded on one device for one block size.
class ModuleExec {
 public:
  ModuleExec(std::string module, KernelHash module_hash, const Device& device, int32_t block_dim,
             int32_t static_index, void* metal_library);
  ~ModuleExec();
  ModuleExec(const ModuleExec&) = delete;
  ModuleExec& operator=(const ModuleExec&) = delete;

  const std::string& module() const { return module_; }
  const KernelHash& module_hash() const { return module_hash_; }
  const Device& device() const { return device_; }
  int32_t block_dim() const { return block_dim_; }
  // True when the code belongs to the static-kernel registry (never unloaded).
  bool is_static() const { return static_index_ >= 0; }

  std::string get_kernel_mangled_name(const Kernel& kernel) const { return kernel.mangled_name(); }
  // The kernel's entry points, bound once. Throws RuntimeFailure when a static module lacks the
  // kernel's forward entry, or a Metal library cannot give it.
  const KernelHooks& get_kernel_hooks(const Kernel& kernel);

 private:
  std::string module_;
  KernelHash module_hash_;
  const Device& device_;
  int32_t block_dim_;
  int32_t static_index_;
  void* metal_library_;
  std::mutex mutex_;
  std::map<std::string, KernelHooks> kernel_hooks_;
};

class CompiledModule {
 public:
  explicit CompiledModule(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // The content hash (kernel.h's module_hash) and "rz_<name>_<first 7 hex digits>", or
  // "rz_<name>" with strip_hash.
  KernelHash hash() const;
  std::string identifier() const;

  // The executable for the device and block size (0: the device's default), loaded once and
  // reused while the module's hash is unchanged. On the CPU the module must be in the
  // static-kernel registry with its current hash.
  std::shared_ptr<ModuleExec> load(const Device& device, int32_t block_dim = 0);
  // Drops every executable; the next load finds the code again.
  void unload();
  // Kernel and module names carry no hash with strip_hash; changing it unloads the module.
  void set_strip_hash(bool strip);

  // The build steps of a module with generated code. There is none here: both always throw
  // RuntimeFailure kPrecompiledOnly.
  [[noreturn]] void codegen(const Device& device) const;
  [[noreturn]] void compile(const Device& device, const std::string& output_dir) const;

 private:
  std::string name_;
  std::mutex mutex_;
  std::map<std::pair<const Device*, int32_t>, std::shared_ptr<ModuleExec>> execs_;
};

// The compiled module of that name, created on first use.
CompiledModule& compiled_module(std::string_view name);

}  // namespace rz
