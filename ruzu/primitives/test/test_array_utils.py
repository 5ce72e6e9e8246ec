"""Scan, radix sort and run-length encoding of ruzu._src.utils and ruzu._src.gpu_primitives
against NumPy, on the CPU and on the Metal device."""

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import gpu_primitives as gp
from ruzu._src import utils

DEVICES = ["cpu", "metal:0"]
SIZES = [0, 1, 255, 257, 4099]


def arr(values, dtype, device):
    return rz.array(np.asarray(values), dtype=dtype, device=device)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("dtype,np_dtype", [(rz.int32, np.int32), (rz.float64, np.float64),
                                            (rz.float32, np.float32), (rz.int64, np.int64)])
def test_array_scan_matches_numpy(device, n, dtype, np_dtype):
    values = np.random.default_rng(n).integers(-20, 20, n).astype(np_dtype)
    src = arr(values, dtype, device)
    for inclusive in (True, False):
        dst = rz.zeros(n, dtype=dtype, device=device)
        assert utils.array_scan(src, dst, inclusive) is None
        expected = np.cumsum(values, dtype=np_dtype)
        if not inclusive:
            expected = np.concatenate([[0], expected[:-1]]).astype(np_dtype)[:n]
        np.testing.assert_allclose(dst.numpy(), expected, rtol=1e-5)


def test_array_scan_walks_vectors_per_component_and_views_by_stride():
    src = rz.array(np.arange(12, dtype=np.float32).reshape(4, 3), dtype=rz.vec3f)
    dst = rz.zeros(4, dtype=rz.vec3f)
    utils.array_scan(src, dst)
    np.testing.assert_array_equal(dst.numpy(), np.cumsum(np.arange(12).reshape(4, 3), axis=0))
    base = rz.array(np.arange(10, dtype=np.int32))
    out = rz.zeros(10, dtype=rz.int32)
    utils.array_scan(base[::2], out[::2])
    assert out.numpy().tolist() == [0, 0, 2, 0, 6, 0, 12, 0, 20, 0]
    grid = rz.array(np.arange(1, 7, dtype=np.int32).reshape(2, 3))
    flat = rz.zeros((2, 3), dtype=rz.int32)
    utils.array_scan(grid, flat, False)
    assert flat.numpy().ravel().tolist() == [0, 1, 3, 6, 10, 15]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("key_type,np_key", [(rz.int32, np.int32), (rz.float32, np.float32),
                                             (rz.uint64, np.uint64)])
def test_radix_sort_pairs_is_a_stable_sort(device, n, key_type, np_key):
    rng = np.random.default_rng(n + 1)
    keys = rng.integers(0 if np_key == np.uint64 else -50, 50, 2 * n).astype(np_key)
    values = np.arange(2 * n, dtype=np.int32)
    k = arr(keys, key_type, device)
    v = arr(values, rz.int32, device)
    utils.radix_sort_pairs(k, v, n)
    order = np.argsort(keys[:n], kind="stable")
    np.testing.assert_array_equal(k.numpy()[:n], keys[:n][order])
    np.testing.assert_array_equal(v.numpy()[:n], values[:n][order])


@pytest.mark.parametrize("call,message", [
    (lambda: utils.array_scan(rz.zeros(3, dtype=rz.int32), rz.zeros(3, dtype=rz.int32,
                                                                     device="metal:0")),
     "In and out array storage devices do not match (cpu vs metal:0)"),
    (lambda: utils.array_scan(rz.zeros(3, dtype=rz.int32), rz.zeros(4, dtype=rz.int32)),
     "In and out array storage sizes do not match (3 vs 4)"),
    (lambda: utils.array_scan(rz.zeros(3, dtype=rz.mat22f), rz.zeros(3, dtype=rz.mat22f)),
     "Unsupported data type: mat22f"),
    (lambda: utils.array_scan(rz.zeros(3, dtype=rz.uint8), rz.zeros(3, dtype=rz.uint8)),
     "Unsupported data type: uint8"),
    (lambda: utils.radix_sort_pairs(rz.zeros(4, dtype=rz.int32), rz.zeros(4, dtype=rz.int32), 3),
     "Keys and values array storage must be large enough to contain 2*count elements"),
    (lambda: utils.radix_sort_pairs(rz.zeros(4, dtype=rz.float32), rz.zeros(4, dtype=rz.int32), 1,
                                    0, 33),
     "Invalid radix sort bit range [0, 33) for 32-bit keys"),
    (lambda: utils.radix_sort_pairs(rz.zeros(4, dtype=rz.int32), rz.zeros(4, dtype=rz.int32), 1,
                                    2.0),
     "begin_bit and end_bit must be integers"),
    (lambda: utils.radix_sort_pairs(rz.zeros(4, dtype=rz.int32), rz.zeros(4, dtype=rz.float16),
                                    1),
     "Unsupported keys and values data types: int32, float16"),
    (lambda: utils.radix_sort_pairs(rz.zeros(4, dtype=rz.int16), rz.zeros(4, dtype=rz.int32), 1),
     "Unsupported keys and values data types: int16, int32"),
])
def test_refusals_name_the_offending_values(call, message):
    with pytest.raises(RuntimeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", SIZES)
def test_runlength_encode_matches_numpy(device, n):
    values = np.sort(np.random.default_rng(n + 2).integers(-3, 3, n)).astype(np.int32)
    run_values = rz.zeros(n, dtype=rz.int32, device=device)
    run_lengths = rz.zeros(n, dtype=rz.int32, device=device)
    runs = utils.runlength_encode(arr(values, rz.int32, device), run_values, run_lengths)
    heads = np.flatnonzero(np.diff(values, prepend=values[:1] - 1)) if n else np.array([], int)
    assert runs == len(heads)
    np.testing.assert_array_equal(run_values.numpy()[:runs], values[heads])
    np.testing.assert_array_equal(run_lengths.numpy()[:runs], np.diff(np.append(heads, n)))
    count = rz.full(1, 7, dtype=rz.int32, device=device)
    result = utils.runlength_encode(arr(values, rz.int32, device), run_values, run_lengths, count)
    assert result is count and count.numpy()[0] == len(heads)


def test_runlength_encode_separates_equal_values_that_are_not_neighbours():
    run_values = rz.zeros(4, dtype=rz.int32, device="metal:0")
    run_lengths = rz.zeros(4, dtype=rz.int32, device="metal:0")
    values = rz.array(np.array([3, 3, 5, 3], dtype=np.int32), device="metal:0")
    assert utils.runlength_encode(values, run_values, run_lengths) == 3
    assert run_values.numpy()[:3].tolist() == [3, 5, 3]
    assert run_lengths.numpy()[:3].tolist() == [2, 1, 1]
    with pytest.raises(RuntimeError, match="^value_count must be non-negative, got -1$"):
        utils.runlength_encode(values, run_values, run_lengths, None, -1)
    with pytest.raises(RuntimeError, match="^run_count array must be of type int32$"):
        utils.runlength_encode(values, run_values, run_lengths, rz.zeros(1, dtype=rz.int64,
                                                                          device="metal:0"))


def test_primitive_module_frame():
    assert gp._RADIX == 16 and gp._GROUP == 256 and gp._INT_MIN == -2147483648
    assert gp.enabled(rz.get_device("metal:0")) is True
    assert gp.enabled(rz.get_device("cpu")) is False
    assert gp._simd_round(0) == 0 and gp._simd_round(1) == 32 and gp._simd_round(33) == 64
    assert set(gp._scan_kernels) == {rz.int32, rz.float32}
    for name, symbols in gp._kernel_symbols.items():
        assert symbols["cpu"] == symbols["metal"] == name + "_" + symbols["hash"][:8]
        assert len(symbols["access"]) == len(getattr(gp, name).arg_names)
    assert gp._kernel_symbols["_radix_hist"]["cpu"] == "_radix_hist_cfd88dc5"
    from ruzu._src import shader_archive_index

    library = shader_archive_index._core()
    for symbols in gp._kernel_symbols.values():
        assert symbols["backward"] is True and symbols["metal_backward"] is True
        getattr(library, symbols["cpu"] + "_cpu_forward")
        getattr(library, symbols["cpu"] + "_cpu_backward")
    assert gp.scan_supported(rz.zeros(3, dtype=rz.int32))
    assert not gp.scan_supported(rz.zeros(3, dtype=rz.int64))
    assert not gp.scan_supported(rz.zeros((2, 2), dtype=rz.int32))
    assert gp.bsr_from_triplets_supported(3, 3, False, 2, 0)
    assert not gp.bsr_from_triplets_supported(3, 3, True, 4, 0)
    assert not gp.bsr_from_triplets_supported(2147483647, 3, False, 4, 0)
    assert not gp.bsr_from_triplets_supported(3, 3, False, 2, 1)
    assert not gp.bsr_transpose_supported(3, 2147483647, False)
    assert not gp.bsr_transpose_supported(3, 3, True)


def test_scratch_arrays_grow_to_powers_of_two():
    device = rz.get_device("metal:0")
    first = gp._tmp(device, "py_test", 5)
    assert first.shape == (8,) and first.dtype == rz.int32
    assert gp._tmp(device, "py_test", 8) is first
    retired = len(gp._retired)
    assert gp._tmp(device, "py_test", 9).shape == (16,)
    assert len(gp._retired) == retired + 1
    assert gp._tmp(device, "py_test", -3).shape == (16,)
    assert gp._tmp("metal:0", "py_test", 1).ptr != gp._tmp(device, "py_test", 1).ptr
    assert gp._tmp(device, "py_test", 2, rz.float32).dtype == rz.float32


def test_scan_primitive_leaves_the_tail_and_refuses_other_types():
    src = rz.array(np.ones(1000, dtype=np.int32), device="metal:0")
    dst = rz.full(1000, -1, dtype=rz.int32, device="metal:0")
    gp.scan(src, dst, False, n=600)
    assert dst.numpy()[:600].tolist() == list(range(600))
    assert (dst.numpy()[600:] == -1).all()
    empty = rz.zeros(4, dtype=rz.int64, device="metal:0")
    gp.scan(empty, empty, True, 0)  # n = 0: nothing runs
    with pytest.raises(KeyError):
        gp.scan(rz.zeros(4, dtype=rz.int64, device="metal:0"),
                rz.zeros(4, dtype=rz.int64, device="metal:0"), True)


def test_radix_sort_primitive_keeps_value_bits():
    keys = rz.array(np.array([3, -1, 0, -5, 0, 0, 0, 0], dtype=np.int32), device="metal:0")
    bits = np.array([np.nan, -0.0, 1.5, 2.5, 0, 0, 0, 0], dtype=np.float32)
    values = rz.array(bits, device="metal:0")
    gp.radix_sort_pairs(keys, values, 4)
    assert keys.numpy()[:4].tolist() == [-5, -1, 0, 3]
    assert values.numpy()[:4].view(np.uint32).tolist() == bits[[3, 1, 2, 0]].view(
        np.uint32).tolist()


@pytest.mark.parametrize("text,enabled", [(None, True), ("0", True), ("true", True),
                                          (" 1", True), ("1", False)])
def test_host_prims_switch_is_read_once_at_import(text, enabled):
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env.pop("YARVEL_METAL_HOST_PRIMS", None)
    if text is not None:
        env["YARVEL_METAL_HOST_PRIMS"] = text
    script = ("import ruzu as rz; from ruzu._src import gpu_primitives as gp; "
              "print(gp.enabled(rz.get_device('metal:0')), "
              "gp.scan_supported(rz.zeros(2, dtype=rz.int32)))")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout.split()[-2:]
    assert out == [str(enabled), str(enabled)]


def test_primitive_kernels_launch_from_python():
    device = "metal:0"
    values = rz.array(np.array([4, 4, 7, 4], dtype=np.int32), device=device)
    heads = rz.zeros(4, dtype=rz.int32, device=device)
    rz.launch(gp._run_heads, dim=4, inputs=[4, values, heads], device=device)
    assert heads.numpy().tolist() == [1, 0, 1, 1]
