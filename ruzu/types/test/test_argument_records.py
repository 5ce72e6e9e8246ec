import ctypes

import numpy as np
import pytest

import ruzu._src.types as T


def test_constants():
    assert (T.ARRAY_MAX_DIMS, T.LAUNCH_MAX_DIMS) == (4, 4)
    assert (T.ARRAY_TYPE_REGULAR, T.ARRAY_TYPE_INDEXED, T.ARRAY_TYPE_FABRIC, T.ARRAY_TYPE_FABRIC_INDEXED) == (0, 1, 2, 3)
    assert T.ARRAY_FLAG_RETAIN_GRAD == 1
    assert (T.INT_WIDTH, T.SLICE_BEGIN, T.SLICE_END) == (32, 2147483647, -2147483648)


@pytest.mark.parametrize(
    "dim, cls, shape, size",
    [(7, "launch_bounds_1d_t", [7], 7), ([2, 3, 4], "launch_bounds_3d_t", [2, 3, 4], 24),
     ((2, 3, 4), "launch_bounds_3d_t", [2, 3, 4], 24), ((1, 2, 3, 4), "launch_bounds_4d_t", [1, 2, 3, 4], 24)],
)
def test_launch_bounds(dim, cls, shape, size):
    b = T.launch_bounds_t(dim)
    assert type(b).__name__ == cls and b.shape == shape and b.size == size and b.coord_mult == 1
    raw = bytes(memoryview(b))
    assert np.frombuffer(raw[: 4 * len(shape)], np.uint32).tolist() == shape
    offset = 8 if len(shape) <= 2 else 16
    assert np.frombuffer(raw[offset:offset + 16], np.uint64).tolist() == [size, 1]


def test_launch_bounds_sizes_and_failures():
    assert [memoryview(c((1,) * d)).nbytes for d, c in T._launch_bounds_classes.items()] == [24, 24, 32, 32]
    for dim, n in [((), 0), ((1, 2, 3, 4, 5), 5)]:
        with pytest.raises(ValueError) as e:
            T.launch_bounds_t(dim)
        assert e.value.args[0] == f"Unsupported launch bounds dimensionality: {n}"
    made = T._make_launch_bounds_class(2)
    assert made.__name__ == "launch_bounds_2d_t" and made is not T._make_launch_bounds_class(2)


def test_array_record_layout_matches_its_numpy_description():
    rec = T.array_t(data=0x1000, grad=0x2000, ndim=2, shape=(3, 5), strides=(20, 4), flags=1)
    assert rec.shape == [3, 5, 0, 0] and rec.strides == [20, 4, 0, 0]
    desc = T.array_t.numpy_dtype()
    assert desc is T.array_t._numpy_dtype_
    assert desc["offsets"] == [0, 8, 16, 32, 48, 50] and desc["itemsize"] == 56
    packed = np.frombuffer(bytes(memoryview(rec)), dtype=np.dtype(desc))[0]
    assert packed["data"] == 0x1000 and packed["grad"] == 0x2000
    assert packed["shape"].tolist() == [3, 5, 0, 0] and packed["ndim"] == 2 and packed["flags"] == 1
    assert rec.numpy_value() == (0x1000, 0x2000, [3, 5, 0, 0], [20, 4, 0, 0], 2, 1)
    assert memoryview(T.array_t()).tobytes() == bytes(56)


def test_indexed_and_shape_records():
    desc = T.indexedarray_t._numpy_dtype_
    assert desc["formats"][0] is T.array_t._numpy_dtype_
    assert desc["offsets"] == [0, 56, 88] and desc["itemsize"] == 104
    empty = T.indexedarray_t(None, [None, None], (3, 4))
    assert empty.data.ndim == 2 and empty.indices == [0, 0, 0, 0] and empty.shape == [0, 0, 0, 0]
    assert memoryview(T.shape_t()).tobytes() == bytes(16) and T.shape_t().dims == [0, 0, 0, 0]

    class Indices:
        ptr = 0x4000

    class Array:
        def __ctype__(self):
            return T.array_t(data=0x3000, ndim=2, shape=(8, 9), strides=(36, 4))

    rec = T.indexedarray_t(Array(), [Indices(), None], (5, 9))
    assert rec.indices == [0x4000, 0, 0, 0] and rec.shape == [5, 9, 0, 0]
    assert rec.numpy_value()[0][0] == 0x3000


@pytest.mark.parametrize(
    "start, stop, step, n, wrap, length",
    [
        (T.SLICE_BEGIN, T.SLICE_END, 1, 5, False, 5),
        (T.SLICE_BEGIN, T.SLICE_END, -1, 5, False, 5),
        (1, 4, 2, 5, False, 2),
        (-2, T.SLICE_END, 1, 5, True, 2),
        (4, 1, 1, 5, False, 0),
        (-10, 10, 3, 5, False, 4),  # unwrapped, the start stays at -5
    ],
)
def test_slice_lengths(start, stop, step, n, wrap, length):
    s = T.slice_t(start, stop, step)
    assert s.get_length(n, wrap) == length
    assert s.start_omitted is False and s.stop_omitted is False


def test_slice_step_zero_and_codegen_records():
    with pytest.raises(RuntimeError, match=r"^Vector slice step 0 is invalid\.$"):
        T.slice_t(0, 1, 0).get_length(3)
    assert T.slice_t._rz_native_name_ == "slice_t"
    t = T.tuple_t((T.float32,), (1.0,))
    assert t.types == (T.float32,) and t.values == (1.0,)
    assert T.pointer_t(T.vec3).dtype is T.vec3
