#include "kernel_binding/bind_kernel.h"

#include <filesystem>

#include "ruzu/diagnostics.h"
#include "ruzu/errors.h"
#include "ruzu/kernel.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/module.h"
#include "ruzu/native/error.h"
#include "ruzu/primitives/shader_registry.h"

namespace yarvel::engine::kernel_binding {
namespace {

constexpr const char* kRequiredRuzuVersion = "1.19.0";

rz::ContentHash decode_hash(const std::string& hex) {
  const auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw rz::InvalidValue("non-hexadecimal number found in fromhex() arg: '" + hex + "'");
  };
  rz::ContentHash out{};
  if (hex.size() != out.size() * 2) {
    for (char c : hex) digit(c);
    throw rz::InvalidValue("Expected 64 hexadecimal digits, got '" + hex + "'");
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return out;
}

std::map<std::string, std::unique_ptr<BoundModule>>& bound_modules() {
  static std::map<std::string, std::unique_ptr<BoundModule>> modules;
  return modules;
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

}  // namespace

Executable::Executable(const BoundModule& module, const rz::Device& device,
                       std::optional<int64_t> block_dim)
    : module_(module), device_(&device), block_dim_(block_dim), module_hash_(module.module_hash()) {
  if (device.is_cpu()) return;
  if (!device.is_metal()) {
    throw rz::RuntimeFailure("Unsupported compiled engine device: " + device.alias());
  }
  const std::string path = shader_library_path(module.name());
  library_ = rz_metal_load_library_file(device.metal_ordinal(), path.c_str());
  if (library_ == nullptr) {
    throw rz::RuntimeFailure("Unable to load " + path + ": " + rz::get_error_string());
  }
}

Executable::~Executable() {
  if (library_ != nullptr) rz_metal_unload_library(library_);
}

std::string Executable::mangled_name(const std::string& kernel) const {
  const KernelSymbols& s = module_.symbols(kernel);
  if (device_->is_cpu()) return s.cpu;
  if (!s.metal) throw rz::NotFound("'metal'");
  return *s.metal;
}

const rz::KernelHooks& Executable::kernel_hooks(const std::string& kernel) {
  const std::string symbol = mangled_name(kernel);
  if (const auto found = hooks_.find(symbol); found != hooks_.end()) return found->second;
  const KernelSymbols& s = module_.symbols(kernel);
  rz::KernelHooks hooks;
  if (device_->is_cpu()) {
    // The entries the declaring module's library registered in the static-kernel registry.
    const auto missing = [&](const std::string& entry) {
      return rz::NotFound(module_.name() + ": undefined symbol: " + entry);
    };
    const rz::Kernel* compiled = compiled_kernel(module_.name(), symbol);
    if (compiled == nullptr) throw missing(symbol + "_cpu_forward");
    if (!cpu_exec_) cpu_exec_ = rz::compiled_module(module_.name()).load(*device_, 1);
    const rz::KernelHooks& entries = cpu_exec_->get_kernel_hooks(*compiled);
    hooks.forward = entries.forward;
    if (s.backward) {
      if (entries.backward == nullptr) throw missing(symbol + "_cpu_backward");
      hooks.backward = entries.backward;
    }
  } else {
    const auto lookup = [&](const std::string& suffix) {
      const std::string entry = symbol + "_metal_" + suffix;
      void* pointer = rz_metal_get_kernel(library_, entry.c_str());
      if (pointer == nullptr) {
        throw rz::RuntimeFailure("Missing compiled Metal entry point " + entry);
      }
      return pointer;
    };
    hooks.forward = lookup("forward");
    if (s.metal_backward) hooks.backward = lookup("backward");
  }
  return hooks_.emplace(symbol, hooks).first->second;
}

BoundModule::BoundModule(std::string name, const std::string& module_hash_hex)
    : name_(std::move(name)), module_hash_(decode_hash(module_hash_hex)) {}

const KernelSymbols& BoundModule::symbols(const std::string& kernel) const {
  const auto found = symbols_.find(kernel);
  if (found == symbols_.end()) throw rz::NotFound("Kernel " + kernel + " is not bound in " + name_);
  return found->second;
}

void BoundModule::add_kernel(const std::string& kernel, KernelSymbols symbols) {
  symbols_.emplace(kernel, std::move(symbols));
}

Executable& BoundModule::load(const rz::Device& device, std::optional<int64_t> block_dim) {
  const std::pair<const void*, std::optional<int64_t>> key{device.context(), block_dim};
  if (const auto found = execs_.find(key); found != execs_.end()) return *found->second;
  if (device.is_cpu() && block_dim && *block_dim != 1) {
    throw rz::InvalidValue("Yarvel's private CPU kernels use block dimension 1");
  }
  auto exec = std::make_unique<Executable>(*this, device, block_dim);
  return *execs_.emplace(key, std::move(exec)).first->second;
}

std::optional<int64_t> BoundModule::tid_extent_limit(const std::string& kernel) const {
  const KernelSymbols& s = symbols(kernel);
  if (!s.uses_tid) throw rz::NotFound("'uses_tid'");
  return *s.uses_tid ? std::optional<int64_t>(kTidMaxExtent) : std::nullopt;
}

void set_shader_library_folder(std::string f) { folder() = std::move(f); }
const std::string& shader_library_folder() { return folder(); }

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
  return rz::get_module(module_name).find_kernel(name);
}

rz::KernelDecl& bind_kernel(const std::string& module_name, const std::string& name,
                            const std::vector<ArgumentDecl>& arguments,
                            const KernelSymbols& symbols, const std::string& module_hash_hex) {
  BoundModule* bound = find_bound_module(module_name);
  if (bound == nullptr) {
    auto created = std::make_unique<BoundModule>(module_name, module_hash_hex);
    bound = bound_modules().emplace(module_name, std::move(created)).first->second.get();
  }
  if (rz::KernelDecl* existing = find_bound_kernel(module_name, name)) return *existing;
  rz::KernelModule& module = rz::get_module(module_name);
  if (rz::get_ruzu_version() != kRequiredRuzuVersion) {
    throw rz::RuntimeFailure("The private engine kernel ABI requires the bundled Ruzu 1.19.0");
  }
  const rz::ContentHash hash = decode_hash(symbols.hash);
  if (arguments.size() != symbols.access.size()) {
    throw rz::InvalidValue("Kernel " + name + " declares " + std::to_string(arguments.size()) +
                           " parameters but " + std::to_string(symbols.access.size()) +
                           " access pairs");
  }
  rz::AdjointRecord adj;
  for (const ArgumentDecl& a : arguments) adj.args.push_back({a.label, a.type});
  std::map<std::string, rz::OptionValue> options{
      {"enable_backward", rz::OptionValue::boolean(symbols.backward)}};
  auto decl = std::make_unique<rz::KernelDecl>(name, &module, std::move(options), std::move(adj));
  rz::KernelDecl& kernel = module.register_kernel(std::move(decl));
  kernel.set_hash(hash);
  bound->add_kernel(name, symbols);
  if (const rz::Kernel* compiled = compiled_kernel(module_name, symbols.cpu)) {
    rz::bind_precompiled_variant(module_name, symbols.cpu, *compiled);
  }
  return kernel;
}

}  // namespace yarvel::engine::kernel_binding
