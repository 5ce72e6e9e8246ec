// Node-index compression of finite elements: for each node, the range of positions in a sorted
// array listing where the node occurs among the element node indices.
#pragma once

#include <cstdint>
#include <optional>

#include "ruzu/array.h"

namespace rz::fem {

// Indices outside [0, node_count) (NULL_NODE_INDEX among them) belong to no node.
inline constexpr int32_t NULL_NODE_INDEX = 2147483647;

struct NodeIndexTable {
  array_base node_offsets;          // node_count + 1: node i owns [offsets[i], offsets[i + 1])
  array_base sorted_array_indices;  // 2 * index_count: first half, input positions node by node
  array_base unique_node_count;     // 1: the number of nodes that occur
  array_base unique_node_indices;   // index_count: those nodes, ascending
};

// Compresses the indices of `node_indices` (one-dimensional, or one row per element). Outputs
// given with the right shape are filled in place; others are made on the indices' device.
NodeIndexTable compress_node_indices(int32_t node_count, const array_base& node_indices,
                                     const array_base* node_offsets = nullptr,
                                     const array_base* sorted_array_indices = nullptr,
                                     const array_base* unique_node_count = nullptr,
                                     const array_base* unique_node_indices = nullptr);

}  // namespace rz::fem
