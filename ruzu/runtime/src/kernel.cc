/*
 * Keeps the process-wide table of precompiled kernels and answers lookups in it. add_kernel()
 * hashes a kernel's identifying text, stores the record, then publishes its entry points with the
 * static-kernel registry and tells the owning module that its contents changed. Those entry names
 * depend on the module's strip_hash option, so they can be published again for a whole module.
 * Records are not removed, which lets lookups hand out plain pointers. Separate tables can replace
 * a computed hash by a fixed one.
 */
#include "ruzu/kernel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "ruzu/fixed_hashes.h"
#include "ruzu/kernel_module.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

namespace {

// The static kernel table; a deque so entries never move.
std::deque<Kernel>& kernel_table() {
  static std::deque<Kernel> table;
  return table;
}

// Libraries register their kernels while they load, possibly from several threads.
std::recursive_mutex& table_mutex() {
  // Recursive because add_kernel() calls find_kernel() while it already holds the lock.
  static std::recursive_mutex mutex;
  return mutex;
}

// The identifying text of a kernel, one field per line; every field is declared in the source.
std::string identity_text(const Kernel& k) {
  // This text is what kernel_hash() digests and same_kernel() compares, so changing a label, the
  // field order or a line break changes the computed hashes, and with them the mangled names.
  std::string text = "module " + k.module + "\nkey " + k.key + "\ndim " +
                     std::to_string(k.kernel_dim) + "\nblock_sync " + (k.block_sync ? "1" : "0") +
                     "\nforward " + k.forward_body + "\nbackward " + k.backward_body + "\n";
  for (const ArgSignature& a : k.args) {
    text += "arg " + a.name + " " + a.type_text() + " " +
            std::to_string(static_cast<int>(a.access)) + "\n";
  }
  return text;
}

// Registers the kernel's entry points under its module with the static-kernel registry.
void register_static_entries(const Kernel& k) {
  // The module is registered without a hash here; KernelModule::get_module_hash() adds the hash
  // once it is known.
  const int32_t module = static_register_module(k.module, {});
  for (const auto& [name, address] : k.symbols()) static_register_entry(module, name, address);
}

}  // namespace

std::string ArgSignature::type_text() const {
  if (!is_array) return dtype.name;
  return std::string(is_indexed ? "indexedarray" : "array") + "(ndim=" + std::to_string(ndim) +
         ", dtype=" + dtype.name + ")";
}

std::string Kernel::hash_hex() const { return hex_text(hash); }

// Key "step" with a hash starting 1a2b3c4d5e gives "step_1a2b3c4d", or plain "step" when the
// module strips hashes. The option is read at each call, so the name can change during a run.
std::string Kernel::mangled_name() const {
  return strip_hash(module) ? key : key + "_" + hash_hex().substr(0, 8);
}

std::vector<std::pair<std::string, void*>> Kernel::symbols() const {
  std::vector<std::pair<std::string, void*>> out = {
      {forward_name(), reinterpret_cast<void*>(forward)}};
  // A kernel without a backward function publishes only its forward name.
  if (backward != nullptr) out.emplace_back(backward_name(), reinterpret_cast<void*>(backward));
  return out;
}

// The record size is compared apart from the text because it takes no part in the hash.
bool Kernel::same_kernel(const Kernel& other) const {
  return identity_text(*this) == identity_text(other) && record_size == other.record_size;
}

// A fixed hash applies only if the computed hash matches its table entry too, so a kernel whose
// text changes falls back to its own computed hash.
KernelHash kernel_hash(const Kernel& kernel) {
  const KernelHash computed = sha256_digest(identity_text(kernel));
  return fixed_kernel_hash(fixed_fem_forms(), kernel.module, kernel.key, computed)
      .value_or(computed);
}

// Registering an identical kernel twice returns the first record, while a different one under the
// same module and key throws. The reference stays valid as the table grows.
const Kernel& add_kernel(Kernel kernel) {
  const Kernel* added = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(table_mutex());
    if (const Kernel* existing = find_kernel(kernel.module, kernel.key)) {
      if (existing->same_kernel(kernel)) return *existing;
      throw InvalidValue("Kernel '" + kernel.key + "' is already registered in module '" +
                         kernel.module + "'");
    }
    // The hash has to be set before the entries are registered, since their names contain it
    // unless the module strips hashes.
    kernel.hash = kernel_hash(kernel);
    kernel_table().push_back(std::move(kernel));
    added = &kernel_table().back();
  }
  // Outside the table's lock: the module takes the kernel-model lock, which may be held by a
  // thread waiting for the table.
  register_static_entries(*added);
  // Cached module hashes may predate this kernel, so they are dropped.
  get_module(added->module).mark_modified();
  return *added;
}

const Kernel* find_kernel(std::string_view module, std::string_view key) {
  std::lock_guard<std::recursive_mutex> lock(table_mutex());
  for (const Kernel& k : kernel_table()) {
    if (k.module == module && k.key == key) return &k;
  }
  return nullptr;
}

std::vector<const Kernel*> module_kernels(std::string_view module) {
  std::lock_guard<std::recursive_mutex> lock(table_mutex());
  std::vector<const Kernel*> out;
  for (const Kernel& k : kernel_table()) {
    if (k.module == module) out.push_back(&k);
  }
  return out;
}

void set_strip_hash(std::string_view module, bool value) {
  get_module(module).set_strip_hash(value);
}

bool strip_hash(std::string_view module) { return get_module(module).strip_hash(); }

void register_static_entries(std::string_view module) {
  for (const Kernel* k : module_kernels(module)) register_static_entries(*k);
}

std::span<const FixedKernelHash> fixed_fem_forms() { return {}; }
std::span<const FixedFunctionHash> fixed_device_symbols() { return {}; }
std::span<const FixedVbdKernel> fixed_vbd_kernels() { return {}; }

std::span<const ActuatorSource> actuator_sources() {
  // "module=digest" entries joined by commas.
  static const std::vector<ActuatorSource> table = [] {
    std::vector<ActuatorSource> out;
    std::string_view entries = RUZU_ACTUATOR_SOURCES;
    // For "a=1,b=2" the comma is at 3, so "a=1" is taken and four characters are removed. The rest
    // has no comma, so the end is clamped to its length, 3, and the view becomes empty. A trailing
    // comma adds no entry.
    while (!entries.empty()) {
      const size_t end = std::min(entries.find(','), entries.size());
      const std::string_view entry = entries.substr(0, end);
      const size_t eq = entry.find('=');
      out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
      entries.remove_prefix(std::min(end + 1, entries.size()));
    }
    return out;
  }();
  return table;
}

const ActuatorSource* find_actuator_source(std::string_view module) {
  for (const ActuatorSource& entry : actuator_sources()) {
    if (entry.module == module) return &entry;
  }
  return nullptr;
}

std::optional<KernelHash> fixed_function_hash(std::span<const FixedFunctionHash> table,
                                              const KernelHash& computed, std::string_view module,
                                              std::string_view key) {
  for (const FixedFunctionHash& entry : table) {
    if (entry.computed == computed && entry.module == module && entry.key == key) {
      return entry.fixed;
    }
  }
  return std::nullopt;
}

const FixedVbdKernel* find_fixed_vbd_kernel(std::span<const FixedVbdKernel> table,
                                            std::string_view key, const KernelHash& computed) {
  for (const FixedVbdKernel& entry : table) {
    if (entry.key == key && entry.computed == computed) return &entry;
  }
  return nullptr;
}

std::optional<KernelHash> fixed_kernel_hash(std::span<const FixedKernelHash> table,
                                            std::string_view module, std::string_view key,
                                            const KernelHash& computed) {
  for (const FixedKernelHash& entry : table) {
    if (entry.module == module && entry.key == key && entry.computed == computed) {
      return entry.fixed;
    }
  }
  return std::nullopt;
}

namespace detail {

// Access is part of the text that gets hashed, so these overrides must be applied before
// add_kernel(). A name that matches no array argument throws, and overrides handled before it stay
// in place.
void apply_access(Kernel& kernel, const KernelOptions& options) {
  for (const auto& [name, access] : options.access) {
    auto found = std::find_if(kernel.args.begin(), kernel.args.end(),
                              [&name](const ArgSignature& a) { return a.name == name; });
    if (found == kernel.args.end() || !found->is_array) {
      throw InvalidValue("Kernel '" + kernel.key + "' declares the access of '" + name +
                         "', which is not one of its array arguments");
    }
    found->access = access;
  }
}

}  // namespace detail

std::vector<const Kernel*> registered_kernels() {
  std::lock_guard<std::recursive_mutex> lock(table_mutex());
  std::vector<const Kernel*> all;
  for (const Kernel& k : kernel_table()) all.push_back(&k);
  return all;
}

}  // namespace rz
