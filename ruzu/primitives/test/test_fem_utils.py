"""Node-index compression of ruzu._src.fem.utils against NumPy, on the CPU and the Metal device."""

import numpy as np
import pytest

import ruzu as rz
from ruzu._src.fem import utils as fem_utils


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
@pytest.mark.parametrize("node_count,shape", [(0, (0,)), (1, (3,)), (10, (7, 4)), (1000, (600,))])
def test_node_ranges_list_every_occurrence(device, node_count, shape):
    rng = np.random.default_rng(node_count)
    indices = rng.integers(-2, node_count + 2, shape).astype(np.int32)
    indices.flat[:1] = fem_utils.NULL_NODE_INDEX if indices.size else indices.flat[:1]
    offsets, sorted_idx, count, unique = fem_utils.compress_node_indices(
        node_count, rz.array(indices, device=device), return_unique_nodes=True)
    offsets = offsets.numpy()
    assert offsets.shape == (node_count + 1,)
    flat = indices.ravel()
    for node in range(node_count):
        got = sorted_idx.numpy()[offsets[node]:offsets[node + 1]]
        assert got.tolist() == np.flatnonzero(flat == node).tolist()
    present = np.unique(flat[(flat >= 0) & (flat < node_count)])
    assert count.numpy()[0] == len(present)
    assert unique.numpy()[:len(present)].tolist() == present.tolist()


def test_outputs_of_the_right_shape_are_filled_in_place():
    indices = rz.array(np.array([2, 0, 2], dtype=np.int32))
    mine = rz.zeros(4, dtype=rz.int32)
    wrong = rz.zeros(3, dtype=rz.int32)
    offsets, sorted_idx = fem_utils.compress_node_indices(3, indices, node_offsets=mine,
                                                          sorted_array_indices=wrong)
    assert offsets is mine and mine.numpy().tolist() == [0, 1, 1, 3]
    assert sorted_idx is not wrong and sorted_idx.shape == (6,)
    assert wrong.numpy().tolist() == [0, 0, 0]
