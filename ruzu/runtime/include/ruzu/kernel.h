// Kernels: plain C++ functions over the native value types and arrays, registered once with
// their module, key and argument signature in the runtime's kernel table.
//
//   void integrate(rz::Tid t, rz::kernel_array<rz::transformf> x, rz::kernel_array<rz::vec3f> v,
//                  float dt) { ... }
//   const rz::Kernel& kIntegrate = rz::register_kernel<integrate>(
//       "rirura.sim", "integrate", {"x", "v", "dt"},
//       {.access = {{"x", rz::ArgAccess::READ_WRITE}}, .race_free = true});
//
// `access` names the array arguments the body writes (WRITE, or READ_WRITE when it also reads
// them); the others count as read. With config::verify_autograd_array_access on, a forward launch
// warns when it writes an array that an earlier launch or copy read, then marks what it reads.
//
// Registration generates the CPU entries `forward(bounds, args)` and, when a backward body is
// given, `backward(bounds, args, adj_args)` with the calling convention of compiled kernels:
// `bounds` is a launch_bounds_t<kernel_dim>, `args`/`adj_args` are C-layout records holding one
// field per argument (an array_t for an array). The body runs once per thread; with a block
// dimension above 1 the threads of each block run as lanes of the CPU block runtime, so a body
// may wait at rz::tile_sync(). A body registered race-free runs its threads across the worker
// pool of the machine's cores. Bodies take their arguments by value or by const reference; an
// array's elements stay writable through it. Arrays are best taken by const reference: they are
// then read in place from the launch's record, where a by-value array is copied for every thread
// (launches over a buffer's capacity run many threads that return at once).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ruzu/content_hash.h"
#include "ruzu/dtype.h"
#include "ruzu/errors.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/worker_pool.h"

namespace rz {

inline constexpr uint16_t ARRAY_FLAG_RETAIN_GRAD = 1;

// Launch bounds of a kernel of D dimensions: the extents, then the work-item count at the next
// 8-byte boundary, the coordinate multiplier and the threads per block. Grid dimensions beyond D
// are folded: `size` counts them too and `coord_mult` (their product) consecutive work items
// share one coordinate tuple. A block dimension of 0 counts as 1.
template <int D>
struct launch_bounds_t {
  int32_t shape[D];
  uint64_t size;
  uint64_t coord_mult;
  uint64_t block_dim;
};
static_assert(offsetof(launch_bounds_t<1>, size) == 8 && offsetof(launch_bounds_t<3>, size) == 16);
static_assert(sizeof(launch_bounds_t<2>) == 32 && sizeof(launch_bounds_t<4>) == 40);

// An array as a kernel sees it: the argument record with element access. Strides are bytes.
template <class T>
struct kernel_array : array_t<T> {
  T* address(int32_t i) const { return offset(this->data, int64_t(i) * this->strides[0]); }
  T& operator[](int32_t i) const { return *address(i); }
  T& operator()(int32_t i) const { return *address(i); }
  T& operator()(int32_t i, int32_t j) const {
    return *offset(this->data, int64_t(i) * this->strides[0] + int64_t(j) * this->strides[1]);
  }
  T& operator()(int32_t i, int32_t j, int32_t k) const {
    return *offset(this->data, int64_t(i) * this->strides[0] + int64_t(j) * this->strides[1] +
                                   int64_t(k) * this->strides[2]);
  }
  T& operator()(int32_t i, int32_t j, int32_t k, int32_t l) const {
    return *offset(this->data, int64_t(i) * this->strides[0] + int64_t(j) * this->strides[1] +
                                   int64_t(k) * this->strides[2] + int64_t(l) * this->strides[3]);
  }
  int32_t size() const {
    int32_t n = 1;
    for (int d = 0; d < this->ndim; ++d) n *= this->shape[d];
    return n;
  }
  // The same view over the gradient (null data when there is none).
  kernel_array grad_view() const {
    kernel_array g = *this;
    g.data = this->grad;
    g.grad = nullptr;
    return g;
  }

 private:
  static T* offset(T* base, int64_t bytes) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + bytes);
  }
};
static_assert(sizeof(kernel_array<float>) == sizeof(array_t<float>));

// An indexed array as a kernel sees it: element (i, j, ...) is the source element at
// (indices[0][i], indices[1][j], ...), a dimension without index array taken as it is.
template <class T>
struct kernel_indexedarray : indexedarray_t<T> {
  T& operator[](int32_t i) const { return at({i, 0, 0, 0}); }
  T& operator()(int32_t i) const { return at({i, 0, 0, 0}); }
  T& operator()(int32_t i, int32_t j) const { return at({i, j, 0, 0}); }
  T& operator()(int32_t i, int32_t j, int32_t k) const { return at({i, j, k, 0}); }
  T& operator()(int32_t i, int32_t j, int32_t k, int32_t l) const { return at({i, j, k, l}); }
  int32_t size() const {
    int32_t n = 1;
    for (int d = 0; d < this->arr.ndim; ++d) n *= this->shape[d];
    return n;
  }

 private:
  T& at(std::array<int32_t, 4> coord) const {
    int64_t bytes = 0;
    for (int d = 0; d < this->arr.ndim; ++d) {
      const int32_t c = this->indices[d] ? this->indices[d][coord[d]] : coord[d];
      bytes += int64_t(c) * this->arr.strides[d];
    }
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(this->arr.data) + bytes);
  }
};
static_assert(sizeof(kernel_indexedarray<float>) == sizeof(indexedarray_t<float>));

// The thread a body runs as: its linear index, its coordinates in the launch grid and, inside a
// block, its lane.
struct Tid {
  int64_t index = 0;
  int32_t coord[4] = {0, 0, 0, 0};
  int32_t lane = 0;
  int32_t block_dim = 1;
  int32_t i() const { return coord[0]; }
  int32_t j() const { return coord[1]; }
  int32_t k() const { return coord[2]; }
  int32_t l() const { return coord[3]; }
};

namespace detail {
// Set while the lanes of a block run one after another on the launching thread (kernels
// registered without block_sync), where a barrier cannot hold.
inline thread_local bool t_lanes_in_order = false;
}  // namespace detail

// Barrier of the lanes of one block. Only kernels registered with block_sync may wait here.
inline void tile_sync() {
  if (detail::t_lanes_in_order) {
    throw RuntimeFailure("rz::tile_sync() in a kernel registered without block_sync");
  }
  rz_cpu_tile_sync();
}

// How a kernel body uses an array argument, for the write-after-read checks of the backward
// pass: arrays the body writes warn when an earlier launch read them, arrays it reads are marked
// read. Registrations name the written arrays; every other array argument is read.
enum class ArgAccess : uint8_t { READ = 1, WRITE = 2, READ_WRITE = 3 };

inline bool reads(ArgAccess access) { return (static_cast<uint8_t>(access) & 1) != 0; }
inline bool writes(ArgAccess access) { return (static_cast<uint8_t>(access) & 2) != 0; }

// How one argument of a kernel is declared.
struct ArgSignature {
  std::string name;
  bool is_array = false;
  bool is_indexed = false;  // an indexed array (is_array too)
  int32_t ndim = 0;         // dimensions of an array argument
  DType dtype;              // element type of an array, the value type otherwise
  size_t size = 0;          // bytes of the field in the argument record
  size_t align = 1;
  size_t offset = 0;  // of the field in the argument record
  ArgAccess access = ArgAccess::READ;

  // The declared type as messages print it: "array(ndim=1, dtype=vec3f)" or "float32".
  std::string type_text() const;
};

// A kernel content hash: SHA-256 of what identifies the compiled code.
using KernelHash = ContentHash;

struct Kernel {
  std::string module;
  std::string key;
  int32_t kernel_dim = 1;
  std::vector<ArgSignature> args;
  size_t record_size = 0;  // of the forward record; the adjoint record has the same layout
  size_t record_align = 1;
  bool block_sync = false;
  rz_cpu_forward_kernel forward = nullptr;
  rz_cpu_backward_kernel backward = nullptr;
  // The bodies' qualified names: the same body compiled into two libraries has two entry
  // addresses but one name.
  std::string forward_body;
  std::string backward_body;
  // Where the kernel was registered, for the access warnings.
  std::string filename;
  int64_t lineno = 0;
  // Set when the kernel is added to the table (kernel_hash), fixed for the process.
  KernelHash hash{};

  // 64 lower-case hexadecimal digits of the hash.
  std::string hash_hex() const;
  // The symbol identity of the kernel's code: "<key>_<first 8 hex digits of the hash>", or the
  // bare key when the module's strip_hash option is set.
  std::string mangled_name() const;
  // Entry names as a compiled module exports them.
  std::string forward_name() const { return mangled_name() + "_cpu_forward"; }
  std::string backward_name() const { return mangled_name() + "_cpu_backward"; }
  // The kernel's entry points by name (backward only when there is one).
  std::vector<std::pair<std::string, void*>> symbols() const;
  // Same module, key, signature and bodies: the same kernel, wherever it was compiled.
  bool same_kernel(const Kernel& other) const;
};

// The content hash of a kernel from its module, key, launch dimensions, argument signature and
// bodies, with the fixed hashes of precompiled kernels applied (fixed_kernel_hash).
KernelHash kernel_hash(const Kernel& kernel);

// Adds a kernel to the table and returns its entry, whose address stays valid. The same kernel
// registered again (same_kernel: two libraries compiled with one header) gives the first entry;
// a different kernel under a taken key throws InvalidValue. Every added kernel's entry points
// are registered with the static-kernel registry under its module.
const Kernel& add_kernel(Kernel kernel);
// The registered kernel, or null.
const Kernel* find_kernel(std::string_view module, std::string_view key);
std::vector<const Kernel*> registered_kernels();
// The registered kernels of one module, in registration order.
std::vector<const Kernel*> module_kernels(std::string_view module);

// The module option that changes kernel names: with strip_hash, names carry no hash suffix
// (the strip_hash option of the module's KernelModule, ruzu/kernel_module.h).
void set_strip_hash(std::string_view module, bool strip_hash);
bool strip_hash(std::string_view module);
// Registers the entry points of the module's compiled kernels with the static-kernel registry
// again, under their current names.
void register_static_entries(std::string_view module);

namespace detail {

template <class A>
struct arg_traits {
  using value = std::remove_cvref_t<A>;
  static constexpr bool is_array = false;
  static constexpr bool is_indexed = false;
  static constexpr int32_t ndim = 0;
  static const DType& dtype() { return dtype_of<value>(); }
};

template <class T>
struct arg_traits<kernel_array<T>> {
  using value = kernel_array<T>;
  static constexpr bool is_array = true;
  static constexpr bool is_indexed = false;
  static constexpr int32_t ndim = -1;  // any; the registration says
  static const DType& dtype() { return dtype_of<T>(); }
};
template <class T>
struct arg_traits<const kernel_array<T>&> : arg_traits<kernel_array<T>> {};
template <class T>
struct arg_traits<kernel_array<T>&> : arg_traits<kernel_array<T>> {};

template <class T>
struct arg_traits<kernel_indexedarray<T>> {
  using value = kernel_indexedarray<T>;
  static constexpr bool is_array = true;
  static constexpr bool is_indexed = true;
  static constexpr int32_t ndim = -1;
  static const DType& dtype() { return dtype_of<T>(); }
};
template <class T>
struct arg_traits<const kernel_indexedarray<T>&> : arg_traits<kernel_indexedarray<T>> {};
template <class T>
struct arg_traits<kernel_indexedarray<T>&> : arg_traits<kernel_indexedarray<T>> {};

// C layout of a record holding one field of each type in order.
template <class... A>
struct record_layout {
  static constexpr std::array<size_t, sizeof...(A) + 1> compute() {
    std::array<size_t, sizeof...(A) + 1> out{};
    size_t at = 0;
    size_t i = 0;
    ((at = (at + alignof(A) - 1) / alignof(A) * alignof(A), out[i++] = at, at += sizeof(A)), ...);
    size_t align = 1;
    ((align = alignof(A) > align ? alignof(A) : align), ...);
    out[sizeof...(A)] = (at + align - 1) / align * align;
    return out;
  }
  static constexpr auto offsets = compute();
  static constexpr size_t size = offsets[sizeof...(A)];
  static constexpr size_t align() {
    size_t a = 1;
    ((a = alignof(A) > a ? alignof(A) : a), ...);
    return a;
  }
};

template <class Tuple, class... A, size_t... I>
void load_record(Tuple& values, const void* record, std::index_sequence<I...>) {
  [[maybe_unused]] const auto* base = static_cast<const std::byte*>(record);
  (std::memcpy(&std::get<I>(values), base + record_layout<A...>::offsets[I], sizeof(A)), ...);
}

template <int D>
inline void set_coords(Tid& t, const launch_bounds_t<D>& b, uint64_t index) {
  t.index = static_cast<int64_t>(index);
  if (b.coord_mult > 1) index /= b.coord_mult;
  for (int d = D - 1; d >= 0; --d) {
    const uint64_t extent = static_cast<uint64_t>(b.shape[d]);
    t.coord[d] = static_cast<int32_t>(index % extent);
    index /= extent;
  }
}

// The threads [begin, end) of a launch, on the calling thread; `begin` starts a block. Lanes of
// a block run in order: the same threads as the block runtime gives, for bodies that never wait
// at a barrier.
template <int D, class Run>
void for_each_thread_in(const launch_bounds_t<D>& b, const Run& run, uint64_t begin, uint64_t end) {
  Tid t;
  if (b.block_dim <= 1) {
    if (D == 1 && b.coord_mult <= 1) {
      for (uint64_t i = begin; i < end; ++i) {
        t.index = static_cast<int64_t>(i);
        t.coord[0] = static_cast<int32_t>(i);
        run(t);
      }
    } else {
      for (uint64_t i = begin; i < end; ++i) {
        set_coords(t, b, i);
        run(t);
      }
    }
    return;
  }
  struct InOrder {
    InOrder() { t_lanes_in_order = true; }
    ~InOrder() { t_lanes_in_order = false; }
  } in_order;
  t.block_dim = static_cast<int32_t>(b.block_dim);
  for (uint64_t first = begin; first < end; first += b.block_dim) {
    const uint64_t last = end - first < b.block_dim ? end : first + b.block_dim;
    for (uint64_t i = first; i < last; ++i) {
      if (D == 1 && b.coord_mult <= 1) {
        t.index = static_cast<int64_t>(i);
        t.coord[0] = static_cast<int32_t>(i);
      } else {
        set_coords(t, b, i);
      }
      t.lane = static_cast<int32_t>(i - first);
      run(t);
    }
  }
}

// Runs `run(tid)` for every thread of the launch: directly, across the worker pool (Pool: a
// race-free body), or block by block through the CPU block runtime when the body waits at
// barriers (Sync).
template <int D, bool Sync, bool Pool, class Run>
void for_each_thread(const launch_bounds_t<D>& b, const Run& run, uint64_t pool_weight = 1) {
  const uint64_t block_dim = b.block_dim;
  if constexpr (Pool) {
    struct Context {
      const launch_bounds_t<D>* bounds;
      const Run* run;
    } context{&b, &run};
    // Work items that share a coordinate tuple (a folded grid) stay in one range, in order.
    run_ranges(
        b.size, std::lcm(std::max<uint64_t>(block_dim, 1), std::max<uint64_t>(b.coord_mult, 1)),
        [](void* c, uint64_t begin, uint64_t end) {
          const auto* ctx = static_cast<const Context*>(c);
          for_each_thread_in(*ctx->bounds, *ctx->run, begin, end);
        },
        &context, pool_weight);
    return;
  }
  if (block_dim <= 1 || !Sync) {
    for_each_thread_in(b, run, 0, b.size);
    return;
  }
  struct Block {
    const launch_bounds_t<D>* bounds;
    const Run* run;
  } block{&b, &run};
  auto lane = [](void* user, uint64_t first, int32_t lane_index, uint64_t) {
    auto* blk = static_cast<Block*>(user);
    Tid t;
    set_coords(t, *blk->bounds, first + static_cast<uint64_t>(lane_index));
    t.lane = lane_index;
    t.block_dim = static_cast<int32_t>(blk->bounds->block_dim);
    (*blk->run)(t);
  };
  for (uint64_t first = 0; first < b.size; first += block_dim) {
    const uint64_t lanes = b.size - first < block_dim ? b.size - first : block_dim;
    if (!rz_cpu_run_block(static_cast<int32_t>(block_dim), static_cast<int32_t>(lanes), lane,
                          &block, first, 0)) {
      return;  // the launch reads the block error
    }
  }
}

// One thread of a body over its loaded arguments: a named type, so the serial and the pooled
// entry of a kernel share their loops.
template <auto Body, class Values>
struct ForwardRun {
  const Values& values;
  void operator()(const Tid& t) const {
    std::apply([&t](const auto&... v) { Body(t, v...); }, values);
  }
};

// The registered KernelOptions::pool_weight of a body's forward entry.
template <auto Body>
inline uint32_t pool_weight_of = 1;

template <auto Body, int D, bool Sync, bool Pool, class... A>
void forward_entry(void* bounds, void* args) {
  using Values = std::tuple<std::remove_cvref_t<A>...>;
  Values values;
  load_record<Values, std::remove_cvref_t<A>...>(values, args, std::index_sequence_for<A...>{});
  // Const, so the compiler knows no store of the body changes the arguments between threads.
  const Values frozen = values;
  for_each_thread<D, Sync, Pool>(*static_cast<launch_bounds_t<D>*>(bounds),
                                 ForwardRun<Body, Values>{frozen}, pool_weight_of<Body>);
}

template <auto Body, int D, bool Sync, class... A>
void backward_entry(void* bounds, void* args, void* adj_args) {
  using Values = std::tuple<std::remove_cvref_t<A>...>;
  Values values;
  Values adjoints;
  load_record<Values, std::remove_cvref_t<A>...>(values, args, std::index_sequence_for<A...>{});
  load_record<Values, std::remove_cvref_t<A>...>(adjoints, adj_args,
                                                 std::index_sequence_for<A...>{});
  const Values frozen = values;
  const Values frozen_adjoints = adjoints;
  auto run = [&frozen, &frozen_adjoints](const Tid& t) {
    std::apply(
        [&](const auto&... v) {
          std::apply([&](const auto&... a) { Body(t, v..., a...); }, frozen_adjoints);
        },
        frozen);
  };
  for_each_thread<D, Sync, false>(*static_cast<launch_bounds_t<D>*>(bounds), run);
}

// The qualified name of a body, as the compiler spells the template argument.
template <auto Body>
std::string body_name() {
  const std::string_view text = std::source_location::current().function_name();
  const size_t at = text.find("Body = ");
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view rest = text.substr(at + 7);
  return std::string(rest.substr(0, rest.find_first_of(";]")));
}

template <class F>
struct body_traits;
template <class... A>
struct body_traits<void (*)(Tid, A...)> {
  template <int D>
  static Kernel make(std::string module, std::string key, std::vector<std::string> names,
                     std::vector<int32_t> array_ndims) {
    using Layout = record_layout<std::remove_cvref_t<A>...>;
    if (names.size() != sizeof...(A)) {
      throw InvalidValue("Kernel '" + key + "' declares " + std::to_string(names.size()) +
                         " argument names for " + std::to_string(sizeof...(A)) + " arguments");
    }
    Kernel k;
    k.module = std::move(module);
    k.key = std::move(key);
    k.kernel_dim = D;
    k.record_size = Layout::size;
    k.record_align = Layout::align();
    size_t i = 0;
    size_t array_index = 0;
    [[maybe_unused]] auto add = [&](auto tag) {
      using Tr = arg_traits<typename decltype(tag)::type>;
      ArgSignature s{names[i],
                     Tr::is_array,
                     Tr::is_indexed,
                     0,
                     Tr::dtype(),
                     sizeof(typename Tr::value),
                     alignof(typename Tr::value),
                     Layout::offsets[i]};
      if (Tr::is_array) {
        s.ndim = array_index < array_ndims.size() ? array_ndims[array_index] : 1;
        ++array_index;
      }
      k.args.push_back(std::move(s));
      ++i;
    };
    (add(std::type_identity<A>{}), ...);
    return k;
  }
};

}  // namespace detail

// Options of a registration beyond the argument names.
struct KernelOptions {
  int32_t kernel_dim = 1;                 // launch dimensions the body addresses
  std::vector<int32_t> array_ndims = {};  // dimensions of each array argument in order (default 1)
  // Array arguments the body writes, by name; the others are read.
  std::vector<std::pair<std::string, ArgAccess>> access = {};
  // The body waits at rz::tile_sync(): the lanes of each block then run as fibers of the block
  // runtime. Other bodies run their lanes in order, which gives the same threads far cheaper.
  bool block_sync = false;
  // No two threads write the same element and the body uses no atomics: the forward entry may
  // run its threads across the worker pool (ruzu/worker_pool.h), with the serial run's results.
  // A block_sync body keeps its fibers; backward entries run serially.
  bool race_free = false;
  // Work of one thread of a race_free body in light threads (a few operations each): a body that
  // loops over a whole articulation or matrix weighs hundreds, so launches of few such threads
  // still split across the pool. 1 keeps the pool's usual threshold.
  uint32_t pool_weight = 1;
};

namespace detail {
// Applies `options.access` to the signature; throws InvalidValue for a name that is no array
// argument.
void apply_access(Kernel& kernel, const KernelOptions& options);
}  // namespace detail

// Registers Forward (`void(Tid, A...)`) and, optionally, Backward (`void(Tid, A..., A...)`:
// the values, then their adjoints) under module and key.
template <auto Forward, auto Backward = nullptr>
const Kernel& register_kernel(std::string module, std::string key,
                              std::vector<std::string> arg_names, KernelOptions options = {},
                              std::source_location where = std::source_location::current()) {
  using F = decltype(Forward);
  Kernel k;
  auto make_with = [&]<int D, bool Sync, bool Pool>() {
    k = detail::body_traits<F>::template make<D>(std::move(module), std::move(key),
                                                 std::move(arg_names), options.array_ndims);
    k.forward = []<class... A>(void (*)(Tid, A...)) -> rz_cpu_forward_kernel {
      return &detail::forward_entry<Forward, D, Sync, Pool, A...>;
    }(Forward);
    if constexpr (!std::is_same_v<decltype(Backward), std::nullptr_t>) {
      k.backward = []<class... A>(void (*)(Tid, A...)) -> rz_cpu_backward_kernel {
        return &detail::backward_entry<Backward, D, Sync, A...>;
      }(Forward);
    }
  };
  auto make = [&]<int D>() {
    if (options.block_sync) {
      make_with.template operator()<D, true, false>();
    } else if (options.race_free) {
      make_with.template operator()<D, false, true>();
    } else {
      make_with.template operator()<D, false, false>();
    }
  };
  switch (options.kernel_dim) {
    case 1:
      make.template operator()<1>();
      break;
    case 2:
      make.template operator()<2>();
      break;
    case 3:
      make.template operator()<3>();
      break;
    case 4:
      make.template operator()<4>();
      break;
    default:
      throw InvalidValue("Unsupported launch bounds dimensionality: " +
                         std::to_string(options.kernel_dim));
  }
  detail::apply_access(k, options);
  if (options.pool_weight < 1) {
    throw InvalidValue("pool_weight must be at least 1, got " +
                       std::to_string(options.pool_weight));
  }
  detail::pool_weight_of<Forward> = options.pool_weight;
  k.block_sync = options.block_sync;
  k.forward_body = detail::body_name<Forward>();
  if constexpr (!std::is_same_v<decltype(Backward), std::nullptr_t>) {
    k.backward_body = detail::body_name<Backward>();
  }
  k.filename = where.file_name();
  k.lineno = where.line();
  return add_kernel(std::move(k));
}

}  // namespace rz
