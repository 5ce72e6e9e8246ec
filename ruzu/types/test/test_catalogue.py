import ctypes

import numpy as np
import pytest

import ruzu._src.types as T


def test_scalar_classes():
    for name, base, ctype in [
        ("float16", T.float_base, ctypes.c_uint16), ("bfloat16", T.float_base, ctypes.c_uint16),
        ("float32", T.float_base, ctypes.c_float), ("float64", T.float_base, ctypes.c_double),
        ("int8", T.int_base, ctypes.c_int8), ("uint64", T.int_base, ctypes.c_uint64),
    ]:
        cls = getattr(T, name)
        assert cls.__bases__ == (base,) and cls._type_ is ctype and cls._length_ == 1
        assert cls.__module__ == "ruzu._src.types"
    assert T.float32.__numpy_dtype__ == np.dtype(np.float32)
    assert not hasattr(T.bfloat16, "__numpy_dtype__")
    assert T.float16.__doc__ == "16-bit half-precision floating-point scalar type."
    assert T.bool.__doc__ == "Boolean scalar type for use in Ruzu kernels and arrays."
    assert T.bool._type_ is ctypes.c_bool and T.bool.__numpy_dtype__ == np.dtype(np.bool_)
    assert {T.int32: 1}[T.int32] == 1


def test_groups():
    assert T.int_types == (T.int8, T.uint8, T.int16, T.uint16, T.int32, T.uint32, T.int64, T.uint64)
    assert T.float_types == (T.float16, T.bfloat16, T.float32, T.float64)
    assert T.scalar_types == T.int_types + T.float_types
    assert T.scalar_and_bool_types == T.scalar_types + (T.bool,)
    assert T.float_cmp_types[:2] == (float, T.float_base)
    assert T.Scalar.__constraints__[:2] == (int, float) and T.Length.__bound__ is int


def test_named_types():
    assert T.vec3f.__name__ == T.vec3f.__qualname__ == "vec3f"
    assert T.vec3f.__module__ == "ruzu._src.types"
    assert T.vec3f.__doc__ == "3D vector with float32 (single-precision) components."
    assert T.mat44h.__doc__ == "4x4 matrix with float16 (half-precision) components."
    assert T.spatial_vectord.__doc__ == "6D spatial vector with float64 components for rigid-body dynamics."
    assert T.spatial_matrixf.__doc__ == "6x6 spatial matrix with float32 components for rigid-body dynamics."
    base = T.vec3f.__bases__[0]
    assert base is T.vector(length=3, dtype=T.float32) and base is not T.vector(3, T.float32)
    assert base.__qualname__ == "vector.<locals>.vec_t" and base.__doc__ is None
    assert T.vec4f.__bases__ == T.quatf.__bases__
    assert T.spatial_vectorf._length_ == 6 and T.spatial_matrixd._length_ == 36
    assert T.spatial_matrixd._shape_ == (6, 6) and T.mat22h._length_ == 4
    for alias, cls in [("vec2", T.vec2f), ("mat44", T.mat44f), ("quat", T.quatf), ("transform", T.transformf),
                       ("spatial_vector", T.spatial_vectorf), ("spatial_matrix", T.spatial_matrixf)]:
        assert getattr(T, alias) is cls


def test_vector_types():
    vt = T.vector_types
    assert type(vt) is tuple and len(vt) == 54
    assert vt[0] is T.vec2b and vt[8] is T.vec2h and vt[18] is T.vec3ul and vt[33] is T.mat22h
    assert vt[42] is T.quath and vt[53] is T.spatial_matrixd and T.vec3 in vt


@pytest.mark.parametrize(
    "t, text",
    [
        (T.vec3f, "vec3f"), (T.vector(3, T.uint8), "vec3ub"), (T.vector(5, T.float32), "vector(length=5, dtype=float32)"),
        (T.mat33d, "mat33d"), (T.spatial_matrixf, "matrix(shape=(6, 6), dtype=float32)"),
        (T.vector(2, bool), "vector(length=2, dtype=ruzu._src.types.bool)"),
        (T.quath, "quath"), (T.transformd, "transformd"), (T.float32, "float32"),
        (float, "float"), (int, "int"), (T.Any, "Any"),
    ],
)
def test_type_repr(t, text):
    assert T.type_repr(t) == text


def test_type_strings_and_short_names():
    assert T.type_typestr(T.float16) == "<f2" and T.type_typestr(T.bfloat16) == "<u2"
    assert T.type_typestr(T.uint8) == "|u1" and T.type_typestr(T.vec3f) == "<f4"
    with pytest.raises(Exception, match="Unknown ctype"):
        T.type_typestr(str)
    assert T.scalar_short_name(T.bfloat16) == "bf" and T.scalar_short_name(T.bool) is None


def test_numpy_maps():
    assert T.np_dtype_to_ruzu_type[np.float32] is T.float32
    assert T.np_dtype_to_ruzu_type[np.dtype(np.bool_)] is T.bool
    assert len(T.np_dtype_to_ruzu_type) == 24
    assert T.ruzu_type_to_np_dtype[T.bfloat16] is np.uint16
    assert T.dtype_from_numpy(np.dtype(np.int16)) is T.int16
    assert T.dtype_to_numpy(T.float64) is np.float64
    assert T.non_atomic_types == (T.int8, T.uint8, T.int16, T.uint16)
    with pytest.raises(TypeError, match=r"^Cannot convert <class 'str'> to a Ruzu type$"):
        T.dtype_from_numpy(str)
    with pytest.raises(TypeError, match="to a NumPy type$"):
        T.dtype_to_numpy(T.vec3f)


def test_type_utilities():
    assert T.type_size_in_bytes(T.int32) == 4 and T.type_size_in_bytes(T.float64) == 8
    assert T.type_size_in_bytes(T.mat33f) == 36
    assert T.type_to_ruzu(float) is T.float32 and T.type_to_ruzu(int) is T.int32
    assert T.type_to_ruzu(bool) is T.bool and T.type_to_ruzu(T.vec3) is T.vec3
    assert T.is_value(1.0) and T.is_value(T.vec3()) and T.is_value(T.bool()) and not T.is_value("x")
    assert T.is_scalar(1) and T.is_scalar(T.float16(1)) and not T.is_scalar(True)
    assert T.types_equal(T.vec3, T.vector(3, T.float32)) and not T.types_equal(T.vec3, T.vec3d)
    assert T.types_equal(T.vec3f, T.vec3f)
    assert not T.is_array(T.vec3())
    assert T.flatten([[1, 2], [3, 4]]) == ([1, 2, 3, 4], (2, 2))
    assert T.flatten(5) == ([5], ())
    assert T.safe_len(3) == -1 and T.safe_len([1]) == 1
    with pytest.raises(ValueError, match=r"^Ragged array: scalar found before deepest level\.$"):
        T.flatten([[1], 2])
    with pytest.raises(TypeError, match="^Got an invalid element of type `str`$"):
        T.flatten(["ab"])


def test_annotation_subscripts():
    from typing import Literal

    assert T.Vector[T.float32, Literal[3]] is T.vector(3, T.float32)
    assert T.Vector[T.float32, 3] is T.vector(3, T.float32)
    assert T.Matrix[float, 2, Literal[2]] is T.matrix((2, 2), T.float32)
    assert T.Quaternion[float] is T.quaternion(T.float32)
    assert T.Transformation[T.float64] is T.transformation(T.float64)
    alias = T.Vector[T.Scalar, T.Length]
    assert not isinstance(alias, type) and alias.__origin__ is T.Vector
    assert T.Vector.__parameters__ == (T.Scalar, T.Length)
    assert T.Vector.__doc__.startswith("Type hint class for vector types.")


@pytest.mark.parametrize(
    "subscript, message",
    [
        (lambda: T.Vector[T.float32], "Vector requires 2 parameters (dtype, length), got 1"),
        (lambda: T.Vector[T.float32, 3, 4], "Vector requires 2 parameters (dtype, length), got 3"),
        (lambda: T.Vector[T.float32, 0], "Vector length must be a positive integer, got 0"),
        (lambda: T.Vector[T.float32, 2.0], "Vector length must be a positive integer, got 2.0"),
        (lambda: T.Matrix[T.float32, 2], "Matrix requires 3 parameters (dtype, rows, cols), got 2"),
        (lambda: T.Matrix[T.float32, -1, 2], "Matrix rows must be a positive integer, got -1"),
        (lambda: T.Matrix[T.float32, 2, "3"], "Matrix cols must be a positive integer, got '3'"),
    ],
)
def test_annotation_subscript_failures(subscript, message):
    with pytest.raises(TypeError) as e:
        subscript()
    assert e.value.args[0] == message


def test_literal_unwrapping_and_handle():
    from typing import Literal

    assert T._unwrap_literal(Literal[3]) == 3 and T._unwrap_literal(5) == 5
    with pytest.raises(TypeError, match=r"^Expected a single Literal value, got Literal\[2, 3\]$"):
        T._unwrap_literal(Literal[2, 3])
    assert issubclass(T.handle, T.uint64) and T.handle._rz_native_name_ == "uint64"
    assert T.handle not in T.scalar_and_bool_types and T.handle._type_ is ctypes.c_uint64
    assert T.dtype_to_numpy(T.handle) is np.uint64 and T.type_typestr(T.handle) == "<u8"
    assert list(T.Array.__annotations__) == ["device", "dtype", "ndim", "size"]


@pytest.mark.parametrize(
    "dtype, ctype, length, size, nbytes",
    [
        (float, ctypes.c_float, None, 1, 4), (int, ctypes.c_int32, None, 1, 4),
        (T.bool, ctypes.c_bool, 1, 1, 1), (T.float16, ctypes.c_uint16, 1, 1, 2),
        (T.handle, ctypes.c_uint64, 1, 1, 8), (T.vec3f, T.vec3f, 3, 3, 12),
        (T.mat33d, T.mat33d, 3, 9, 72), (T.transformh, T.transformh, 7, 7, 14),
        (ctypes.c_int16, None, None, None, 2),
    ],
)
def test_type_sizes(dtype, ctype, length, size, nbytes):
    if ctype is not None:
        assert T.type_ctype(dtype) is ctype
    if length is not None:
        assert T.type_length(dtype) == length
    if size is not None:
        assert T.type_size(dtype) == size
    assert T.type_size_in_bytes(dtype) == nbytes
    assert T._type_size_cache[dtype] == nbytes


def test_type_size_failures_and_lengths():
    with pytest.raises(TypeError, match="^A concrete type is required$"):
        T.type_size_in_bytes(T.Any)
    with pytest.raises(TypeError, match="^Invalid data type: <class 'str'>$"):
        T.type_size_in_bytes(str)
    assert str not in T._type_size_cache
    assert T.type_length(tuple[int, float]) == 2 and T.type_length(T.tuple_t((int,), (1,))) == 1
    assert T.type_length([1, 2, 3]) == 3 and T.type_length(T.matrix((2, 3), T.float32)) == 2
    assert T.type_scalar_type(T.vec3d) is T.float64 and T.type_scalar_type(T.int8) is T.int8


@pytest.mark.parametrize(
    "numpy_dtype, ruzu_dtype, expected",
    [
        (np.dtype(np.int8), T.bool, True), (np.dtype(np.uint8), T.int8, True), (np.dtype(np.int32), T.uint32, True),
        (np.dtype(np.float32), T.vec3f, True), (np.dtype(np.float32), T.float64, False),
        (np.int8, T.int8, False),  # a scalar type object is no key
        (np.dtype(np.complex64), T.float32, False),
    ],
)
def test_numpy_compatibility(numpy_dtype, ruzu_dtype, expected):
    assert T.np_dtype_is_compatible(numpy_dtype, ruzu_dtype) is expected
