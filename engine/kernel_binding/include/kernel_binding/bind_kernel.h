// Kernels compiled ahead of time, declared by name, parameter list and symbol table and bound as
// ordinary declared kernels of the runtime: nothing is compiled at run time. On the CPU a kernel
// runs from the compiled kernel its declaring module registered (`<cpu>_cpu_forward`); on a Metal
// device from the shader library `yarvel_engine_metal/<dotted module name>.metallib`, entries
// `<metal>_metal_forward` and `_metal_backward`.
//
// Thread-safety: callers hold the interpreter's lock; bulk loading of several modules at once
// touches only each module's own executables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/device.h"
#include "ruzu/kernel_module.h"
#include "ruzu/launch_options.h"
#include "ruzu/module.h"

namespace yarvel::engine::kernel_binding {

// The largest launch extent per dimension that signed 32-bit thread coordinates support.
inline constexpr int64_t kTidMaxExtent = 2147483647;

// The facts of a kernel fixed when its module was built.
struct KernelSymbols {
  std::string hash;  // 64 hexadecimal digits
  std::string cpu;   // CPU symbol name: "<kernel>_<first 8 hex digits of hash>"
  std::optional<std::string> metal;
  bool backward = false;
  bool metal_backward = false;
  bool grid_stride = false;
  int32_t dim = 1;
  std::optional<bool> uses_tid;
  std::vector<std::pair<bool, bool>> access;  // (read, write) per parameter
};

struct ArgumentDecl {
  std::string label;
  std::string type;
};

class BoundModule;

// One module's entry points on one device and block dimension.
class Executable {
 public:
  Executable(const BoundModule& module, const rz::Device& device, std::optional<int64_t> block_dim);
  ~Executable();
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  const rz::Device& device() const { return *device_; }
  std::optional<int64_t> block_dim() const { return block_dim_; }
  const rz::ContentHash& module_hash() const { return module_hash_; }
  // The kernel's symbol name on this device: its `cpu` entry on the CPU, its `metal` entry else.
  std::string mangled_name(const std::string& kernel) const;
  // The entry points, looked up once per symbol name.
  const rz::KernelHooks& kernel_hooks(const std::string& kernel);

 private:
  const BoundModule& module_;
  const rz::Device* device_;
  std::optional<int64_t> block_dim_;
  rz::ContentHash module_hash_;
  void* library_ = nullptr;                   // Metal shader library
  std::shared_ptr<rz::ModuleExec> cpu_exec_;  // the module's static-kernel entries
  std::map<std::string, rz::KernelHooks> hooks_;
};

class BoundModule {
 public:
  BoundModule(std::string name, const std::string& module_hash_hex);
  BoundModule(const BoundModule&) = delete;
  BoundModule& operator=(const BoundModule&) = delete;

  const std::string& name() const { return name_; }
  const rz::ContentHash& module_hash() const { return module_hash_; }
  const KernelSymbols& symbols(const std::string& kernel) const;
  bool has_kernel(const std::string& kernel) const { return symbols_.count(kernel) != 0; }
  void add_kernel(const std::string& kernel, KernelSymbols symbols);
  // The executable for the device and block dimension (none and 1 are different keys).
  // InvalidValue "Yarvel's private CPU kernels use block dimension 1"; NotSupported
  // "Unsupported compiled engine device: <device>"; RuntimeFailure "Unable to load <path>: <why>".
  Executable& load(const rz::Device& device, std::optional<int64_t> block_dim = {});
  // The largest launch extent of the kernel's thread index, none for no limit.
  std::optional<int64_t> tid_extent_limit(const std::string& kernel) const;

 private:
  std::string name_;
  rz::ContentHash module_hash_;
  std::map<std::string, KernelSymbols> symbols_;
  std::map<std::pair<const void*, std::optional<int64_t>>, std::unique_ptr<Executable>> execs_;
};

// The folder of the compiled shader libraries (`<folder of
// yarvel_native_kernels>/yarvel_engine_metal`).
void set_shader_library_folder(std::string folder);
const std::string& shader_library_folder();
// `<folder>/<dotted module name>.metallib`.
std::string shader_library_path(const std::string& module);

// The bound module of that name, null when none bound a kernel.
BoundModule* find_bound_module(const std::string& name);

// The kernel already bound under that module and name, or null.
rz::KernelDecl* find_bound_kernel(const std::string& module_name, const std::string& name);

// Binds a kernel: the first call for a module creates it with `module_hash_hex`; a second call
// for a kernel name returns the first kernel unchanged. The declared kernel is registered in the
// runtime's module of that name with the symbol table's hash, and the compiled kernel of that
// module whose mangled name is the `cpu` entry becomes its precompiled variant.
rz::KernelDecl& bind_kernel(const std::string& module_name, const std::string& name,
                            const std::vector<ArgumentDecl>& arguments,
                            const KernelSymbols& symbols, const std::string& module_hash_hex);

}  // namespace yarvel::engine::kernel_binding
