// Fixed hashes of precompiled kernels: a kernel whose computed hash is listed under its module and
// key takes the fixed hash its precompiled code was built with, so its exported names match that
// code whatever this build computes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ruzu/kernel.h"

namespace rz {

struct FixedKernelHash {
  std::string module;
  std::string key;
  KernelHash computed;
  KernelHash fixed;
};

// The finite-element dispatch kernels shipped precompiled. Their digests come with the
// precompiled code; this build ships none, so the table is empty.
std::span<const FixedKernelHash> fixed_fem_forms();

// The fixed hash of (module, key, computed) in `table`, or none: a kernel listed under its
// module and key but with another computed hash keeps its own.
std::optional<KernelHash> fixed_kernel_hash(std::span<const FixedKernelHash> table,
                                            std::string_view module, std::string_view key,
                                            const KernelHash& computed);

}  // namespace rz
