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

// What the launch path reads of a kernel's code instead of the code generator's description.
struct ArgumentRecord {
  std::string label;
  std::string type;
  bool is_read = false;
  bool is_write = false;
};
struct KernelDescription {
  std::vector<ArgumentRecord> args;
  int32_t kernel_dim = 1;
  int64_t tid_extent_limit_candidate = kTidMaxExtent;
  std::string fun_name;
  std::string filename;  // the declaring module's dotted name
  int64_t fun_lineno = 0;
};

class BoundModule;

// One module's entry points on one device and block dimension: on the CPU the entries its
// declaring library registered in the static-kernel registry, on a Metal device its shader
// library's.
class Executable : public rz::ModuleExec {
 public:
  Executable(const BoundModule& module, const rz::Device& device, std::optional<int64_t> block_dim);

  // The kernel's symbol name on this device: its `cpu` entry on the CPU, its `metal` entry else
  // (NotFound "'metal'" without one).
  std::string get_kernel_mangled_name(rz::KernelDecl& kernel) const override;
  // The entry points, looked up once per symbol name. NotFound "<module>: undefined symbol:
  // <entry>" for a missing CPU entry; RuntimeFailure "Missing compiled Metal entry point <entry>".
  const rz::KernelHooks& get_kernel_hooks(rz::KernelDecl& kernel) override;

 private:
  const BoundModule& module_;
};

// The runtime module of a declaring module whose kernels were compiled ahead of time: it never
// compiles, its hash is the one the declaring module was built with.
class BoundModule : public rz::KernelModule {
 public:
  // `loader` is the declaring host module's loader, held for the module's life.
  BoundModule(std::string name, const std::string& module_hash_hex, std::shared_ptr<void> loader);

  const rz::ContentHash& module_hash() const { return module_hash_; }
  // The module hash, whatever the block dimension.
  rz::ContentHash get_module_hash(std::optional<int64_t> block_dim = {}) override;
  const KernelSymbols& symbols(const std::string& kernel) const;
  const KernelDescription& description(const std::string& kernel) const;
  bool has_kernel(const std::string& kernel) const { return symbols_.count(kernel) != 0; }
  void add_kernel(const std::string& kernel, KernelSymbols symbols, KernelDescription description);
  // The executable for the device and block dimension (none and 1 are different keys).
  // InvalidValue "Yarvel's private CPU kernels use block dimension 1"; RuntimeFailure
  // "Unsupported compiled engine device: <device>" or "Unable to load <path>: <why>".
  std::shared_ptr<rz::ModuleExec> load(const rz::Device& device,
                                       std::optional<int64_t> block_dim = {}) override;
  // The largest launch extent of the kernel's thread index, none for no limit.
  std::optional<int64_t> tid_extent_limit(const std::string& kernel) const;

 private:
  rz::ContentHash module_hash_;
  std::map<std::string, KernelSymbols> symbols_;
  std::map<std::string, KernelDescription> descriptions_;
  std::map<std::pair<const void*, std::optional<int64_t>>, std::shared_ptr<Executable>> execs_;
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

// Binds a kernel: the first call for a module creates its BoundModule with `module_hash_hex` and
// `loader` and registers it as the runtime's module of that name, in place of any; a second call
// for a kernel name returns the first kernel unchanged. The declared kernel joins the module with
// the symbol table's hash, and the compiled kernel of that module whose mangled name is the `cpu`
// entry becomes its precompiled variant.
rz::KernelDecl& bind_kernel(const std::string& module_name, const std::string& name,
                            const std::vector<ArgumentDecl>& arguments,
                            const KernelSymbols& symbols, const std::string& module_hash_hex,
                            std::shared_ptr<void> loader = {});

}  // namespace yarvel::engine::kernel_binding
