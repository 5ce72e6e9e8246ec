// Per-kernel launch options (register cap, shared-memory spilling, thread-block clusters): their
// canonical forms and the checks of a clustered launch; and the per-device record of a kernel's
// loaded entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ruzu/option_value.h"

namespace rz {

inline constexpr int64_t kMaxClusterSize = 16;

// Each returns the value or throws WrongType (a bool, or not an int) or InvalidValue (out of
// range), with the sentence naming the value.
OptionValue normalize_cuda_max_registers(const OptionValue& value);
OptionValue normalize_enable_cuda_smem_spilling(const OptionValue& value);
OptionValue normalize_cluster_dim(const OptionValue& value);

// The effective cluster size from a kernel's own option (trusted as given) or its module's
// (normalised unless 1).
OptionValue kernel_cluster_dim(const std::optional<OptionValue>& kernel_option,
                               const std::optional<OptionValue>& module_option);

// "active", "ignored" or "dropped": a cluster request against the device's and the compile
// target's architectures.
std::string cluster_dim_target_status(std::optional<int64_t> device_arch,
                                      std::optional<int64_t> compile_arch);

// Throws InvalidValue when a clustered launch is not a whole number of clusters.
void validate_cluster_launch(int64_t cluster_dim, int64_t dim, int64_t block_dim,
                             int64_t max_blocks);

// The clause explaining a dynamic shared-memory request that exceeds what the kernel can reach,
// or none when it fits or no static size is known.
std::optional<std::string> smem_shortfall_clause(int64_t block_dim, int64_t requested,
                                                 int64_t static_bytes, int64_t device_max);

// One kernel's loaded entry points on one device, with the launch settings that belong to them.
// Holds references only; valid while the loaded module that produced the entries lives.
struct KernelHooks {
  void* forward = nullptr;
  void* backward = nullptr;
  int64_t forward_smem_bytes = 0;
  int64_t backward_smem_bytes = 0;
  int64_t cluster_dim = 1;
  const void* det_launch_meta = nullptr;
  std::optional<std::string> forward_smem_shortfall;
  std::optional<std::string> backward_smem_shortfall;
  std::optional<std::string> metal_unsupported;
};

}  // namespace rz
