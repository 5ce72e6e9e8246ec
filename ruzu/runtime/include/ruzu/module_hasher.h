// Content hashes of kernel modules: each declared kernel's hash over its key, options, code record
// and return type; the module's hash over its distinct kernel hashes (declared kernels and the
// kernels compiled into the program under the module, whose hashes come from their C++
// registration, ruzu/kernel.h), its options and the digest of the native headers that kernel
// code is compiled against.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
struct Kernel;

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
  const std::map<const KernelDecl*, ContentHash>& kernel_hashes() const { return kernel_hashes_; }
  // One kernel per distinct hash, in ascending order of the hashes.
  const std::map<ContentHash, KernelDecl*>& unique_kernels() const { return unique_kernels_; }

  // A kernel's hash: its key, its options in name order, its code record, its return type.
  static ContentHash hash_kernel(const KernelDecl& kernel);

 private:
  std::map<const KernelDecl*, ContentHash> kernel_hashes_;
  std::map<ContentHash, KernelDecl*> unique_kernels_;
  ContentHash hash_{};
};

}  // namespace rz
