import ctypes

import numpy as np
import pytest

import ruzu._src.types as T

TF = T.transformation(dtype=T.float32)
TD = T.transformation(dtype=T.float64)


def test_quaternion_classes():
    Q = T.quaternion(dtype=T.float32)
    assert Q is T.quatf and T.quaternion(dtype=T.float32) is Q
    assert T.quaternion(T.float32) is not Q
    assert Q.__bases__ == (T.vector(length=4, dtype=T.float32),)
    assert Q.__name__ == "quat_t" and Q.__qualname__ == "quaternion.<locals>.quat_t"
    assert Q._rz_type_params_ == [T.float32] and Q._rz_type_args_ == {"dtype": T.float32}
    assert Q._rz_generic_type_str_ == "quat_t" and Q._rz_constructor_ == "quaternion"
    assert Q._rz_generic_type_hint_ is T.Quaternion
    assert T.type_repr(Q) == "quatf"
    q = Q(0, 0, 0, 1)
    assert not T.is_vector(q) and T.is_quaternion(q)
    assert str(q) == "[0.0, 0.0, 0.0, 1.0]" and q.w == 1.0
    with pytest.raises(AttributeError):
        T.quaternion()


def test_void():
    v = T.void()
    assert vars(v) == {}
    with pytest.raises(TypeError):
        T.void(1)


def test_transformation_classes():
    assert T.transformation(dtype=T.float32) is TF is T.transformf
    positional = T.transformation(T.float32)
    assert positional is not TF and positional.__bases__ == TF.__bases__
    assert TF.__bases__ == (T.vector(length=7, dtype=T.float32),)
    assert TF._rz_generic_type_str_ == "transform_t" and TF._rz_constructor_ == "transformation"
    assert TF._rz_generic_type_hint_ is T.Transformation and T.type_repr(TF) == "transformf"
    assert memoryview(T.transformh()).nbytes == 14 and memoryview(TD()).nbytes == 56


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, [0, 0, 0, 0, 0, 0, 1]),
        ((1, 2, 3, 0, 0, 0, 1), {}, [1, 2, 3, 0, 0, 0, 1]),
        (((1, 2, 3), (0, 0, 0, 1)), {}, [1, 2, 3, 0, 0, 0, 1]),
        ((), {"p": (1, 2, 3), "q": (0, 0, 0, 1)}, [1, 2, 3, 0, 0, 0, 1]),
        (([1, 2, 3],), {}, [1, 2, 3, 0, 0, 0, 1]),
        ((), {"p": [1, 2, 3]}, [1, 2, 3, 0, 0, 0, 1]),
        ((), {"q": (0, 0, 1, 0)}, [0, 0, 0, 0, 0, 1, 0]),
        (((1, 2, 3),), {"q": (0, 1, 0, 0)}, [1, 2, 3, 0, 1, 0, 0]),
        ((2.5,), {}, [2.5] * 7),
        ((True,), {}, [1.0] * 7),
        ((np.array([1.0, 2.0, 3.0]),), {}, [1, 2, 3, 0, 0, 0, 1]),
    ],
)
def test_transformation_construction(args, kwargs, expected):
    assert list(TF(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "Invalid argument in transformation constructor: expected a scalar value, got NoneType"),
        ((1, 2), {}, TypeError, "Invalid argument 'p' in transformation constructor: expected a sequence, got int"),
        (((1, 2, 3), 5), {}, TypeError, "Invalid argument 'q' in transformation constructor: expected a sequence, got int"),
        ((1, 5), {}, TypeError, "Invalid argument 'p' in transformation constructor: expected a sequence, got int"),
        ((1, 2, 3), {}, ValueError, "Invalid number of arguments in vector constructor, expected 7 elements, got 3"),
        (([1, 2, 3, 4, 5, 6, 7],), {}, ValueError, None),
        (((1, 2), (0, 0, 0, 1)), {}, ValueError, None),
        ((1, 2, 3), {"foo": 1}, TypeError, "foo"),
        ((1, 2, 3), {"p": (1, 2, 3)}, TypeError, "positional"),
        (((1, 2, 3),), {"p": (1, 2, 3)}, TypeError, "'p'"),
    ],
)
def test_transformation_construction_failures(args, kwargs, error, message):
    with pytest.raises(error) as e:
        TF(*args, **kwargs)
    if message and error is TypeError and message[0] in "'fp":
        assert message in str(e.value)
    elif message:
        assert e.value.args[0] == message


def test_transformation_copies_and_converts():
    t = TF((1, 2, 3))
    copy = TF(t)
    copy[0] = 9
    assert t[0] == 1.0
    d = TD(t)
    assert type(d[0]) is T.float64 and list(d) == [1, 2, 3, 0, 0, 0, 1]
    assert list(TF(d)) == [1, 2, 3, 0, 0, 0, 1]
    h = T.transformh(t)
    assert list(h) == [1, 2, 3, 0, 0, 0, 1]


def test_parts_read_as_single_precision_copies():
    t = TD((1, 2, 3))
    p, q = t.p, t.q
    assert type(p) is T.vec3 and list(p) == [1, 2, 3]
    assert type(q) is T.quat and list(q) == [0, 0, 0, 1]
    p[0] = 9
    assert t[0] == 1.0


def test_part_writes_and_refused_names():
    t = TF((1, 2, 3))
    t.p = (4, 5, 6)
    t.q = (0, 0, 1, 0)
    assert list(t) == [4, 5, 6, 0, 0, 1, 0]
    t.p = [5.0]
    assert list(t)[:3] == [5, 5, 5]
    with pytest.raises(TypeError):
        t.p = 5.0
    with pytest.raises(ValueError, match="expected 4 elements, got 2"):
        t.q = (1, 2)
    for name in ("x", "xy", "zw", "xyzw", ""):
        with pytest.raises(RuntimeError) as e:
            setattr(t, name, 1)
        assert e.value.args[0] == f"Cannot set attribute {name} of transformation"
    with pytest.raises(AttributeError):
        t.xx = 1
    with pytest.raises(AttributeError):
        t.x
    t.foo = 1
    assert t.foo == 1


def test_transform_operators_and_text():
    a = TF((1, 2, 3))
    b = TF((1, 1, 1), (0, 0, 0, 1))
    s = a + b
    assert type(s) is T.transformf and list(s)[:3] == [2, 3, 4]
    assert repr(a) == "transformf([1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0])"
    buf = (ctypes.c_float * 7)(1, 2, 3, 0, 0, 0, 1)
    assert type(TF.from_ptr(ctypes.addressof(buf))) is TF
