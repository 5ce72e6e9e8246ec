import builtins
from typing import Any

import pytest

import ruzu._src.types as T


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (float, T.float32, True), (int, T.int32, True), (builtins.bool, T.bool, True),
        (int, T.int64, False), (float, T.float64, False),
        (T.handle, T.uint64, True), (T.uint64, T.handle, True), (T.handle, T.int64, False),
        (T.vector(3, T.float32), T.vector(length=3, dtype=T.float32), True),
        (T.vec3f, T.mat33f, False), (T.quatf, T.vec4f, False),
        (T.Int, T.Int, True), (T.Int, T.int16, False),
    ],
)
def test_strict_equality(a, b, expected):
    assert T.types_equal(a, b) is expected


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (T.Int, T.int16, True), (T.float64, T.Float, True), (T.Scalar, T.float16, True),
        (T.Scalar, T.bool, False), (T.Int, int, True), (T.Int, T.Float, False), (Any, T.vec3f, True),
    ],
)
def test_generic_scalars(a, b, expected):
    assert T.scalars_equal_generic(a, b) is expected


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (tuple, T.tuple_t((T.float32, T.int32), (1.0, 1)), True),
        (T.tuple_t((T.float32,), (1.0,)), T.tuple_t((T.float32, T.int32), (1.0, 1)), False),
        (T.tuple_t((T.float32,), (1.0,)), T.float32, False),
        (tuple[int, ...], T.tuple_t((T.int32,) * 3, (1, 1, 1)), True),
        (tuple[int, ...], T.tuple_t((T.int32, T.float32, T.int32), (1, 1.0, 1)), False),
        (tuple[int, ...], T.tuple_t((), ()), True),
        (tuple[T.float32, ...], tuple[T.float32, ...], True),
        (tuple[T.float32, ...], tuple[T.int32, ...], False),
        (T.vec3f, Any, True),
    ],
)
def test_generic_types(a, b, expected):
    assert T.types_equal_generic(a, b) is expected


def test_invalid_ellipsis_pattern_and_strict_annotations():
    with pytest.raises(TypeError) as e:
        T.types_equal_generic(tuple[T.float32, T.int32, ...], T.tuple_t((T.float32,), (1.0,)))
    assert e.value.args[0].startswith("An ellipsis sequence pattern must contain one type followed by Ellipsis, got ")
    annotation = tuple[int, float]
    assert T.types_equal(annotation, annotation) and not T.types_equal(tuple[int, float], tuple[int, float])


def test_type_erasure():
    class Parent:
        pass

    class Ray:
        _rz_erase_to_ = Parent

    class Sphere:
        _rz_erase_to_ = Parent

    class Other:
        _rz_erase_to_ = object

    assert T.type_erased_parent(Ray) is Parent and T.type_erased_parent(Ray()) is None
    assert T.type_erased_parent(T.float32) is None
    assert T.type_erasure_join(Ray, Sphere) is Parent and T.type_erasure_join(Ray, Ray) is Parent
    assert T.type_erasure_join(Ray, Other) is None and T.type_erasure_join(T.float32, T.int32) is None
    assert T.type_erasure_join(T.float32, T.float32) is T.float32


def test_references():
    r = T.ref[T.float32]
    assert type(r) is T.Reference and r.dtype is T.float32 and repr(r) == "rz.ref[float32]"
    assert r == T.ref[T.float32] and hash(r) == hash(T.ref[T.float32]) and r is not T.ref[T.float32]
    assert r != T.ref[T.float64] and (r == T.float32) is False
    assert T.is_reference(r) and not T.is_reference(T.float32)
    assert T.strip_reference(r) is T.float32 and T.strip_reference("x") == "x"
    assert T.strip_reference([r, (T.ref[T.int8], 3)]) == (T.float32, (T.int8, 3))
    with pytest.raises(RuntimeError, match=r"^rz\.address_of\(\) can only be called inside a @rz\.kernel or @rz\.func body$"):
        T.address_of(1)


def test_query_handle_types():
    assert T.type_erased_parent(T._BvhQueryRay) is T.BvhQuery
    assert T.type_erasure_join(T._BvhQueryRay, T._BvhQuerySphere) is T.BvhQuery
    assert T.type_erasure_join(T._BvhQueryRay, T._MeshQuerySphere) is None
    assert T._BvhQueryAabb._rz_native_name_ == "bvh_query_t" and T.MeshQueryAABB._rz_erase_to_ is T.MeshQuery
    assert T.BvhQueryTiled.__bases__ == (object,) and not hasattr(T.BvhQueryTiled, "_rz_erase_to_")
    assert T.HashGridQuery[T.float64] is T._HashGridQueryD and T.HashGridQuery[float] is T.HashGridQuery
    assert T._HashGridQueryH[T.float16] is T._HashGridQueryH
    assert T.type_is_hash_grid_query(T._HashGridQueryD) and not T.type_is_hash_grid_query(T.HashGridQuery())
    with pytest.raises(TypeError) as e:
        T.hash_grid_query_type(T.int32)
    assert e.value.args[0] == ("Unsupported dtype <class 'ruzu._src.types.int32'> for HashGridQuery. "
                               "Supported types: float16, float32, float64")
    assert vars(T.range_t()) == {}


@pytest.mark.parametrize(
    "t, expected",
    [(Any, True), (T.Float, True), (T.float32, False), (T.vector(3, T.Float), True),
     (T.vector(T.Any, T.float32), True), (T.matrix((0, 3), T.float32), True), (T.vec3f, False)],
)
def test_type_is_generic(t, expected):
    assert T.type_is_generic(t) is expected


def test_generic_equality_and_simple_codes():
    assert T.generic_types == (Any, T.Scalar, T.Float, T.Int)
    assert T.type_is_generic_scalar(T.Int) and not T.type_is_generic_scalar(Any)
    assert T.type_generic_equal(T.vec3f, T.vector(3, T.float32)) and not T.type_generic_equal(T.vec3f, T.vec3d)
    assert not T.type_generic_equal(T.vec4f, T.quatf) and not T.type_generic_equal(1.0, T.vec3f)
    codes = T.simple_type_codes
    assert codes[int] == codes[T.int32] == "i4" and codes[builtins.bool] == codes[T.bool] == "b"
    assert codes[T.handle] == "u8" and codes[T.bfloat16] == "bf2" and codes[T.shape_t] == "sh"
    assert codes[T.launch_bounds_3d_t] == "lb3"
    assert codes[T._HashGridQueryD] == "hgqd" and codes[T._BvhQueryCapsule] == "bvhqc"
