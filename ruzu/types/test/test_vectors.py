import ctypes

import numpy as np
import pytest

import ruzu._src.types as T

V = T.vector(3, T.float32)


def test_factory_memoises_by_the_call_as_written():
    assert T.vector(3, T.float32) is V
    keyword = T.vector(length=3, dtype=T.float32)
    assert keyword is not V and keyword._rz_type_params_ == V._rz_type_params_
    via_float = T.vector(3, float)
    assert via_float is not V and via_float._rz_scalar_type_ is T.float32


@pytest.mark.parametrize(
    "cls, length, shape, params, bit_converted",
    [
        (T.vector(3, float), 3, (3,), (3, T.float32), False),
        (T.vector(2, int), 2, (2,), (2, T.int32), False),
        (T.vector(2, bool), 2, (2,), (2, T.bool), False),
        (T.vector(2, T.float16), 2, (2,), (2, T.float16), True),
        (T.vector(T.Any, T.Scalar), 0, (0,), (T.Any, T.Scalar), False),
        (T.vector(6, T.float32), 6, (6,), (6, T.float32), False),
    ],
)
def test_class_attributes(cls, length, shape, params, bit_converted):
    assert cls._length_ == length and cls._shape_ == shape
    assert cls._rz_type_params_ == params
    assert cls._rz_is_bit_converted_ is bit_converted
    assert cls._rz_generic_type_str_ == "vec_t" and cls._rz_constructor_ == "vector"
    assert cls._rz_generic_type_hint_ is T.Vector
    assert cls.__name__ == "vec_t" and cls.__qualname__ == "vector.<locals>.vec_t"


def test_native_types_and_converters():
    assert T.vector(2, bool)._type_ is ctypes.c_bool
    assert T.vector(4, T.Float)._type_ is ctypes.c_float
    assert T.vector(4, T.Int)._type_ is ctypes.c_int
    H = T.vector(2, T.float16)
    assert H._type_ is ctypes.c_uint16
    assert H.scalar_import(1.0) == 15360 and H.scalar_export(15360) == 1.0
    assert T.vector(2, T.bfloat16).scalar_import(1.0) == 16256
    assert V.scalar_import(2.5) == 2.5
    with pytest.raises(TypeError):
        V().scalar_import(2.5)


@pytest.mark.parametrize(
    "length, dtype, error",
    [(3, T.Any, AttributeError), (11.0, T.float32, TypeError), (-1, T.float32, ValueError)],
)
def test_factory_failures_cache_nothing(length, dtype, error):
    with pytest.raises(error):
        T.vector(length, dtype)
    with pytest.raises(error):
        T.vector(length, dtype)


def test_factory_argument_count():
    with pytest.raises(TypeError, match=r"^vector\(\) takes exactly 2 positional arguments \(3 given\)$"):
        T.vector(1, 2, 3)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), [0.0, 0.0, 0.0]),
        ((1.5,), [1.5, 1.5, 1.5]),
        ((1, 2, 3), [1.0, 2.0, 3.0]),
        (([1, 2, 3],), [1.0, 2.0, 3.0]),
        (((1, 2, 3),), [1.0, 2.0, 3.0]),
        (([[1, 2, 3]],), [1.0, 2.0, 3.0]),
        (([],), [0.0, 0.0, 0.0]),
        ((np.array([4.0, 5.0, 6.0]),), [4.0, 5.0, 6.0]),
        ((T.vec3h(1.0, 2.0, 3.0),), [1.0, 2.0, 3.0]),
    ],
)
def test_construction_forms(args, expected):
    v = V(*args)
    assert [v[0], v[1], v[2]] == expected
    assert all(type(x) is float for x in v)


def test_construction_failures():
    with pytest.raises(ValueError, match=r"^Invalid number of arguments in vector constructor, expected 3 elements, got 2$"):
        V(1, 2)
    with pytest.raises(ValueError, match="expected 3 elements, got 2"):
        V(T.vector(2, T.float32)(1, 2))
    with pytest.raises(TypeError):
        V("a", "b", "c")
    with pytest.raises(TypeError):
        T.vec3i(1.5, 2, 3)


def test_half_vector_stores_bit_patterns():
    h = T.vector(2, T.float16)(1.0, 2.0)
    assert np.frombuffer(bytes(memoryview(h)), np.uint16).tolist() == [15360, 16384]
    assert type(h[0]) is T.float16 and h[0] == 1.0
    s = h[0:2]
    assert s._rz_scalar_type_ is T.float16 and list(s) == [1.0, 2.0]
    assert list(T.vec3h(V(1, 2, 3))) == [1.0, 2.0, 3.0]


def test_element_reads():
    v = V(1, 2, 3)
    assert v[-1] == 3.0 and v[True] == 2.0
    assert v.x == 1.0 and v.y == 2.0 and v.z == 3.0
    with pytest.raises(IndexError):
        v[3]
    with pytest.raises(KeyError) as e:
        v[1.0]
    assert e.value.args[0] == "Invalid key 1.0, expected int or slice"
    assert type(T.vec3d(1, 2, 3)[0]) is T.float64
    assert type(T.vec3i(1, 2, 3)[0]) is int and type(T.vec2ub(1, 2)[0]) is T.uint8


@pytest.mark.parametrize(
    "key, expected",
    [(slice(1, None), [2.0, 3.0]), (slice(None, None, -1), [3.0, 2.0, 1.0]), (slice(2, 1), [])],
)
def test_slice_reads_are_new_vectors(key, expected):
    v = V(1, 2, 3)
    s = v[key]
    assert list(s) == expected and s._length_ == len(expected) and s._rz_scalar_type_ is T.float32
    if expected:
        s[0] = 99
        assert list(v) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "key, value, expected",
    [
        (0, 7, [7.0, 2.0, 3.0]),
        (slice(0, 2), 5, [5.0, 5.0, 3.0]),
        (slice(0, 2), (7, 8), [7.0, 8.0, 3.0]),
        (slice(0, 2), (x for x in (7, 8)), [7.0, 8.0, 3.0]),
        (slice(None, None, -1), [9, 8, 7], [7.0, 8.0, 9.0]),
    ],
)
def test_element_writes(key, value, expected):
    v = V(1, 2, 3)
    v[key] = value
    assert list(v) == expected


@pytest.mark.parametrize(
    "key, value, error, message",
    [
        (0, "a", TypeError, "Expected to assign a `float32` value but got `str` instead"),
        (slice(0, 2), None, TypeError, "Expected to assign a slice from a sequence of values but got `NoneType` instead"),
        (slice(0, 2), "ab", TypeError, "Expected to assign a slice from a sequence of `float32` values but got `str` instead"),
        (slice(0, 2), (7,), ValueError, None),
        (1.0, 1, KeyError, "Invalid key 1.0, expected int or slice"),
        (5, 1, IndexError, None),
    ],
)
def test_element_write_failures(key, value, error, message):
    v = V(1, 2, 3)
    with pytest.raises(error) as e:
        v[key] = value
    if message:
        assert e.value.args[0] == message
        assert e.value.__cause__ is None and e.value.__context__ is None
    assert list(v) == [1.0, 2.0, 3.0]


def test_half_slice_write_reports_the_element_type():
    h = T.vec3h()
    with pytest.raises(TypeError) as e:
        h[0:2] = (1.0, "x")
    assert e.value.args[0] == "Expected to assign a slice from a sequence of `float16` values but got `str` instead"
    h[0:2] = (0.5, 1.5)
    assert list(h) == [0.5, 1.5, 0.0]


def test_component_attributes():
    v = V(1, 2, 3)
    v.z = 4
    assert v[2] == 4.0
    with pytest.raises(AttributeError):
        v.w
    with pytest.raises(AttributeError, match=r"^'vec_t' object has no attribute 'w'$"):
        v.w = 1
    with pytest.raises(AttributeError, match="'xy'"):
        v.xy = 1
    v.foo = 1
    assert v.foo == 1
    six = T.vector(6, T.float32)(1, 2, 3, 4, 5, 6)
    assert six.w == 4.0
    with pytest.raises(AttributeError):
        T.vector(T.Any, T.float32)().x


def test_text_equality_and_hashing():
    v = V(1, 2, 3)
    assert str(v) == "[1.0, 2.0, 3.0]" and repr(v) == "vec3f([1.0, 2.0, 3.0])"
    assert str(T.vector(0, T.float32)()) == "[]"
    assert T.vector(0, T.float32)() == [] and T.vector(0, T.float32)() == ()
    assert v == [1, 2, 3] and v == (1.0, 2.0, 3.0) and not (v != [1, 2, 3])
    assert v == np.array([1.0, 2.0, 3.0]) and v == T.vec3d(1, 2, 3)
    for other in (1, 1.0, None, [1, 2]):
        assert not (v == other)
    assert T.vec4f(0, 0, 0, 1) == T.quatf(0, 0, 0, 1) and T.quatf(0, 0, 0, 1) == T.vec4f(0, 0, 0, 1)
    assert repr(T.vector(5, T.float64)(1, 2, 3, 4, 5)).startswith("vector(length=5, dtype=float64)([")
    with pytest.raises(TypeError):
        {v: 1}


def test_from_ptr_copies_a_snapshot():
    buf = (ctypes.c_float * 3)(1.0, 2.0, 3.0)
    v = T.vec3f.from_ptr(ctypes.addressof(buf))
    buf[0] = 9.0
    assert type(v) is T.vec3f and list(v) == [1.0, 2.0, 3.0]
    assert list(T.vec3f.from_ptr(buf)) == [9.0, 2.0, 3.0]
    q = T.quatf.from_ptr(ctypes.addressof((ctypes.c_float * 4)(0, 0, 0, 1)))
    assert repr(q) == "quatf([0.0, 0.0, 0.0, 1.0])"
    for null in (0, None):
        with pytest.raises(RuntimeError, match="^NULL pointer exception$"):
            T.vec3f.from_ptr(null)


def test_native_memory_is_the_value():
    v = T.vec3f(1, 2, 3)
    view = np.frombuffer(v, dtype=np.float32)
    assert view.tolist() == [1.0, 2.0, 3.0]
    assert ctypes.c_float.from_address(v.address + 4).value == 2.0
    assert np.asarray(T.vec3d(1, 2, 3)).dtype == np.float64
    assert memoryview(T.vec3h()).nbytes == 6


def test_legacy_scalar_returns_hand_out_plain_numbers(monkeypatch):
    import sys
    import types

    config = types.ModuleType("ruzu.config")
    config.legacy_scalar_return_types = True
    monkeypatch.setitem(sys.modules, "ruzu.config", config)
    assert type(T.vec3d(1, 2, 3)[0]) is float
    assert type(T.mat22h(1, 2, 3, 4)[0, 0]) is float and T.mat22h(1, 2, 3, 4)[0, 0] == 1.0
    config.legacy_scalar_return_types = False
    assert type(T.vec3d(1, 2, 3)[0]) is T.float64
