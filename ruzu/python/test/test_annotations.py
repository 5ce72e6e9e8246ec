import typing
from typing import Any, Literal

import pytest

import ruzu as rz
from ruzu._src import types as t


class Plain:
    pass


class SubArray(rz.array):
    pass


class SubFixed(rz.fixedarray):
    pass


class SubIndexed(rz.indexedarray):
    pass


class SubFabric(rz.fabricarray):
    pass


class Mixin:
    pass


class MixedArray(SubArray, Mixin):
    pass


class OtherSub(rz.array):
    pass


class Diamond(SubArray, OtherSub):
    pass


class Unrelated(rz.array, rz.indexedarray):
    pass


class FixedIndexed(rz.fixedarray, rz.indexedarray):
    pass


class Spoof:
    __class__ = rz.array


def bare(cls):
    """An instance of an array class whose initialiser never ran."""
    return cls.__new__(cls)


@pytest.mark.parametrize(
    "annotation, text",
    [
        (t._ArrayAnnotation(float, 2), "rz.array2d[rz.float32]"),
        (t._ArrayAnnotation(rz.float32, 5), "rz.array5d[rz.float32]"),
        (t._ArrayAnnotation(rz.float32, 1), "rz.array[rz.float32]"),
        (t._ArrayAnnotation(rz.float32, 0), "rz.array[rz.float32]"),
        (t._ArrayAnnotation(Any, Any), "rz.array[Any, Any]"),
        (t._ArrayAnnotation(rz.vec3), "rz.array[rz.vec3f]"),
        (t._IndexedArrayAnnotation(rz.float32, 1), "rz.indexedarray[rz.float32]"),
        (t._IndexedArrayAnnotation(rz.float32, 0), "rz.indexedarray[rz.float32, Literal[0]]"),
        (t._IndexedArrayAnnotation(rz.float32, Any), "rz.indexedarray[rz.float32, Any]"),
        (t._IndexedArrayAnnotation(rz.float32, 3), "rz.indexedarray[rz.float32, Literal[3]]"),
        (t._FabricArrayAnnotation(rz.float32, 2), "rz.fabricarray[rz.float32, Literal[2]]"),
        (t._IndexedFabricArrayAnnotation(rz.int32), "rz.indexedfabricarray[rz.int32]"),
        (t._ArrayAnnotation(t.vector(5, rz.float32)), "rz.array[vector(length=5, dtype=float32)]"),
        (t._ArrayAnnotation(Plain), "rz.array[Plain]"),
    ],
)
def test_representation(annotation, text):
    assert repr(annotation) == text


def test_fields_slots_and_element_type_conversion():
    a = t._ArrayAnnotation(float, ndim=2)
    assert a.dtype is rz.float32 and a.ndim == 2 and a._vars_cache is None
    assert t._IndexedArrayAnnotation(int).dtype is rz.int32
    assert t._IndexedArrayAnnotation(bool).dtype is t.bool
    assert t._ArrayAnnotation(Any).dtype is Any
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.device = None
    assert t._ArrayAnnotation.__slots__ == ("_vars_cache",)
    assert t._ArrayAnnotationBase.__slots__ == ("dtype", "ndim")
    assert t._ArrayAnnotationBase.__doc__.startswith("Lightweight descriptor for array type annotations.")


def test_equality_and_hash():
    a = t._ArrayAnnotation(rz.float32, 2)
    assert a == t._ArrayAnnotation(float, 2) and hash(a) == hash(t._ArrayAnnotation(float, 2))
    assert len({a, t._ArrayAnnotation(rz.float32, 2)}) == 1
    for other in (
        t._IndexedArrayAnnotation(rz.float32, 2),
        t._ArrayAnnotation(rz.float32, Any),
        t._ArrayAnnotation(rz.float64, 2),
    ):
        assert a != other
    arr = rz.zeros((2, 2), dtype=rz.float32)
    for other in (rz.array, arr):
        assert a != other and other != a


def test_union_keeps_operand_order():
    a = t._ArrayAnnotation(rz.float32)
    assert typing.get_args(a | None) == (a, type(None))
    assert typing.get_args(None | a) == (type(None), a)


def test_vars_tables():
    a, b = t._ArrayAnnotation(rz.vec3), t._ArrayAnnotation(rz.vec3)
    assert a.vars is a.vars and a.vars is not b.vars
    assert list(a.vars) == ["shape", "ptr"]
    assert (a.vars["shape"].label, a.vars["shape"].type) == ("shape", t.shape_t)
    ptr = a.vars["ptr"]
    assert ptr.label == "data" and isinstance(ptr.type, t.pointer_t) and ptr.type.dtype is rz.vec3f
    i1, i2 = t._IndexedArrayAnnotation(rz.float32), t._IndexedArrayAnnotation(rz.int32, 2)
    assert i1.vars is i2.vars and list(i1.vars) == ["shape"]
    f, fi = t._FabricArrayAnnotation(rz.float32), t._IndexedFabricArrayAnnotation(rz.float32)
    assert f.vars is t._FabricArrayAnnotation(rz.int32).vars and f.vars is not fi.vars
    for table in (f.vars, fi.vars):
        assert list(table) == ["size"] and table["size"].type is rz.uint64


def test_descriptor_records():
    r = t._ArrayAnnotation(rz.float32, 3).__ctype__()
    assert type(r) is t.array_t and r.ndim == 0 and r.data == 0
    i = t._IndexedArrayAnnotation(rz.float32, Any)
    assert i.__ctype__() is not i.__ctype__()
    record = i.__ctype__()
    assert record.data.ndim == 1 and record.indices == [0] * 4 and record.shape == [0] * 4
    assert t._IndexedArrayAnnotation(rz.float32, 3).__ctype__().data.ndim == 3
    assert type(t._FabricArrayAnnotation(rz.float32).__ctype__()) is t.fabricarray_t
    assert type(t._IndexedFabricArrayAnnotation(rz.float32).__ctype__()) is t.indexedfabricarray_t


def test_module_tables():
    families = (rz.array, rz.indexedarray, rz.fabricarray, rz.indexedfabricarray, rz.fixedarray)
    assert t.array_types == families
    assert t._ARRAY_FAMILY_IDS == frozenset(id(c) for c in families)
    assert t._ARRAY_ANNOTATION_MAP == {
        rz.array: t._ArrayAnnotation,
        rz.indexedarray: t._IndexedArrayAnnotation,
        rz.fabricarray: t._FabricArrayAnnotation,
        rz.indexedfabricarray: t._IndexedFabricArrayAnnotation,
    }
    assert t._ARRAY_CTYPE_MAP[rz.indexedarray] is t.indexedarray_t
    assert t.is_array(t._FabricArrayAnnotation(rz.float32))


@pytest.mark.parametrize(
    "value, family",
    [
        (rz.zeros(2, dtype=rz.float32), rz.array),
        (rz.indexedarray(), rz.indexedarray),
        (rz.fabricarray(), rz.fabricarray),
        (rz.indexedfabricarray(), rz.indexedfabricarray),
        (rz.fixedarray(float, 3), rz.fixedarray),
        (t._ArrayAnnotation(rz.float32), None),
        (3, None),
        ("array", None),
        (None, None),
        (rz.array, None),
        (Spoof(), None),
        (bare(SubArray), rz.array),
        (bare(MixedArray), rz.array),
        (bare(Diamond), rz.array),
        (bare(SubFixed), rz.fixedarray),
        (bare(SubIndexed), rz.indexedarray),
        (bare(SubFabric), rz.fabricarray),
    ],
)
def test_resolve_array_family(value, family):
    assert t._resolve_array_family(value) is family


@pytest.mark.parametrize(
    "cls, families",
    [(Unrelated, "rz.array, rz.indexedarray"), (FixedIndexed, "rz.fixedarray, rz.indexedarray")],
)
def test_unrelated_families_are_refused(cls, families):
    message = (
        f"Array subclass '{cls.__qualname__}' derives from unrelated Ruzu array families "
        f"({families}); exactly one native array family is required"
    )
    with pytest.raises(TypeError) as e:
        t._resolve_array_family(bare(cls))
    assert str(e.value) == message
    with pytest.raises(TypeError):
        t.concrete_array_type(bare(cls))


def test_normalize_array_argument_type():
    annotation = t._ArrayAnnotation(rz.float32)
    for value in (1.5, 3, True, rz.array, annotation, "text"):
        assert t._normalize_array_argument_type(value) is value
    a = rz.zeros((2, 3), dtype=rz.float32)
    assert t._normalize_array_argument_type(a) == rz.array[rz.float32, 2]
    indexed = rz.indexedarray(a)
    assert t._normalize_array_argument_type(indexed) == t._IndexedArrayAnnotation(rz.float32, 2)
    with pytest.raises(TypeError, match="^Cannot use rz.fixedarray as a host argument or kernel"):
        t._normalize_array_argument_type(rz.fixedarray(float, 3))


class SubRecord(t.array_t):
    pass


class WideRecord(t.array_t):
    def __sizeof__(self):
        return 64


def test_validate_subclass_descriptor():
    validate = t._validate_array_subclass_descriptor
    garbage = object()
    assert validate(rz.zeros(2), garbage, rz.array, 1) is garbage
    sub = SubArray(shape=(2, 3, 4), dtype=rz.float32)
    descriptor = SubRecord(ndim=3, shape=(2, 3, 4), strides=(48, 16, 4))
    checked = validate(sub, descriptor, rz.array, Any)
    assert type(checked) is t.array_t and checked._ref is descriptor
    assert bytes(memoryview(checked)) == bytes(memoryview(descriptor))
    exact = t.array_t(ndim=3, shape=(2, 3, 4), strides=(48, 16, 4))
    assert validate(sub, exact, rz.array, 3) is exact
    with pytest.raises(ValueError) as e:
        validate(sub, t.array_t(ndim=2, shape=(2, 3), strides=(12, 4)), rz.array, Any)
    assert str(e.value) == (
        "Array subclass 'SubArray' returned a descriptor with 2 dimension(s), expected 3"
    )
    with pytest.raises(TypeError) as e:
        validate(sub, WideRecord(), rz.array, Any)
    assert str(e.value) == "Array subclass 'SubArray' returned an incompatible array_t size"
    with pytest.raises(TypeError) as e:
        validate(sub, t.indexedarray_t(None, [None] * 4, (0,)), rz.array, 1)
    assert str(e.value) == (
        "Array subclass 'SubArray' must return array_t from __ctype__(), got indexedarray_t"
    )
    fabric = t.fabricarray_t()
    assert validate(bare(SubFabric), fabric, rz.fabricarray, 3) is fabric
    with pytest.raises(KeyError):
        validate(bare(SubFixed), t.array_t(), rz.fixedarray, 1)


def test_validate_indexed_descriptor_reads_the_nested_record():
    record = t.indexedarray_t(None, [None] * 4, (0, 0))
    checked = t._validate_array_subclass_descriptor(bare(SubIndexed), record, rz.indexedarray, 2)
    assert checked is record
    with pytest.raises(ValueError, match="returned a descriptor with 2 dimension"):
        t._validate_array_subclass_descriptor(bare(SubIndexed), record, rz.indexedarray, 1)


@pytest.mark.parametrize(
    "params, ndim",
    [
        (rz.float32, 1),
        ((rz.float32, 2), 2),
        ((rz.float32, Literal[2]), 2),
        ((rz.float32, Any), Any),
        ((rz.float32, 4), 4),
    ],
)
def test_subscripts(params, ndim):
    for cls, annotation in ((rz.array, t._ArrayAnnotation), (rz.indexedarray, t._IndexedArrayAnnotation)):
        a = cls[params]
        assert type(a) is annotation and a.dtype is rz.float32 and a.ndim == ndim


@pytest.mark.parametrize(
    "params, error, message",
    [
        ((rz.float32, 5), ValueError, "ndim must be between 1 and 4, got 5"),
        ((rz.float32, 0), ValueError, "ndim must be between 1 and 4, got 0"),
        ((rz.float32, 2.0), TypeError, "ndim must be an integer, got 2.0"),
        ((rz.float32, 2, 3), TypeError, "rz.array expects 1 or 2 type parameters, got 3"),
        ((rz.float32,), TypeError, "rz.array expects 1 or 2 type parameters, got 1"),
    ],
)
def test_subscript_errors(params, error, message):
    with pytest.raises(error) as e:
        rz.array[params]
    assert str(e.value) == message


@pytest.mark.parametrize("cls", [SubArray, rz.fixedarray])
def test_classes_without_subscripts(cls):
    with pytest.raises(TypeError) as e:
        cls[rz.float32]
    assert str(e.value) == f"Subscript syntax not supported for {cls.__name__}"


@pytest.mark.parametrize(
    "value, code",
    [
        (rz.zeros(2), 0),
        (rz.fixedarray(float, 2), 0),
        (SubArray(shape=2, dtype=rz.float32), 0),
        (t._ArrayAnnotation(rz.float32), 0),
        (rz.indexedarray(), 1),
        (t._IndexedArrayAnnotation(rz.float32), 1),
        (rz.fabricarray(), 2),
        (t._FabricArrayAnnotation(rz.float32), 2),
        (rz.indexedfabricarray(), 3),
        (t._IndexedFabricArrayAnnotation(rz.float32), 3),
    ],
)
def test_array_type_id(value, code):
    assert t.array_type_id(value) == code


def test_array_type_id_of_a_number():
    with pytest.raises(ValueError, match="^Invalid array type$"):
        t.array_type_id(3)


def test_array_class_vars():
    a = rz.zeros(3, dtype=rz.vec3)
    first, second = a.vars, a.vars
    assert first is not second and list(first) == ["shape", "ptr"]
    assert first["ptr"].label == "data" and first["ptr"].type.dtype is rz.vec3f
    fixed = rz.fixedarray(int, (2, 3)).vars
    assert list(fixed) == ["shape", "ptr"] and fixed["ptr"].type.dtype is rz.int32
    assert rz.indexedarray().vars is rz.indexedarray(a).vars


def test_fixed_dimension_aliases_give_regular_annotations():
    assert rz.array2d[rz.float32] == rz.array[rz.float32, 2]
    assert repr(rz.array3d[float]) == "rz.array3d[rz.float32]"


@pytest.mark.parametrize(
    "value, text",
    [
        (t._ArrayAnnotation(rz.float32, 2), "array(ndim=2, dtype=float32)"),
        (t._IndexedArrayAnnotation(rz.vec3, Any), "indexedarray(ndim=Any, dtype=vec3f)"),
        (rz.zeros((2, 3), dtype=rz.float32), "array(shape=(2, 3), dtype=float32)"),
        (rz.fixedarray(float, 3), "fixedarray(ndim=1, dtype=float32)"),
        (rz.tile[rz.float32, 4, 2], "tile(shape=(4, 2), dtype=float32)"),
        (tuple[int, rz.vec3], "tuple(int, vec3f)"),
        (t.tuple_t((rz.float32, rz.int8), (1.0, 2)), "tuple(float32, int8)"),
    ],
)
def test_type_repr_of_arrays_tiles_and_tuples(value, text):
    assert t.type_repr(value) == text
