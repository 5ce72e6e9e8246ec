/*
 * Replays a captured operation stream on the CPU, either against the memory of the original
 * capture or against a loaded graph's own memory. A binding hides that difference: it turns region
 * and offset into a checked address, finds kernels and maps handles. The replayer walks the
 * records by their stored length, resolves the operands of each and passes them to the host
 * routines, stopping at the first failure. Kernel launches that succeed are kept in the binding's
 * replay cache, so a later run skips their lookup and packing. Records are read at fixed byte
 * offsets and must have been validated beforehand.
 */
#include "ruzu/native/cpu_replay.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "apic_state.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/bsr_topology.h"
#include "ruzu/native/bvh.h"
#include "ruzu/native/error.h"
#include "ruzu/native/hash_grid.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/native/reductions.h"
#include "ruzu/native/scan_sort.h"

namespace {

using rz::rzg::load;

// Bound on loop bodies in one while operation, 2 to the power 24. The count is tested after each
// body, so a loop can finish normally after at most 16777215 of them.
constexpr uint32_t kWhileGuard = 16777216;

// The first test catches a sum that wraps around 64 bits. For size 64, offset 60 with span 8 fails
// as 68 > 64, while offset 64 with span 0 passes, so a one-past-the-end pointer is allowed.
bool span_fits(uint64_t offset, uint64_t span, uint64_t size) {
  return offset + span >= offset && offset + span <= size;
}

// A loaded graph: regions are the graph's own memory, handles map to the rebuilt meshes.
class GraphBinding {
 public:
  // Holds a reference, so the graph must outlive the binding.
  explicit GraphBinding(APICGraph& graph) : graph_(graph) {}
  // Gives an address when all of [offset, offset + span) lies in the region. A negative id, an
  // unknown region, missing memory or a span that does not fit gives null, which callers treat as
  // failure.
  uint8_t* resolve(int32_t region, uint64_t offset, uint64_t span) const {
    if (region < 0) return nullptr;
    auto it = graph_.regions.find(static_cast<uint32_t>(region));
    if (it == graph_.regions.end() || it->second.memory == nullptr ||
        !span_fits(offset, span, it->second.size)) {
      return nullptr;
    }
    return it->second.memory + offset;
  }
  const APICCPUKernel* find_kernel(const std::string& key) const {
    auto it = graph_.cpu_kernels.find(key);
    return it == graph_.cpu_kernels.end() ? nullptr : &it->second;
  }
  ReplayCache& replay_cache() const { return graph_.replay_cache; }
  const std::vector<uint8_t>& ops() const { return graph_.ops; }
  // A handle without an entry in mesh_ids is passed through unchanged.
  uint64_t translate(uint64_t handle) const {
    auto it = graph_.mesh_ids.find(handle);
    return it == graph_.mesh_ids.end() ? handle : it->second;
  }

 private:
  APICGraph& graph_;
};

// The live capture: regions are the captured memory itself, handles are used unchanged.
class StateBinding {
 public:
  explicit StateBinding(APICState& state) : state_(state) {}
  uint8_t* resolve(int32_t region, uint64_t offset, uint64_t span) const {
    // The negative test has to come before the cast, which would turn -1 into a huge index.
    if (region < 0 || static_cast<size_t>(region) >= state_.pointer_table.size()) return nullptr;
    const APICState::PointerEntry& entry = state_.pointer_table[static_cast<size_t>(region)];
    if (!entry.valid || entry.base == 0 || !span_fits(offset, span, entry.size)) return nullptr;
    const uint64_t address = entry.base + offset;
    // The span test compares with the entry's size and not with the address space, so a base plus
    // offset that wraps is caught separately.
    if (address < entry.base || address == 0) return nullptr;
    return reinterpret_cast<uint8_t*>(address);
  }
  const APICCPUKernel* find_kernel(const std::string& key) const {
    auto it = state_.cpu_kernels.find(key);
    return it == state_.cpu_kernels.end() ? nullptr : &it->second;
  }
  ReplayCache& replay_cache() const { return state_.replay_cache; }
  const std::vector<uint8_t>& ops() const { return state_.ops; }
  uint64_t translate(uint64_t handle) const { return handle; }

 private:
  APICState& state_;
};

// Size of the packed argument record, or false when a parameter's alignment is not a power of
// two (a damaged record; the layout would be meaningless).
bool packed_size(const uint8_t* params, uint16_t count, uint64_t& total) {
  uint64_t offset = 0;
  for (uint16_t p = 0; p < count; ++p) {
    const auto param = load<APICLaunchParamRecord>(params + 16u * p);
    // An alignment of 0 in the record stands for 8.
    const uint64_t alignment = param.alignment != 0 ? param.alignment : 8;
    // The rounding below works as a bit mask and needs a single set bit. An alignment of 12 gives
    // 12 & 11 = 8 and is refused; 8 & 7 = 0 passes.
    if ((alignment & (alignment - 1)) != 0) return false;
    // Rounds up to the alignment. A 4-byte value followed by an 8-byte value aligned to 8 goes 0,
    // 4, 8, 16, giving a total of 16. No padding is added after the last value.
    offset = (offset + alignment - 1) & ~(alignment - 1);
    offset += param.value_size;
  }
  total = offset;
  return true;
}

// Grows a scratch buffer to at least max(total, 1) bytes; false when memory runs out.
bool grow(std::vector<uint8_t>& buffer, uint64_t total) {
  // At least one byte keeps data() non-null, so a kernel without parameters still gets a usable
  // pointer.
  const uint64_t wanted = total > 0 ? total : 1;
  if (buffer.size() >= wanted) return true;
  // A failed allocation becomes an ordinary false, which lets launch report the operation instead
  // of letting an exception travel out through the C entry points.
  try {
    buffer.resize(wanted);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Lays the argument record out from parameter records, the value blob and the relocations.
template <typename Binding>
bool apic_pack_args_buf(uint8_t* out, uint64_t total, const uint8_t* params, uint16_t count,
                        const uint8_t* blob, const uint8_t* relocations, const Binding& binding) {
  // The scratch buffer is reused, so without this the padding between parameters would carry bytes
  // of an earlier launch.
  std::memset(out, 0, total);
  uint64_t offset = 0;
  // Relocations are stored in one run in parameter order, so this index is not reset per
  // parameter. If the first parameter has 2 and the second has 1, the second reads relocation 2.
  uint64_t reloc_index = 0;
  for (uint16_t p = 0; p < count; ++p) {
    const auto param = load<APICLaunchParamRecord>(params + 16u * p);
    const uint64_t alignment = param.alignment != 0 ? param.alignment : 8;
    // Must stay the same arithmetic as in packed_size, which produced the total that the buffer
    // was sized for and rejected alignments that are not powers of two.
    offset = (offset + alignment - 1) & ~(alignment - 1);
    if (param.value_size > 0)
      std::memcpy(out + offset, blob + param.value_offset, param.value_size);
    for (uint16_t r = 0; r < param.relocation_count; ++r, ++reloc_index) {
      const auto reloc = load<APICLaunchPtrLocation>(relocations + 24 * reloc_index);
      uint64_t value = 0;
      if (reloc.kind == APIC_RELOC_DATA_PTR) {
        // A span of 0 checks that the address belongs to the region, but not how much the kernel
        // will access from there.
        const uint8_t* address = binding.resolve(reloc.region, reloc.value, 0);
        if (address == nullptr) {
          std::fprintf(stderr,
                       "Ruzu APIC error: unresolved DATA_PTR relocation (region=%d offset=%llu) at "
                       "param %u reloc %u\n",
                       reloc.region, static_cast<unsigned long long>(reloc.value), p, r);
          return false;
        }
        value = reinterpret_cast<uint64_t>(address);
      } else if (reloc.kind == APIC_RELOC_HANDLE) {
        value = binding.translate(reloc.value);
      }
      // Written after the value bytes, so the address valid for this replay replaces the captured
      // one. The slot offset counts from the start of this parameter. A relocation of any other
      // kind stores 0.
      rz::rzg::store<uint64_t>(out + offset + reloc.slot_offset, value);
    }
    offset += param.value_size;
  }
  return true;
}

// Number of relocations used by the forward parameters, which is where the adjoint ones begin in
// the shared array.
uint32_t relocation_sum(const uint8_t* params, uint16_t count) {
  uint32_t sum = 0;
  for (uint16_t p = 0; p < count; ++p)
    sum += load<APICLaunchParamRecord>(params + 16u * p).relocation_count;
  return sum;
}

// Launch bounds of a compiled CPU kernel: d extents, the work-item count at the next 8-byte
// boundary, the coordinate multiplier of folded dimensions, then the block dimension (left 0:
// recorded launches run blocks of one).
struct LaunchBounds {
  // Sized for the largest case: four extents take 16 bytes, the count ends at 24 and the
  // multiplier at 32, leaving the last 8 for the block dimension.
  uint8_t bytes[40] = {};
};

LaunchBounds make_bounds(const uint8_t* rec) {
  int32_t d = load<int32_t>(rec + 24);
  // Held to 1 to 4 because the record has room for four extents, at bytes 8 to 23, and so does the
  // layout written here.
  d = d < 1 ? 1 : (d > 4 ? 4 : d);
  const uint64_t count = load<uint64_t>(rec + 28);
  LaunchBounds bounds;
  uint64_t product = 1;
  for (int32_t i = 0; i < d; ++i) {
    const uint32_t extent = load<uint32_t>(rec + 8 + 4 * i);
    rz::rzg::store<int32_t>(bounds.bytes + 4 * i, static_cast<int32_t>(extent));
    product *= extent;
  }
  // When dimensions were folded, the stored extents cover fewer items than were launched. Extents
  // 10 and 20 with a count of 1000 give 1000 / 200 = 5. A zero product or one that reaches the
  // count gives 1, which also avoids dividing by zero.
  const uint64_t coord_mult = product != 0 && product < count ? count / product : 1;
  // The count needs 8-byte alignment: one or two extents end by byte 8, while three end at 12 and
  // are padded to 16, where four end.
  const size_t at = d <= 2 ? 8 : 16;
  rz::rzg::store<uint64_t>(bounds.bytes + at, count);
  rz::rzg::store<uint64_t>(bounds.bytes + at + 8, coord_mult);
  return bounds;
}

// Runs a stream against either binding; the binding is a template parameter, so both share this
// code without a common base class. One replayer reuses its argument buffers from launch to launch
// and is meant for one thread at a time.
template <typename Binding>
class Replayer {
 public:
  explicit Replayer(const Binding& binding) : binding_(binding) {}

  // Executes records in order and stops at the first failure. Effects of operations already run
  // stay in memory, as nothing is rolled back.
  bool run(const uint8_t* stream, uint32_t count) {
    // The plan is indexed by operation number and must have a slot for each of the count records.
    // A slot stays null until its launch has succeeded once, and for operations that are not
    // launches.
    std::vector<std::unique_ptr<PreparedLaunch>>& plan =
        binding_.replay_cache().plan(binding_.ops(), stream, count);
    size_t position = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* rec = stream + position;
      if (plan[i] != nullptr) {
        run_prepared(*plan[i]);
      } else if (load<uint32_t>(rec) == APIC_OP_KERNEL_LAUNCH) {
        // Passes the slot along so that a successful launch can fill it for the next run.
        if (!launch(rec, i, &plan[i])) return false;
      } else if (!perform(rec, load<uint32_t>(rec), i)) {
        return false;
      }
      // The second word of a record is its length in bytes, including the variable part, so bodies
      // of conditionals are stepped over in one go.
      position += load<uint32_t>(rec + 4);
    }
    return true;
  }

 private:
  // Returns false so that callers can report and fail in one statement.
  bool resolution_failed(const char* what, uint32_t op) {
    std::fprintf(stderr, "Ruzu APIC error: %s pointer resolution failed at operation %u\n", what,
                 op);
    return false;
  }

  bool perform(const uint8_t* rec, uint32_t type, uint32_t op) {
    switch (type) {
      case APIC_OP_KERNEL_LAUNCH:
        return launch(rec, op, nullptr);
      case APIC_OP_MEMCPY_D2D:
        return memcpy_op(rec, op);
      case APIC_OP_MEMSET:
        return memset_op(rec, op);
      case APIC_OP_ALLOC:
        // Nothing to do: operands are resolved against regions that the binding already has.
        return true;
      case APIC_OP_IF:
        return if_op(rec, op);
      case APIC_OP_WHILE:
        return while_op(rec, op);
      case APIC_OP_SCAN:
        return scan_op(rec, op);
      case APIC_OP_MEMTILE:
        return memtile_op(rec, op);
      case APIC_OP_SEGMENTED_SORT:
        return segmented_sort_op(rec, op);
      case APIC_OP_RADIX_SORT:
        return radix_sort_op(rec, op);
      case APIC_OP_RUNLENGTH_ENCODE:
        return runlength_op(rec, op);
      case APIC_OP_BSR_FROM_TRIPLETS:
        return bsr_from_triplets_op(rec, op);
      case APIC_OP_BSR_TRANSPOSE:
        return bsr_transpose_op(rec, op);
      case APIC_OP_REDUCTION:
        return reduction_op(rec, op);
      case APIC_OP_BVH_REFIT:
        // The handle in the record is the captured one; for a loaded graph it must be mapped to
        // the rebuilt object first.
        rz_bvh_refit_host(binding_.translate(load<uint64_t>(rec + 8)));
        return true;
      case APIC_OP_BVH_REBUILD:
        rz_bvh_rebuild_host(binding_.translate(load<uint64_t>(rec + 8)), load<int32_t>(rec + 16));
        return true;
      case APIC_OP_HASH_GRID_UPDATE:
        return hash_grid_op(rec, op);
      default:
        std::fprintf(stderr, "Ruzu APIC error: unsupported CPU replay op type %u\n", type);
        // An unknown type does not end the replay; run moves past it by its length.
        return true;
    }
  }

  // Runs a launch prepared by an earlier replay. Its checks passed then and still hold.
  void run_prepared(PreparedLaunch& prepared) {
    if (!grow(forward_args_, prepared.args.size())) return;
    // The entry gets a copy: a record is the kernel's to read, the prepared one stays as it is.
    std::memcpy(forward_args_.data(), prepared.args.data(), prepared.args.size());
    // Stays null for a forward launch, the same convention that launch uses when it calls the
    // entry.
    uint8_t* adjoint = nullptr;
    if (!prepared.forward) {
      if (!grow(adjoint_args_, prepared.adjoint_args.size())) return;
      std::memcpy(adjoint_args_.data(), prepared.adjoint_args.data(), prepared.adjoint_args.size());
      adjoint = adjoint_args_.data();
    }
    rz_cpu_launch_kernel(prepared.entry, prepared.bounds, forward_args_.data(), adjoint, nullptr);
  }

  // Finds the kernel, packs its arguments, runs it and, when a slot is given, stores what a repeat
  // needs. The record is a fixed part followed by key, module hash, parameters, adjoint parameters
  // for a backward launch, relocations and the value blob.
  bool launch(const uint8_t* rec, uint32_t op, std::unique_ptr<PreparedLaunch>* prepare) {
    const uint16_t key_length = load<uint16_t>(rec + 64);
    const uint16_t hash_length = load<uint16_t>(rec + 66);
    const uint16_t params_count = load<uint16_t>(rec + 68);
    const uint32_t relocation_count = load<uint32_t>(rec + 72);
    const bool forward = rec[60] != 0;
    const auto* text = reinterpret_cast<const char*>(rec + rz::rzg::kLaunchFixedSize);
    // The names are not null-terminated in the record, so they are built from the stored lengths.
    const std::string key(text, key_length);
    const std::string hash(text + key_length, hash_length);
    const APICCPUKernel* kernel = binding_.find_kernel(rz::rzg::apic_kernel_map_key(hash, key));
    // Falls back to the bare key for a kernel stored without its module hash.
    if (kernel == nullptr) kernel = binding_.find_kernel(key);
    // A kernel that is registered but lacks the function for this direction is reported as not
    // found too.
    void* entry = kernel == nullptr ? nullptr : (forward ? kernel->forward : kernel->backward);
    if (entry == nullptr) {
      std::fprintf(stderr, "Ruzu APIC error: CPU kernel not found: %s\n", key.c_str());
      return false;
    }
    LaunchBounds bounds = make_bounds(rec);
    // Offsets build on one another. With a 5-byte key, an 8-byte hash and 2 parameters, the
    // parameters start 13 bytes after the fixed part. Forward relocations follow 32 bytes later,
    // backward ones 64, and 3 relocations put the blob another 72 bytes on.
    const uint8_t* params = rec + rz::rzg::kLaunchFixedSize + key_length + hash_length;
    const uint8_t* adjoint_params = params + 16u * params_count;
    const uint8_t* relocations = adjoint_params + (forward ? 0 : 16u * params_count);
    const uint8_t* blob = relocations + 24ull * relocation_count;

    uint64_t total = 0;
    // The order matters: packing writes without bounds checks, so the size must be known, its
    // alignments accepted and the buffer grown before it runs.
    if (!packed_size(params, params_count, total) || !grow(forward_args_, total) ||
        !apic_pack_args_buf(forward_args_.data(), total, params, params_count, blob, relocations,
                            binding_)) {
      std::fprintf(stderr, "Ruzu APIC error: forward arg packing failed at operation %u\n", op);
      return false;
    }
    if (!forward) {
      uint64_t adjoint_total = 0;
      // Forward relocations come first in the array, adjoint ones directly after. The value blob
      // is shared by both.
      const uint8_t* adjoint_relocations =
          relocations + 24ull * relocation_sum(params, params_count);
      if (!packed_size(adjoint_params, params_count, adjoint_total) ||
          !grow(adjoint_args_, adjoint_total) ||
          (adjoint_total > 0 &&
           !apic_pack_args_buf(adjoint_args_.data(), adjoint_total, adjoint_params, params_count,
                               blob, adjoint_relocations, binding_))) {
        std::fprintf(stderr, "Ruzu APIC error: adjoint arg packing failed at operation %u\n", op);
        return false;
      }
    }
    // Discards an error still pending from earlier work, so that the check after the launch does
    // not blame this kernel for it.
    rz_take_cpu_block_error();
    rz_cpu_launch_kernel(entry, bounds.bytes, forward_args_.data(),
                         forward ? nullptr : adjoint_args_.data(), nullptr);
    if (const char* error = rz_take_cpu_block_error()) {
      rz::set_error_string("%s", error);
      return false;
    }
    // Reached after a clean run, so a launch that failed is looked up and packed again next time.
    // The stored arguments contain resolved addresses and translated handles, and hold good only
    // while those regions and objects stay in place.
    if (prepare != nullptr) {
      auto prepared = std::make_unique<PreparedLaunch>();
      prepared->entry = entry;
      prepared->forward = forward;
      std::memcpy(prepared->bounds, bounds.bytes, sizeof prepared->bounds);
      // The scratch buffer may be larger than this record because of an earlier launch, so just
      // the packed bytes are kept.
      prepared->args.assign(forward_args_.begin(), forward_args_.begin() + total);
      if (!forward) prepared->adjoint_args = adjoint_args_;
      *prepare = std::move(prepared);
    }
    return true;
  }

  bool memcpy_op(const uint8_t* rec, uint32_t op) {
    const uint64_t bytes = load<uint64_t>(rec + 32);
    uint8_t* dst = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16), bytes);
    const uint8_t* src = binding_.resolve(load<int32_t>(rec + 12), load<uint64_t>(rec + 24), bytes);
    // Both ends are resolved for the full length before any byte moves, so a bad operand leaves
    // the destination unchanged.
    if (dst == nullptr || src == nullptr) return resolution_failed("memcpy", op);
    return rz_memcpy_h2h(dst, src, bytes);
  }

  bool memset_op(const uint8_t* rec, uint32_t op) {
    const uint64_t bytes = load<uint64_t>(rec + 24);
    uint8_t* dst = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16), bytes);
    if (dst == nullptr) return resolution_failed("memset", op);
    // The helper's result is returned as it is, so a failure inside it also stops the replay.
    return rz_memset_host(dst, load<int32_t>(rec + 12), bytes);
  }

  bool scan_op(const uint8_t* rec, uint32_t op) {
    using Scan = void (*)(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t, bool);
    const uint8_t type_code = rec[48];
    const uint32_t n = load<uint32_t>(rec + 32);
    const int32_t in_stride = load<int32_t>(rec + 36);
    const int32_t out_stride = load<int32_t>(rec + 40);
    const int32_t columns = load<int32_t>(rec + 44);
    // Double is the fallback for type codes not matched below, which is why the 8-byte size is
    // preset and the int64 case leaves it alone.
    Scan scan = &rz_array_scan_double_host;
    uint64_t element_size = 8;
    if (type_code == APIC_DTYPE_INT32) {
      scan = &rz_array_scan_int_host;
      element_size = 4;
    } else if (type_code == APIC_DTYPE_INT64) {
      scan = &rz_array_scan_int64_host;
    } else if (type_code == APIC_DTYPE_FLOAT32) {
      scan = &rz_array_scan_float_host;
      element_size = 4;
    }
    const auto span = [&](int32_t stride) -> uint64_t {
      if (n == 0 || columns < 1 || stride < 0) return 0;
      // Bytes from the first element to the end of the last. Ten rows with stride 16 and three
      // 4-byte columns need 9 * 16 + 12 = 156, not 160, so a region ending right after the last
      // row is accepted.
      return uint64_t(n - 1) * uint64_t(stride) + element_size * uint64_t(columns);
    };
    uint8_t* in =
        binding_.resolve(load<int32_t>(rec + 12), load<uint64_t>(rec + 24), span(in_stride));
    uint8_t* out =
        binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16), span(out_stride));
    // An empty scan has a span of 0 but still needs both regions to exist.
    if (in == nullptr || out == nullptr) return resolution_failed("scan", op);
    scan(reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out), static_cast<int32_t>(n),
         in_stride, out_stride, columns, rec[49] != 0);
    return true;
  }

  bool memtile_op(const uint8_t* rec, uint32_t op) {
    const uint32_t element_size = load<uint32_t>(rec + 12);
    const uint64_t count = load<uint64_t>(rec + 24);
    uint64_t span = 0;
    // Without the check, 8 bytes times 2 to the power 61 would wrap to 0 and pass the region test
    // while the fill ran far beyond it.
    if (__builtin_mul_overflow(uint64_t{element_size}, count, &span)) {
      std::fprintf(stderr, "Ruzu APIC error: memtile span overflow at operation %u\n", op);
      return false;
    }
    uint8_t* dst = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16), span);
    if (dst == nullptr) return resolution_failed("memtile", op);
    // The value to repeat is stored in the record itself, right after the fixed part.
    rz_memtile_host(dst, rec + rz::rzg::kMemtileFixedSize, element_size, count);
    return true;
  }

  // Returns the address of the 4-byte condition and not its value, because while_op must see what
  // its body writes there.
  const int32_t* condition(const uint8_t* rec) {
    return reinterpret_cast<const int32_t*>(
        binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16), 4));
  }

  // Runs a nested body with a replayer of its own, whose argument buffers are separate. Operations
  // are numbered from 0 again, so error messages from inside count within the body.
  bool branch(const uint8_t* body, uint32_t count) {
    Replayer nested(binding_);
    return nested.run(body, count);
  }

  bool if_op(const uint8_t* rec, uint32_t op) {
    const int32_t* cond = condition(rec);
    if (cond == nullptr) return resolution_failed("cond", op);
    const uint32_t a_length = load<uint32_t>(rec + 24);
    const uint32_t b_length = load<uint32_t>(rec + 32);
    // The two bodies lie back to back after the fixed part. With an a_length of 160, the second
    // starts 160 bytes after the first, and each has its own operation count.
    const uint8_t* branch_a = rec + rz::rzg::kConditionalFixedSize;
    if (load<int32_t>(reinterpret_cast<const uint8_t*>(cond)) != 0) {
      // An empty body counts as success without starting a nested run.
      return a_length == 0 || branch(branch_a, load<uint32_t>(rec + 28));
    }
    return b_length == 0 || branch(branch_a + a_length, load<uint32_t>(rec + 36));
  }

  bool while_op(const uint8_t* rec, uint32_t op) {
    // Resolved once and read again before each pass; regions are not moved by the operations here,
    // so the address stays good during the loop.
    const int32_t* cond = condition(rec);
    if (cond == nullptr) return resolution_failed("cond", op);
    const uint32_t a_length = load<uint32_t>(rec + 24);
    const uint32_t a_count = load<uint32_t>(rec + 28);
    uint32_t guard = kWhileGuard;
    // An empty body could not change the condition, so it ends the loop instead of spinning until
    // the guard runs out.
    while (load<int32_t>(reinterpret_cast<const uint8_t*>(cond)) != 0 && a_length != 0) {
      if (!branch(rec + rz::rzg::kConditionalFixedSize, a_count)) return false;
      if (--guard == 0) {
        std::fprintf(stderr,
                     "Ruzu APIC error: APIC_OP_WHILE exceeded guard limit at operation %u\n", op);
        return false;
      }
    }
    return true;
  }

  bool segmented_sort_op(const uint8_t* rec, uint32_t op) {
    const int32_t keys_region = load<int32_t>(rec + 8);
    const int32_t values_region = load<int32_t>(rec + 12);
    const int32_t starts_region = load<int32_t>(rec + 16);
    const int32_t ends_region = load<int32_t>(rec + 20);
    const uint64_t starts_offset = load<uint64_t>(rec + 40);
    const uint64_t ends_offset = load<uint64_t>(rec + 48);
    const uint32_t n = load<uint32_t>(rec + 56);
    const uint32_t segments = load<uint32_t>(rec + 60);
    // Starts and ends often share one offsets array, ends one entry further on.
    const bool shared = ends_region == starts_region && ends_offset == starts_offset + 4;
    // 8 * n bytes hold twice the n four-byte keys being sorted, so the captured arrays must have
    // that extra room; the values follow the same rule.
    uint8_t* keys = binding_.resolve(keys_region, load<uint64_t>(rec + 24), 8ull * n);
    uint8_t* values = binding_.resolve(values_region, load<uint64_t>(rec + 32), 8ull * n);
    // With a shared array the starts must also cover the closing offset. Three segments need 4 * 3
    // + 4 = 16 bytes, the four entries that both views use together.
    uint8_t* starts =
        binding_.resolve(starts_region, starts_offset, 4ull * segments + (shared ? 4 : 0));
    uint8_t* ends = binding_.resolve(ends_region, ends_offset, 4ull * segments);
    if (keys == nullptr || values == nullptr || starts == nullptr || ends == nullptr) {
      return resolution_failed("segmented-sort", op);
    }
    // Any key type other than int32 is sorted as float.
    const auto sort = rec[64] == APIC_DTYPE_INT32 ? &rz_segmented_sort_pairs_int_host
                                                  : &rz_segmented_sort_pairs_float_host;
    return sort(reinterpret_cast<uint64_t>(keys), reinterpret_cast<uint64_t>(values),
                static_cast<int32_t>(n), reinterpret_cast<uint64_t>(starts),
                reinterpret_cast<uint64_t>(ends), static_cast<int32_t>(segments));
  }

  bool radix_sort_op(const uint8_t* rec, uint32_t op) {
    using Sort = void (*)(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t);
    // This table and kKeySize are both indexed by the key type and must keep the same order.
    // Usable codes are 1 to 6; slot 0 has no sort, so it must not reach the call below.
    static constexpr Sort kSorts[] = {nullptr,
                                      &rz_radix_sort_pairs_int_host,
                                      &rz_radix_sort_pairs_uint_host,
                                      &rz_radix_sort_pairs_int64_host,
                                      &rz_radix_sort_pairs_uint64_host,
                                      &rz_radix_sort_pairs_float_host,
                                      &rz_radix_sort_pairs_double_host};
    static constexpr uint64_t kKeySize[] = {0, 4, 4, 8, 8, 4, 8};
    const uint8_t key_type = rec[48];
    const uint32_t n = load<uint32_t>(rec + 32);
    const int32_t value_size = load<int32_t>(rec + 44);
    // The buffers must hold 2 * n entries, twice what is sorted. For 100 eight-byte keys that is
    // 1600 bytes.
    uint8_t* keys = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 16),
                                     2ull * n * kKeySize[key_type]);
    uint8_t* values = binding_.resolve(load<int32_t>(rec + 12), load<uint64_t>(rec + 24),
                                       2ull * n * uint64_t(value_size));
    if (keys == nullptr || values == nullptr) return resolution_failed("radix-sort", op);
    kSorts[key_type](reinterpret_cast<uint64_t>(keys), reinterpret_cast<uint64_t>(values),
                     static_cast<int32_t>(n), load<int32_t>(rec + 36), load<int32_t>(rec + 40),
                     value_size);
    return true;
  }

  bool runlength_op(const uint8_t* rec, uint32_t op) {
    const uint32_t n = load<uint32_t>(rec + 56);
    uint8_t* values = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 24), 4ull * n);
    // In the worst case no two neighbours are equal and there are n runs, so both outputs must
    // have room for n entries even though fewer may be written.
    uint8_t* run_values =
        binding_.resolve(load<int32_t>(rec + 12), load<uint64_t>(rec + 32), 4ull * n);
    uint8_t* run_lengths =
        binding_.resolve(load<int32_t>(rec + 16), load<uint64_t>(rec + 40), 4ull * n);
    // The number of runs is a single 4-byte integer, required even when n is 0.
    uint8_t* run_count = binding_.resolve(load<int32_t>(rec + 20), load<uint64_t>(rec + 48), 4);
    if (values == nullptr || run_values == nullptr || run_lengths == nullptr ||
        run_count == nullptr) {
      return resolution_failed("runlength-encode", op);
    }
    rz_runlength_encode_int_host(reinterpret_cast<uint64_t>(values),
                                 reinterpret_cast<uint64_t>(run_values),
                                 reinterpret_cast<uint64_t>(run_lengths),
                                 reinterpret_cast<uint64_t>(run_count), static_cast<int32_t>(n));
    return true;
  }

  bool reduction_op(const uint8_t* rec, uint32_t op) {
    const int32_t count = load<int32_t>(rec + 20);
    const int32_t x_stride = load<int32_t>(rec + 48);
    const int32_t y_stride = load<int32_t>(rec + 52);
    const int32_t type_length = load<int32_t>(rec + 56);
    // Code 1 is a sum over x; anything else is taken as an inner product, which also reads y.
    const bool sum = rec[60] == 1;
    const bool single = rec[61] == APIC_DTYPE_FLOAT32;
    const uint64_t es = single ? 4 : 8;
    const auto span = [&](int32_t stride) -> uint64_t {
      // These cases need no element bytes, and the early return keeps negative values from turning
      // into huge unsigned spans.
      if (stride < 0 || type_length < 1 || count <= 0) return 0;
      return uint64_t(count - 1) * uint64_t(stride) + es * uint64_t(type_length);
    };
    uint8_t* x = binding_.resolve(load<int32_t>(rec + 8), load<uint64_t>(rec + 24), span(x_stride));
    // A sum has no second operand, so y stays null on purpose and the test below ignores it in
    // that case.
    uint8_t* y =
        sum ? nullptr
            : binding_.resolve(load<int32_t>(rec + 12), load<uint64_t>(rec + 32), span(y_stride));
    // A sum writes one result per component, an inner product a single scalar. For three-component
    // floats that is 12 bytes against 4.
    uint8_t* out = binding_.resolve(load<int32_t>(rec + 16), load<uint64_t>(rec + 40),
                                    sum ? es * uint64_t(type_length) : es);
    if (x == nullptr || out == nullptr || (!sum && y == nullptr)) {
      return resolution_failed("reduction", op);
    }
    const auto a = reinterpret_cast<uint64_t>(x);
    const auto b = reinterpret_cast<uint64_t>(y);
    const auto result = reinterpret_cast<uint64_t>(out);
    if (sum) {
      (single ? &rz_array_sum_float_host : &rz_array_sum_double_host)(a, result, count, x_stride,
                                                                      type_length);
    } else {
      (single ? &rz_array_inner_float_host : &rz_array_inner_double_host)(
          a, b, result, count, x_stride, y_stride, type_length);
    }
    return true;
  }

  // A strided operand of a hash-grid update as a one-dimensional view; `what` names it in the
  // messages. False after printing why it cannot be used.
  bool grid_view(const uint8_t* rec, size_t region_at, size_t offset_at, size_t stride_at,
                 uint64_t element_size, const char* what, uint32_t op, rz::array_t<>& view) {
    const int32_t n = load<int32_t>(rec + 48);
    const int32_t stride = load<int32_t>(rec + stride_at);
    const uint64_t offset = load<uint64_t>(rec + offset_at);
    view = {};
    // An empty array gives a view without data and succeeds; its region is not looked up.
    if (n <= 0) return true;
    // Computed in signed 64 bits because the stride may be negative, with the first element then
    // at the highest address.
    const int64_t span = int64_t(n - 1) * stride;
    const uint64_t below = span < 0 ? uint64_t(-span) : 0;
    if (offset < below) {
      std::fprintf(stderr, "Ruzu APIC error: HashGrid %s span invalid at operation %u\n", what, op);
      return false;
    }
    // Length from the lowest byte used to the end of the highest element. Five 12-byte elements
    // with stride -16 at offset 100 reach 64 bytes below it, so [36, 112) is checked, which is 76
    // bytes.
    const uint64_t length = (span < 0 ? below : uint64_t(span)) + element_size;
    uint8_t* lowest = binding_.resolve(load<int32_t>(rec + region_at), offset - below, length);
    if (lowest == nullptr) {
      std::fprintf(stderr, "Ruzu APIC error: HashGrid %s resolution failed at operation %u\n", what,
                   op);
      return false;
    }
    // Moves back up to element 0, offset 100 in that example, since the view walks down from there
    // by its stride.
    view.data = lowest + below;
    view.shape[0] = n;
    view.strides[0] = stride;
    view.ndim = 1;
    return true;
  }

  bool hash_grid_op(const uint8_t* rec, uint32_t op) {
    constexpr uint64_t kPointSize[] = {6, 12, 24};
    const uint8_t point_type = rec[60];
    // Must come before kPointSize is indexed, as the table has three entries.
    if (point_type > 2) {
      std::fprintf(stderr, "Ruzu APIC error: unsupported HashGrid type at operation %u\n", op);
      return false;
    }
    const bool grouped = rec[61] != 0;
    rz::array_t<> points{};
    // Groups are optional: their fields are read just when the flag is set, and the update gets a
    // null pointer otherwise.
    rz::array_t<> groups{};
    if (!grid_view(rec, 24, 32, 52, kPointSize[point_type], "points", op, points) ||
        (grouped && !grid_view(rec, 28, 40, 56, 4, "groups", op, groups))) {
      return false;
    }
    rz_hash_grid_update_host(load<uint64_t>(rec + 8), point_type, load<double>(rec + 16), &points,
                             grouped ? &groups : nullptr);
    return true;
  }

  // Operand i of a record whose region ids start at `regions_at` and offsets at `offsets_at`.
  // An optional operand with no region gives `absent` = true and no address.
  uint8_t* operand(const uint8_t* rec, size_t regions_at, size_t offsets_at, int i, uint64_t span,
                   bool optional, bool& absent) {
    const int32_t region = load<int32_t>(rec + regions_at + 4 * i);
    // Separates an operand that was left out from one that fails to resolve. Both give null, but
    // the second leaves absent false, and the callers report it as an error.
    absent = optional && region < 0;
    if (absent) return nullptr;
    return binding_.resolve(region, load<uint64_t>(rec + offsets_at + 8 * i), span);
  }

  bool bsr_from_triplets_op(const uint8_t* rec, uint32_t op) {
    const int32_t block_size = load<int32_t>(rec + 8);
    const int32_t scalar_size = load<int32_t>(rec + 12);
    const int32_t rows = load<int32_t>(rec + 16);
    const int32_t capacity = load<int32_t>(rec + 24);
    const bool masked = rec[28] != 0;
    const uint64_t n = uint64_t(capacity);
    // One 4-byte entry per row. Operand 6 holds rows + 1 offsets and needs 4 bytes more, whereas
    // the optional operand 7 has exactly one entry per row.
    const uint64_t row_span = 4 * uint64_t(rows);
    constexpr size_t kRegions = 40;
    constexpr size_t kOffsets = 80;
    // Both arrays are indexed by operand number, which is also the position in the record's region
    // and offset lists.
    bool absent[9] = {};
    uint8_t* p[9] = {};
    p[0] = operand(rec, kRegions, kOffsets, 0, 4, true, absent[0]);
    p[1] = operand(rec, kRegions, kOffsets, 1, 4 * n, false, absent[1]);
    p[2] = operand(rec, kRegions, kOffsets, 2, 4 * n, false, absent[2]);
    p[3] = operand(rec, kRegions, kOffsets, 3, n * uint64_t(block_size) * uint64_t(scalar_size),
                   true, absent[3]);
    p[4] = operand(rec, kRegions, kOffsets, 4, 4 * n, false, absent[4]);
    p[5] = operand(rec, kRegions, kOffsets, 5, 4 * n, false, absent[5]);
    p[6] = operand(rec, kRegions, kOffsets, 6, row_span + 4, false, absent[6]);
    p[7] = operand(rec, kRegions, kOffsets, 7, row_span, true, absent[7]);
    uint64_t columns_span = 4 * n;
    // With a mask the row offsets already in memory are consulted, and their last entry can exceed
    // the capacity. At capacity 10 and a last offset of 14, the columns need 56 bytes instead of
    // 40. The null test is needed because failures are not reported until the loop below.
    if (masked && p[6] != nullptr) {
      const int32_t used = load<int32_t>(p[6] + row_span);
      if (used > capacity) columns_span = 4 * uint64_t(used);
    }
    p[8] = operand(rec, kRegions, kOffsets, 8, columns_span, false, absent[8]);
    for (int i = 0; i < 9; ++i) {
      // Absent optional operands reach the host routine as address 0.
      if (p[i] == nullptr && !absent[i]) return resolution_failed("bsr-from-triplets", op);
    }
    const auto at = [&p](int i) { return reinterpret_cast<uint64_t>(p[i]); };
    rz_bsr_matrix_from_triplets_host(block_size, scalar_size, rows, load<int32_t>(rec + 20),
                                     capacity, at(0), at(1), at(2), at(3), load<uint64_t>(rec + 32),
                                     masked, at(4), at(5), at(6), at(7), at(8));
    return true;
  }

  bool bsr_transpose_op(const uint8_t* rec, uint32_t op) {
    const int32_t rows = load<int32_t>(rec + 8);
    const int32_t columns = load<int32_t>(rec + 12);
    const uint64_t n = uint64_t(load<int32_t>(rec + 16));
    // Number of 4-byte integers stored after the fixed part, derived from the record's own length.
    const uint64_t inline_count = (load<uint32_t>(rec + 4) - rz::rzg::kBsrTransposeFixedSize) / 4;
    constexpr size_t kRegions = 20;
    constexpr size_t kOffsets = 52;
    bool absent[8] = {};
    uint8_t* p[8] = {};
    p[0] = operand(rec, kRegions, kOffsets, 0, 4 * uint64_t(rows) + 4, false, absent[0]);
    p[1] = operand(rec, kRegions, kOffsets, 1, 4 * uint64_t(rows), true, absent[1]);
    p[2] = operand(rec, kRegions, kOffsets, 2, 4 * n, false, absent[2]);
    p[3] = operand(rec, kRegions, kOffsets, 3, 4 * uint64_t(columns) + 4, false, absent[3]);
    p[4] = operand(rec, kRegions, kOffsets, 4, 4 * uint64_t(columns), true, absent[4]);
    uint64_t columns_span = 4 * n;
    uint64_t indices_span = 4 * n;
    // Operand 4 being present selects the padded layout. Operand 3 may have failed to resolve,
    // which is not reported until later, so it is tested before use.
    if (!absent[4] && p[3] != nullptr) {
      // Padded layout: the transposed row capacities were captured with the record.
      if (inline_count >= uint64_t(columns) + 1) {
        // Has to happen before the last offset is read below, since that read sets the spans of
        // operands 5 and 6. It also overwrites whatever a previous replay left there.
        std::memcpy(p[3], rec + rz::rzg::kBsrTransposeFixedSize, 4 * (uint64_t(columns) + 1));
      }
      const int32_t used = load<int32_t>(p[3] + 4 * uint64_t(columns));
      // The last offset is the room the padded result takes. With n = 10, an end of 14 gives 56
      // bytes for both spans; an end of 6 gives 24 for the columns, while the indices still need
      // 40.
      columns_span = used >= 1 ? 4 * uint64_t(used) : 0;
      indices_span = columns_span > 4 * n ? columns_span : 4 * n;
    }
    p[5] = operand(rec, kRegions, kOffsets, 5, columns_span, false, absent[5]);
    p[6] = operand(rec, kRegions, kOffsets, 6, indices_span, false, absent[6]);
    p[7] = operand(rec, kRegions, kOffsets, 7, 4, true, absent[7]);
    // Checked together at the end, so by the time the host routine runs each operand is either
    // resolved or an optional one that was left out.
    for (int i = 0; i < 8; ++i) {
      if (p[i] == nullptr && !absent[i]) return resolution_failed("bsr-transpose", op);
    }
    const auto at = [&p](int i) { return reinterpret_cast<uint64_t>(p[i]); };
    rz_bsr_transpose_host(rows, columns, static_cast<int32_t>(n), at(0), at(1), at(2), at(3), at(4),
                          at(5), at(6), at(7));
    return true;
  }

  // A reference, so the binding must live as long as the replayer.
  const Binding& binding_;
  // Scratch for argument records, kept between launches to avoid allocating for each one. It grows
  // and does not shrink, so its size says nothing about the current record.
  std::vector<uint8_t> forward_args_;
  std::vector<uint8_t> adjoint_args_;
};

// The callers pass a temporary binding, which lives until this call returns and so outlasts the
// replayer that refers to it.
template <typename Binding>
bool apic_cpu_replay_stream(const uint8_t* stream, uint32_t count, const Binding& binding) {
  Replayer<Binding> replayer(binding);
  return replayer.run(stream, count);
}

}  // namespace

extern "C" {

bool rz_apic_cpu_replay_state(APICState* state) {
  if (state == nullptr) return false;
  // Tested before the validated flag, so an empty capture replays successfully even if recording
  // was not ended.
  if (state->ops.empty() || state->op_count == 0) return true;
  if (!state->validated) {
    std::fprintf(stderr,
                 "Ruzu APIC error: replay called on unvalidated state; was rz_apic_end_recording "
                 "called?\n");
    return false;
  }
  // Works directly on the captured addresses: results land in the caller's arrays, which must
  // still be allocated at their original places.
  return apic_cpu_replay_stream(state->ops.data(), state->op_count, StateBinding(*state));
}

bool rz_apic_cpu_replay_graph(APICGraph* graph) {
  if (graph == nullptr) return false;
  if (graph->op_count == 0) return true;
  // Reads and writes the graph's own regions without resetting them, so a second replay starts
  // from what the first one left.
  return apic_cpu_replay_stream(graph->ops.data(), graph->op_count, GraphBinding(*graph));
}
}
