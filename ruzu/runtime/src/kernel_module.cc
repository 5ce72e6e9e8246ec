/*
 * Models modules of declared kernels: their declarations, options, content hashes and loaded
 * executables. declare_kernel() picks or makes a module and registers a kernel with it,
 * get_module_hash() digests the kernels and resolved options once per block_dim, and load() uses
 * that hash to find precompiled CPU or Metal code, since nothing is built at run time. Changes
 * reach mark_modified(), which drops cached hashes and remembered failures, while unload() drops
 * executables as well. Modules also record who calls whose functions, so that a reset spreads to
 * dependents. A single recursive mutex guards this shared state.
 */
#include "ruzu/kernel_module.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ruzu/build_settings.h"
#include "ruzu/errors.h"
#include "ruzu/launch_options.h"
#include "ruzu/logger.h"
#include "ruzu/metal_module_index.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

// Recursive because methods that hold it call others that take it, as load() does with
// get_module_hash(). Where both locks are needed, this one comes before the kernel table's lock:
// get_module_hash() reads the table while holding it, so code that holds the table's lock must not
// ask for this one.
std::recursive_mutex& kernel_model_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

namespace {

// Maps names to modules without owning them. A module made for a single kernel is absent until
// declare_kernel() has worked out its final name. The transparent comparison lets a string_view be
// looked up without building a string.
std::map<std::string, KernelModule*, std::less<>>& module_table() {
  static std::map<std::string, KernelModule*, std::less<>> table;
  return table;
}

// Owns the modules made here until the program ends. Nothing is erased, so the raw KernelModule
// pointers in the name table and in the reference sets stay valid.
KernelModule& new_module(std::string name) {
  static std::deque<std::unique_ptr<KernelModule>> modules;
  modules.push_back(std::make_unique<KernelModule>(std::move(name)));
  return *modules.back();
}

GpuDispatchBridge& dispatch_bridge() {
  static GpuDispatchBridge bridge;
  return bridge;
}

std::map<std::pair<std::string, std::string>, const Kernel*>& precompiled_variants() {
  static std::map<std::pair<std::string, std::string>, const Kernel*> table;
  return table;
}

bool valid_cpp_identifier(const std::string& name) {
  if (name.empty()) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

std::string quoted_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

// Keeps the given order, unlike quoted_sorted(): b and a give ['b', 'a'], and an empty list gives
// []. resolve_options() passes this text on to the hasher, so its format should stay stable.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

}  // namespace

KernelDecl::KernelDecl(std::string key, KernelModule* module,
                       std::map<std::string, OptionValue> options, AdjointRecord adj)
    : key_(std::move(key)), module_(module), options_(std::move(options)), adj_(std::move(adj)) {
  const auto abi = options_.find("entry_point_abi");
  // A kernel that does not name an ABI counts as using the ruzu one; declare_kernel() relies on
  // this when it leaves the default out of the options.
  uses_ruzu_entry_point_abi_ =
      abi == options_.end() ||
      (abi->second.kind == OptionValue::Kind::Str && abi->second.s == "ruzu");
  // A declared return type of "None" is treated the same as having no return type.
  if (adj_.return_type && *adj_.return_type == "None") adj_.return_type.reset();
  is_generic_ = std::any_of(adj_.args.begin(), adj_.args.end(),
                            [](const Param& p) { return is_generic_type(p.type); });
}

std::map<std::string, int32_t> KernelDecl::arg_indices() const {
  std::map<std::string, int32_t> out;
  for (size_t i = 0; i < adj_.args.size(); ++i) out[adj_.args[i].name] = static_cast<int32_t>(i);
  return out;
}

// The cached mangled name contains digits of the old hash, so it is dropped together with it.
void KernelDecl::set_hash(std::optional<ContentHash> h) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  hash_ = h;
  mangled_name_.reset();
}

// A hash passed in serves that one call: the cached name is neither read nor replaced. Without
// one, the kernel's own hash is used and the name is cached until set_hash() or a change of
// strip_hash drops it. A module that strips hashes needs no hash at all; otherwise a missing one
// throws.
std::string KernelDecl::get_mangled_name(const std::optional<ContentHash>& kernel_hash) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  if (!kernel_hash && mangled_name_) return *mangled_name_;
  std::string name;
  const auto strip = module_->options().find("strip_hash");
  if (strip != module_->options().end() && strip->second.truthy()) {
    name = key_;
  } else {
    const std::optional<ContentHash>& active = kernel_hash ? kernel_hash : hash_;
    if (!active) {
      throw RuntimeFailure("Missing hash for kernel " + key_ + " in module " + module_->name());
    }
    name = key_ + "_" + hex_text(*active).substr(0, 8);
  }
  if (!kernel_hash) mangled_name_ = name;
  return name;
}

KernelDecl* KernelDecl::get_overload(const std::vector<std::string>& arg_types) const {
  const std::string sig = get_signature(arg_types);
  for (const auto& [s, k] : overloads_) {
    if (s == sig) return k.get();
  }
  return nullptr;
}

// Returns the existing overload if these types were already given, so repeated calls are cheap and
// yield the same pointer. Otherwise each type is matched against the generic parameter in its
// place, and the adjoint record is copied with the concrete types filled in. A failed match throws
// before anything is stored.
KernelDecl* KernelDecl::add_overload(const std::vector<std::string>& arg_types) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  if (arg_types.size() != adj_.args.size()) {
    throw RuntimeFailure("Invalid number of arguments for kernel " + key_);
  }
  if (KernelDecl* existing = get_overload(arg_types)) return existing;
  const std::string sig = get_signature(arg_types);
  log_debug("[Kernel.add_overload] Creating new overload for " + key_ + ": " + sig);
  AdjointRecord concrete = adj_;
  for (size_t i = 0; i < arg_types.size(); ++i) {
    if (!type_matches_template(arg_types[i], adj_.args[i].type)) {
      if (is_generic_type(arg_types[i])) {
        throw WrongType("Kernel " + key_ + " argument '" + adj_.args[i].name +
                        "' cannot be generic, got " + arg_types[i]);
      }
      throw WrongType("Kernel " + key_ + " argument '" + adj_.args[i].name +
                      "' type mismatch: expected " + adj_.args[i].type + ", got " + arg_types[i]);
    }
    concrete.args[i].type = type_to_ruzu(arg_types[i]);
  }
  auto overload = std::make_unique<KernelDecl>(key_, module_, options_, std::move(concrete));
  overload->sig_ = sig;
  overload->generic_parent_ = this;
  overload->hash_ = hash_;
  // Overloads are held by unique_ptr, so pointers handed out earlier stay valid when the list
  // grows.
  overloads_.emplace_back(sig, std::move(overload));
  module_->mark_modified();
  return overloads_.back().second.get();
}

const Kernel& KernelDecl::precompiled_variant() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  if (!is_generic_) {
    // get_mangled_name() throws for a kernel without a hash unless hashes are stripped, so the
    // module is hashed first. Only the effect of hashing matters here; the returned value is
    // dropped.
    if (!hash_ && !module_->options().at("strip_hash").truthy()) module_->get_module_hash();
    const auto found = precompiled_variants().find({module_->name(), get_mangled_name()});
    if (found != precompiled_variants().end()) return *found->second;
  }
  throw RuntimeFailure("This Yarvel app requires a precompiled kernel variant.");
}

// The name must equal what get_mangled_name() gives for the declaration, because
// precompiled_variant() looks it up by that. Binding the same pair again replaces the earlier
// kernel. Only the address is stored, so the kernel has to outlive the table.
void bind_precompiled_variant(const std::string& module, const std::string& mangled_name,
                              const Kernel& kernel) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  precompiled_variants()[{module, mangled_name}] = &kernel;
  // The variant's code is the declared kernel's code in the program's static-kernel registry.
  const int32_t index = static_register_module(module, {});
  static_register_entry(index, mangled_name + "_cpu_forward",
                        reinterpret_cast<void*>(kernel.forward));
  if (kernel.backward != nullptr) {
    static_register_entry(index, mangled_name + "_cpu_backward",
                          reinterpret_cast<void*>(kernel.backward));
  }
  get_module(module).hold_compiled_code();
}

void set_gpu_dispatch_bridge(GpuDispatchBridge bridge) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  dispatch_bridge() = std::move(bridge);
}

// The keys listed here are also the names set_options() accepts. Several values stay none so that
// resolve_options() can take them from the configuration at hashing time, as it does for mode and
// default_grid_stride.
std::map<std::string, OptionValue> default_module_options() {
  const OptionValue none = OptionValue::none();
  return {{"max_unroll", OptionValue::integer(16)},
          {"enable_backward", OptionValue::boolean(true)},
          {"enable_mathdx_gemm", none},
          {"enable_mathdx_solver", none},
          {"enable_mathdx_fft", none},
          {"fast_math", OptionValue::boolean(false)},
          {"fuse_fp", OptionValue::boolean(true)},
          {"lineinfo", OptionValue::boolean(false)},
          {"cuda_output", none},
          {"mode", none},
          {"optimization_level", none},
          {"cpu_compiler_flags", none},
          {"block_dim", OptionValue::integer(256)},
          {"compile_time_trace", OptionValue::boolean(false)},
          {"strip_hash", OptionValue::boolean(false)},
          {"extra_build_options", none},
          {"deterministic", config::deterministic_mode(0)},
          {"deterministic_max_records", OptionValue::integer(0)},
          {"default_grid_stride", none}};
}

KernelModule::KernelModule(std::string name)
    : name_(std::move(name)), options_(default_module_options()) {
  // These options start from the configuration as it is when the module is made.
  const config::BuildSettings settings = config::build_settings();
  // These values are copied once, replacing the defaults above, so a later configuration change
  // does not reach a module that already exists.
  for (const char* key : {"max_unroll", "enable_backward", "lineinfo", "compile_time_trace",
                          "deterministic", "deterministic_max_records"}) {
    options_[key] = settings.at(key);
  }
}

KernelModule::~KernelModule() = default;

// Names are checked before anything is written, so an unknown one throws and leaves the module's
// options as they were. The caller's text in who is put in front of the message.
void KernelModule::set_options(const std::map<std::string, OptionValue>& options,
                               const std::string& who) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  std::vector<std::string> unknown;
  for (const auto& [k, v] : options) {
    if (!options_.count(k)) unknown.push_back(k);
  }
  if (!unknown.empty()) {
    std::vector<std::string> valid;
    for (const auto& [k, v] : options_) valid.push_back(k);
    throw InvalidValue(who + "unknown module_options: " + quoted_sorted(unknown) +
                       ". Valid options are: " + quoted_sorted(valid) + ".");
  }
  const auto strip = options.find("strip_hash");
  for (const auto& [k, v] : options) {
    // strip_hash must not be written here: set_strip_hash() compares the new value with the stored
    // one and would see no change, leaving old names and executables in place.
    if (k != "strip_hash") options_[k] = v;
  }
  if (strip != options.end()) set_strip_hash(strip->second.truthy());
  mark_modified();
}

void KernelModule::set_build_options(std::optional<ModuleBuildOptions> options) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  build_options_ = std::move(options);
  // This entry only shows whether build options are present. resolve_options() removes it and puts
  // in the actual directories, preambles and dependency digests.
  options_["extra_build_options"] =
      build_options_ ? OptionValue::other(OptionValue::Kind::Other, "ModuleBuildOptions",
                                          "<ModuleBuildOptions>", "<ModuleBuildOptions>")
                     : OptionValue::none();
  mark_modified();
}

KernelDecl* KernelModule::find_kernel(std::string_view key) const {
  for (KernelDecl* k : kernel_order_) {
    if (k->key() == key) return k;
  }
  return nullptr;
}

KernelDecl& KernelModule::register_kernel(std::unique_ptr<KernelDecl> kernel) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  // A later kernel of a key takes the place of the earlier one.
  auto at = std::find_if(kernel_order_.begin(), kernel_order_.end(),
                         [&](const KernelDecl* k) { return k->key() == kernel->key(); });
  // The search above reads the key before the pointer is moved away. Storage keeps a replaced
  // declaration alive for whoever still points to it, while kernel_order_ lists only the current
  // one, in the position the earlier one had.
  kernel_storage_.push_back(std::move(kernel));
  KernelDecl* added = kernel_storage_.back().get();
  if (at != kernel_order_.end()) {
    *at = added;
  } else {
    kernel_order_.push_back(added);
  }
  find_references(added->adj());
  mark_modified();
  return *added;
}

// Suppose f(int) is declared and then f(float): the map keeps f(int) and gains f(float) as its
// overload. If f(int) is declared again, the new function takes the map entry and adopts f(float)
// from the earlier one, skipping the overload with its own signature because that is the version
// being replaced.
void KernelModule::register_function(Function* func, Function* earlier) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  if (earlier == nullptr) {
    functions_[func->key()] = func;
  } else if (earlier->signature() == func->signature()) {
    functions_[func->key()] = func;
    for (const auto& [sig, f] : earlier->user_overloads()) {
      if (sig != func->signature()) func->add_overload(f);
    }
    for (const auto& [sig, f] : earlier->user_templates()) {
      if (sig != func->signature()) func->add_overload(f);
    }
  } else {
    functions_[func->key()] = earlier;
    if (!func->spec().skip_adding_overload) earlier->add_overload(func);
  }
  if (func->spec().adj) find_references(*func->spec().adj);
  mark_modified();
}

void KernelModule::find_references(const AdjointRecord& adj) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  const auto add_ref = [this](const Function* f) {
    // Builtins, functions without a module, unregistered modules and this module itself make no
    // edge. Each remaining edge is stored on both sides: references_ here and dependents_ in the
    // called module, and detach_references() undoes both.
    if (f == nullptr || f->is_builtin() || f->spec().module.empty()) return;
    const auto found = module_table().find(f->spec().module);
    if (found == module_table().end() || found->second == this) return;
    references_.insert(found->second);
    found->second->dependents_.insert(this);
  };
  for (const Function* f : adj.functions) add_ref(f);
  for (const AdjointRecord::StaticExpression& e : adj.static_expressions) add_ref(e.function);
}

void KernelModule::detach_references() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  for (KernelModule* m : references_) m->dependents_.erase(this);
  references_.clear();
}

void KernelModule::unload_with_dependents() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  std::set<KernelModule*> done;
  std::vector<KernelModule*> pending{this};
  while (!pending.empty()) {
    KernelModule* m = pending.back();
    pending.pop_back();
    // Modules may call each other's functions. With A and B referring to each other, unloading A
    // queues B, B queues A again, and this check ends the loop.
    if (!done.insert(m).second) continue;
    m->unload();
    pending.insert(pending.end(), m->dependents_.begin(), m->dependents_.end());
  }
}

void KernelModule::register_struct(StructDecl decl) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  // The key is copied first because the declaration, key included, is moved into the map on the
  // next line.
  std::string key = decl.key;
  structs_[key] = std::move(decl);
  mark_modified();
}

// Drops the declarations but keeps the options and build options, so settings made for a module
// survive when its source is loaded again.
void KernelModule::reset(std::shared_ptr<void> loader) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  kernel_order_.clear();  // the records stay alive for whoever still holds them
  functions_.clear();
  structs_.clear();
  loader_ = std::move(loader);
  // Code that calls this module's functions was generated against the old declarations.
  unload_with_dependents();
}

// Executables are kept on purpose: load() compares their hash with a fresh one and replaces them
// only if the content really differs. Clearing failed_builds_ lets a load that was refused be
// tried again after a change.
void KernelModule::mark_modified() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  hashers_.clear();
  failed_builds_.clear();
}

// Builds the full option set for one hashing without changing the module. Values set on the module
// win over the configuration, which fills those left as none. A block_dim argument wins over both.
// Invalid values are reported here, when the module is hashed, rather than when they are set.
std::map<std::string, OptionValue> KernelModule::resolve_options(
    const config::BuildSettings& settings, std::optional<int64_t> block_dim) const {
  std::map<std::string, OptionValue> out = options_;
  const auto setting = [&](const std::string& name) {
    const auto found = settings.find(name);
    if (found == settings.end()) throw NotFound("configuration has no setting '" + name + "'");
    return found->second;
  };
  const auto text = [](const std::string& s) {
    return OptionValue::other(OptionValue::Kind::Str, "str", "'" + s + "'", s);
  };
  const auto flags = [&](const OptionValue& v) -> std::optional<std::string> {
    if (v.is_none()) return std::nullopt;
    return v.kind == OptionValue::Kind::Str ? v.s : v.text;
  };
  if (block_dim) out["block_dim"] = OptionValue::integer(*block_dim);
  for (const char* key : {"mode", "optimization_level"}) {
    if (out.at(key).is_none()) out[key] = setting(key);
  }
  out["cpu_compiler_flags"] = text(resolve_cpu_compiler_flags(
      flags(out.at("cpu_compiler_flags")), flags(setting("cpu_compiler_flags")), std::nullopt));
  for (const char* key : {"enable_mathdx_gemm", "enable_mathdx_solver", "enable_mathdx_fft"}) {
    if (out.at(key).is_none()) out[key] = setting(key);
  }
  const OptionValue& deterministic = out.at("deterministic");
  // An option can hold a value of another kind, since set_options() checks names only, so the type
  // is tested here.
  if (deterministic.type_name != "DeterministicMode") {
    throw InvalidValue("deterministic must be a ruzu.DeterministicMode value, got " +
                       deterministic.repr);
  }
  const OptionValue& records = out.at("deterministic_max_records");
  if (records.kind == OptionValue::Kind::Bool) {
    throw WrongType("deterministic_max_records must be a non-negative integer, got bool");
  }
  if (records.kind != OptionValue::Kind::Int) {
    throw WrongType("deterministic_max_records must be a non-negative integer, got " +
                    records.type_name);
  }
  if (records.i < 0) {
    throw InvalidValue("deterministic_max_records must be non-negative, got " +
                       std::to_string(records.i));
  }
  out["deterministic_max_records"] = OptionValue::integer(records.i);
  if (out.at("default_grid_stride").is_none()) {
    out["default_grid_stride"] = setting("default_grid_stride");
  }
  // These keys are not module options, so set_options() refuses them and the configuration alone
  // decides their values.
  for (const char* key : {"verify_fp", "line_directives", "enable_vector_component_overwrites",
                          "llvm_cuda", "use_precompiled_headers", "verify_autograd_array_access"}) {
    out[key] = setting(key);
  }
  // Without build options, empty lists and preambles are used, so the same keys are present for
  // every module.
  const ModuleBuildOptions build = build_options_.value_or(ModuleBuildOptions{});
  out["extra_cuda_include_dirs"] = text(list_text(build.extra_cuda_include_dirs));
  out["extra_cpu_include_dirs"] = text(list_text(build.extra_cpu_include_dirs));
  out["extra_cuda_preamble"] = text(normalize_extra_preamble(build.extra_cuda_preamble));
  out["extra_cpu_preamble"] = text(normalize_extra_preamble(build.extra_cpu_preamble));
  // Dependencies enter by their contents, read afresh at each hashing.
  std::vector<std::string> prints;
  for (const std::string& path : build.extra_build_dependencies) {
    const std::filesystem::path p(path);
    if (!p.is_absolute() || !std::filesystem::is_regular_file(p)) {
      throw InvalidValue(
          "extra_build_dependencies entries must be absolute paths to existing "
          "files, got '" +
          path + "'");
    }
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Path and digest are joined, as in "/inc/a.h=" followed by the hex digits, so either a moved
    // file or an edited one changes the resolved options.
    prints.push_back(path + "=" + hex_text(sha256_digest(bytes.str())));
  }
  out["extra_build_dependencies"] = text(list_text(prints));
  out.erase("extra_build_options");
  OptionValue tiles = setting("enable_tiles_in_stack_memory");
#if defined(__aarch64__)
  if (tiles.is_none()) tiles = OptionValue::boolean(true);
#else
  // An unset value is resolved by processor type, so the same module can have different resolved
  // options on aarch64 and elsewhere. An explicit setting is kept on both.
  if (tiles.is_none()) tiles = OptionValue::boolean(false);
#endif
  out["enable_tiles_in_stack_memory"] = tiles;
  return out;
}

ContentHash KernelModule::get_module_hash(std::optional<int64_t> block_dim) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  // A call without an argument and one naming the module's own block_dim share a cache entry: with
  // the default of 256, both use key 256. The entry, including the configuration and dependency
  // files read for it, is reused until mark_modified().
  const int64_t variant = block_dim.value_or(options_.at("block_dim").i);
  auto found = hashers_.find(variant);
  if (found == hashers_.end()) {
    const auto options = resolve_options(config::build_settings(), variant);
    found = hashers_
                .emplace(variant, std::make_unique<ModuleHasher>(kernel_order_, options,
                                                                 module_kernels(name_)))
                .first;
    // The program's compiled code serves every variant of a module it holds: the static-kernel
    // registry finds the module under each hash it takes.
    if (holds_compiled_code_ || !module_kernels(name_).empty()) {
      static_register_module(name_, hex_text(found->second->get_hash()));
    }
  }
  return found->second->get_hash();
}

// Returns null for a block_dim that has not been hashed since the last change. The pointer belongs
// to the cache and dangles once mark_modified() clears it.
const ModuleHasher* KernelModule::hasher(int64_t block_dim) const {
  auto found = hashers_.find(block_dim);
  return found == hashers_.end() ? nullptr : found->second.get();
}

// Seven hex digits are used here, against eight in kernel names: module "sim" with a hash starting
// 1a2b3c4d gives "rz_sim_1a2b3c4". load() uses this text as the key into the Metal index.
std::string KernelModule::get_module_identifier(std::optional<int64_t> block_dim) {
  if (strip_hash()) return "rz_" + name_;
  return "rz_" + name_ + "_" + hex_text(get_module_hash(block_dim)).substr(0, 7);
}

bool KernelModule::strip_hash() const {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  return options_.at("strip_hash").truthy();
}

void KernelModule::set_strip_hash(bool strip_hash) {
  {
    std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
    if (options_.at("strip_hash").truthy() == strip_hash) return;
    options_["strip_hash"] = OptionValue::boolean(strip_hash);
    // Kernels and their overloads each cache a name built under the old setting, so both levels
    // have to forget it.
    for (KernelDecl* k : kernel_order_) {
      k->forget_mangled_name();
      for (const auto& [sig, o] : k->overloads()) o->forget_mangled_name();
    }
    // Executables must go here, because load() returns a held one without comparing hashes while
    // strip_hash is on.
    unload();
  }
  // The compiled kernels' code is now known by other names.
  register_static_entries(name_);
}

std::shared_ptr<ModuleExec> KernelModule::load(const Device& device,
                                               std::optional<int64_t> block_dim) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  const int64_t active = block_dim.value_or(options_.at("block_dim").i);
  // All CPU devices share the null context, while others are told apart by their own. The same key
  // serves execs_ and failed_builds_, so one device can hold executables for several block_dim
  // values side by side.
  const std::pair<const void*, int64_t> key{device.is_cpu() ? nullptr : device.context(), active};
  const ContentHash current = get_module_hash(active);
  const auto held = execs_.find(key);
  if (held != execs_.end()) {
    // With strip_hash on, a held executable is returned even if the module changed; it is replaced
    // only after unload().
    if (strip_hash() || held->second->module_hash() == current) return held->second;
    log_debug("[Module.load] Module hash changed, recompiling: " + name_ + " (" +
              hex_text(held->second->module_hash()).substr(0, 8) + " -> " +
              hex_text(current).substr(0, 8) + ")");
  }
  // A build that failed for this key fails again without another attempt.
  if (const auto failed = failed_builds_.find(key); failed != failed_builds_.end()) {
    std::rethrow_exception(failed->second);
  }
  // Only this refusal is remembered. A CPU hash missing from the registry or a Metal library that
  // fails to load throws without being recorded, so the next call tries again.
  const auto refuse_build = [&]() {
    const std::exception_ptr error = std::make_exception_ptr(RuntimeFailure(kPrecompiledOnly));
    failed_builds_[key] = error;
    std::rethrow_exception(error);
  };
  std::shared_ptr<ModuleExec> exec;
  if (device.is_cpu()) {
    const std::string hex = hex_text(current);
    const int32_t index = rz_static_find_module(name_.c_str(), hex.c_str());
    // Nothing of the module compiled into the program: it would have to be built.
    if (index < 0 && static_module_index(name_) < 0) refuse_build();
    // Here the program does hold code for the module by name, but not under this hash, for
    // instance after an option changed. That calls for different advice than a module with no
    // compiled code, hence the separate message.
    if (index < 0) {
      throw RuntimeFailure("Static-kernel mode: CPU module '" + name_ + "' with hash " + hex +
                           " (" + get_module_identifier(active) +
                           ", block_dim=" + std::to_string(active) +
                           ") is not in the precompiled kernel registry of 'the program' (" +
                           std::to_string(rz_static_module_count()) +
                           " modules). Run a workload that loads this module during kernel "
                           "collection and rebuild the static kernel library.");
    }
    exec = std::make_shared<ModuleExec>(name_, current, device, active, index, nullptr);
  } else if (device.is_metal()) {
    if (const auto entry = metal_module_index(get_module_identifier(active))) {
      // A null result means that the indexed library could not be loaded, and control falls
      // through to the library file of the module's name.
      if (auto indexed = load_metal_indexed(device, *entry, current, active)) {
        execs_[key] = indexed;
        return indexed;
      }
    }
    void* library =
        rz_metal_load_library(device.metal_ordinal(), metal_library_path(name_).c_str());
    if (library == nullptr) {
      throw RuntimeFailure("Failed to load module " + name_ + " on device " + device.alias() +
                           ": " + rz_get_error_string());
    }
    exec = std::make_shared<ModuleExec>(name_, current, device, active, -1, library);
  } else {
    refuse_build();  // a CUDA module would have to be built
  }
  // Replaces a stale executable under the same key. Callers that still hold the old one keep it
  // alive through their shared_ptr.
  execs_[key] = exec;
  return exec;
}

std::shared_ptr<ModuleExec> KernelModule::load_metal_indexed(const Device& device,
                                                             const nlohmann::json& entry,
                                                             const ContentHash& module_hash,
                                                             int64_t active_block_dim) {
  // An index entry without its key or meta field throws, whereas a library that does not load only
  // logs a warning and lets load() try another way.
  const auto required = [&](const char* field) -> const nlohmann::json& {
    if (!entry.contains(field)) throw NotFound(std::string("'") + field + "'");
    return entry.at(field);
  };
  const std::string library_key = required("key").get<std::string>();
  nlohmann::json meta = required("meta");
  const MetalKeyedLibraryLoader loader = metal_keyed_library_loader();
  void* library = loader ? loader(device.metal_ordinal(), nullptr, library_key.c_str()) : nullptr;
  if (library == nullptr) {
    log_warning(
        "Metal module index: " + name_ + " (" + library_key.substr(0, 12) +
        ") failed to load: " + (loader ? rz_get_error_string() : "no shader library layer"));
    return nullptr;
  }
  auto exec =
      std::make_shared<ModuleExec>(name_, module_hash, device, active_block_dim, -1, library);
  std::map<std::string, std::string> unsupported;
  if (const auto u = entry.find("unsupported"); u != entry.end() && u->is_object()) {
    for (const auto& [kernel, reason] : u->items()) unsupported[kernel] = reason.get<std::string>();
  }
  // Kernels without a Metal path go to the dispatch bridge, which is told which it cannot run.
  const GpuDispatchBridge bridge = dispatch_bridge();
  if (bridge.has_entry && bridge.handle_missing && !unsupported.empty()) {
    std::map<std::string, std::string> missing;
    const std::string hash_hex = hex_text(module_hash);
    for (const auto& [kernel, reason] : unsupported) {
      if (!bridge.has_entry(name_, hash_hex, kernel)) missing[kernel] = reason;
    }
    // The bridge is called even when it has an entry for each unsupported kernel; the map is then
    // empty.
    bridge.handle_missing(*this, module_hash, active_block_dim, missing);
  }
  std::set<std::string> backward_unsupported;
  if (const auto b = entry.find("backward_unsupported"); b != entry.end() && b->is_array()) {
    for (const auto& kernel : *b) backward_unsupported.insert(kernel.get<std::string>());
  }
  std::optional<std::string> backward_error;
  if (const auto e = entry.find("backward_error"); e != entry.end() && e->is_string()) {
    backward_error = e->get<std::string>();
  }
  // The maps are moved from here, so the bridge, which reads the unsupported kernels, has to be
  // served before this point.
  exec->set_index_facts(std::move(meta), std::move(unsupported), std::move(backward_unsupported),
                        std::move(backward_error));
  count_metal_module_index_hit();
  return exec;
}

void KernelModule::hold_compiled_code() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  holds_compiled_code_ = true;
  // A hasher cached before the code was bound would skip the registration in get_module_hash(), so
  // it is dropped and the next hashing registers the module under its hash.
  mark_modified();
}

// Only the module's own references to the executables are released; one still held by a caller
// lives on until that caller lets go.
void KernelModule::unload() {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  mark_modified();
  execs_.clear();
}

void KernelModule::codegen(const Device&) const { throw RuntimeFailure(kPrecompiledOnly); }

void KernelModule::compile(const Device&, const std::string&) const {
  throw RuntimeFailure(kPrecompiledOnly);
}

const std::map<std::string, KernelModule*, std::less<>>& user_modules() { return module_table(); }

// Creates the module on first use, so kernels, options and variants can refer to a name before
// anything is declared in it. Lookup and insertion share one lock, so two threads asking for a new
// name get the same module.
KernelModule& get_module(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  auto found = module_table().find(name);
  if (found != module_table().end()) return *found->second;
  KernelModule& m = new_module(std::string(name));
  module_table().emplace(m.name(), &m);
  return m;
}

KernelModule& get_declaring_module(std::string_view name, const std::shared_ptr<void>& loader,
                                   bool (*same_loader)(const void* a, const void* b)) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  auto found = module_table().find(name);
  if (found == module_table().end()) {
    KernelModule& m = get_module(name);
    m.reset(loader);
    return m;
  }
  KernelModule& m = *found->second;
  // Declarations from the same loader add up in the module. A different loader, or none, means
  // that the source is being run anew, so the earlier declarations are cleared first.
  if (!loader || !same_loader(m.loader().get(), loader.get())) m.reset(loader);
  return m;
}

KernelModule& make_unregistered_module(std::string name) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  return new_module(std::move(name));
}

// Does not overwrite: if the name is taken, the module already there is returned, and the caller
// compares addresses to learn which one won. replace_module() is the variant that overwrites.
KernelModule& register_module(KernelModule& module) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  auto [at, added] = module_table().emplace(module.name(), &module);
  return *at->second;
}

void replace_module(KernelModule& module) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  module_table()[module.name()] = &module;
}

KernelDecl& declare_kernel(const std::string& func_name, const std::string& qualified_name,
                           AdjointRecord adj, const KernelDeclOptions& o) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  std::map<std::string, OptionValue> options;
  std::string key = qualified_name;
  if (o.name) {
    if (!valid_cpp_identifier(*o.name)) {
      throw InvalidValue(
          "name must be a non-empty valid C++ identifier matching [A-Za-z_][A-Za-z0-9_]*");
    }
    key = *o.name;
  }
  if (!o.enable_backward.is_none()) options["enable_backward"] = o.enable_backward;
  if (!o.launch_bounds.is_none()) options["launch_bounds"] = o.launch_bounds;
  if (!o.entry_point_abi.is_none()) {
    const bool is_str = o.entry_point_abi.kind == OptionValue::Kind::Str;
    const std::string abi = is_str ? o.entry_point_abi.s : std::string();
    if (!is_str || (abi != "ruzu" && abi != "external_constant_params")) {
      throw InvalidValue("entry_point_abi must be 'ruzu' or 'external_constant_params', got " +
                         o.entry_point_abi.repr);
    }
    // The default is left out, so writing 'ruzu' explicitly gives the same options as writing
    // nothing.
    if (abi != "ruzu") options["entry_point_abi"] = o.entry_point_abi;
    // The value has to be an explicit boolean False; an unset enable_backward is none and does not
    // satisfy the external ABI.
    const bool backward_false =
        o.enable_backward.kind == OptionValue::Kind::Bool && !o.enable_backward.b;
    if (abi == "external_constant_params" && !backward_false) {
      throw InvalidValue(
          "entry_point_abi='external_constant_params' requires enable_backward=False");
    }
  }
  if (!o.cuda_max_registers.is_none()) {
    if (!o.launch_bounds.is_none()) {
      throw InvalidValue("cuda_max_registers and launch_bounds cannot be specified together");
    }
    options["cuda_max_registers"] = normalize_cuda_max_registers(o.cuda_max_registers);
  }
  if (!o.enable_cuda_smem_spilling.is_none() &&
      normalize_enable_cuda_smem_spilling(o.enable_cuda_smem_spilling).truthy()) {
    options["enable_cuda_smem_spilling"] = OptionValue::boolean(true);
  }
  if (!o.grid_stride.is_none())
    options["grid_stride"] = OptionValue::boolean(o.grid_stride.truthy());
  if (!o.cluster_dim.is_none()) options["cluster_dim"] = normalize_cluster_dim(o.cluster_dim);

  const bool unique = o.module.kind == ModuleChoice::Kind::Unique;
  KernelModule* m = nullptr;
  switch (o.module.kind) {
    case ModuleChoice::Kind::Default:
    case ModuleChoice::Kind::Named:
      m = &get_module(o.module.name);
      break;
    case ModuleChoice::Kind::Unique:
      // The name is provisional: the final one contains the module's hash, which needs the kernel
      // to be registered first.
      m = &make_unregistered_module(o.name ? *o.name : func_name);
      break;
    case ModuleChoice::Kind::Given:
      m = o.module.given;
      break;
  }
  if (o.module_options) {
    if (!unique) {
      throw InvalidValue("@rz.kernel for '" + func_name +
                         "': module_options requires module=\"unique\". Use "
                         "rz.set_module_options() to set module-level options for a shared "
                         "module.");
    }
    // Options are set before the kernel is registered and hashed, so the unique module's name
    // reflects them. An empty map is skipped, though passing one for a shared module still throws
    // above.
    if (!o.module_options->empty())
      m->set_options(*o.module_options, "@rz.kernel for '" + func_name + "': ");
  }
  KernelDecl& k = m->register_kernel(std::make_unique<KernelDecl>(key, m, options, std::move(adj)));
  if (!unique) return k;

  ContentHash h = m->get_module_hash();
  if (k.is_generic() && k.overloads().empty()) {
    // Generic kernels of one key differ by their identity.
    const ContentHash identity = ModuleHasher::hash_kernel(k);
    // A generic kernel without overloads adds its own identity: both digests are joined and hashed
    // again, so two such kernels with the same key still get different module names.
    h = sha256_digest(std::string(h.begin(), h.end()) +
                      std::string(identity.begin(), identity.end()));
  }
  m->set_name(key + "_" + hex_text(h).substr(0, 8));
  // Declaring the same kernel twice gives the same name, such as "step_1a2b3c4d". The first module
  // then stays registered and its kernel is returned, so executables already loaded for it are
  // reused. The new module remains outside the name table.
  KernelModule& registered = register_module(*m);
  if (&registered == m) {
    log_debug("[rz.kernel] Created new unique module: " + m->name());
    return k;
  }
  log_debug("[rz.kernel] Reusing existing unique module: " + m->name());
  KernelDecl* existing = registered.find_kernel(key);
  if (existing == nullptr) {
    throw RuntimeFailure("Internal error: Found existing unique module '" + m->name() +
                         "' but kernel '" + key +
                         "' does not exist in it. This indicates a problem with module or kernel "
                         "registration.");
  }
  return *existing;
}

}  // namespace rz
