/*
 * Registers ahead-of-time compiled kernels with the Ruzu runtime and finds their entry points at
 * launch. Binding creates a module the first time its name is seen, then adds a kernel declaration
 * together with the symbol names and access pairs it was compiled with. Loading a module for a
 * device gives an executable, which turns those symbol names into addresses through the
 * static-kernel registry on the CPU or a .metallib file on Metal. Modules sit in one process-wide
 * table, and the shader folder has to be set before a module is first loaded on a Metal device.
 */
#include "kernel_binding/bind_kernel.h"

#include <filesystem>

#include "ruzu/diagnostics.h"
#include "ruzu/errors.h"
#include "ruzu/kernel.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/module.h"
#include "ruzu/native/error.h"
#include "ruzu/native/static_kernels.h"
#include "ruzu/primitives/shader_registry.h"

namespace yarvel::engine::kernel_binding {
namespace {

constexpr const char* kRequiredRuzuVersion = "1.19.0";

// Turns two hex digits into each byte, high digit first, in either letter case: "1f" gives 1 * 16
// + 15 = 31. Text of the wrong length or with another character throws InvalidValue.
rz::ContentHash decode_hash(const std::string& hex) {
  const auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw rz::InvalidValue("non-hexadecimal number found in fromhex() arg: '" + hex + "'");
  };
  rz::ContentHash out{};
  if (hex.size() != out.size() * 2) {
    // On a wrong length the characters are still checked first, so text that is not hexadecimal
    // gets the digit error and only clean hex of the wrong size gets the length error.
    for (char c : hex) digit(c);
    throw rz::InvalidValue("Expected 64 hexadecimal digits, got '" + hex + "'");
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return out;
}

// Bound modules live for the process, as the runtime's registry that holds them does.
std::map<std::string, std::unique_ptr<BoundModule>>& bound_modules() {
  static auto* modules = new std::map<std::string, std::unique_ptr<BoundModule>>;
  return *modules;
}

std::string& folder() {
  static std::string f;
  return f;
}

// The compiled kernel of `module` named `mangled_name`, from the runtime's kernel table.
const rz::Kernel* compiled_kernel(const std::string& module, const std::string& mangled_name) {
  for (const rz::Kernel* k : rz::module_kernels(module)) {
    if (k->mangled_name() == mangled_name) return k;
  }
  return nullptr;
}

// The shader library of a module on a Metal device; none on the CPU.
void* open_library(const std::string& module, const rz::Device& device) {
  if (device.is_cpu()) return nullptr;
  if (!device.is_metal()) {
    throw rz::RuntimeFailure("Unsupported compiled engine device: " + device.alias());
  }
  const std::string path = shader_library_path(module);
  void* library = rz_metal_load_library_file(device.metal_ordinal(), path.c_str());
  if (library == nullptr) {
    throw rz::RuntimeFailure("Unable to load " + path + ": " + rz::get_error_string());
  }
  return library;
}

}  // namespace

// The static index is -1 off the CPU and the library is null on it, so each device kind has just
// the handle its lookup in get_kernel_hooks uses. An unsupported device or an unreadable library
// throws in open_library, before the object exists. module_ is a reference, so the BoundModule
// must outlive this executable.
Executable::Executable(const BoundModule& module, const rz::Device& device,
                       std::optional<int64_t> block_dim)
    : rz::ModuleExec(module.name(), module.module_hash(), device, block_dim,
                     device.is_cpu() ? rz::static_module_index(module.name()) : -1,
                     open_library(module.name(), device)),
      module_(module) {}

// A kernel without a Metal symbol can still be bound and run on the CPU; asking for its name on a
// Metal device throws NotFound.
std::string Executable::get_kernel_mangled_name(rz::KernelDecl& kernel) const {
  const KernelSymbols& s = module_.symbols(kernel.key());
  if (device().is_cpu()) return s.cpu;
  if (!s.metal) throw rz::NotFound("'metal'");
  return *s.metal;
}

// Looks the entry points up once per symbol and keeps them with hold_hooks, so later launches
// return the held hooks. A missing entry point throws before anything is held.
const rz::KernelHooks& Executable::get_kernel_hooks(rz::KernelDecl& kernel) {
  const std::string symbol = get_kernel_mangled_name(kernel);
  if (const rz::KernelHooks* held = held_hooks(symbol)) return *held;
  const KernelSymbols& s = module_.symbols(kernel.key());
  rz::KernelHooks hooks;
  if (device().is_cpu()) {
    // The entries the declaring module's library registered in the static-kernel registry.
    const auto entry = [&](const std::string& name) {
      void* address = reinterpret_cast<void*>(rz_static_lookup(static_index(), name.c_str()));
      if (address == nullptr) throw rz::NotFound(module_.name() + ": undefined symbol: " + name);
      return address;
    };
    hooks.forward = entry(symbol + "_cpu_forward");
    // The backward entry is looked up only when the symbols declare one, so a forward-only kernel
    // keeps the default backward hook instead of failing on a missing symbol.
    if (s.backward) hooks.backward = entry(symbol + "_cpu_backward");
  } else {
    const auto lookup = [&](const std::string& suffix) {
      const std::string entry = symbol + "_metal_" + suffix;
      void* pointer = rz_metal_get_kernel(metal_library(), entry.c_str());
      if (pointer == nullptr) {
        throw rz::RuntimeFailure("Missing compiled Metal entry point " + entry);
      }
      return pointer;
    };
    hooks.forward = lookup("forward");
    // Metal has its own backward flag, so a kernel may have a backward entry on the CPU and none
    // here.
    if (s.metal_backward) hooks.backward = lookup("backward");
  }
  return hold_hooks(symbol, hooks);
}

BoundModule::BoundModule(std::string name, const std::string& module_hash_hex,
                         std::shared_ptr<void> loader)
    : rz::KernelModule(std::move(name)), module_hash_(decode_hash(module_hash_hex)) {
  reset(std::move(loader));
}

// The hash is the one given at binding, whatever the block dimension, because the code is already
// compiled.
rz::ContentHash BoundModule::get_module_hash(std::optional<int64_t>) { return module_hash_; }

const KernelSymbols& BoundModule::symbols(const std::string& kernel) const {
  const auto found = symbols_.find(kernel);
  if (found == symbols_.end()) {
    throw rz::NotFound("Kernel " + kernel + " is not bound in " + name());
  }
  return found->second;
}

const KernelDescription& BoundModule::description(const std::string& kernel) const {
  const auto found = descriptions_.find(kernel);
  if (found == descriptions_.end()) {
    throw rz::NotFound("Kernel " + kernel + " is not bound in " + name());
  }
  return found->second;
}

// emplace leaves an existing entry alone, so a second call with the same name changes neither map.
void BoundModule::add_kernel(const std::string& kernel, KernelSymbols symbols,
                             KernelDescription description) {
  symbols_.emplace(kernel, std::move(symbols));
  descriptions_.emplace(kernel, std::move(description));
}

// Executables are cached per device context and block dimension. An absent dimension and an
// explicit 1 are different keys, so on the CPU both are accepted but give two executables. If
// construction throws, nothing is cached and the next call tries again.
std::shared_ptr<rz::ModuleExec> BoundModule::load(const rz::Device& device,
                                                  std::optional<int64_t> block_dim) {
  const std::pair<const void*, std::optional<int64_t>> key{device.context(), block_dim};
  if (const auto found = execs_.find(key); found != execs_.end()) return found->second;
  if (device.is_cpu() && block_dim && *block_dim != 1) {
    throw rz::InvalidValue("Yarvel's private CPU kernels use block dimension 1");
  }
  auto exec = std::make_shared<Executable>(*this, device, block_dim);
  return execs_.emplace(key, std::move(exec)).first->second;
}

// uses_tid has three states: unset throws NotFound, true gives kTidMaxExtent as the limit, and
// false gives no limit.
std::optional<int64_t> BoundModule::tid_extent_limit(const std::string& kernel) const {
  const KernelSymbols& s = symbols(kernel);
  if (!s.uses_tid) throw rz::NotFound("'uses_tid'");
  return *s.uses_tid ? std::optional<int64_t>(kTidMaxExtent) : std::nullopt;
}

void set_shader_library_folder(std::string f) { folder() = std::move(f); }
const std::string& shader_library_folder() { return folder(); }

// The folder is read at each call: folder "shaders" and module "m" give "shaders/m.metallib", and
// an empty folder gives the relative path "m.metallib".
std::string shader_library_path(const std::string& module) {
  return (std::filesystem::path(folder()) / (module + ".metallib")).string();
}

BoundModule* find_bound_module(const std::string& name) {
  const auto found = bound_modules().find(name);
  return found == bound_modules().end() ? nullptr : found->second.get();
}

rz::KernelDecl* find_bound_kernel(const std::string& module_name, const std::string& name) {
  const BoundModule* bound = find_bound_module(module_name);
  if (bound == nullptr || !bound->has_kernel(name)) return nullptr;
  return bound->find_kernel(name);
}

// Binding the same kernel name again returns the declaration already there and ignores the new
// arguments and symbols. The module hash and the loader count only in the call that creates the
// module.
rz::KernelDecl& bind_kernel(const std::string& module_name, const std::string& name,
                            const std::vector<ArgumentDecl>& arguments,
                            const KernelSymbols& symbols, const std::string& module_hash_hex,
                            std::shared_ptr<void> loader) {
  BoundModule* bound = find_bound_module(module_name);
  if (bound == nullptr) {
    auto created = std::make_unique<BoundModule>(module_name, module_hash_hex, std::move(loader));
    bound = bound_modules().emplace(module_name, std::move(created)).first->second.get();
    // The runtime is told of the module only once the table owns it, so the reference it gets
    // stays valid.
    rz::replace_module(*bound);
  }
  if (rz::KernelDecl* existing = find_bound_kernel(module_name, name)) return *existing;
  if (rz::get_ruzu_version() != kRequiredRuzuVersion) {
    throw rz::RuntimeFailure("The private engine kernel ABI requires the bundled Ruzu 1.19.0");
  }
  // The hash and the access pairs are checked before register_kernel, so a bad declaration does
  // not leave a half-registered kernel in the module.
  const rz::ContentHash hash = decode_hash(symbols.hash);
  // Argument i takes access pair i in the loop below, so the two lists must have equal length.
  if (arguments.size() != symbols.access.size()) {
    throw rz::InvalidValue("Kernel " + name + " declares " + std::to_string(arguments.size()) +
                           " parameters but " + std::to_string(symbols.access.size()) +
                           " access pairs");
  }
  KernelDescription description;
  description.kernel_dim = symbols.dim;
  description.fun_name = name;
  description.filename = module_name;
  rz::AdjointRecord adj;
  for (size_t i = 0; i < arguments.size(); ++i) {
    adj.args.push_back({arguments[i].label, arguments[i].type});
    description.args.push_back(
        {arguments[i].label, arguments[i].type, symbols.access[i].first, symbols.access[i].second});
  }
  std::map<std::string, rz::OptionValue> options{
      {"enable_backward", rz::OptionValue::boolean(symbols.backward)}};
  auto decl = std::make_unique<rz::KernelDecl>(name, bound, std::move(options), std::move(adj));
  rz::KernelDecl& kernel = bound->register_kernel(std::move(decl));
  kernel.set_hash(hash);
  bound->add_kernel(name, symbols, std::move(description));
  // The precompiled variant is attached only when the runtime's table holds a kernel with this CPU
  // symbol; otherwise the declaration is returned without one.
  if (const rz::Kernel* compiled = compiled_kernel(module_name, symbols.cpu)) {
    rz::bind_precompiled_variant(module_name, symbols.cpu, *compiled);
  }
  return kernel;
}

}  // namespace yarvel::engine::kernel_binding
