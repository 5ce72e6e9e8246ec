/*
 * Checks launch options for kernels and words the errors for bad ones. The normalize functions
 * take a tagged OptionValue, throw WrongType for a wrong kind and InvalidValue for a number out of
 * range, and return an accepted value unchanged. Choosing between a kernel's and its module's
 * cluster setting builds on the same check, while the launch check compares a concrete block count
 * with the cluster size. Nothing is stored between calls, so the functions need no particular
 * order.
 */
#include "ruzu/launch_options.h"

#include "ruzu/errors.h"

namespace rz {

namespace {

bool is_int(const OptionValue& v) { return v.kind == OptionValue::Kind::Int; }
bool is_bool(const OptionValue& v) { return v.kind == OptionValue::Kind::Bool; }

}  // namespace

// Bool and Int are separate kinds, so a bool would fail the int test as well; testing it first
// only gives it a clearer message.
OptionValue normalize_cuda_max_registers(const OptionValue& value) {
  if (is_bool(value)) {
    throw WrongType("cuda_max_registers must be a positive int, got bool " + value.repr);
  }
  if (!is_int(value)) {
    throw WrongType("cuda_max_registers must be a positive int, got " + value.type_name + ": " +
                    value.repr);
  }
  if (value.i < 1) throw InvalidValue("cuda_max_registers must be >= 1, got " + value.repr);
  return value;
}

OptionValue normalize_enable_cuda_smem_spilling(const OptionValue& value) {
  if (is_bool(value)) return value;
  throw WrongType("enable_cuda_smem_spilling must be a bool, got " + value.type_name + ": " +
                  value.repr);
}

OptionValue normalize_cluster_dim(const OptionValue& value) {
  if (is_bool(value)) {
    throw WrongType("cluster_dim must be an int CTA count, got bool " + value.repr);
  }
  if (!is_int(value)) {
    throw WrongType(
        "cluster_dim must be an int CTA count; Ruzu uses a 1D hardware launch grid and does not "
        "support multidimensional CUDA cluster shapes, got " +
        value.type_name + ": " + value.repr);
  }
  if (value.i < 1) throw InvalidValue("cluster_dim must be >= 1, got " + value.repr);
  // The upper bound is inclusive: a value equal to kMaxClusterSize passes.
  if (value.i > kMaxClusterSize) {
    throw InvalidValue("cluster_dim must be <= " + std::to_string(kMaxClusterSize) +
                       " (Hopper non-portable cap), got " + value.repr);
  }
  return value;
}

// A kernel option that is present and not none wins and is returned without a range check here.
// Otherwise the module option decides, with integer 1 standing in when it is absent.
OptionValue kernel_cluster_dim(const std::optional<OptionValue>& kernel_option,
                               const std::optional<OptionValue>& module_option) {
  if (kernel_option && !kernel_option->is_none()) return *kernel_option;
  const OptionValue m = module_option ? *module_option : OptionValue::integer(1);
  // Equality with 1 as the host compares: 1, 1.0 and True.
  const bool one = (m.kind == OptionValue::Kind::Int && m.i == 1) ||
                   (m.kind == OptionValue::Kind::Bool && m.b) ||
                   (m.kind == OptionValue::Kind::Float && m.f == 1.0);
  // Values equal to 1 keep their kind, so true and 1.0 come back as they are although
  // normalize_cluster_dim would throw on both. A float 2.0 has no such way round and raises
  // WrongType.
  return one ? m : normalize_cluster_dim(m);
}

// The compile target is tested first, so 90 or above gives "active" whatever the device is.
// Compile 80 on device 86 gives "ignored"; compile 80 on device 90, or both absent, gives
// "dropped".
std::string cluster_dim_target_status(std::optional<int64_t> device_arch,
                                      std::optional<int64_t> compile_arch) {
  if (compile_arch && *compile_arch >= 90) return "active";
  if (device_arch && *device_arch < 90) return "ignored";
  return "dropped";
}

// block_dim must be positive once cluster_dim exceeds 1, because it becomes a divisor below.
void validate_cluster_launch(int64_t cluster_dim, int64_t dim, int64_t block_dim,
                             int64_t max_blocks) {
  if (cluster_dim <= 1) return;
  if (max_blocks > 0 && max_blocks < cluster_dim) {
    throw InvalidValue(
        "Clustered kernel launches require max_blocks to be 0 or at least cluster_dim; got "
        "max_blocks=" +
        std::to_string(max_blocks) + ", cluster_dim=" + std::to_string(cluster_dim));
  }
  // Integer division rounded up: dim 1000 with block_dim 256 gives 1255 / 256 = 4 blocks, which
  // passes for cluster_dim 2 or 4 and throws for 3.
  const int64_t blocks = (dim + block_dim - 1) / block_dim;
  if (blocks % cluster_dim != 0) {
    throw InvalidValue(
        "Clustered kernel launch requires the block count ceil(dim / block_dim) to be a multiple "
        "of cluster_dim; got " +
        std::to_string(blocks) + " blocks (dim=" + std::to_string(dim) +
        ", block_dim=" + std::to_string(block_dim) + ") for cluster_dim=" +
        std::to_string(cluster_dim) +
        ". Pad the launch dimension up to a whole number of clusters and guard out-of-range "
        "threads in the kernel (e.g. `if tid >= n: return`).");
  }
}

// Builds the tail of a longer error message, or nullopt when the request fits or static_bytes is
// negative. With device_max 49152 and static_bytes 1024, 48128 bytes are available: a request for
// 48128 gives nullopt, one for 48129 gives the clause.
std::optional<std::string> smem_shortfall_clause(int64_t block_dim, int64_t requested,
                                                 int64_t static_bytes, int64_t device_max) {
  if (static_bytes < 0) return std::nullopt;
  const int64_t available = device_max - static_bytes;
  if (requested <= available) return std::nullopt;
  return "but only " + std::to_string(available) + " bytes are available at block_dim=" +
         std::to_string(block_dim) + " (device limit " + std::to_string(device_max) +
         " bytes, minus " + std::to_string(static_bytes) +
         " bytes of static shared memory this kernel reserves)";
}

}  // namespace rz
