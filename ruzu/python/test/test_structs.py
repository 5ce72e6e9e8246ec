import ctypes

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import types as t
from ruzu._src.codegen import Struct, Var, struct


@struct
class Particle:
    position: rz.vec3
    mass: float
    alive: bool


@struct
class Pair:
    first: Particle
    count: rz.int32


def test_layout_and_numpy_dtype():
    assert isinstance(Particle, Struct) and Particle.cls.__name__ == "Particle"
    assert ctypes.sizeof(Particle.ctype) == 20 and t.type_size_in_bytes(Particle) == 20
    dtype = Particle.numpy_dtype()
    assert dtype.names == ("position", "mass", "alive") and dtype.itemsize == 20
    assert list(Particle.vars) == ["position", "mass", "alive"]
    assert Particle.vars["mass"].label == "mass" and Particle.vars["mass"].type is float
    assert t.type_is_struct(Particle) and t.is_struct(Particle())


def test_record_round_trip():
    p = Particle(position=rz.vec3(1.0, 2.0, 3.0), mass=0.5, alive=True)
    record = p.__ctype__()
    assert type(record) is Particle.ctype
    back = Particle.from_ptr(ctypes.addressof(record))
    assert isinstance(back, Particle.cls)
    assert list(back.position) == [1.0, 2.0, 3.0] and back.mass == 0.5 and back.alive is True


def test_nested_struct_and_defaults():
    pair = Pair(first=Particle(mass=2.0), count=7)
    record = pair.__ctype__()
    back = Pair.from_ptr(ctypes.addressof(record))
    assert back.count == 7 and back.first.mass == 2.0 and list(back.first.position) == [0.0] * 3
    assert Pair().count == 0


def test_unknown_field_is_refused():
    with pytest.raises(TypeError, match="^Unknown fields of struct Particle: speed$"):
        Particle(speed=1.0)


def test_native_names_and_type_codes():
    assert Var.type_to_ctype(Particle) == Particle.native_name == "Particle"
    assert t.get_type_code(Particle) == "Particle"
    assert repr(rz.array[Particle]) == "rz.array[Particle]"
    cases = {
        rz.float32: "rz::float32",
        float: "rz::float32",
        t.bool: "bool",
        rz.vec3: "rz::vec_t<3,rz::float32>",
        rz.mat22d: "rz::mat_t<2,2,rz::float64>",
        rz.quatf: "rz::quat_t<rz::float32>",
        t.handle: "rz::uint64",
        rz.array[rz.float32]: "rz::array_t<rz::float32>",
    }
    for kernel_type, name in cases.items():
        assert Var.type_to_ctype(kernel_type) == name


def test_records_from_a_list_of_structs_match_the_numpy_layout():
    items = [Particle(mass=float(i)) for i in range(3)]
    records = (Particle.ctype * len(items))(*[p.__ctype__() for p in items])
    view = np.frombuffer(records, dtype=Particle.numpy_dtype())
    assert view["mass"].tolist() == [0.0, 1.0, 2.0]
