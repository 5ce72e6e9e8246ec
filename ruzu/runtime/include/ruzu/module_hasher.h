// Content hashes of kernel modules: each declared kernel's hash over its key, options, code record
// and return type; the module's hash over its distinct kernel hashes (declared kernels and the
// kernels compiled into the program under the module, whose hashes come from their C++
// registration, ruzu/kernel.h), its options and the digest of the native headers that kernel
// code is compiled against.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/content_hash.h"
#include "ruzu/option_value.h"

namespace rz {

inline constexpr const char* NATIVE_HEADERS_DIGEST_FILE = "native_headers.sha256";

// The digest of the ".h" files directly in `native_dir` and then in `native_dir`/nanovdb (each
// name, then its bytes, in name order); without any, the bytes the digest file in `home` holds in
// hexadecimal, else SHA-256 of nothing. Throws RuntimeFailure for an unreadable header or digest
// file.
std::vector<uint8_t> compute_native_headers_digest(const std::filesystem::path& native_dir,
                                                   const std::filesystem::path& home);
// The digest of the runtime's own native headers, computed once per process.
const std::vector<uint8_t>& native_headers_digest();
// Writes the digest file into `package_dir` (the runtime's home when empty); returns its text.
std::string write_native_headers_digest(const std::filesystem::path& package_dir = {});

class KernelDecl;
class Function;
struct AdjointRecord;
struct Kernel;

// A constant value that kernel code refers to, as it enters a hash: host integers and booleans
// as 32-bit integers (low bits), host floats and the 16-bit float scalars as single precision,
// every other kernel value by its native storage bytes.
struct ConstantValue {
  enum class Kind : uint8_t { Integer, Float, HalfFloat, Native };
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  double real = 0.0;   // Float, HalfFloat
  std::string native;  // Native
};
std::string get_constant_bytes(const ConstantValue& value);

// The digest of a struct type: its key, then each field as "name:type" in declaration order,
// followed by the digest of the field's own struct type for a struct-typed field (by field name
// in `nested`). Kernels taking the struct hash it with the argument, so a changed layout changes
// their hash even under the same key.
ContentHash hash_struct(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::map<std::string, ContentHash>& nested);

// What hashing asks the host language about the code it hashes. A program without an
// interpreter sets none, and each step then takes its plain path.
struct HashingHooks {
  // The `_yarvel_public_actuator` text the loaded module `module` carries: none when no module of
  // that name is loaded or it carries no such text. Code of a public actuator declaration module
  // whose loaded module vouches for the listed source hashes with every "rz.float64" read as
  // "_REAL".
  std::function<std::optional<std::string>(const std::string& module)> public_actuator;
  // The digest the GPU smoothing module gives one of its two tile kernels, or none when the
  // record's function carries no tile shape.
  std::function<std::optional<ContentHash>(const AdjointRecord& adj)> tile_digest;
  // The digest the blocked-factorisation module's link hook makes of its decrement function's
  // computed digest, or none when that module is not loaded or has no hook.
  std::function<std::optional<ContentHash>(const Function& func, const ContentHash& digest)>
      link_decrement;
};
void set_hashing_hooks(HashingHooks hooks);

// Hashes one module variant: every non-generic kernel and every overload of a generic kernel
// gets its hash; the module hash covers the distinct kernel hashes (compiled ones included) in
// ascending order, then each
// option as "name:value" in name order, then the native headers digest.
class ModuleHasher {
 public:
  ModuleHasher(const std::vector<KernelDecl*>& kernels,
               const std::map<std::string, OptionValue>& options,
               const std::vector<const Kernel*>& compiled = {});

  const ContentHash& get_hash() const { return hash_; }

  // The digest of one code record: source (a public actuator declaration's with "rz.float64"
  // read as "_REAL"), arguments ("name:type" and any struct digest), constants, static
  // expressions, type codes, then the referenced functions (built-ins by hash_builtin_function,
  // user functions by hash_function, nothing for one in progress). The GPU smoothing module's
  // tile kernels take the digest that module gives them.
  ContentHash hash_adjoint(const AdjointRecord& adj);
  // A user function with its overloads (by signature, templates over instances), custom gradient
  // and replay, snippets and inline hint; once per hasher, the blocked-factorisation link hook
  // and then the fixed device-symbol hashes applied.
  ContentHash hash_function(const Function& func);
  // "builtin", the key and the native name.
  static ContentHash hash_builtin_function(const Function& func);
  const std::map<const KernelDecl*, ContentHash>& kernel_hashes() const { return kernel_hashes_; }
  // One kernel per distinct hash, in ascending order of the hashes.
  const std::map<ContentHash, KernelDecl*>& unique_kernels() const { return unique_kernels_; }

  // A kernel's hash: its key, its options in name order, its code record's digest, "return:" and
  // its return type; a listed finite-element dispatch kernel takes its fixed hash.
  static ContentHash hash_kernel(const KernelDecl& kernel);

 private:
  ModuleHasher() = default;
  ContentHash kernel_digest(const KernelDecl& kernel);
  // What a referenced function adds to a digest: none for one in progress.
  std::optional<ContentHash> function_contribution(const Function& f);

  std::map<const Function*, ContentHash> function_hashes_;
  std::set<const Function*> functions_in_progress_;
  std::map<const KernelDecl*, ContentHash> kernel_hashes_;
  std::map<ContentHash, KernelDecl*> unique_kernels_;
  ContentHash hash_{};
};

}  // namespace rz
