from typing import Any

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import types as t
from ruzu._src.codegen import struct

infer = t.infer_argument_types


@struct
class Body:
    mass: float


class Both(rz.array, rz.indexedarray):
    pass


class MyInt(int):
    pass


def test_values_infer_their_kernel_types():
    a = rz.zeros((2, 3), dtype=rz.vec3)
    values = [1, 2.5, True, rz.int16(3), rz.vec3(1.0, 2.0, 3.0), Body(), a, rz.indexedarray(a)]
    assert infer(values, [Any] * len(values)) == [
        rz.int32,
        rz.float32,
        t.bool,
        rz.int16,
        rz.vec3f,
        Body,
        rz.array[rz.vec3f, 2],
        t._IndexedArrayAnnotation(rz.vec3f, 2),
    ]


def test_none_takes_the_declared_type():
    declared = rz.fixedarray(rz.float32, (2, 2))
    indexed, fixed = infer([None, None], [rz.indexedarray[rz.float32, 3], declared])
    assert indexed == t._IndexedArrayAnnotation(rz.float32, 3)
    assert type(fixed) is rz.fixedarray and fixed is not declared
    assert (fixed.dtype, fixed.shape) == (rz.float32, (2, 2))


@pytest.mark.parametrize(
    "args, template, names, message",
    [
        ([np.float32(1)], [Any], None, f"Unable to infer the type of argument '0', got {np.float32}"),
        ([object()], [Any], ["x"], f"Unable to infer the type of argument 'x', got {object}"),
        ([object()], [Any], [], f"Unable to infer the type of argument '0', got {object}"),
        ([MyInt(3)], [int], None, f"Unable to infer the type of argument '0', got {MyInt}"),
        ([None], [float], None, "Unable to infer the type of argument '0', got None"),
        (
            [rz.array[rz.float32]],
            [Any],
            None,
            f"Unable to infer the type of argument '0', got {t._ArrayAnnotation}",
        ),
        (
            [rz.fixedarray(float, 2)],
            [Any],
            ["f"],
            "Unable to infer the type of argument 'f', got a rz.fixedarray, a compiler-only type "
            "for stack arrays inside kernels",
        ),
    ],
)
def test_uninferable_arguments(args, template, names, message):
    with pytest.raises(TypeError) as e:
        infer(args, template, names)
    assert str(e.value) == message


def test_family_error_is_wrapped_with_its_cause():
    with pytest.raises(TypeError) as e:
        infer([Both.__new__(Both)], [Any])
    assert str(e.value).startswith("Unable to infer the type of argument '0': Array subclass 'Both'")
    assert isinstance(e.value.__cause__, TypeError)


def test_argument_count_is_checked_first():
    with pytest.raises(RuntimeError, match="^Number of arguments must match number of template types.$"):
        infer([object(), object()], [Any, Any, Any])
    assert infer.__doc__.startswith("Resolve argument types with the given list of template types.")
