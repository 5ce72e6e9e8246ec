/*
 * Turns a kernel, a grid and a list of arguments into a packed byte record plus launch bounds,
 * then runs them on the CPU or a Metal device, or records a CPU launch into an active capture. The
 * direct path resolves the block size, builds the bounds, checks argument counts, packs the
 * arguments and calls execute, which picks the backend. A Launch object does the packing ahead of
 * time and repeats just the bounds and execute steps, so its record, retained arguments and
 * options must stay in step. The Metal libraries and kernel handles are shared by all launches
 * behind one mutex.
 */
#include "ruzu/launch.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "ruzu/kernel_module.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/rzg_format.h"
#include "ruzu/runtime.h"

namespace rz {

// Under RELAXED, validate_access returns at once, so an array on another device is packed without
// complaint.
LaunchArrayAccessMode config::launch_array_access_mode = LaunchArrayAccessMode::RELAXED;
// While this is false, resolve_launch_block_dim turns a CPU block size of 2 to 1024 into 1 instead
// of rejecting it.
bool config::enable_cpu_blocks = false;

namespace {

// Tested before enable_cpu_blocks is looked at, so a larger CPU request throws even while CPU
// blocks are off.
constexpr int32_t kMaxCpuBlockDim = 1024;
constexpr int32_t kDefaultBlockDim = 256;  // of devices other than the CPU
// Also what keeps the cast to int32_t in make_bounds lossless.
constexpr int64_t kTidExtentLimit = INT32_MAX;

std::string prefix(const Kernel& k) { return "Error launching kernel '" + k.key + "', "; }

// Memory kind of an array for the access messages.
std::string memory_kind_text(const array_base& a) {
  return std::string("memory_kind=") + (a.pinned() ? "PINNED" : "HOST");
}

// Reached from pack_array for forward and adjoint arrays alike, after dtype and dimension count
// have matched. An array on the launch device passes in all modes. Otherwise RELAXED passes, and
// STRICT and CHECKED both throw, with different advice in the message.
void validate_access(const Kernel& k, const ArgSignature& sig, const array_base& a,
                     const Device& device) {
  const LaunchArrayAccessMode mode = config::launch_array_access_mode;
  if (mode == LaunchArrayAccessMode::RELAXED || a.device() == device) return;
  const std::string launch_device = device.alias();
  if (mode == LaunchArrayAccessMode::STRICT) {
    throw RuntimeFailure(
        "Error launching kernel '" + k.key + "' on device='" + launch_device +
        "': ruzu.config.LaunchArrayAccessMode.STRICT requires every Ruzu array argument to be "
        "allocated on the launch device, but argument '" +
        sig.name + "' is on device=" + a.device().alias() + " (" + memory_kind_text(a) +
        "). Move the array to '" + launch_device +
        "', or use ruzu.config.LaunchArrayAccessMode.CHECKED to allow the launch when the launch "
        "device can access this allocation.");
  }
  // Catches an enum value outside the three modes. It is noticed when an array on another device
  // is packed, as the early return comes first.
  if (mode != LaunchArrayAccessMode::CHECKED) {
    throw InvalidValue(
        "ruzu.config.launch_array_access_mode must be a ruzu.config.LaunchArrayAccessMode value, "
        "got " +
        std::to_string(static_cast<int32_t>(mode)));
  }
  // Between the CPU and a Metal device no access can be verified: distinct contexts, no CUDA.
  throw RuntimeFailure("Error launching kernel '" + k.key + "', trying to launch on device='" +
                       launch_device + "', but input array for argument '" + sig.name +
                       "' is on device=" + a.device().alias() + " (" + memory_kind_text(a) +
                       "), whose memory is not accessible or cannot be verified as accessible "
                       "from '" +
                       launch_device + "'. Move the array to '" + launch_device +
                       "', enable the required peer/mempool/coherent access, or set "
                       "ruzu.config.launch_array_access_mode = "
                       "ruzu.config.LaunchArrayAccessMode.RELAXED only if this launch is valid for "
                       "the hardware and memory kind.");
}

// Converts a scalar between the numeric types a caller may pass for one another.
bool convert_scalar(const DType& from, const void* value, const DType& to, void* out) {
  // Vector and matrix values are not converted; they must match the parameter's dtype exactly,
  // which pack_arg tests before coming here.
  if (from.components != 1 || to.components != 1) return false;
  // Two carriers are used so that integers keep full precision: i holds an integer source exactly,
  // while d serves the floating-point targets. An int64 of 2^53 + 1 reaches an int64 parameter
  // unchanged through i, though it would be rounded in d.
  double d = 0;
  bool integral = true;
  int64_t i = 0;
  const std::string& f = from.name;
  if (f == "float32") {
    d = *static_cast<const float*>(value);
    integral = false;
  } else if (f == "float64") {
    d = *static_cast<const double*>(value);
    integral = false;
  } else if (f == "int32")
    i = *static_cast<const int32_t*>(value);
  else if (f == "int64")
    i = *static_cast<const int64_t*>(value);
  else if (f == "uint32")
    i = *static_cast<const uint32_t*>(value);
  else
    return false;
  if (integral) d = static_cast<double>(i);
  // Nothing is written to out on the paths that return false, so a rejected value leaves the field
  // as it was. Integer targets are cast from i: the int32 value -1 arrives in a uint32 parameter
  // as 4294967295.
  const std::string& t = to.name;
  if (t == "float32")
    *static_cast<float*>(out) = static_cast<float>(d);
  else if (t == "float64")
    *static_cast<double*>(out) = d;
  else if (!integral)
    return false;  // a float never narrows silently to an integer
  else if (t == "int32")
    *static_cast<int32_t*>(out) = static_cast<int32_t>(i);
  else if (t == "int64")
    *static_cast<int64_t*>(out) = i;
  else if (t == "uint32")
    *static_cast<uint32_t*>(out) = static_cast<uint32_t>(i);
  else
    return false;
  return true;
}

// An array argument. An indexed-array parameter takes an indexed array forward and a plain array
// as its adjoint (packed as an indexed array without indices).
void pack_array(const Kernel& k, const ArgSignature& sig, const Arg& arg, const Device& device,
                bool adjoint, unsigned char* field) {
  const std::string adj = adjoint ? "adjoint " : "";
  const array_base* a = arg.array_value();
  const indexedarray* indexed = arg.indexed_value();
  // The adjoint of an indexed parameter is a plain array, so an indexed array passed as an adjoint
  // is refused below.
  const bool wants_indexed = sig.is_indexed && !adjoint;
  // An array handle without a device stands for "no array" and skips the indexed-or-plain test, so
  // it suits both kinds of parameter. A scalar has no array value and is refused here.
  if (a == nullptr || (a->has_device() && (indexed != nullptr) != wants_indexed)) {
    const std::string type = a == nullptr ? arg.dtype().name : indexed ? "indexedarray" : "array";
    throw RuntimeFailure(prefix(k) + adj + "argument '" + sig.name + "' expects an array of type " +
                         sig.type_text() + ", but passed value has type " + type + ".");
  }
  // Zeroed first, so whatever is not filled in below stays null: the index pointers of a plain
  // adjoint, or all pointers of an absent array.
  indexedarray_t<void> record{};
  if (!a->has_device()) {  // no array: a record without memory of the declared dimensions
    record.arr.ndim = static_cast<uint16_t>(sig.ndim);
    // sig.size must match the source picked here: the whole indexed record for an indexed
    // parameter, or the inner array descriptor for a plain one.
    std::memcpy(field, sig.is_indexed ? static_cast<const void*>(&record) : &record.arr, sig.size);
    return;
  }
  // An indexed array reports its own dimension count, which is the one the signature is compared
  // with, rather than that of the array it wraps.
  const int ndim = indexed ? indexed->ndim() : a->ndim();
  if (!(a->dtype() == sig.dtype)) {
    throw RuntimeFailure(prefix(k) + adj + "argument '" + sig.name +
                         "' expects an array with dtype=" + sig.dtype.name +
                         " but passed array has dtype=" + a->dtype().name + ".");
  }
  if (ndim != sig.ndim) {
    throw RuntimeFailure(prefix(k) + adj + "argument '" + sig.name + "' expects an array with " +
                         std::to_string(sig.ndim) + " dimension(s) but the passed array has " +
                         std::to_string(ndim) + " dimension(s).");
  }
  // Done before any byte is written, so a refused array leaves the field in the record untouched.
  validate_access(k, sig, *a, device);
  if (indexed) {
    record = indexed->ctype();
  } else {
    record.arr = a->ctype();
    // An indexed record carries its shape beside the inner array's. A plain adjoint has no index
    // arrays to define it, so the array's own extents are used.
    for (int d = 0; d < ndim; ++d) record.shape[d] = record.arr.shape[d];
  }
  std::memcpy(field, sig.is_indexed ? static_cast<const void*>(&record) : &record.arr, sig.size);
}

// Writes one argument at its signature offset. `record` is the start of the forward or the adjoint
// half, not of the whole buffer, since both halves use the same offsets. The failing paths throw
// before writing, which lets Launch::set_param_at_index keep the earlier value when a new one is
// refused.
void pack_arg(const Kernel& k, const ArgSignature& sig, const Arg& arg, const Device& device,
              bool adjoint, unsigned char* record) {
  unsigned char* field = record + sig.offset;
  const array_base* a = arg.array_value();
  if (sig.is_array) {
    pack_array(k, sig, arg, device, adjoint, field);
    return;
  }
  if (a != nullptr) {
    throw RuntimeFailure(prefix(k) + "argument '" + sig.name + "' expects " + sig.dtype.name +
                         " but got array");
  }
  // Equal dtypes are copied byte for byte, which is also the way in for vectors and matrices;
  // other scalars go through the numeric conversion.
  if (arg.dtype() == sig.dtype) {
    std::memcpy(field, arg.value_bytes(), sig.size);
  } else if (!convert_scalar(arg.dtype(), arg.value_bytes(), sig.dtype, field)) {
    throw RuntimeFailure("Error launching kernel, unable to pack kernel parameter type " +
                         arg.dtype().name + " for param " + sig.name + ", expected " +
                         sig.dtype.name);
  }
}

// Byte image of launch_bounds_t<kernel_dim>.
struct Bounds {
  // Sized for the largest dimension count; `size` tells how many of the bytes are in use for the
  // kernel at hand.
  alignas(8) unsigned char bytes[sizeof(launch_bounds_t<LAUNCH_MAX_DIMS>)] = {};
  size_t size = 0;
  // Total number of grid points, folded extents included. Zero makes execute return without
  // launching.
  uint64_t threads = 1;
};

// The checks of a launch grid: its dimension count, its signs, and the rz.tid() range of the
// extents the kernel addresses (folded extents are not coordinates).
void validate_grid(const Kernel& k, const LaunchDim& dim) {
  if (dim.size() > static_cast<size_t>(LAUNCH_MAX_DIMS)) {
    throw InvalidValue("Launch dimensions must have at most " + std::to_string(LAUNCH_MAX_DIMS) +
                       " dimensions");
  }
  // Signs are checked on all axes, folded ones too, because fit_grid casts each extent to unsigned
  // and multiplies it into the size.
  for (int64_t extent : dim) {
    if (extent < 0) throw InvalidValue("Launch dimensions must be non-negative");
  }
  // Stops at kernel_dim: for a one-dimensional kernel, a grid of (8, 3000000000) passes, since the
  // second extent goes into coord_mult and is no coordinate.
  for (size_t axis = 0; axis < dim.size() && axis < static_cast<size_t>(k.kernel_dim); ++axis) {
    if (dim[axis] > kTidExtentLimit) {
      throw InvalidValue(
          "Ruzu cannot launch a kernel using rz.tid() with extent " + std::to_string(dim[axis]) +
          " in dimension " + std::to_string(axis) +
          ". rz.tid() returns signed 32-bit coordinates and supports extents up to " +
          std::to_string(kTidExtentLimit) + ".");
    }
  }
}

// A grid fitted to a kernel's dimensions (see build_launch_bounds_from_tuple), without allocating:
// a prebuilt launch fits its grid at every launch.
struct FittedGrid {
  // `shape` holds the extents the kernel addresses, `coord_mult` the product of the trailing
  // extents beyond them, and `size` the product of both.
  uint32_t shape[LAUNCH_MAX_DIMS] = {};
  int32_t dims = 0;
  uint64_t size = 1;
  uint64_t coord_mult = 1;
};

// Fits a grid of any length to kernel_dim axes. Missing axes count as 1 and surplus trailing ones
// are folded. With kernel_dim 2, (4, 5, 6) gives shape {4, 5}, coord_mult 6 and size 120; with
// kernel_dim 3, (7) gives shape {7, 1, 1}, coord_mult 1 and size 7.
FittedGrid fit_grid(const LaunchDim& dim, int32_t kernel_dim) {
  // Keeps the loop below inside the fixed-size shape array.
  if (kernel_dim < 1 || kernel_dim > LAUNCH_MAX_DIMS) {
    throw InvalidValue("Unsupported launch bounds dimensionality: " + std::to_string(kernel_dim));
  }
  FittedGrid grid;
  grid.dims = kernel_dim;
  for (int32_t axis = 0; axis < kernel_dim; ++axis) {
    const int64_t extent = static_cast<size_t>(axis) < dim.size() ? dim[axis] : 1;
    grid.shape[axis] = static_cast<uint32_t>(extent);
    grid.size *= static_cast<uint64_t>(extent);
  }
  for (size_t axis = static_cast<size_t>(kernel_dim); axis < dim.size(); ++axis) {
    grid.coord_mult *= static_cast<uint64_t>(dim[axis]);
  }
  grid.size *= grid.coord_mult;
  return grid;
}

// Writes the bounds by hand, since the dimension count is known at run time while launch_bounds_t
// takes it as a template argument. The bytes must therefore follow that struct's layout. Some
// callers drop the result and use this for its checks alone.
Bounds make_bounds(const Kernel& k, const LaunchDim& dim, int32_t block_dim) {
  // Comes before fit_grid, whose unsigned casts would hide a negative extent.
  validate_grid(k, dim);
  const FittedGrid fitted = fit_grid(dim, k.kernel_dim);
  Bounds b;
  for (int32_t axis = 0; axis < fitted.dims; ++axis) {
    const auto extent = static_cast<int32_t>(fitted.shape[axis]);
    std::memcpy(b.bytes + 4 * axis, &extent, 4);
  }
  b.threads = fitted.size;
  // The 8-byte fields start at the first multiple of 8 after the 4-byte extents: one or two
  // extents end by byte 8, three or four by byte 16.
  const size_t at = fitted.dims <= 2 ? 8 : 16;
  const auto block = static_cast<uint64_t>(block_dim);
  // The order is size, coord_mult, block size. Grid (4, 5, 6) with kernel_dim 2 and block size 256
  // puts 4 and 5 at bytes 0 and 4, 120 at 8, 6 at 16 and 256 at 24, so 32 bytes are used.
  std::memcpy(b.bytes + at, &fitted.size, 8);
  std::memcpy(b.bytes + at + 8, &fitted.coord_mult, 8);
  std::memcpy(b.bytes + at + 16, &block, 8);
  b.size = at + 24;
  return b;
}

// A record buffer aligned for any field; small records stay on the stack.
class Record {
 public:
  // Up to 512 bytes use local_ and leave heap_ empty, which is how data() tells the two apart.
  // Larger sizes are rounded up to whole chunks: 600 bytes take 38 chunks, or 608 bytes. The
  // buffer is zeroed so that padding between fields has a fixed value.
  explicit Record(size_t size) : heap_(size > sizeof(local_) ? (size + 15) / 16 : 0) {
    std::memset(data(), 0, size);
  }
  unsigned char* data() {
    return heap_.empty() ? local_ : reinterpret_cast<unsigned char*>(heap_.data());
  }

 private:
  // The alignment of the element type is what makes the vector's storage 16-byte aligned; a vector
  // of plain bytes would not promise it.
  struct alignas(16) Chunk {
    unsigned char b[16];
  };
  alignas(16) unsigned char local_[512];
  std::vector<Chunk> heap_;
};

// The two address slots (data, grad) of an array argument as the recorder relocates them.
void add_relocations(APICState* state, const array_base* a,
                     std::vector<APICLaunchPtrLocation>& out) {
  // A missing array becomes an empty descriptor, so both of its slots are reported as null instead
  // of being left out.
  const array_t<void> rec = a != nullptr && a->has_device() ? a->ctype() : array_t<void>{};
  const std::pair<const void*, size_t> slots[2] = {
      {rec.data, a != nullptr ? a->capacity() : 0},
      {rec.grad, a != nullptr && a->grad() ? a->grad()->capacity() : 0}};
  // Two entries are pushed even for null pointers, because record_cpu declares two relocations per
  // array parameter and the lists are matched by position.
  for (uint32_t i = 0; i < 2; ++i) {
    APICLaunchPtrLocation location{};
    // Counted from the start of the argument, not of the record. It relies on data and grad being
    // the first two pointers of array_t.
    location.slot_offset = static_cast<uint32_t>(i * sizeof(void*));
    if (slots[i].first == nullptr) {
      location.region = -1;
      location.kind = APIC_RELOC_NULL;
    } else {
      // The pointer is stored as a region and an offset within it, as the address itself would
      // mean nothing in a later replay.
      const APICRegionRef ref = apic_resolve_host_ptr(state, slots[i].first, slots[i].second);
      location.region = ref.region;
      location.value = ref.offset;
      location.kind = APIC_RELOC_DATA_PTR;
    }
    out.push_back(location);
  }
}

// Records a CPU launch into the calling thread's capture instead of running it.
void record_cpu(APICState* state, const Kernel& k, const Bounds& bounds, unsigned char* args,
                size_t total, size_t adj_offset, const std::vector<Arg>& inputs,
                const LaunchOptions& options, int32_t block_dim) {
  if (block_dim > 1) {
    throw NotSupported("Error launching kernel '" + k.key +
                       "': block launches cannot be recorded into a CPU graph capture");
  }
  // An indexed record also holds pointers to its index arrays, while the relocations built below
  // cover just data and grad.
  for (const ArgSignature& sig : k.args) {
    if (sig.is_indexed) {
      throw NotSupported("Error launching kernel '" + k.key +
                         "': launches with indexed-array arguments cannot be recorded into "
                         "a CPU graph capture");
    }
  }
  const bool adjoint = options.adjoint;
  void* entry = adjoint ? reinterpret_cast<void*>(k.backward) : reinterpret_cast<void*>(k.forward);
  if (entry == nullptr) {
    throw RuntimeFailure("Failed to find backward kernel '" + k.key + "' from module '" + k.module +
                         "' for device 'cpu'");
  }
  // The module and kernel go into the capture under the module's content hash, so a saved graph
  // names the code it launches and a replay binds it by the kernel's entry names.
  const std::string module_hash = hex_text(get_module(k.module).get_module_hash(block_dim));
  // The module is registered before its kernel, and the kernel entries and the launch info refer
  // to it by the same hash.
  rz_apic_register_module(state, module_hash.c_str(), k.module.c_str(), (k.module + ".o").c_str(),
                          0);
  rz_apic_register_kernel(state, k.key.c_str(), module_hash.c_str(), k.forward_name().c_str(),
                          k.backward != nullptr ? k.backward_name().c_str() : "", 0, 0,
                          static_cast<uint32_t>(block_dim));
  rz_apic_register_cpu_kernel(state, k.key.c_str(), module_hash.c_str(),
                              reinterpret_cast<void*>(k.forward),
                              reinterpret_cast<void*>(k.backward));
  std::vector<APICLaunchParamRecord> params;
  std::vector<APICLaunchParamRecord> adjoint_params;
  std::vector<APICLaunchPtrLocation> relocations;
  for (size_t i = 0; i < k.args.size(); ++i) {
    const ArgSignature& sig = k.args[i];
    const uint16_t count = sig.is_array ? 2 : 0;
    // Forward and adjoint entries differ in their offset alone. With adj_offset 56, a parameter at
    // offset 16 has its adjoint at 72. Scalars declare no relocations.
    params.push_back({0, count, static_cast<uint32_t>(sig.offset), static_cast<uint32_t>(sig.size),
                      static_cast<uint32_t>(sig.align)});
    adjoint_params.push_back({0, count, static_cast<uint32_t>(adj_offset + sig.offset),
                              static_cast<uint32_t>(sig.size), static_cast<uint32_t>(sig.align)});
    if (sig.is_array) add_relocations(state, inputs[i].array_value(), relocations);
  }
  // Adjoint relocations come after all the forward ones, in parameter order. A backward launch
  // with two array parameters thus lists four forward entries and then four adjoint ones.
  for (size_t i = 0; adjoint && i < k.args.size(); ++i) {
    if (k.args[i].is_array)
      add_relocations(state, options.adj_inputs[i].array_value(), relocations);
  }
  // Holds raw pointers into the local vectors, module_hash and the caller's record, so those must
  // outlive the call below.
  const APICLaunchInfo info{k.key.c_str(),
                            module_hash.c_str(),
                            static_cast<uint8_t>(adjoint ? 0 : 1),
                            params.data(),
                            static_cast<uint32_t>(params.size()),
                            k.kernel_dim,
                            static_cast<uint32_t>(total),
                            args,
                            adjoint ? adjoint_params.data() : nullptr,
                            static_cast<uint32_t>(relocations.size()),
                            relocations.data()};
  // The launch info goes along with the entry point and the packed bytes; it describes where the
  // pointers lie in `args`, for which the raw bytes give no clue.
  rz_cpu_launch_kernel(entry, bounds.bytes, args, adjoint ? args + adj_offset : nullptr, &info);
}

// Calls the kernel's entry point directly on the calling thread. `adj` doubles as the direction:
// null runs the forward entry, anything else the backward one, which a kernel may lack.
void run_cpu(const Kernel& k, Bounds& bounds, unsigned char* args, unsigned char* adj,
             int32_t block_dim) {
  if (adj != nullptr && k.backward == nullptr) {
    throw RuntimeFailure("Failed to find backward kernel '" + k.key + "' from module '" + k.module +
                         "' for device 'cpu'");
  }
  // The result is dropped on purpose: an error left from before this launch must not be reported
  // as its own after the call.
  if (block_dim > 1) rz_take_cpu_block_error();
  if (adj != nullptr) {
    k.backward(bounds.bytes, args, adj);
  } else {
    k.forward(bounds.bytes, args);
  }
  if (block_dim > 1) {
    // Block kernels report failure through this call, as the entry points return nothing that is
    // checked here. A null or empty text means success.
    const char* error = rz_take_cpu_block_error();
    if (error != nullptr && *error != '\0') {
      throw RuntimeFailure("Error launching kernel '" + k.key + "' on device 'cpu': " + error);
    }
  }
}

// The Metal library and kernels of each registered kernel, per device; kept for the process.
struct MetalHooks {
  void* forward = nullptr;
  void* backward = nullptr;
};

// Looks up, and on first use loads, the handles of a kernel on one Metal device. The cache key
// holds the kernel's address, so a Kernel must keep its address for as long as it is launched. The
// lock covers loading too, so two threads cannot load the same library twice.
MetalHooks metal_hooks(const Kernel& k, const Device& device) {
  static std::mutex mutex;
  static std::map<std::pair<int32_t, std::string>, void*> libraries;
  static std::map<std::pair<int32_t, const Kernel*>, MetalHooks> hooks;
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t ordinal = device.metal_ordinal();
  auto found = hooks.find({ordinal, &k});
  if (found != hooks.end()) return found->second;
  // Keyed by module, so kernels of one module share a library. A failed load leaves a null entry
  // behind, and the next launch tries again.
  void*& library = libraries[{ordinal, k.module}];
  if (library == nullptr) {
    library = rz_metal_load_library(ordinal, metal_library_path(k.module).c_str());
    if (library == nullptr) {
      throw RuntimeFailure("Failed to load the Metal library of module '" + k.module +
                           "': " + rz_get_error_string());
    }
  }
  MetalHooks h;
  // A missing entry is cached as null without an error; run_metal complains when that direction is
  // asked for, so a kernel without a backward version can still run forward.
  h.forward = rz_metal_get_kernel(library, (k.key + "_metal_forward").c_str());
  h.backward = rz_metal_get_kernel(library, (k.key + "_metal_backward").c_str());
  hooks[{ordinal, &k}] = h;
  return h;
}

// CPU memory that a Metal launch reads is imported into the device once per allocation.
void import_host_array(const array_base* a, const Device& device) {
  if (a == nullptr || !a->has_device() || !a->device().is_cpu()) return;
  Storage* storage = a->storage().get();
  // A non-null metal_import marks an allocation that is already imported, and arrays sharing the
  // storage share the mark.
  if (storage == nullptr || storage->ptr == nullptr || storage->metal_import != nullptr) return;
  // A failed import raises no error here and sets no mark, so the next launch tries again.
  if (device.metal_import_host_memory(storage->ptr, storage->capacity)) {
    storage->metal_import = &device;
  }
}

void import_host_arrays(const std::vector<Arg>& args, const Device& device) {
  for (const Arg& arg : args) {
    import_host_array(arg.array_value(), device);
    // Index arrays have allocations of their own, so they are imported apart from the array they
    // index. A dimension without indices is skipped.
    if (const indexedarray* indexed = arg.indexed_value()) {
      for (int d = 0; d < indexed->ndim(); ++d) {
        if (indexed->indices(d)) import_host_array(&*indexed->indices(d), device);
      }
    }
  }
}

void run_metal(const Kernel& k, const Device& device, Bounds& bounds, unsigned char* args,
               size_t args_size, bool adjoint, int32_t block_dim) {
  const MetalHooks hooks = metal_hooks(k, device);
  void* handle = adjoint ? hooks.backward : hooks.forward;
  if (handle == nullptr) {
    throw RuntimeFailure("Failed to find " + std::string(adjoint ? "backward" : "forward") +
                         " kernel '" + k.key + "' from module '" + k.module + "' for device '" +
                         device.alias() + "'");
  }
  // Tells the Metal runtime which bytes of the record are host pointers. A plain array adds two
  // offsets and an indexed one ARRAY_MAX_DIMS more, including index slots that are null. The
  // offsets refer to the forward half; args_size spans both halves on a backward launch.
  std::vector<size_t> pointer_offsets;
  for (const ArgSignature& sig : k.args) {
    if (!sig.is_array) continue;
    pointer_offsets.push_back(sig.offset + offsetof(array_t<void>, data));
    pointer_offsets.push_back(sig.offset + offsetof(array_t<void>, grad));
    for (int d = 0; sig.is_indexed && d < ARRAY_MAX_DIMS; ++d) {
      pointer_offsets.push_back(sig.offset + offsetof(indexedarray_t<void>, indices) +
                                d * sizeof(int32_t*));
    }
  }
  // A non-zero return means failure. The argument list for the message is built after that, so a
  // successful launch does not pay for it.
  if (rz_metal_launch_kernel(device.metal_ordinal(), handle, bounds.threads, block_dim,
                             bounds.bytes, bounds.size, args, args_size, pointer_offsets.data(),
                             static_cast<int32_t>(pointer_offsets.size()), 0) != 0) {
    std::string list;
    for (const ArgSignature& sig : k.args) {
      list +=
          (list.empty() ? "" : ", ") + sig.name + "=" + (sig.is_array ? "array_t" : sig.dtype.name);
    }
    throw RuntimeFailure("Failed to launch kernel '" + k.key + "' on device '" + device.alias() +
                         "': " + rz_get_error_string() + " (arguments: " + list + ")");
  }
}

}  // namespace

namespace {

// Must run before packing: the loops there index kernel.args and adj_inputs by the position in the
// inputs, with no bounds check of their own.
void check_counts(const Kernel& kernel, const std::vector<Arg>& inputs,
                  const LaunchOptions& options) {
  const size_t n = kernel.args.size();
  if (inputs.size() != n) {
    throw RuntimeFailure(prefix(kernel) + "passed " + std::to_string(inputs.size()) +
                         " arguments but kernel requires " + std::to_string(n) + ".");
  }
  if (options.adjoint && options.adj_inputs.size() != n) {
    throw RuntimeFailure(prefix(kernel) + "passed " + std::to_string(options.adj_inputs.size()) +
                         " adjoint arguments but kernel requires " + std::to_string(n) + ".");
  }
}

// The adjoint record follows the forward one, as a backward Metal launch takes them.
size_t adjoint_offset(const Kernel& k) {
  // Rounds the record size up to the record's alignment, which must not be zero. A size of 52 with
  // alignment 8 gives 56.
  return (k.record_size + k.record_align - 1) / k.record_align * k.record_align;
}

// The adjoint half has the same layout as the forward one, so a 52-byte record with alignment 8
// needs 56 + 52 = 108 bytes for a backward launch.
size_t record_total(const Kernel& k, bool adjoint) {
  return adjoint ? adjoint_offset(k) + k.record_size : k.record_size;
}

// The write-after-read checks of a forward launch: written arrays first, so a body may read
// what it wrote itself.
void track_access(const Kernel& kernel, const std::vector<Arg>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const array_base* a = inputs[i].array_value();
    if (a == nullptr || !a->has_device()) continue;
    const ArgSignature& sig = kernel.args[i];
    // For an argument that is both written and read, the write mark is set before the read mark;
    // the other way round, the launch's own write would count as following a read.
    if (writes(sig.access)) {
      WriteSite site;
      site.arg_name = sig.name;
      site.kernel_name = kernel.key;
      if (!kernel.filename.empty()) {
        site.filename = kernel.filename;
        site.lineno = std::to_string(kernel.lineno);
      }
      a->mark_write(site);
    }
    if (reads(sig.access)) a->mark_read();
  }
}

// Runs (or records) one launch whose arguments are packed in `args`.
void execute(const Kernel& kernel, const Device& device, Bounds& bounds, unsigned char* args,
             const std::vector<Arg>& inputs, const LaunchOptions& options, int32_t block_dim) {
  // An empty grid ends here: nothing is tracked, recorded, imported or run. Both launch paths have
  // packed and checked the arguments by now, so bad ones still throw.
  if (bounds.threads == 0) return;
  if (config::verify_autograd_array_access && !options.adjoint) track_access(kernel, inputs);
  const size_t adj_offset = adjoint_offset(kernel);
  const size_t total = record_total(kernel, options.adjoint);
  unsigned char* adj = options.adjoint ? args + adj_offset : nullptr;
  if (device.is_cpu()) {
    // A capture takes over CPU launches alone; Metal launches go on below regardless of it.
    if (APICState* state = rz_apic_get_recording_state()) {
      record_cpu(state, kernel, bounds, args, total, adj_offset, inputs, options, block_dim);
    } else {
      run_cpu(kernel, bounds, args, adj, block_dim);
    }
    return;
  }
  // Has to precede run_metal, since the record already holds the host addresses the device will be
  // asked to read.
  import_host_arrays(inputs, device);
  if (adj != nullptr) import_host_arrays(options.adj_inputs, device);
  run_metal(kernel, device, bounds, args, total, options.adjoint, block_dim);
}

}  // namespace

// Gives the block size a launch really uses. On Metal, 0 becomes 256 and 64 stays 64; on the CPU,
// 0 becomes 1, 64 stays 64 or becomes 1 depending on enable_cpu_blocks, and 2000 throws. Resolving
// a resolved value gives the same value, which launch_tiled depends on.
int32_t resolve_launch_block_dim(const Device& device, int32_t block_dim) {
  if (device.is_metal()) {
    const char* one = std::getenv("RZ_METAL_BLOCK_DIM1");
    // Any non-empty value counts, even "0".
    if (one != nullptr && *one != '\0') return 1;
  }
  if (block_dim <= 0) return device.is_cpu() ? 1 : kDefaultBlockDim;
  if (!device.is_cpu()) return block_dim;
  if (block_dim > kMaxCpuBlockDim) {
    throw InvalidValue("block_dim must be at most 1024 on CPU, got " + std::to_string(block_dim));
  }
  if (block_dim == 1 || !config::enable_cpu_blocks) return 1;
  // Asked after the return for size 1, so sanitizer builds can still launch without blocks.
  if (runtime().clang_sanitizer() == "address") {
    throw NotSupported(
        "Cooperative CPU fibers do not support AddressSanitizer builds. Use block_dim=1 or "
        "rebuild Ruzu without AddressSanitizer.");
  }
  return block_dim;
}

// Expects non-negative extents that fit 32 bits, as fit_grid casts them; kernel_dim is the one
// thing checked on this path.
LaunchBounds build_launch_bounds_from_tuple(const LaunchDim& dim, int32_t kernel_dim) {
  const FittedGrid grid = fit_grid(dim, kernel_dim);
  return {std::vector<uint32_t>(grid.shape, grid.shape + grid.dims), grid.size, grid.coord_mult};
}

// Access is judged by a shared context, so an array without a device gives false.
bool can_access(const Device& device, const array_base& a) {
  return a.has_device() && a.device().context() == device.context();
}

// Packs into a temporary record that lives until this call returns. Block size, grid and counts
// are settled first, so a bad launch throws before any argument is packed.
void launch(const Kernel& kernel, const LaunchDim& dim, const std::vector<Arg>& inputs,
            const LaunchOptions& options) {
  const Device& device = options.device ? *options.device : get_device();
  const int32_t block_dim = resolve_launch_block_dim(device, options.block_dim);
  Bounds bounds = make_bounds(kernel, dim, block_dim);
  check_counts(kernel, inputs, options);
  const size_t total = record_total(kernel, options.adjoint);
  // A kernel without arguments still gets a buffer of one byte.
  Record record(total == 0 ? 1 : total);
  unsigned char* args = record.data();
  for (size_t i = 0; i < inputs.size(); ++i) {
    pack_arg(kernel, kernel.args[i], inputs[i], device, false, args);
  }
  // The same offsets are used again from the start of the adjoint half; check_counts has made sure
  // adj_inputs is long enough.
  for (size_t i = 0; options.adjoint && i < inputs.size(); ++i) {
    pack_arg(kernel, kernel.args[i], options.adj_inputs[i], device, true,
             args + adjoint_offset(kernel));
  }
  execute(kernel, device, bounds, args, inputs, options, block_dim);
}

Arg default_arg(const ArgSignature& sig) {
  // Static because an Arg refers to the array it is made from, and the returned one outlives this
  // call.
  static const array_base kNoArray{};
  static const std::vector<unsigned char> kZeros(Arg::kMaxValueSize, 0);
  return sig.is_array ? Arg(kNoArray) : Arg::from_bytes(sig.dtype, kZeros.data());
}

// Does the costly work once: resolving the block size, loading the module, fetching the hooks and
// packing the arguments. Later launches reuse the record.
Launch::Launch(const Kernel& kernel, const LaunchDim& dim, const std::vector<Arg>& inputs,
               const LaunchOptions& options)
    : kernel_(kernel), device_(options.device ? *options.device : get_device()), dim_(dim) {
  block_dim_ = resolve_launch_block_dim(device_, options.block_dim);
  module_exec_ = get_module(kernel.module).load(device_, block_dim_);
  hooks_ = module_exec_->get_kernel_hooks(kernel);
  // The result is dropped; the call is there to reject a bad grid now rather than at the first
  // launch.
  make_bounds(kernel, dim, block_dim_);
  check_counts(kernel, inputs, options);
  // Room for the adjoint record always, so `adjoint` can be turned on later.
  record_.assign((record_total(kernel, true) + 7) / 8 + 1, 0);
  // These options must be set before the loops below: set_param_at_index refuses adjoint values
  // while options_.adjoint is false. The device pointer refers to this object's own member, not to
  // the caller's options.
  options_.device = &device_;
  options_.block_dim = block_dim_;
  options_.adjoint = options.adjoint;
  for (size_t i = 0; i < inputs.size(); ++i) set_param_at_index(i, inputs[i]);
  for (size_t i = 0; options.adjoint && i < inputs.size(); ++i) {
    set_param_at_index(i, options.adj_inputs[i], true);
  }
}

// Expects an already resolved size: launch() passes it on as it is, without the default or the CPU
// limit.
void Launch::set_block_dim(int32_t block_dim) {
  block_dim_ = block_dim;
  options_.block_dim = block_dim;
}

// Turning the backward mode on for the first time fills the adjoint half with empty arrays and
// zeros. Values set earlier survive being switched off and on again, as adj_inputs is then no
// longer empty.
void Launch::set_adjoint(bool adjoint) {
  options_.adjoint = adjoint;
  if (!adjoint || !options_.adj_inputs.empty()) return;
  for (size_t i = 0; i < kernel_.args.size(); ++i) {
    set_param_at_index(i, default_arg(kernel_.args[i]), true);
  }
}

void Launch::set_dim(const LaunchDim& dim) {
  // Validates before storing, so a rejected grid leaves the old one in force.
  make_bounds(kernel_, dim, block_dim_);
  dim_ = dim;
}

// Updates two things together: the packed bytes the kernel reads, and the retained Arg that
// execute uses for access tracking, capture relocations and host imports. Packing comes first, so
// a value that throws changes neither.
void Launch::set_param_at_index(size_t index, const Arg& value, bool adjoint) {
  if (index >= kernel_.args.size()) {
    throw RuntimeFailure(prefix(kernel_) + "argument index " + std::to_string(index) +
                         " is out of range for " + std::to_string(kernel_.args.size()) +
                         " arguments.");
  }
  if (adjoint && !options_.adjoint) {
    throw RuntimeFailure(prefix(kernel_) + "adjoint arguments are set only on a backward launch.");
  }
  auto* base = reinterpret_cast<unsigned char*>(record_.data());
  pack_arg(kernel_, kernel_.args[index], value, device_, adjoint,
           adjoint ? base + adjoint_offset(kernel_) : base);
  // Keep the array alive and point the retained argument at our own handle.
  std::vector<Arg>& slots = adjoint ? options_.adj_inputs : inputs_;
  std::deque<Kept>& kept = adjoint ? kept_adjoints_ : kept_inputs_;
  // The first value set sizes both lists to the argument count. The kept handles must not move
  // afterwards, as the retained arguments point at them.
  if (slots.empty()) {
    kept.resize(kernel_.args.size());
    slots.assign(kernel_.args.size(), Arg(0));
  }
  if (const indexedarray* indexed = value.indexed_value()) {
    // Our handle is assigned before the Arg is built from it, so the slot does not depend on the
    // caller's array object.
    kept[index].indexed = *indexed;
    slots[index] = Arg(kept[index].indexed);
  } else if (const array_base* a = value.array_value()) {
    kept[index].array = *a;
    slots[index] = Arg(kept[index].array);
  } else {
    slots[index] = value;
  }
}

// A linear search that takes the first match; an unknown name throws.
void Launch::set_param_by_name(std::string_view name, const Arg& value, bool adjoint) {
  for (size_t i = 0; i < kernel_.args.size(); ++i) {
    if (kernel_.args[i].name == name) {
      set_param_at_index(i, value, adjoint);
      return;
    }
  }
  throw RuntimeFailure("Argument '" + std::string(name) + "' not found in kernel '" + kernel_.key +
                       "'");
}

// The bounds are rebuilt on each call because set_dim and set_block_dim may have changed them. The
// arguments are not packed again, so an array's address and shape are those it had when it was
// last set.
void Launch::launch() {
  Bounds bounds = make_bounds(kernel_, dim_, block_dim_);
  execute(kernel_, device_, bounds, reinterpret_cast<unsigned char*>(record_.data()), inputs_,
          options_, block_dim_);
}

void launch(const Kernel& kernel, int64_t dim, const std::vector<Arg>& inputs,
            const LaunchOptions& options) {
  launch(kernel, LaunchDim{dim}, inputs, options);
}

// Appends the block size as a last axis. A grid of (8, 8) with block size 64 becomes (8, 8, 64); a
// two-dimensional kernel then sees shape {8, 8}, coord_mult 64 and 4096 threads. On a CPU with
// blocks off, the last axis is 1.
void launch_tiled(const Kernel& kernel, const LaunchDim& dim, int32_t block_dim,
                  const std::vector<Arg>& inputs, const LaunchOptions& options) {
  const Device& device = options.device ? *options.device : get_device();
  LaunchOptions tiled = options;
  // Fixes the device in the copied options, so the inner launch runs on the one the block size was
  // resolved for.
  tiled.device = &device;
  tiled.block_dim = resolve_launch_block_dim(device, block_dim);
  if (dim.size() > 3)
    throw RuntimeFailure("rz.launch_tiled() requires a grid with fewer than 4 dimensions");
  LaunchDim grid = dim;
  grid.push_back(tiled.block_dim);
  launch(kernel, grid, inputs, tiled);
}

}  // namespace rz
