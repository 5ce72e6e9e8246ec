"""Native paths of ruzu._src.sparse against NumPy references, on the CPU and the Metal device."""

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import sparse

DEVICES = ["cpu", "metal:0"]


class Matrix:
    """The members of a BSR matrix the native paths read."""

    def __init__(self, device, nrow, ncol, offsets, columns, values=None, row_counts=None,
                 scalar_type=rz.float32, block_size=1):
        self.device = rz.get_device(device)
        self.nrow, self.ncol, self.block_size, self.scalar_type = nrow, ncol, block_size, scalar_type
        self.offsets = rz.array(np.asarray(offsets, dtype=np.int32), device=device)
        self.columns = rz.array(np.asarray(columns, dtype=np.int32), device=device)
        self.nnz = len(columns)
        self.row_counts = None if row_counts is None else rz.array(
            np.asarray(row_counts, dtype=np.int32), device=device)
        self.scalar_values = None if values is None else rz.array(
            np.asarray(values, dtype=np.float32), device=device)
        self.refreshed = 0

    def _refresh_nnz_transfer_if_pending(self):
        self.refreshed += 1


def test_module_tables():
    assert sparse.BSR_STATUS_SUCCESS == 0 and sparse._BSR_STATUS_ROW_CAPACITY_EXCEEDED == 1
    assert sparse._bsr_scalar_type_codes == {rz.float32: 0, rz.float64: 1}
    assert sparse._zero_value_masks[rz.float32] == 2147483647
    assert sparse._zero_value_masks[rz.int32] == 4294967295
    assert sparse._zero_value_masks[rz.float16] == 32767


@pytest.mark.parametrize("device", DEVICES)
def test_triplets_merge_duplicates_and_drop_out_of_range(device):
    dest = Matrix(device, 3, 4, [0] * 4, [0] * 4)
    rows = rz.array(np.array([0, 0, 2, 1], dtype=np.int32), device=device)
    cols = rz.array(np.array([1, 1, 0, 5], dtype=np.int32), device=device)
    sto = rz.zeros(4, dtype=rz.int32, device=device)
    sti = rz.zeros(4, dtype=rz.int32, device=device)
    sparse._bsr_set_from_triplets_native(dest, rows, cols, None, None, 4, 0, False, sto, sti,
                                         dest.offsets, None, dest.columns)
    assert dest.offsets.numpy().tolist() == [0, 1, 1, 2]
    assert dest.columns.numpy()[:2].tolist() == [1, 0]
    assert sto.numpy()[:2].tolist() == [2, 3]
    assert sorted(sti.numpy()[:2].tolist()) == [0, 1] and sti.numpy()[2] == 2
    assert dest.refreshed == 1


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", [0, 1, 500])
def test_triplets_match_a_numpy_reference(device, n):
    rng = np.random.default_rng(n)
    nrow, ncol = 13, 11
    rows_np = rng.integers(-1, nrow + 1, n).astype(np.int32)
    cols_np = rng.integers(-1, ncol + 1, n).astype(np.int32)
    values_np = rng.choice([0.0, -0.0, 1.0], n).astype(np.float32)
    dest = Matrix(device, nrow, ncol, [7] * (nrow + 1), [0] * max(n, 1))
    offsets = dest.offsets
    sparse._bsr_set_from_triplets_native(
        dest, rz.array(rows_np, device=device), rz.array(cols_np, device=device),
        rz.array(values_np, device=device), None, n, 0x7FFFFFFF, False, None, None, offsets,
        None, dest.columns)
    keep = ((rows_np >= 0) & (rows_np < nrow) & (cols_np >= 0) & (cols_np < ncol)
            & (values_np.view(np.uint32) & 0x7FFFFFFF != 0))
    blocks = sorted(set(zip(rows_np[keep].tolist(), cols_np[keep].tolist())))
    expected_offsets = np.searchsorted([r for r, _ in blocks], np.arange(nrow + 1))
    assert offsets.numpy().tolist() == expected_offsets.tolist()
    assert dest.columns.numpy()[:len(blocks)].tolist() == [c for _, c in blocks]


def test_empty_triplet_list_zeroes_unless_masked():
    dest = Matrix("cpu", 2, 2, [5, 5, 5], [3])
    counts = rz.full(2, 4, dtype=rz.int32)
    none = rz.zeros(0, dtype=rz.int32)
    sparse._bsr_set_from_triplets_native(dest, none, none, None, None, 0, 0, True, None, None,
                                         dest.offsets, counts, dest.columns)
    assert dest.offsets.numpy().tolist() == [5, 5, 5]
    sparse._bsr_set_from_triplets_native(dest, none, none, None, None, 0, 0, False, None, None,
                                         dest.offsets, counts, dest.columns)
    assert dest.offsets.numpy().tolist() == [0, 0, 0] and counts.numpy().tolist() == [0, 0]
    assert dest.columns.numpy().tolist() == [3]


@pytest.mark.parametrize("device", DEVICES)
def test_compression_in_place_sorts_merges_and_sums(device):
    src = Matrix(device, 1, 8, [0, 4], [5, 2, 5, 9], values=[1.0, 2.0, 3.0, 4.0],
                 row_counts=[4])
    assert sparse._bsr_try_native_compress_inplace(src, False) is None
    assert src.columns.numpy()[:2].tolist() == [2, 5]
    assert src.scalar_values.numpy()[:2].tolist() == [2.0, 4.0]
    assert src.row_counts.numpy().tolist() == [2]


def test_compression_declines_with_its_reasons():
    half = Matrix("cpu", 1, 2, [0, 1], [0], scalar_type=rz.float16)
    assert sparse._bsr_try_native_compress_inplace(half, True) == (
        "requires native in-place compression support for scalar types float32 and float64, "
        "got float16")
    boolean = Matrix("cpu", 1, 2, [0, 1], [0], scalar_type=rz.bool)
    assert sparse._bsr_try_native_compress_indices_inplace(boolean, None, True).endswith(
        "with a zero mask, got bool")
    plain = Matrix("cpu", 1, 2, [0, 1], [0])
    assert sparse._bsr_try_native_compress_indices_inplace(plain, None, True) == (
        "requires values for numerical zero pruning")
    assert sparse._bsr_try_native_compress_indices_inplace(plain, None, False, True) is None
    assert plain.refreshed == 1


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("nnz", [0, 1, 300])
def test_transposed_topology_matches_numpy(device, nnz):
    rng = np.random.default_rng(nnz)
    nrow, ncol = 17, 9
    rows = np.sort(rng.integers(0, nrow, nnz))
    cols = rng.integers(0, ncol, nnz).astype(np.int32)
    offsets = np.searchsorted(rows, np.arange(nrow + 1)).astype(np.int32)
    src = Matrix(device, nrow, ncol, offsets, cols if nnz else [0])
    src.nnz = nnz
    size = max(nnz, 1)
    t_offsets = rz.zeros(ncol + 1, dtype=rz.int32, device=device)
    t_columns = rz.zeros(size, dtype=rz.int32, device=device)
    block_map = rz.zeros(2 * size, dtype=rz.int32, device=device)
    sparse._bsr_transpose_topology(src, t_offsets, None, t_columns, block_map)
    order = np.lexsort((rows, cols))
    assert t_offsets.numpy().tolist() == np.searchsorted(cols[order],
                                                         np.arange(ncol + 1)).tolist()
    assert t_columns.numpy()[:nnz].tolist() == rows[order].tolist()
    assert block_map.numpy()[:nnz].tolist() == order.tolist()


def test_host_call_runs_at_once_outside_a_capture():
    seen = []
    assert sparse._bsr_host_call(rz.get_device("cpu"), lambda a, b: seen.append((a, b)) or 7,
                                 1, 2) == 7
    assert sparse._bsr_host_call(rz.get_device("metal:0"), lambda: 8) == 8
    assert seen == [(1, 2)]


@pytest.mark.parametrize("device", DEVICES)
def test_bsr_matrix_transpose_from_python(device):
    src = sparse.BsrMatrix(2, 3, (1, 2), rz.float32, device)
    src._ensure_fits(2)
    src.offsets.assign(np.array([0, 1, 2], dtype=np.int32))
    src.columns.assign(np.array([2, 0], dtype=np.int32))
    src.scalar_values.assign(np.array([[[1, 2]], [[3, 4]]], dtype=np.float32))
    dest = sparse.BsrMatrix(1, 1, (2, 1), rz.float32, device)
    sparse.bsr_set_transpose(dest, 2.0 * src)
    assert (dest.nrow, dest.ncol, dest.nnz) == (3, 2, 2)
    assert dest.offsets.numpy().tolist() == [0, 1, 1, 2]
    assert dest.columns.numpy()[:2].tolist() == [1, 0]
    assert dest.scalar_values.numpy()[:2].reshape(2, 2).tolist() == [[6, 8], [2, 4]]
    assert dest.scalar_type is rz.float32 and dest.row_counts is None
    with pytest.raises(ValueError, match="^Unsupported topology policy: Compact$"):
        sparse.bsr_set_transpose(dest, src, "Compact")
