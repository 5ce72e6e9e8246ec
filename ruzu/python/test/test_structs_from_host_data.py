import ctypes
import types as pytypes

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import types as t
from ruzu._src.codegen import struct

to_numpy = t._records_to_numpy


@struct
class Sample:
    value: float
    count: rz.int32


class Named(ctypes.Structure):
    _fields_ = [("a", ctypes.c_float), ("b", ctypes.c_int32)]
    _rz_native_type_ = pytypes.SimpleNamespace(fields=["a", "b"])


class Opaque(ctypes.Structure):
    _fields_ = [("raw", ctypes.c_uint8 * 16)]
    _rz_native_type_ = pytypes.SimpleNamespace(fields=None)


class TextureRecord(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64)]


class Texture:
    _rz_ctype_ = TextureRecord

    def __init__(self, id):
        self.id = id

    def __ctype__(self):
        return TextureRecord(self.id)


@pytest.fixture(autouse=True)
def native_types():
    t._native_value_types.update({Named, Opaque})
    yield
    t._native_value_types.difference_update({Named, Opaque})


def test_structs_from_a_list_and_a_structured_array():
    records = to_numpy([Sample(value=1.5, count=2), Sample(count=3)], Sample)
    assert records.shape == (2,) and records["count"].tolist() == [2, 3]
    assert records["value"].tolist() == [1.5, 0.0]
    structured = np.zeros(3, dtype=Sample.numpy_dtype())
    assert to_numpy(structured, Sample) is structured
    assert to_numpy([], Sample).shape == (0,)


def test_struct_data_refusals():
    other = np.zeros(2, dtype=[("value", "f8"), ("count", "i4")])
    with pytest.raises(RuntimeError, match="^Invalid source data type for array of structs, expected "):
        to_numpy(other, Sample)
    with pytest.raises(RuntimeError) as e:
        to_numpy([Sample(), 3], Sample)
    assert str(e.value).startswith("Error while trying to construct Ruzu array from a sequence of Ruzu structs: ")
    assert isinstance(e.value.__cause__, AttributeError)
    with pytest.raises(RuntimeError, match="^Invalid data argument for array of structs, expected a sequence"):
        to_numpy({0: Sample()}, Sample)


def test_native_records():
    data = to_numpy([(1.0, 2), (3.0, 4)], Named)
    assert data["b"].tolist() == [2, 4]
    rebuilt = np.zeros(2, dtype=np.dtype(np.dtype(Named).descr))
    assert to_numpy(rebuilt, Named) is rebuilt
    raw = np.zeros(2, dtype="V16")
    assert to_numpy(raw, Opaque) is raw
    with pytest.raises(RuntimeError) as e:
        to_numpy(np.zeros(2, dtype="V8"), Opaque)
    assert str(e.value) == f"Invalid source data type for native array, expected {np.dtype('V16')}, got {np.dtype('V8')}"
    with pytest.raises(RuntimeError, match="^Error while trying to construct Ruzu array from a sequence of Named values: "):
        to_numpy([("x", "y")], Named)
    with pytest.raises(RuntimeError, match="^Invalid data argument for a native array"):
        to_numpy({0: (1.0, 2)}, Named)


def test_texture_records():
    data = to_numpy([Texture(7), Texture(9)], Texture)
    assert data["id"].tolist() == [7, 9]
    with pytest.raises(RuntimeError) as e:
        to_numpy(np.zeros(2, dtype=TextureRecord), Texture)
    assert str(e.value) == "Invalid data argument for array of Texture, expected a sequence of texture objects"
    with pytest.raises(RuntimeError, match="^Error while trying to construct Ruzu array from a sequence of textures: "):
        to_numpy([Texture(1), 2], Texture)
