import collections.abc
import typing

import pytest

import ruzu
import ruzu._src.types as T

V = T.vec3f
Q = T.quatf


@pytest.mark.parametrize(
    "predicate, arg, expected",
    [
        ("type_is_int", int, True), ("type_is_int", bool, False), ("type_is_int", T.bool, False),
        ("type_is_float", float, True), ("type_is_float", T.bfloat16, True), ("type_is_scalar", T.uint8, True),
        ("type_is_scalar", bool, False), ("type_is_value", bool, True), ("type_is_value", T.bool, True),
        ("type_is_value", V, True), ("type_is_value", str, False),
        ("type_is_vector", V, True), ("type_is_vector", V(), False), ("type_is_vector", Q, False),
        ("type_is_quaternion", Q, True), ("type_is_transformation", T.transformf, True),
        ("type_is_matrix", type("mine", (T.mat22f,), {}), True),
        ("type_is_composite", V, True), ("type_is_composite", V(), False),
        ("type_is_tuple", T.tuple_t, True), ("type_is_slice", T.slice_t, True), ("type_is_array", V, False),
        ("is_int", 5, True), ("is_int", True, False), ("is_float", 2.5, True), ("is_scalar", T.int8(1), True),
        ("is_value", True, True), ("is_value", 5, True), ("is_value", 2.5, True),
        ("is_value", "x", False), ("is_value", None, False), ("is_value", Q(), True),
        ("is_vector", V(), True), ("is_vector", V, False), ("is_vector", Q(), False), ("is_quaternion", Q(), True),
        ("is_matrix", T.mat33(), True), ("is_transformation", T.transformf(), True),
        ("is_composite", V(), True), ("is_composite", V, False),
        ("is_tuple", T.tuple_t((), ()), True), ("is_slice", T.slice_t(0, 1, 1), True),
        ("is_struct", V(), False), ("type_is_struct", V, False), ("is_array", V(), False),
    ],
)
def test_predicates(predicate, arg, expected):
    assert getattr(T, predicate)(arg) is expected


def test_native_value_types_are_read_at_every_call():
    class Native:
        pass

    assert not T.is_native_type(Native) and not T.is_value(Native())
    T._native_value_types.add(Native)
    try:
        assert T.is_native_type(Native) and T.is_value(Native()) and not T.type_is_value(Native)
        assert not T.is_native_type(Native())
    finally:
        T._native_value_types.discard(Native)


def test_array_matching_without_array_classes():
    assert T.concrete_array_type(V()) is V
    assert T.matches_array_class(V(), V)
    assert T.type_is_int.__doc__.startswith("Return ``True`` if the type is an integer type.")



@pytest.mark.parametrize(
    "annotation, expected",
    [
        (collections.abc.Callable, True),
        (typing.Callable, True),
        (typing.Callable[[int], float], True),
        (collections.abc.Callable[[T.float32], T.vec3], True),
        (callable, False),
        (T.float32, False),
        (typing.Any, False),
        (None, False),
    ],
)
def test_builtin_callable_annotations(annotation, expected):
    assert T.is_builtin_callable_annotation(annotation) is expected


def test_function_annotations_by_identity(monkeypatch):
    class Function:
        pass

    assert not T.is_ruzu_function_annotation(Function)
    monkeypatch.setattr(ruzu, "Function", Function, raising=False)
    assert T.is_ruzu_function_annotation(Function)
    assert not T.is_ruzu_function_annotation(Function())
    assert not T.is_ruzu_function_annotation(type("Sub", (Function,), {}))
    # A function-valued parameter has the callable code in signatures.
    assert T.get_type_code(Function) == "c"
