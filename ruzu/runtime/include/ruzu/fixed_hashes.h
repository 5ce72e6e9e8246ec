// Fixed hashes of precompiled kernels and functions: one whose computed hash is listed under its
// module and key takes the fixed hash its precompiled code was built with, so its exported names
// match that code whatever this build computes. The digests come with the precompiled code; this
// build ships none of those kernels, so the tables are empty and a lookup finds nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/kernel.h"

namespace rz {

struct FixedKernelHash {
  std::string module;
  std::string key;
  KernelHash computed;
  KernelHash fixed;
};

// The finite-element dispatch kernels shipped precompiled.
std::span<const FixedKernelHash> fixed_fem_forms();

// The fixed hash of (module, key, computed) in `table`, or none: a kernel listed under its
// module and key but with another computed hash keeps its own.
std::optional<KernelHash> fixed_kernel_hash(std::span<const FixedKernelHash> table,
                                            std::string_view module, std::string_view key,
                                            const KernelHash& computed);

// Kernel-language functions compiled into precompiled code: a function whose computed hash is
// listed takes the fixed hash only when the entry's module and key are its own.
struct FixedFunctionHash {
  KernelHash computed;
  std::string module;
  std::string key;
  KernelHash fixed;
};
std::span<const FixedFunctionHash> fixed_device_symbols();
std::optional<KernelHash> fixed_function_hash(std::span<const FixedFunctionHash> table,
                                              const KernelHash& computed, std::string_view module,
                                              std::string_view key);

// The precompiled particle VBD kernels: by key and computed hash, the fixed hash and the argument
// labels the kernel reads and writes.
struct FixedVbdKernel {
  std::string key;
  KernelHash computed;
  KernelHash fixed;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};
std::span<const FixedVbdKernel> fixed_vbd_kernels();

// The public actuator declaration modules and the SHA-256 text of the source each one's loader
// accepts (the build computes both from the same files).
struct ActuatorSource {
  std::string module;
  std::string digest;
};
std::span<const ActuatorSource> actuator_sources();
const ActuatorSource* find_actuator_source(std::string_view module);
const FixedVbdKernel* find_fixed_vbd_kernel(std::span<const FixedVbdKernel> table,
                                            std::string_view key, const KernelHash& computed);

}  // namespace rz
