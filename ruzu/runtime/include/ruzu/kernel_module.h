// Kernel modules and the kernels declared in them from the host language: a declared kernel
// holds its key, options and code record, a generic kernel its overloads by signature; a module
// holds its kernels, functions and struct types with its options, its content hash (over its
// declared kernels and the kernels compiled into the program under its name) and its
// executables per device and block size. There is no code generator here: a declared kernel
// runs through the compiled kernel bound as its precompiled variant, found by the kernel's
// hashed name.
//
// Thread-safety: one process-wide reentrant lock guards the registries, hashing and names.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/build_settings.h"
#include "ruzu/function.h"
#include "ruzu/kernel.h"
#include "ruzu/module.h"
#include "ruzu/module_build_options.h"
#include "ruzu/module_hasher.h"
#include "ruzu/option_value.h"

namespace rz {

// The lock of module hashing and names.
std::recursive_mutex& kernel_model_mutex();

class KernelModule;

class KernelDecl {
 public:
  KernelDecl(std::string key, KernelModule* module, std::map<std::string, OptionValue> options,
             AdjointRecord adj);
  KernelDecl(const KernelDecl&) = delete;
  KernelDecl& operator=(const KernelDecl&) = delete;

  const std::string& key() const { return key_; }
  KernelModule* module() const { return module_; }
  const std::map<std::string, OptionValue>& options() const { return options_; }
  const AdjointRecord& adj() const { return adj_; }
  const std::optional<std::string>& return_annotation() const { return adj_.return_type; }
  bool is_generic() const { return is_generic_; }
  bool uses_ruzu_entry_point_abi() const { return uses_ruzu_entry_point_abi_; }
  const std::string& sig() const { return sig_; }
  const KernelDecl* generic_parent() const { return generic_parent_; }
  const std::vector<std::pair<std::string, std::unique_ptr<KernelDecl>>>& overloads() const {
    return overloads_;
  }
  // Position of each argument by name.
  std::map<std::string, int32_t> arg_indices() const;

  const std::optional<ContentHash>& hash() const { return hash_; }
  void set_hash(std::optional<ContentHash> h);
  // "<key>_<first 8 hex digits of the hash>", or the key with the module's strip_hash. Without
  // `kernel_hash` the kernel's own hash names it and the name is cached. RuntimeFailure
  // "Missing hash for kernel <key> in module <name>" when there is none.
  std::string get_mangled_name(const std::optional<ContentHash>& kernel_hash = {});
  void forget_mangled_name() { mangled_name_.reset(); }

  // The overload for these argument types, made on first use (types checked against the
  // declared ones).
  KernelDecl* add_overload(const std::vector<std::string>& arg_types);
  KernelDecl* get_overload(const std::vector<std::string>& arg_types) const;

  // The compiled kernel bound to this kernel's module and hashed name. RuntimeFailure "This
  // Yarvel app requires a precompiled kernel variant." when none is bound (or the kernel is
  // generic).
  const Kernel& precompiled_variant();

 private:
  std::string key_;
  KernelModule* module_;
  std::map<std::string, OptionValue> options_;
  AdjointRecord adj_;
  bool is_generic_ = false;
  bool uses_ruzu_entry_point_abi_ = true;
  std::string sig_;
  const KernelDecl* generic_parent_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<KernelDecl>>> overloads_;
  std::optional<ContentHash> hash_;
  std::optional<std::string> mangled_name_;
};

// A struct type declared in a module: its key and native layout.
struct StructDecl {
  std::string key;
  int32_t size = 0;
  int32_t alignment = 1;
  std::vector<Param> fields;
};

class KernelModule {
 public:
  explicit KernelModule(std::string name);
  virtual ~KernelModule();
  KernelModule(const KernelModule&) = delete;
  KernelModule& operator=(const KernelModule&) = delete;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  // The module options: the defaults, then what was set.
  const std::map<std::string, OptionValue>& options() const { return options_; }
  // Sets options; InvalidValue naming unknown keys (and listing the valid ones) before any is set.
  void set_options(const std::map<std::string, OptionValue>& options, const std::string& who);
  const std::optional<ModuleBuildOptions>& build_options() const { return build_options_; }
  void set_build_options(std::optional<ModuleBuildOptions> options);

  const std::vector<KernelDecl*>& kernels() const { return kernel_order_; }
  KernelDecl* find_kernel(std::string_view key) const;
  KernelDecl& register_kernel(std::unique_ptr<KernelDecl> kernel);
  const std::map<std::string, Function*, std::less<>>& functions() const { return functions_; }
  // Files a function under its key. With `earlier` (the record the declaring scope already binds
  // to the same name) a different signature becomes an overload of it, the same signature
  // replaces it.
  void register_function(Function* func, Function* earlier);
  const std::map<std::string, StructDecl, std::less<>>& structs() const { return structs_; }
  void register_struct(StructDecl decl);

  // The other registered modules whose functions this module's code calls, and the modules whose
  // code calls this module's: both sides kept when a kernel or function is registered.
  const std::set<KernelModule*>& references() const { return references_; }
  const std::set<KernelModule*>& dependents() const { return dependents_; }
  void find_references(const AdjointRecord& adj);
  // Withdraws this module from the dependents of every module it refers to.
  void detach_references();
  // Unloads this module and, recursively, every module that depends on it.
  void unload_with_dependents();

  // Drops hashes and recorded build failures so they are computed afresh.
  void mark_modified();
  // The loader of the host module the constructs were declared in (an untyped handle the module
  // only holds), and the reset when that module was loaded again: every construct is dropped and
  // the module is unloaded with its dependents; references are kept.
  const std::shared_ptr<void>& loader() const { return loader_; }
  void reset(std::shared_ptr<void> loader);
  // The module hash of one block-dimension variant (the block_dim option by default).
  virtual ContentHash get_module_hash(std::optional<int64_t> block_dim = {});
  const ModuleHasher* hasher(int64_t block_dim) const;
  // "rz_<name>_<first 7 hex digits of the module hash>", or "rz_<name>" with strip_hash.
  std::string get_module_identifier(std::optional<int64_t> block_dim = {});
  bool strip_hash() const;
  // Kernel and module names carry no hash with strip_hash; changing it forgets every cached
  // kernel name and unloads the module.
  void set_strip_hash(bool strip_hash);

  // The executable for the device and block size (the block_dim option by default), kept per
  // (device context, block size) and reused while the module hash is unchanged. On the CPU the
  // code comes from the static-kernel registry, which must hold the module with its current
  // hash (a module of which the program holds nothing would have to be built: RuntimeFailure
  // kPrecompiledOnly); on a Metal device from the module's Metal library; on any other device it
  // would have to be built: kPrecompiledOnly.
  virtual std::shared_ptr<ModuleExec> load(const Device& device,
                                           std::optional<int64_t> block_dim = {});
  // Drops every executable and the hashes; the next load finds the code again.
  void unload();
  // The executable of a precompiled Metal module index entry (its library by key, with the
  // entry's metadata and unsupported kernels), or null after a warning when the library does not
  // load. NotFound "'key'" or "'meta'" for an entry without them.
  std::shared_ptr<ModuleExec> load_metal_indexed(const Device& device, const nlohmann::json& entry,
                                                 const ContentHash& module_hash,
                                                 int64_t active_block_dim);
  // Marks the module as holding code compiled into the program (a bound precompiled variant).
  void hold_compiled_code();
  // The build steps of a module with generated code. There is none here: both always throw
  // RuntimeFailure kPrecompiledOnly.
  [[noreturn]] void codegen(const Device& device) const;
  [[noreturn]] void compile(const Device& device, const std::string& output_dir) const;
  // The options one variant is hashed and built with: the module options (block_dim replaced
  // when given) with none values and the settings every module takes filled from `settings`, the
  // build options' fields and the fingerprints of their build dependencies, and the effective CPU
  // compiler flags. InvalidValue / WrongType for a bad deterministic or deterministic_max_records
  // value; the module is never changed.
  std::map<std::string, OptionValue> resolve_options(const config::BuildSettings& settings,
                                                     std::optional<int64_t> block_dim = {}) const;

 private:
  std::string name_;
  std::map<std::string, OptionValue> options_;
  std::optional<ModuleBuildOptions> build_options_;
  std::vector<std::unique_ptr<KernelDecl>> kernel_storage_;
  std::vector<KernelDecl*> kernel_order_;
  std::map<std::string, Function*, std::less<>> functions_;
  std::map<std::string, StructDecl, std::less<>> structs_;
  std::map<int64_t, std::unique_ptr<ModuleHasher>> hashers_;
  std::shared_ptr<void> loader_;
  std::set<KernelModule*> references_;
  std::set<KernelModule*> dependents_;
  std::map<std::pair<const void*, int64_t>, std::shared_ptr<ModuleExec>> execs_;
  // Builds refused per (device context, block size), until the module changes.
  std::map<std::pair<const void*, int64_t>, std::exception_ptr> failed_builds_;
  bool holds_compiled_code_ = false;
};

// The GPU dispatch bridge a Metal module from the precompiled index hands its unsupported
// kernels to: `has_entry` (module name, module hash in lowercase hexadecimal, kernel mangled name)
// tells whether the bridge runs that kernel, and `handle_missing` receives the module, its hash
// and options and the (kernel, reason) pairs it does not run, also when there are none. Unset
// (both empty) when no bridge is installed.
struct GpuDispatchBridge {
  std::function<bool(const std::string&, const std::string&, const std::string&)> has_entry;
  std::function<void(KernelModule&, const ContentHash&, int64_t block_dim,
                     const std::map<std::string, std::string>&)>
      handle_missing;
};
void set_gpu_dispatch_bridge(GpuDispatchBridge bridge);

// The default module options.
std::map<std::string, OptionValue> default_module_options();

// Registered modules by name.
const std::map<std::string, KernelModule*, std::less<>>& user_modules();
// The registered module `name`, created and registered when there is none.
KernelModule& get_module(std::string_view name);
// The module a declaration in the host module `name` registers into. `same_loader` tells whether
// a registered module's loader is `loader`; when it is not (the host module was loaded again, or
// is gone) the registered module is reset to `loader` first. Created with `loader` when new.
KernelModule& get_declaring_module(std::string_view name, const std::shared_ptr<void>& loader,
                                   bool (*same_loader)(const void* a, const void* b));
// A module of its own, registered under no name (a "unique" kernel's).
KernelModule& make_unregistered_module(std::string name);
// Registers `module` under its current name; returns the module already registered under it,
// or `module` itself.
KernelModule& register_module(KernelModule& module);
// Registers `module` under its current name in place of any registered there.
void replace_module(KernelModule& module);

// How a kernel declaration chooses its module.
struct ModuleChoice {
  enum class Kind : uint8_t { Default, Unique, Named, Given };
  Kind kind = Kind::Default;
  std::string name;               // the module's name (Default: the declaring module's)
  KernelModule* given = nullptr;  // Given
};

// The options of a kernel declaration; a value left none is not given.
struct KernelDeclOptions {
  std::optional<std::string> name;
  OptionValue enable_backward;
  OptionValue launch_bounds;
  OptionValue cuda_max_registers;
  OptionValue enable_cuda_smem_spilling;
  OptionValue cluster_dim;
  ModuleChoice module;
  std::optional<std::map<std::string, OptionValue>> module_options;
  OptionValue entry_point_abi;
  OptionValue grid_stride;
};

// Declares a kernel of `func_name` (the function's name) with `qualified_name` as its default
// key: checks the options, chooses the module, files the kernel. A "unique" module is named after
// the key and its hash; declaring the same kernel there again gives the first declaration.
KernelDecl& declare_kernel(const std::string& func_name, const std::string& qualified_name,
                           AdjointRecord adj, const KernelDeclOptions& options);

// Binds the compiled kernel `kernel` as the precompiled variant of the declared kernel named
// `mangled_name` in module `module`: its entry points join the module's entries in the
// static-kernel registry under that name.
void bind_precompiled_variant(const std::string& module, const std::string& mangled_name,
                              const Kernel& kernel);

}  // namespace rz
