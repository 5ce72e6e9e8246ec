import ctypes

import numpy as np
import pytest

import ruzu._src.types as T

M23 = T.matrix((2, 3), T.float32)
M22 = T.matrix((2, 2), T.float32)


def m():
    return M23(1, 2, 3, 4, 5, 6)


def rows(value):
    return [list(r) for r in value]


def test_factory_attributes_and_memoisation():
    M = T.matrix((3, 3), T.float32)
    assert T.matrix((3, 3), T.float32) is M
    assert T.matrix((3, 3), float) is not M and T.matrix((3, 3), float)._rz_scalar_type_ is T.float32
    assert M._length_ == 9 and M._shape_ == (3, 3) and M._rz_type_params_ == (3, 3, T.float32)
    assert M._rz_type_args_ == {"shape": (3, 3), "dtype": T.float32}
    assert M._rz_row_type_ is T.vector(3, T.float32) and M._rz_col_type_ is T.vector(3, T.float32)
    H = T.matrix((2, 3), T.float16)
    assert H._type_ is ctypes.c_uint16 and H._rz_row_type_ is T.vector(3, T.float16)
    assert H._rz_col_type_ is T.vector(2, T.float16) and H._rz_is_bit_converted_
    G = T.matrix((3, T.Any), T.Float)
    assert G._length_ == 0 and G._shape_ == (0, 0) and G._rz_type_params_ == (3, T.Any, T.Float)
    assert G._rz_row_type_ is T.vector(0, T.Float) and G._rz_col_type_ is T.vector(3, T.Float)
    assert T.matrix((0, 3), T.float32)._shape_ == (0, 0)


@pytest.mark.parametrize(
    "shape, message",
    [
        ((3,), "Matrix shape must have exactly two dimensions, got 1 dimension in shape (3,)"),
        ((3, 3, 3), "Matrix shape must have exactly two dimensions, got 3 dimensions in shape (3, 3, 3)"),
    ],
)
def test_factory_shape_errors(shape, message):
    with pytest.raises(ValueError) as e:
        T.matrix(shape, T.float32)
    assert e.value.args[0] == message
    with pytest.raises(TypeError):
        T.matrix([2, 2], T.float32)  # not hashable


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), [[0, 0], [0, 0]]),
        ((5,), [[5, 5], [5, 5]]),
        ((1, 2, 3, 4), [[1, 2], [3, 4]]),
        (([1, 2], [3, 4]), [[1, 2], [3, 4]]),
        (([[1, 2], [3, 4]],), [[1, 2], [3, 4]]),
        ((np.array([[1, 2], [3, 4]]),), [[1, 2], [3, 4]]),
        ((T.vec2(1, 2), T.vec2(3, 4)), [[1, 2], [3, 4]]),
        ((T.matrix(shape=(2, 2), dtype=T.float32)(1, 2, 3, 4),), [[1, 2], [3, 4]]),
    ],
)
def test_construction_forms(args, expected):
    assert rows(M22(*args)) == expected


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1, 2, 3], [4, 5]), TypeError, "Invalid argument in matrix constructor, expected row of length 2, got [1, 2, 3]"),
        ((3.5, [1, 2]), TypeError, "Invalid argument in matrix constructor, expected row of length 2, got 3.5"),
        ((1, 2, 3), ValueError, "Invalid number of arguments in matrix constructor, expected 4 elements, got 3"),
        ((T.vec2, T.vec2), TypeError, "Passing vectors to `rz.matrix()` isn't supported, use `rz.matrix_from_rows()` or `rz.matrix_from_cols()` instead."),
    ],
)
def test_construction_failures(args, error, message):
    with pytest.raises(error) as e:
        M22(*args)
    assert e.value.args[0] == message


def test_single_column_takes_elements_and_len_is_rows():
    assert rows(T.matrix((2, 1), T.float32)(7, 8)) == [[7], [8]]
    assert len(m()) == 2
    assert T.matrix((3, T.Any), T.Float)(1.0)._length_ == 0


def test_rows_and_columns():
    v = m()
    assert list(v.get_row(-2)) == [1, 2, 3] and list(v.get_row(1)) == [4, 5, 6]
    assert list(v.get_col(1)) == [2, 5] and v.get_col(1)._length_ == 2
    row = v.get_row(0)
    row[0] = 9
    assert v[0, 0] == 1.0
    v.set_row(0, 2)
    v.set_col(2, [7, 8])
    assert rows(v) == [[2, 2, 7], [4, 5, 8]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda v: v.get_row(2), IndexError, "Invalid row index"),
        (lambda v: v.get_row(-3), IndexError, "Invalid row index"),
        (lambda v: v.get_col(3), IndexError, "Invalid column index"),
        (lambda v: v.set_col(3, 1), IndexError, "Invalid col index"),
        (lambda v: v.set_row(0, None), TypeError, "Expected to assign a slice from a sequence of values but got `NoneType` instead"),
        (lambda v: v.set_row(0, True), TypeError, "Expected to assign a slice from a sequence of values but got `bool` instead"),
        (lambda v: v.set_row(0, [1, 2]), ValueError, None),
        (lambda v: v.get_row(1.0), TypeError, None),
    ],
)
def test_row_and_column_failures(call, error, message):
    v = m()
    with pytest.raises(error) as e:
        call(v)
    if message:
        assert e.value.args[0] == message
    assert rows(v) == [[1, 2, 3], [4, 5, 6]]


def test_half_rows_round_trip():
    h = T.matrix((2, 3), T.float16)(1, 2, 3, 4, 5, 6)
    assert h.get_row(0)._rz_scalar_type_ is T.float16 and list(h.get_row(1)) == [4, 5, 6]
    h.set_row(0, [0.5, 1.5, 2.5])
    assert list(h.get_row(0)) == [0.5, 1.5, 2.5]
    h.set_row(1, (x for x in (1.0, 2.0, 3.0)))
    assert list(h.get_row(1)) == [1.0, 2.0, 3.0]
    assert np.frombuffer(h, np.uint16)[0] == T.float_to_half_bits(0.5)


@pytest.mark.parametrize(
    "key, expected",
    [
        ((1, 2), 6.0),
        ((-1, -3), 4.0),
        ((0, slice(None)), [1, 2, 3]),
        ((slice(None), 1), [2, 5]),
        ((1, slice(None, None, -1)), [6, 5, 4]),
        ((slice(0, 2), slice(1, 3)), [[2, 3], [5, 6]]),
        ((slice(None), slice(None)), [[1, 2, 3], [4, 5, 6]]),
        (1, [4, 5, 6]),
        (True, [4, 5, 6]),
        (slice(None, None, -1), [[4, 5, 6], [1, 2, 3]]),
    ],
)
def test_indexing_reads(key, expected):
    got = m()[key]
    if isinstance(expected, float):
        assert type(got) is float and got == expected
    elif isinstance(expected[0], list):
        assert rows(got) == expected
    else:
        assert list(got) == expected


def test_empty_row_run_and_scalar_element_types():
    empty = m()[5:9]
    assert type(empty) is T.matrix((0, 3), T.float32)
    assert type(T.mat22d(1, 2, 3, 4)[0, 0]) is T.float64
    assert type(T.mat22h(1, 2, 3, 4)[0, 0]) is T.float16
    assert type(T.matrix((2, 2), bool)(1, 0, 0, 1)[0, 0]) is bool


@pytest.mark.parametrize(
    "key, error, message",
    [
        ((0, 0, 0), KeyError, "Invalid key, expected one or two indices, got 3"),
        ((0,), KeyError, "Invalid key, expected one or two indices, got 1"),
        ([0, 1], KeyError, "Invalid key [0, 1], expected int or pair of ints"),
        (1.0, KeyError, "Invalid key 1.0, expected int or pair of ints"),
        (Ellipsis, KeyError, "Invalid key Ellipsis, expected int or pair of ints"),
    ],
)
def test_indexing_key_failures(key, error, message):
    with pytest.raises(error) as e:
        m()[key]
    assert e.value.args[0] == message
    with pytest.raises(error):
        m()[key] = 1


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ((0, 0), 9, [[9, 2, 3], [4, 5, 6]]),
        ((0, slice(None)), 7, [[7, 7, 7], [4, 5, 6]]),
        ((slice(None), 0), (8, 9), [[8, 2, 3], [9, 5, 6]]),
        ((slice(0, 2), slice(0, 2)), 0, [[0, 0, 3], [0, 0, 6]]),
        ((slice(0, 2), slice(0, 2)), np.array([[1, 2], [3, 4]]), [[1, 2, 3], [3, 4, 6]]),
        ((slice(0, 2), slice(0, 2)), M22(1, 2, 3, 4), [[1, 2, 3], [3, 4, 6]]),
        (slice(0, 1), [[7, 8, 9]], [[7, 8, 9], [4, 5, 6]]),
        (slice(None), 1.5, [[1.5] * 3, [1.5] * 3]),
        (1, [0, 0, 0], [[1, 2, 3], [0, 0, 0]]),
    ],
)
def test_indexing_writes(key, value, expected):
    v = m()
    v[key] = value
    assert rows(v) == expected


@pytest.mark.parametrize(
    "key, value, error, message",
    [
        ((0, 0), [1.0], RuntimeError, "The provided value is expected to be a scalar but got an object of shape (1,) instead"),
        ((0, 0), "x", TypeError, "Expected to assign a `float32` value but got `str` instead"),
        ((0, slice(0, 2)), [1, 2, 3], RuntimeError, "The length of the provided vector (3) isn't compatible with the given slice (expected 2)"),
        ((0, slice(None)), [[1, 2, 3]], RuntimeError, "The provided value is expected to be a 1D vector but got an object of shape (1, 3) instead"),
        ((slice(0, 2), slice(0, 2)), [1, 2], RuntimeError, "The provided value is expected to be a 2D matrix but got an object of shape (2,) instead"),
        ((slice(0, 2), slice(0, 2)), [[1, 2], [3, 4]], TypeError, None),
        (slice(0, 1), [1, 2, 3], RuntimeError, "The shape of the provided matrix ((3,)) isn't compatible with the given slice (expected (1, 3))"),
        (slice(0, 1), [[1, 2], [3]], ValueError, "Ragged array: expected length 2 at depth 1, got 1."),
    ],
)
def test_indexing_write_failures_leave_the_matrix(key, value, error, message):
    v = m()
    with pytest.raises(error) as e:
        v[key] = value
    if message:
        assert e.value.args[0] == message
    assert rows(v) == [[1, 2, 3], [4, 5, 6]]


def test_half_element_write_reads_back_a_half_scalar():
    h = T.mat22h()
    h[0, 0] = 0.5
    assert np.frombuffer(h, np.uint16)[0] == 0x3800
    assert type(h[0, 0]) is T.float16 and h[0, 0] == 0.5


def test_text_and_equality():
    assert str(T.mat22(1, 0, 0, 1)) == "[[1.0, 0.0],\n [0.0, 1.0]]"
    assert str(T.matrix((1, 2), T.float32)(1, 2)) == "[[1.0, 2.0]]"
    v = m()
    assert v == [[1, 2, 3], [4, 5, 6]] and v == np.array([[1, 2, 3], [4, 5, 6]])
    assert v == (T.vec3(1, 2, 3), T.vec3(4, 5, 6))
    assert not (v == [[1, 2, 3], [4, 5]]) and not (v == 5)
    assert not (T.matrix((3, 1), T.float32)(1, 2, 3) == [1, 2, 3])
    assert repr(v).startswith("<ruzu._src.types.matrix.<locals>.mat_t object at")
    with pytest.raises(TypeError):
        hash(v)


def test_from_cols_and_rows():
    a, b = T.vec3(1, 2, 3), T.vec3(4, 5, 6)
    cols = T.matrix_from_cols(a, b)
    assert type(cols) is T.matrix(shape=(3, 2), dtype=T.float32)
    assert rows(cols) == [[1, 4], [2, 5], [3, 6]]
    assert rows(T.matrix_from_rows(a, b)) == [[1, 2, 3], [4, 5, 6]]
    assert T.matrix_from_cols(a)._shape_ == (3, 1) and T.matrix_from_rows(a)._shape_ == (1, 3)
    a[0] = 9
    assert cols[0, 0] == 1.0
    h = T.matrix_from_rows(T.vec2h(0.5, 1.5), T.vec2h(2.5, 3.5))
    assert h._rz_scalar_type_ is T.float16 and rows(h) == [[0.5, 1.5], [2.5, 3.5]]


@pytest.mark.parametrize(
    "args, message",
    [
        ((T.vec3(), T.quatf()), "all arguments are expected to be vectors"),
        (([1, 2, 3],), "all arguments are expected to be vectors"),
        ((T.vec3,), "all arguments are expected to be vectors"),
        ((T.vec3(), T.vec2d()), "all vectors are expected to have the same length"),
        ((T.vec3(), T.vec3d()), "all vectors are expected to have the same dtype"),
    ],
)
def test_from_vectors_failures(args, message):
    for build in (T.matrix_from_cols, T.matrix_from_rows):
        with pytest.raises(RuntimeError) as e:
            build(*args)
        assert e.value.args[0] == message
    with pytest.raises(IndexError):
        T.matrix_from_rows()


def test_buffer_is_row_major():
    view = np.asarray(m())
    assert view.shape == (2, 3) and view.dtype == np.float32
    assert view.tolist() == [[1, 2, 3], [4, 5, 6]]
