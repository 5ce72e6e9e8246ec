#include "ruzu/primitives/fem_utils.h"

#include <bit>

#include "ruzu/launch.h"
#include "ruzu/primitives/array_utils.h"
#include "ruzu/primitives/gpu_primitives.h"

namespace rz::fem {

namespace {

using ints = kernel_array<int32_t>;

// Out-of-range indices get the key node_count, so they sort after every node.
void prepare_node_sort(Tid t, int32_t node_count, ints node_indices, ints keys, ints positions,
                       int32_t) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t node = node_indices[i];
  keys[i] = node >= 0 && node < node_count ? node : node_count;
  positions[i] = i;
}

void scatter_node_counts(Tid t, ints run_lengths, ints run_nodes, ints node_offsets, ints run_count,
                         int32_t node_count) {
  const int32_t r = static_cast<int32_t>(t.index);
  if (r < run_count[0] && run_nodes[r] < node_count)
    node_offsets[run_nodes[r] + 1] = run_lengths[r];
}

// The run of out-of-range indices, when there is one, is last: it is no node.
void drop_unassigned_run(Tid, int32_t node_count, ints run_nodes, ints run_count) {
  if (run_count[0] > 0 && run_nodes[run_count[0] - 1] >= node_count) run_count[0] -= 1;
}

const Kernel& kPrepare =
    register_kernel<prepare_node_sort>("ruzu._src.fem.utils", "_prepare_node_sort_kernel",
                                       {"node_count", "node_indices", "sorted_node_indices",
                                        "sorted_array_indices", "indices_per_element"},
                                       {.access = {{"sorted_node_indices", ArgAccess::WRITE},
                                                   {"sorted_array_indices", ArgAccess::WRITE}},
                                        .race_free = true});
const Kernel& kScatter =
    register_kernel<scatter_node_counts>("ruzu._src.fem.utils", "_scatter_node_counts",
                                         {"node_element_counts", "unique_node_indices",
                                          "node_offsets", "unique_node_count", "node_count"},
                                         {.access = {{"node_offsets", ArgAccess::WRITE}},
                                          .race_free = true});  // one run per distinct node
const Kernel& kDropUnassigned = register_kernel<drop_unassigned_run>(
    "ruzu._src.fem.utils", "_drop_unassigned_run",
    {"node_count", "unique_node_indices", "unique_node_count"},
    {.access = {{"unique_node_count", ArgAccess::READ_WRITE}}});

array_base fitting(const array_base* given, int64_t n, const Device& device) {
  if (given != nullptr && given->ndim() == 1 && given->shape()[0] == n) return *given;
  return array_base::allocate(dtype_of<int32_t>(), Dims({n}), device);
}

void run(const Kernel& k, int64_t dim, const std::vector<Arg>& inputs, const Device& device) {
  LaunchOptions options;
  options.device = &device;
  launch(k, dim, inputs, options);
}

int32_t bit_length(int64_t v) { return v <= 0 ? 0 : 64 - std::countl_zero(uint64_t(v)); }

}  // namespace

NodeIndexTable compress_node_indices(int32_t node_count, const array_base& node_indices,
                                     const array_base* node_offsets,
                                     const array_base* sorted_array_indices,
                                     const array_base* unique_node_count,
                                     const array_base* unique_node_indices) {
  const Device& device = node_indices.device();
  const int64_t index_count = node_indices.size();
  const int32_t per_element =
      node_indices.ndim() == 1 ? 1 : node_indices.shape()[node_indices.ndim() - 1];
  NodeIndexTable out;
  array_base keys = array_base::allocate(dtype_of<int32_t>(), Dims({2 * index_count}), device);
  out.sorted_array_indices = fitting(sorted_array_indices, 2 * index_count, device);
  const array_base flat = node_indices.flatten();
  run(kPrepare, index_count, {node_count, flat, keys, out.sorted_array_indices, per_element},
      device);
  if (device.is_metal() && primitives::sort_supported(keys, out.sorted_array_indices)) {
    primitives::radix_sort_pairs(keys, out.sorted_array_indices, index_count, 0,
                                 std::max(1, bit_length(node_count)), node_count);
  } else {
    array_utils::radix_sort_pairs(keys, out.sorted_array_indices, index_count);
  }
  array_base run_lengths = array_base::allocate(dtype_of<int32_t>(), Dims({index_count}), device);
  out.unique_node_indices = fitting(unique_node_indices, index_count, device);
  out.unique_node_count = fitting(unique_node_count, 1, device);
  array_utils::runlength_encode(keys, out.unique_node_indices, run_lengths, &out.unique_node_count,
                                index_count);
  run(kDropUnassigned, 1, {node_count, out.unique_node_indices, out.unique_node_count}, device);
  out.node_offsets = fitting(node_offsets, int64_t(node_count) + 1, device);
  out.node_offsets.zero_();
  run(kScatter, int64_t(node_count) + 1,
      {run_lengths, out.unique_node_indices, out.node_offsets, out.unique_node_count, node_count},
      device);
  array_utils::array_scan(out.node_offsets, out.node_offsets, true);
  return out;
}

}  // namespace rz::fem
