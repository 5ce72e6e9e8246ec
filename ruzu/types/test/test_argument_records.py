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


@pytest.mark.parametrize(
    "shape, dtype, strides",
    [((2, 3, 4), T.float32, (48, 16, 4)), ((5,), T.float64, (8,)), ((4, 0, 2), T.float32, (0, 8, 4)),
     ((2, 2), T.vec3f, (24, 12))],
)
def test_strides_from_shape(shape, dtype, strides):
    assert T.strides_from_shape(shape, dtype) == strides


@pytest.mark.parametrize(
    "shape, message",
    [((1, 2147483648), "Array shapes must not exceed the maximum representable value of a signed 32-bit integer, got 2147483648 in dimension 1."),
     ((3, -1), "Array shapes must be non-negative, got -1 in dimension 1")],
)
def test_check_array_shape(shape, message):
    assert T.check_array_shape((2, 2147483647)) is None
    with pytest.raises(ValueError) as e:
        T.check_array_shape(shape)
    assert e.value.args[0] == message


def test_array_record_from_an_array_interface():
    a = np.zeros((4, 3), dtype=np.float32)
    rec = T.array_ctype_from_interface(a.__array_interface__, T.vec3f, owner=a)
    assert rec.data == a.ctypes.data and rec.ndim == 1 and rec.shape[:1] == [4] and rec.strides[:1] == [12]
    assert rec._ref is a
    plain = T.array_ctype_from_interface(a.__array_interface__)
    assert plain.ndim == 2 and plain.shape[:2] == [4, 3] and plain.strides[:2] == [12, 4]
    single = T.array_ctype_from_interface(np.zeros(3, np.float32).__array_interface__, T.vec3f)
    assert single.shape[:1] == [1] and single.strides[:1] == [4]


@pytest.mark.parametrize(
    "source, dtype, start",
    [
        (np.zeros((4, 3), np.float64), T.vec3f, "Could not convert array interface with typestr='<f8' to Ruzu array with dtype="),
        (np.zeros((4, 2), np.float32), T.vec3f, "Could not convert array interface with shape (4, 2) to Ruzu array with dtype="),
        (np.zeros((4, 6), np.float32)[:, ::2], T.vec3f, "Could not convert array interface with shape (4, 3) to Ruzu array with dtype="),
        (np.zeros(4, np.int32), T.float32, "Could not convert array interface with typestr='<i4' to Ruzu array with dtype="),
    ],
)
def test_array_interface_mismatches(source, dtype, start):
    with pytest.raises(RuntimeError) as e:
        T.array_ctype_from_interface(source.__array_interface__, dtype)
    assert e.value.args[0].startswith(start)
