/*
 * Carries out BSR compression, assembly from triplets and pattern transposition by choosing a host
 * routine, a device routine or a Metal primitive. For the native routines, the arrays are reduced
 * to raw addresses and the call is wrapped in a lambda given to host_call, which runs it at once
 * or, on a capturing Metal device, stores it for replay. A stored call holds addresses, so the
 * memory behind them has to last as long as the graph may be replayed. The compression functions
 * return a reason when they decline and nothing once the work is issued.
 */
#include "ruzu/primitives/sparse.h"

#include <deque>
#include <mutex>

#include "ruzu/errors.h"
#include "ruzu/native/bsr_topology.h"
#include "ruzu/primitives/array_utils.h"
#include "ruzu/primitives/gpu_primitives.h"

namespace rz::sparse {

namespace {

// Recorded host steps, kept for the life of the process: a graph may replay them at any time.
struct Recorded {
  std::mutex mutex;
  // Entries are only ever appended. A deque does not move its elements on push_back, so both the
  // index and the address of a routine stay good.
  std::deque<std::function<void()>> routines;
};

// Allocated and not deleted, so a replay late in process exit still finds it.
Recorded& recorded() {
  static Recorded* r = new Recorded;
  return *r;
}

// Replay entry point: words[0] is the index that host_call recorded. The lock covers only the
// lookup, so a long routine does not block other threads, and a routine that records another one
// does not deadlock.
void run_recorded(uint64_t* words) {
  std::function<void()>* routine = nullptr;
  {
    Recorded& r = recorded();
    std::lock_guard<std::mutex> lock(r.mutex);
    routine = &r.routines.at(static_cast<size_t>(words[0]));
  }
  (*routine)();
}

// A missing optional array becomes address 0 in the native calls.
uint64_t address(const array_base* a) {
  return a != nullptr ? reinterpret_cast<uint64_t>(a->ptr()) : 0;
}
uint64_t address(const array_base& a) { return reinterpret_cast<uint64_t>(a.ptr()); }

// When decline is set it holds the reason for the refusal, and host has no meaning.
struct NativeChoice {
  bool host = false;
  std::optional<std::string> decline;
};

// Accepts devices that run on the host and CUDA devices. For others it builds the refusal text, in
// which what names the operation.
NativeChoice choose(const Device& device, const std::string& what) {
  if (array_utils::runs_on_host(device) || device.is_cuda()) {
    return {array_utils::runs_on_host(device), std::nullopt};
  }
  return {false,
          "requires native " + what + " support on CPU or CUDA devices, got " + device.alias()};
}

}  // namespace

// Outside a Metal capture the routine has finished issuing its work when this returns. During a
// capture it does not run here at all: the graph gets run_recorded together with the routine's
// index.
void host_call(const Device& device, std::function<void()> routine) {
  if (!device.is_metal() || !device.is_capturing()) {
    routine();
    return;
  }
  uint64_t index = 0;
  {
    Recorded& r = recorded();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The index is read under the same lock as the push. Otherwise two threads could both see size
    // 3 and record index 3 for different routines.
    index = r.routines.size();
    r.routines.push_back(std::move(routine));
  }
  const uint64_t words[1] = {index};
  if (!device.metal_record_host_call(reinterpret_cast<void*>(&run_recorded), words)) {
    throw RuntimeFailure("Failed to record a BSR topology operation into the Metal graph");
  }
}

// These codes are passed on to the native compression entry. A type without a code makes in-place
// compression decline.
std::optional<int32_t> scalar_type_code(const DType& scalar) {
  if (scalar.name == "float32") return 0;
  if (scalar.name == "float64") return 1;
  return std::nullopt;
}

// The floating-point masks leave out the sign bit, so -0.0, which is 0x80000000 in float32, masks
// to 0 just as +0.0 does. Integer masks cover the full width of the type.
std::optional<uint64_t> zero_value_mask(const DType& scalar) {
  const std::string& s = scalar.name;
  if (s == "float16" || s == "bfloat16") return 0x7FFFu;
  if (s == "float32") return 0x7FFFFFFFu;
  if (s == "float64") return 0x7FFFFFFFFFFFFFFFull;
  if (s == "int8" || s == "uint8") return 0xFFu;
  if (s == "int16" || s == "uint16") return 0xFFFFu;
  if (s == "int32" || s == "uint32") return 0xFFFFFFFFu;
  if (s == "int64" || s == "uint64") return ~uint64_t(0);
  return std::nullopt;
}

// The scalar type is checked before the device, and a refusal returns before the arrays are
// touched, so the caller can still take another route.
std::optional<std::string> try_native_compress_inplace(const BsrTopology& src, bool prune,
                                                       bool compact) {
  const std::optional<int32_t> code = scalar_type_code(*src.scalar_type);
  if (!code) {
    return "requires native in-place compression support for scalar types float32 and float64, "
           "got " +
           src.scalar_type->name;
  }
  const NativeChoice choice = choose(*src.device, "in-place compression");
  if (choice.decline) return choice.decline;
  // The type check above admits only float32 and float64, which both have a mask, so with pruning
  // the fallback of 0 is not reached.
  const uint64_t mask = prune ? zero_value_mask(*src.scalar_type).value_or(0) : 0;
  const auto entry = choice.host ? rz_bsr_compress_inplace_host : rz_bsr_compress_inplace_device;
  // The lambda captures this copy and may run after the caller's src object is gone. The array
  // data is reached through the addresses taken below.
  const BsrTopology s = src;
  const int32_t scalar_size = src.scalar_type->size;
  const uint64_t offsets = address(s.offsets), row_counts = address(s.row_counts),
                 columns = address(s.columns), values = address(s.scalar_values);
  host_call(*src.device, [=] {
    entry(s.nrow, s.ncol, s.block_size, scalar_size, *code, static_cast<int32_t>(s.nnz),
          prune ? 1 : 0, mask, compact, offsets, row_counts, columns, values, true);
  });
  return std::nullopt;
}

// Works on the pattern and reads values only to find zero blocks. Without pruning the scalar type
// is not checked at all. With pruning any type that has a zero mask will do, such as int8, which
// the in-place variant refuses.
std::optional<std::string> try_native_compress_indices_inplace(const BsrTopology& src, bool prune,
                                                               const array_base* values,
                                                               bool compact) {
  int32_t block_size = 0;
  int32_t scalar_size = 0;
  uint64_t mask = 0;
  uint64_t prune_values = 0;
  if (prune) {
    const std::optional<uint64_t> zero = zero_value_mask(*src.scalar_type);
    if (!zero) {
      return "requires native symbolic compression support with numerical zero pruning for "
             "scalar types with a zero mask, got " +
             src.scalar_type->name;
    }
    if (values == nullptr) return std::string("requires values for numerical zero pruning");
    block_size = src.block_size;
    scalar_size = src.scalar_type->size;
    mask = *zero;
    prune_values = address(values);
  }
  const NativeChoice choice = choose(*src.device, "symbolic compression");
  if (choice.decline) return choice.decline;
  const auto entry = choice.host ? rz_bsr_compress_inplace_host : rz_bsr_compress_inplace_device;
  const int32_t nrow = src.nrow, ncol = src.ncol, nnz = static_cast<int32_t>(src.nnz);
  const uint64_t offsets = address(src.offsets), row_counts = address(src.row_counts),
                 columns = address(src.columns);
  host_call(*src.device, [=] {
    // Without pruning the block size, scalar size, mask and values address are all still 0. The
    // scalar code is fixed at 0 and the last flag is false, where the in-place variant passes the
    // type's code and true.
    entry(nrow, ncol, block_size, scalar_size, 0, nnz, prune ? 1 : 0, mask, compact, offsets,
          row_counts, columns, prune_values, false);
  });
  return std::nullopt;
}

// Returns false when there are no triplets and so no routine to run, and true once the assembly
// has been issued or recorded. The argument is taken by value because the work arrays in it may be
// filled in below.
bool set_from_triplets_native(const BsrTopology& dest, TripletAssembly a) {
  const Device& device = *dest.device;
  if (a.nnz == 0) {
    // With no triplets an unmasked destination becomes empty, since all-zero offsets give each row
    // no blocks. A masked destination is left as it is.
    if (!a.masked) {
      array_base offsets = *a.dest_offsets;
      offsets.zero_();
      if (a.dest_row_counts != nullptr) {
        array_base counts = *a.dest_row_counts;
        counts.zero_();
      }
    }
    return false;
  }
  const bool recording = array_utils::apic_recording(device);
  if (recording) {
    if (a.summed_triplet_offsets == nullptr && a.summed_triplet_indices == nullptr) {
      // The recorded operation writes them at replay, so they outlive the call.
      static std::deque<array_base>* kept = new std::deque<array_base>;
      // Each work array has one int32 per triplet. Keeping them in a deque means later calls can
      // append more without invalidating the pointers taken from back().
      kept->push_back(array_base::allocate(dtype_of<int32_t>(), Dims({a.nnz}), device));
      a.summed_triplet_offsets = &kept->back();
      kept->push_back(array_base::allocate(dtype_of<int32_t>(), Dims({a.nnz}), device));
      a.summed_triplet_indices = &kept->back();
    } else if (a.summed_triplet_offsets == nullptr || a.summed_triplet_indices == nullptr) {
      throw RuntimeFailure("APIC capture requires both summed-triplet work arrays");
    }
    // This comes after the work arrays are filled in, so that the allocated ones are tracked too.
    for (const array_base* tracked :
         {a.rows, a.columns, a.values, a.count, a.summed_triplet_offsets, a.summed_triplet_indices,
          a.dest_offsets, a.dest_row_counts, a.dest_columns}) {
      array_utils::apic_track(tracked);
    }
  }
  // Without values the scalar size is 0, and that is what the Metal check and the native entry
  // receive.
  const int32_t scalar_size = a.values != nullptr ? dest.scalar_type->size : 0;
  // A recording skips the Metal primitive and goes through host_call, which can store the
  // operation for replay.
  if (device.is_metal() && !recording &&
      primitives::bsr_from_triplets_supported(dest.nrow, dest.ncol, a.masked, scalar_size,
                                              a.zero_value_mask)) {
    primitives::bsr_from_triplets(device, dest.block_size, scalar_size, dest.nrow, dest.ncol, a.nnz,
                                  a.count, *a.rows, *a.columns, a.values, a.zero_value_mask,
                                  a.summed_triplet_offsets, a.summed_triplet_indices,
                                  *a.dest_offsets, *a.dest_columns);
    return true;
  }
  const auto entry = array_utils::runs_on_host(device) ? rz_bsr_matrix_from_triplets_host
                                                       : rz_bsr_matrix_from_triplets_device;
  const int32_t block_size = dest.block_size, nrow = dest.nrow, ncol = dest.ncol;
  const int32_t nnz = static_cast<int32_t>(a.nnz);
  const uint64_t count = address(a.count), rows = address(a.rows), cols = address(a.columns),
                 values = address(a.values), sto = address(a.summed_triplet_offsets),
                 sti = address(a.summed_triplet_indices), offsets = address(a.dest_offsets),
                 row_counts = address(a.dest_row_counts), columns = address(a.dest_columns);
  const uint64_t mask = a.zero_value_mask;
  const bool masked = a.masked;
  host_call(device, [=] {
    entry(block_size, scalar_size, nrow, ncol, nnz, count, rows, cols, values, mask, masked, sto,
          sti, offsets, row_counts, columns);
  });
  return true;
}

// Deals with the pattern only: no block values are passed, and block_map travels with the
// destination arrays. Row counts and status may be null.
void transpose_topology(const BsrTopology& src, const array_base& t_offsets,
                        const array_base* t_row_counts, const array_base& t_columns,
                        const array_base& block_map, const array_base* status) {
  const Device& device = *src.device;
  const bool recording = array_utils::apic_recording(device);
  if (recording) {
    for (const array_base* tracked : {&src.offsets, src.row_counts, &src.columns, &t_offsets,
                                      t_row_counts, &t_columns, &block_map, status}) {
      array_utils::apic_track(tracked);
    }
  }
  // The Metal primitive has no parameter for destination row counts, so a destination that has
  // them goes to the native entry instead.
  if (t_row_counts == nullptr && device.is_metal() && !recording &&
      primitives::bsr_transpose_supported(src.nrow, src.ncol, false)) {
    primitives::bsr_transpose(device, src.nrow, src.ncol, src.nnz, src.offsets, src.row_counts,
                              src.columns, t_offsets, t_columns, block_map);
    return;
  }
  const auto entry =
      array_utils::runs_on_host(device) ? rz_bsr_transpose_host : rz_bsr_transpose_device;
  const int32_t nrow = src.nrow, ncol = src.ncol, nnz = static_cast<int32_t>(src.nnz);
  const uint64_t offsets = address(src.offsets), row_counts = address(src.row_counts),
                 columns = address(src.columns), t_off = address(t_offsets),
                 t_counts = address(t_row_counts), t_cols = address(t_columns),
                 map = address(block_map), status_word = address(status);
  host_call(device, [=] {
    entry(nrow, ncol, nnz, offsets, row_counts, columns, t_off, t_counts, t_cols, map, status_word);
  });
}

}  // namespace rz::sparse
