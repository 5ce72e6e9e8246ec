// Kernel launch on a device: the arguments are checked against the kernel's signature, packed
// into its argument record and handed to the kernel's CPU entry (on the CPU) or to the Metal
// runtime (on a Metal device), forward or backward. Launches run within the call.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/array.h"
#include "ruzu/indexed_array.h"
#include "ruzu/kernel.h"
#include "ruzu/module.h"

namespace rz {

// How launches treat array arguments on another device than the launch device.
enum class LaunchArrayAccessMode : int32_t { RELAXED = 0, CHECKED = 1, STRICT = 2 };

namespace config {
// Read at every launch. Defined once in the library, so extension modules share them.
extern LaunchArrayAccessMode launch_array_access_mode;
// Honour CPU block dimensions from 2 to 1024 (otherwise a CPU launch runs blocks of 1).
extern bool enable_cpu_blocks;
}  // namespace config

// Largest number of launch dimensions.
inline constexpr int32_t LAUNCH_MAX_DIMS = 4;

// The block dimension a launch on `device` uses for the requested `block_dim` (0 or less: the
// device default, 1 on the CPU and 256 elsewhere). On a Metal device it is 1 while the
// environment variable RZ_METAL_BLOCK_DIM1 is non-empty. On the CPU a request above 1024 raises
// InvalidValue and one from 2 to 1024 gives 1 unless config::enable_cpu_blocks is on.
int32_t resolve_launch_block_dim(const Device& device, int32_t block_dim);

// Whether kernels on `device` can reach the memory of `a`: only arrays of the device's own
// context can (the CPU and a Metal device cannot verify any access to each other's arrays).
bool can_access(const Device& device, const array_base& a);

// One launch argument: an array, an indexed array or a value of a native value type.
class Arg {
 public:
  Arg(const array_base& a) : array_(&a), dtype_(&a.dtype()) {}  // NOLINT(runtime/explicit)
  Arg(const indexedarray& a)                                    // NOLINT(runtime/explicit)
      : array_(&a.data()), indexed_(&a), dtype_(&a.data().dtype()) {}
  template <class T>
  requires(!std::is_base_of_v<array_base, T>) Arg(const T& value)
      : dtype_(&dtype_of<T>()) {  // NOLINT(runtime/explicit)
    static_assert(sizeof(T) <= kMaxValueSize);
    std::memcpy(value_, &value, sizeof(T));
  }

  // A value of `dtype` from its bytes; `dtype` must outlive the argument.
  static Arg from_bytes(const DType& dtype, const void* bytes) {
    Arg arg;
    arg.dtype_ = &dtype;
    std::memcpy(arg.value_, bytes, static_cast<size_t>(dtype.size));
    return arg;
  }

  // The array, or the source array of an indexed array.
  const array_base* array_value() const { return array_; }
  const indexedarray* indexed_value() const { return indexed_; }
  const DType& dtype() const { return *dtype_; }
  const void* value_bytes() const { return value_; }

  static constexpr size_t kMaxValueSize = 288;  // a 6x6 double matrix

 private:
  Arg() = default;
  const array_base* array_ = nullptr;
  const indexedarray* indexed_ = nullptr;
  const DType* dtype_ = nullptr;
  // Only a value's own bytes are ever read: left unset, so that building an array argument
  // clears no 288 bytes.
  alignas(16) unsigned char value_[kMaxValueSize];
};

// Launch grid: up to four extents.
using LaunchDim = std::vector<int64_t>;

// A grid fitted to a kernel of `kernel_dim` dimensions: missing trailing extents are 1, extents
// beyond `kernel_dim` are folded into `coord_mult` and counted in `size`.
struct LaunchBounds {
  std::vector<uint32_t> shape;
  uint64_t size = 0;
  uint64_t coord_mult = 1;
};

// Throws InvalidValue "Unsupported launch bounds dimensionality: <n>" for a kernel_dim outside 1
// to LAUNCH_MAX_DIMS. `dim` holds non-negative extents.
LaunchBounds build_launch_bounds_from_tuple(const LaunchDim& dim, int32_t kernel_dim);

struct LaunchOptions {
  const Device* device = nullptr;    // the default device when null
  int32_t block_dim = 0;             // threads per block (0: the device default)
  bool adjoint = false;              // run the backward entry with `adj_inputs`
  std::vector<Arg> adj_inputs = {};  // one adjoint per input of a backward launch
};

// Runs `kernel` over `dim` threads with `inputs` in the kernel's argument order. Refusals are
// RuntimeFailure/InvalidValue texts beginning "Error launching kernel".
void launch(const Kernel& kernel, const LaunchDim& dim, const std::vector<Arg>& inputs,
            const LaunchOptions& options = {});
void launch(const Kernel& kernel, int64_t dim, const std::vector<Arg>& inputs,
            const LaunchOptions& options = {});

// The value an argument starts from in a launch command built without values: an array without
// memory of the declared dimensions, or zero.
Arg default_arg(const ArgSignature& sig);

// A launch command built once and launched any number of times: the arguments are checked and
// packed when set, so launch() only runs the kernel. The command keeps its arrays alive.
class Launch {
 public:
  Launch(const Kernel& kernel, const LaunchDim& dim, const std::vector<Arg>& inputs,
         const LaunchOptions& options = {});

  const Kernel& kernel() const { return kernel_; }
  const Device& device() const { return device_; }
  const LaunchDim& dim() const { return dim_; }
  int32_t block_dim() const { return block_dim_; }
  bool adjoint() const { return options_.adjoint; }
  // The kernel's module loaded on the device for the launch's block size, held while the command
  // lives, and the kernel's entry points in it.
  const std::shared_ptr<ModuleExec>& module_exec() const { return module_exec_; }
  const KernelHooks& hooks() const { return hooks_; }
  // Cap on thread blocks, for devices that take one (none here); kept for the next launch.
  int32_t max_blocks() const { return max_blocks_; }

  // Each changes the next launch. A block dimension is taken as given (resolve_launch_block_dim
  // was applied at construction). Turning `adjoint` on for a launch built forward starts every
  // adjoint argument as default_arg gives it.
  void set_max_blocks(int32_t max_blocks) { max_blocks_ = max_blocks; }
  void set_block_dim(int32_t block_dim);
  void set_adjoint(bool adjoint);

  void set_dim(const LaunchDim& dim);
  // Replace one argument (its adjoint on a backward launch); the refusals of launch() apply.
  void set_param_at_index(size_t index, const Arg& value, bool adjoint = false);
  // Throws RuntimeFailure "Argument '{name}' not found in kernel '{key}'".
  void set_param_by_name(std::string_view name, const Arg& value, bool adjoint = false);
  void launch();

 private:
  const Kernel& kernel_;
  const Device& device_;
  LaunchDim dim_;
  std::shared_ptr<ModuleExec> module_exec_;
  KernelHooks hooks_;
  int32_t block_dim_ = 1;
  int32_t max_blocks_ = 0;
  LaunchOptions options_;
  std::vector<Arg> inputs_;
  struct Kept {
    array_base array;
    indexedarray indexed;
  };
  std::deque<Kept> kept_inputs_;
  std::deque<Kept> kept_adjoints_;
  std::vector<uint64_t> record_;  // forward record, then the adjoint record
};

// A launch whose grid is `dim` blocks of `block_dim` threads each (at most three grid
// dimensions; the kernel sees the block's lanes through Tid::lane).
void launch_tiled(const Kernel& kernel, const LaunchDim& dim, int32_t block_dim,
                  const std::vector<Arg>& inputs, const LaunchOptions& options = {});

}  // namespace rz
