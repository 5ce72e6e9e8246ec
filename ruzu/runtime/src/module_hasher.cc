/*
 * Computes the SHA-256 content hashes of modules, kernels, functions and structs. A module hash
 * covers its kernel hashes in sorted order, the options and the native headers digest. A kernel
 * hash covers its key, options and adjoint, and the adjoint covers source, arguments, constants
 * and the functions it refers to, which lead back into further adjoints. Finished function hashes
 * are cached, and a set of functions in progress ends recursion. Hooks and tables of fixed hashes
 * can replace some computed digests. The order and spelling of what is fed shape the result, so
 * changing either changes the hashes.
 */
#include "ruzu/module_hasher.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/sha256.h"
#include "ruzu/errors.h"
#include "ruzu/fixed_hashes.h"
#include "ruzu/function.h"
#include "ruzu/kernel_module.h"

namespace rz {

namespace {

// An incremental SHA-256 giving the digest as its 32 bytes.
class Sha256 {
 public:
  void feed(std::string_view bytes) { digest_.update(bytes); }
  void feed(const uint8_t* bytes, size_t size) {
    digest_.update(std::string_view(reinterpret_cast<const char*>(bytes), size));
  }
  ContentHash digest() {
    const std::string bytes = digest_.finish();
    ContentHash out{};
    std::memcpy(out.data(), bytes.data(), out.size());
    return out;
  }

 private:
  yarvel::Sha256 digest_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot read '" + path.string() + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw RuntimeFailure("Cannot read '" + path.string() + "'");
  return bytes.str();
}

// The folder of the runtime library: the package's home.
std::filesystem::path runtime_home() {
  // Asking the loader about a function of this very library gives the file it was loaded from. If
  // that fails the path is empty, and paths built on it become relative to the working directory.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&runtime_home), &info) != 0 && info.dli_fname != nullptr) {
    return std::filesystem::path(info.dli_fname).parent_path();
  }
  return {};
}

std::filesystem::path native_headers_dir() {
#ifdef RUZU_NATIVE_HEADERS_DIR
  // The folder set at build time wins if it exists on this machine; otherwise the headers are
  // looked for beside the runtime library.
  if (std::filesystem::is_directory(RUZU_NATIVE_HEADERS_DIR)) return RUZU_NATIVE_HEADERS_DIR;
#endif
  return runtime_home() / "native";
}

HashingHooks& hashing_hooks() {
  // A function-local static is built on first use, so the hooks can be set during static
  // initialization elsewhere.
  static HashingHooks hooks;
  return hooks;
}

constexpr std::string_view kSmoothModule = "dirure_rezo._src.smooth";
constexpr std::string_view kTileKernels[] = {
    "_tile_cholesky_solve_block.<locals>.kernel",
    "_tile_cholesky_factorize_solve_block.<locals>.kernel"};
constexpr std::string_view kBlockedFactorModule = "dirure_rezo._src.blocked_factor";
constexpr std::string_view kDecrementFunction =
    "_create_rirura_decrement_func__locals__rirura_decrement_func";

// The digest the smoothing module gives `adj` when it is one of that module's tile kernels.
std::optional<ContentHash> delegated_tile_digest(const AdjointRecord& adj) {
  // Returning nullopt sends hash_adjoint on to the ordinary hashing.
  if (adj.module != kSmoothModule || !hashing_hooks().tile_digest) return std::nullopt;
  if (std::find(std::begin(kTileKernels), std::end(kTileKernels), adj.qualname) ==
      std::end(kTileKernels)) {
    return std::nullopt;
  }
  return hashing_hooks().tile_digest(adj);
}

// Whether `adj` is code of a public actuator declaration module whose loaded module vouches for
// the listed source: its scalar type is the actuator's own, which "rz.float64" names there.
bool actuator_precision(const AdjointRecord& adj) {
  const ActuatorSource* listed = find_actuator_source(adj.module);
  if (listed == nullptr || !hashing_hooks().public_actuator) return false;
  const std::optional<std::string> vouched = hashing_hooks().public_actuator(adj.module);
  // The replacement applies only if the hook answers for this module and its answer equals the
  // listed digest; otherwise the source is hashed as written.
  return vouched && *vouched == listed->digest;
}

std::string with_actuator_scalar(std::string_view source) {
  constexpr std::string_view kFloat64 = "rz.float64";
  std::string out;
  for (size_t at = 0;;) {
    const size_t next = source.find(kFloat64, at);
    // Without a further match next is npos, and substr cuts the huge length down to what is left,
    // so the tail is copied before returning. "rz.float64(x)" becomes "_REAL(x)".
    out.append(source.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out.append("_REAL");
    at = next + kFloat64.size();
  }
}

}  // namespace

void set_hashing_hooks(HashingHooks hooks) {
  std::lock_guard<std::recursive_mutex> lock(kernel_model_mutex());
  hashing_hooks() = std::move(hooks);
}

ContentHash sha256_digest(std::string_view bytes) {
  Sha256 h;
  h.feed(bytes);
  return h.digest();
}

std::string hex_text(const uint8_t* bytes, size_t size) {
  return yarvel::hex_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::vector<uint8_t> compute_native_headers_digest(const std::filesystem::path& native_dir,
                                                   const std::filesystem::path& home) {
  Sha256 h;
  bool found = false;
  // Just these two folders are read, the main one first; deeper folders do not enter the digest.
  for (const auto& folder : {native_dir, native_dir / "nanovdb"}) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // The size test leaves out a file named just ".h".
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) names.push_back(name);
    }
    // A folder that cannot be opened, such as an absent nanovdb, is passed over rather than
    // treated as a failure.
    if (error) continue;
    // Directory order is unspecified, so sorting is what makes the digest the same for the same
    // headers.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      found = true;
      // On Linux, opening a directory as a file stream can succeed, so one named like a header is
      // refused here explicitly.
      if (std::filesystem::is_directory(folder / name)) {
        throw RuntimeFailure("Cannot read '" + (folder / name).string() + "'");
      }
      // The name goes in before the content, so renaming a header changes the digest too.
      h.feed(name);
      h.feed(read_file(folder / name));
    }
  }
  if (found) {
    const ContentHash d = h.digest();
    return {d.begin(), d.end()};
  }
  // With no headers found, the digest recorded by write_native_headers_digest stands in for them.
  const auto recorded = home / NATIVE_HEADERS_DIGEST_FILE;
  if (std::filesystem::exists(recorded)) {
    std::string text = read_file(recorded);
    const size_t first = text.find_first_not_of(" \t\r\n\f\v");
    // Trimming removes the newline the writer puts after the digits, which would otherwise make
    // the length odd.
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (text.size() % 2 != 0)
      throw RuntimeFailure("Non-hexadecimal digest in '" + recorded.string() + "'");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
      const std::string pair = text.substr(i, 2);
      // stoi alone would take a pair such as "+f", so both characters are checked first. The text
      // "a1ff" gives the bytes 0xa1 and 0xff.
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw RuntimeFailure("Non-hexadecimal digest in '" + recorded.string() + "'");
      }
      out.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
    }
    return out;
  }
  // With neither headers nor a recorded file, the result is the digest of empty input, so hashing
  // can still go on.
  const ContentHash empty = sha256_digest("");
  return {empty.begin(), empty.end()};
}

const std::vector<uint8_t>& native_headers_digest() {
  static std::mutex mutex;
  static std::optional<std::vector<uint8_t>> digest;
  std::lock_guard<std::mutex> lock(mutex);
  // Computed once per process, so later header changes go unseen. If the computation throws,
  // nothing is stored and the next call tries again.
  if (!digest) digest = compute_native_headers_digest(native_headers_dir(), runtime_home());
  return *digest;
}

std::string write_native_headers_digest(const std::filesystem::path& package_dir) {
  // This is the cached digest, so the file records the same value that module hashes in this
  // process use.
  const auto& digest = native_headers_digest();
  const std::string text = hex_text(digest.data(), digest.size());
  const auto target =
      (package_dir.empty() ? runtime_home() : package_dir) / NATIVE_HEADERS_DIGEST_FILE;
  std::ofstream out(target);
  out << text << "\n";
  if (!out) throw RuntimeFailure("Cannot write '" + target.string() + "'");
  return text;
}

std::string get_constant_bytes(const ConstantValue& value) {
  std::string bytes;
  switch (value.kind) {
    case ConstantValue::Kind::Integer: {
      // Wider values keep their low 32 bits, as a C int cast gives.
      const auto narrow = static_cast<int32_t>(static_cast<uint32_t>(value.integer));
      bytes.assign(reinterpret_cast<const char*>(&narrow), sizeof narrow);
      break;
    }
    case ConstantValue::Kind::Float:
    case ConstantValue::Kind::HalfFloat: {
      // Half floats are written as four-byte floats as well, so a half and a float of equal value
      // give equal bytes.
      const auto single = static_cast<float>(value.real);
      bytes.assign(reinterpret_cast<const char*>(&single), sizeof single);
      break;
    }
    case ConstantValue::Kind::Native:
      bytes = value.native;
      break;
  }
  return bytes;
}

// nullopt marks a function that is already being hashed further up the call chain. It then adds no
// bytes, which is what stops a function that calls itself from recursing without end.
std::optional<ContentHash> ModuleHasher::function_contribution(const Function& f) {
  if (f.is_builtin()) return hash_builtin_function(f);
  if (functions_in_progress_.count(&f) != 0) return std::nullopt;
  return hash_function(f);
}

ContentHash hash_struct(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::map<std::string, ContentHash>& nested) {
  Sha256 h;
  h.feed(key);
  for (const auto& [name, type] : fields) {
    h.feed(name + ":" + type);
    // The type text alone would not show a change inside a nested struct, so that struct's own
    // hash follows its field.
    if (const auto n = nested.find(name); n != nested.end())
      h.feed(n->second.data(), n->second.size());
  }
  return h.digest();
}

ContentHash ModuleHasher::hash_adjoint(const AdjointRecord& adj) {
  // A delegated digest replaces the whole computation, so nothing below takes part in it.
  if (const auto delegated = delegated_tile_digest(adj)) return *delegated;
  Sha256 h;
  h.feed(actuator_precision(adj) ? with_actuator_scalar(adj.source) : adj.source);
  for (const Param& p : adj.args) {
    h.feed(p.name + ":" + p.type);
    // As with nested fields, the struct's hash follows the argument so that a changed layout shows
    // even if the type name stays.
    if (const auto s = adj.struct_hashes.find(p.name); s != adj.struct_hashes.end()) {
      h.feed(s->second.data(), s->second.size());
    }
  }
  for (const auto& [name, bytes] : adj.constants) {
    h.feed(name);
    h.feed(bytes);
  }
  const auto feed_function = [&](const Function& f) {
    if (const auto c = function_contribution(f)) h.feed(c->data(), c->size());
  };
  for (const AdjointRecord::StaticExpression& e : adj.static_expressions) {
    h.feed(e.text);
    // The expression text alone does not fix its value, so what it resolved to is fed too: a
    // function's hash or the constant's bytes.
    if (e.function != nullptr) {
      feed_function(*e.function);
    } else {
      h.feed(e.constant_bytes);
    }
  }
  for (const std::string& type : adj.types) h.feed(type);
  for (const Function* f : adj.functions) feed_function(*f);
  return h.digest();
}

ContentHash ModuleHasher::hash_function(const Function& func) {
  // The cache is keyed by address and kept for the life of this hasher, so a function changed
  // after its first hashing still gives the old digest here.
  if (const auto cached = function_hashes_.find(&func); cached != function_hashes_.end()) {
    return cached->second;
  }
  // This must come before any adjoint is fed, since those can refer back to this function; the
  // mark is removed once the digest is cached.
  functions_in_progress_.insert(&func);
  Sha256 h;
  h.feed(func.key());
  // Overloads by signature; a template wins over an instance of the same signature.
  std::map<std::string, const Function*> overloads;
  for (const auto& [sig, f] : func.user_overloads()) overloads[sig] = f;
  // Writing templates second lets them replace an entry of equal signature. The map also sorts by
  // signature, so the order of declaration does not affect the hash.
  for (const auto& [sig, f] : func.user_templates()) overloads[sig] = f;
  const auto feed_adjoint = [&](const Function* f) {
    if (f == nullptr || !f->spec().adj) return;
    const ContentHash d = hash_adjoint(*f->spec().adj);
    h.feed(d.data(), d.size());
  };
  const auto feed_text = [&](const std::optional<std::string>& text) {
    if (text && !text->empty()) h.feed(*text);
  };
  for (const auto& [sig, ovl] : overloads) {
    // Instances of a generic are skipped, so the hash does not depend on which instances happen to
    // exist.
    if (ovl->generic_parent() != nullptr) continue;
    feed_adjoint(ovl);
    feed_adjoint(ovl->custom_grad_func());
    feed_adjoint(ovl->custom_replay_func());
    feed_text(ovl->spec().replay_snippet);
    feed_text(ovl->spec().native_snippet);
    feed_text(ovl->spec().adj_native_snippet);
    feed_text(ovl->spec().inline_hint);
  }
  ContentHash digest = h.digest();
  // This step must stay ahead of the fixed-hash lookup, which is given the digest as the hook
  // leaves it. A hook that returns nothing leaves the digest unchanged.
  if (func.key() == kDecrementFunction && func.spec().module == kBlockedFactorModule &&
      hashing_hooks().link_decrement) {
    digest = hashing_hooks().link_decrement(func, digest).value_or(digest);
  }
  if (const auto fixed =
          fixed_function_hash(fixed_device_symbols(), digest, func.spec().module, func.key())) {
    digest = *fixed;
  }
  function_hashes_[&func] = digest;
  functions_in_progress_.erase(&func);
  return digest;
}

ContentHash ModuleHasher::hash_builtin_function(const Function& func) {
  Sha256 h;
  // The tag sets a builtin apart from a user function, whose hash starts with its key.
  h.feed("builtin");
  h.feed(func.key());
  h.feed(func.native_func());
  return h.digest();
}

ContentHash ModuleHasher::hash_kernel(const KernelDecl& kernel) {
  // A new hasher starts with no cached function hashes, so the functions are hashed as they stand
  // now.
  ModuleHasher scratch;
  return scratch.kernel_digest(kernel);
}

ContentHash ModuleHasher::kernel_digest(const KernelDecl& kernel) {
  Sha256 h;
  h.feed(kernel.key());
  for (const auto& [name, value] : kernel.options()) h.feed(name + ":" + value.text);
  const ContentHash adj_digest = hash_adjoint(kernel.adj());
  h.feed(adj_digest.data(), adj_digest.size());
  if (kernel.return_annotation()) h.feed("return:" + *kernel.return_annotation());
  const ContentHash computed = h.digest();
  // The fixed table is looked up by module name, so a kernel without a module keeps its computed
  // hash.
  if (kernel.module() == nullptr) return computed;
  return fixed_kernel_hash(fixed_fem_forms(), kernel.module()->name(), kernel.key(), computed)
      .value_or(computed);
}

ModuleHasher::ModuleHasher(const std::vector<KernelDecl*>& kernels,
                           const std::map<std::string, OptionValue>& options,
                           const std::vector<const Kernel*>& compiled) {
  auto hash_one = [this](KernelDecl& k) {
    const ContentHash h = kernel_digest(k);
    k.set_hash(h);
    kernel_hashes_[&k] = h;
    // When two kernels share a hash the later one replaces the earlier here, while kernel_hashes_
    // keeps an entry for both.
    unique_kernels_[h] = &k;
  };
  for (KernelDecl* k : kernels) {
    // A generic kernel enters only through its overloads; with none, it adds nothing to the module
    // hash.
    if (k->is_generic()) {
      for (const auto& [sig, overload] : k->overloads()) hash_one(*overload);
    } else {
      hash_one(*k);
    }
  }
  // Kernels compiled into the program enter by their fixed hashes.
  std::set<ContentHash> distinct;
  // The set orders hashes by their bytes and merges equal ones, so neither the order of the
  // kernels nor a kernel present in both sources affects the module hash.
  for (const auto& [kernel_hash, kernel] : unique_kernels_) distinct.insert(kernel_hash);
  for (const Kernel* k : compiled) distinct.insert(k->hash);
  Sha256 h;
  for (const ContentHash& kernel_hash : distinct) h.feed(kernel_hash.data(), kernel_hash.size());
  for (const auto& [name, value] : options) h.feed(name + ":" + value.text);
  const auto& headers = native_headers_digest();
  // Feeding the headers gives every module a new hash when a native header changes, even if its
  // kernels did not.
  h.feed(headers.data(), headers.size());
  hash_ = h.digest();
}

}  // namespace rz
