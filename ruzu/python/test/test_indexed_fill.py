import numpy as np
import pytest

import ruzu as rz


def index(values):
    return rz.array(np.array(values, dtype=np.int32))


def test_empty_indexed_array_fills_nothing_whatever_the_value():
    empty = rz.indexedarray()
    empty.fill_(object())
    assert empty.size == 0
    source = rz.full(3, 5.0)
    nothing_selected = rz.indexedarray(source, [index([])])
    for value in (object(), 2.0):
        nothing_selected.fill_(value)
    assert source.numpy().tolist() == [5.0, 5.0, 5.0]


@pytest.mark.parametrize(
    "dtype, value, expected",
    [(rz.float32, rz.int32(7), 7.0), (rz.float16, 1.5, 1.5), (rz.int32, 2, 2)],
)
def test_fill_writes_only_the_selected_elements(dtype, value, expected):
    source = rz.zeros(4, dtype=dtype)
    rz.indexedarray(source, [index([3, 1])]).fill_(value)
    assert source.numpy().tolist() == [0, expected, 0, expected]


def test_conversion_failure_keeps_its_cause():
    view = rz.indexedarray(rz.zeros(3, dtype=rz.float32), [index([0])])
    with pytest.raises(ValueError) as e:
        view.fill_("x")
    assert str(e.value).startswith("Failed to convert the value to the array data type: ")
    assert e.value.__cause__ is not None


@pytest.mark.parametrize("kind", [rz.fabricarray, rz.indexedfabricarray])
def test_fabric_kinds_without_elements_fill_nothing(kind):
    a = kind(dtype=rz.float32)
    a.fill_(object())
    a.zero_()
    assert (a.size, a.type_id, a.is_contiguous) == (0, rz.types.array_type_id(a), False)
