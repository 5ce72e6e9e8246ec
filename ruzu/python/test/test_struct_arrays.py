import numpy as np
import pytest

import ruzu as rz
from ruzu._src.codegen import struct


@struct
class Body:
    position: rz.vec3
    mass: float


@struct
class Joint:
    parent: Body
    child: Body
    axis: rz.int32


def body(i):
    return Body(position=rz.vec3(i, i + 1.0, i + 2.0), mass=0.5 * i)


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
def test_array_from_struct_instances_round_trips(device):
    a = rz.array([body(i) for i in range(3)], dtype=Body, device=device)
    assert a.dtype is Body and a.shape == (3,) and a.strides == (16,)
    assert a.capacity == 48 and a.device == rz.get_device(device)
    host = a.numpy()
    assert host.dtype == Body.numpy_dtype()
    assert host["mass"].tolist() == [0.0, 0.5, 1.0]
    assert host["position"][2].tolist() == [2.0, 3.0, 4.0]
    items = a.list()
    assert all(isinstance(item, Body.cls) for item in items)
    assert list(items[1].position) == [1.0, 2.0, 3.0] and items[1].mass == 0.5


def test_nested_structs_keep_their_layout():
    joints = [Joint(parent=body(1), child=body(2), axis=i) for i in range(2)]
    a = rz.array(joints, dtype=Joint, device="metal:0")
    assert a.capacity == 2 * Joint.numpy_dtype().itemsize == 2 * 36
    back = a.list()
    assert [j.axis for j in back] == [0, 1]
    assert list(back[1].child.position) == [2.0, 3.0, 4.0] and back[1].parent.mass == 0.5
    assert a.numpy()["child"]["mass"].tolist() == [1.0, 1.0]


def test_structured_numpy_data_is_shared_on_the_cpu_and_reshaped():
    source = np.zeros(6, dtype=Body.numpy_dtype())
    source["mass"] = np.arange(6)
    shared = rz.array(source, dtype=Body, copy=False)
    source["mass"][0] = 42.0
    assert shared.numpy()["mass"][0] == 42.0
    grid = rz.array(source, dtype=Body, shape=(2, 3))
    assert grid.shape == (2, 3) and grid.numpy()["mass"][1].tolist() == [3.0, 4.0, 5.0]


@pytest.mark.parametrize("create", [rz.zeros, rz.empty])
def test_zeros_and_empty_allocate_records(create):
    a = create((2, 2), dtype=Joint, device="metal:0")
    assert a.dtype is Joint and a.shape == (2, 2) and a.capacity == 4 * 36
    a.zero_()
    assert a.numpy()["axis"].tolist() == [[0, 0], [0, 0]]
    assert a.list()[3].child.mass == 0.0


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
def test_fill_takes_a_struct_instance_or_zero(device):
    a = rz.empty(3, dtype=Body, device=device)
    a.fill_(body(2))
    assert a.numpy()["mass"].tolist() == [1.0, 1.0, 1.0]
    assert a.list()[0].position == rz.vec3(2.0, 3.0, 4.0)
    a.fill_(0.0)
    assert a.numpy()["mass"].tolist() == [0.0, 0.0, 0.0]
    full = rz.full(2, body(1), dtype=Body, device=device)
    assert full.numpy()["mass"].tolist() == [0.5, 0.5]
    for wrong in (1.0, Joint()):
        with pytest.raises(ValueError) as error:
            a.fill_(wrong)
        assert str(error.value) == (
            "Invalid initializer value for struct Body, expected struct instance or 0"
        )


def test_copies_between_devices_and_interchange():
    src = rz.array([body(i) for i in range(4)], dtype=Body)
    dest = rz.zeros(4, dtype=Body, device="metal:0")
    rz.copy(dest, src)
    assert dest.numpy()["mass"].tolist() == [0.0, 0.5, 1.0, 1.5]
    assert np.asarray(src).dtype == Body.numpy_dtype()
    view = np.array(memoryview(src), copy=False)
    assert view["mass"].tolist() == [0.0, 0.5, 1.0, 1.5]


def test_conversion_failures_reach_the_caller_and_build_nothing():
    with pytest.raises(RuntimeError) as error:
        rz.array([body(0), 3.0], dtype=Body)
    assert str(error.value).startswith(
        "Error while trying to construct Ruzu array from a sequence of Ruzu structs: "
    )
    assert isinstance(error.value.__cause__, AttributeError)
    with pytest.raises(RuntimeError, match="^Invalid source data type for array of structs"):
        rz.array(np.zeros(2, dtype=np.float32), dtype=Body)


def test_a_redefined_struct_is_a_new_element_type():
    old = rz.zeros(2, dtype=Body)

    @struct
    class Body2:
        position: rz.vec3
        mass: float
        charge: float

    new = rz.zeros(2, dtype=Body2)
    assert old.capacity == 32 and new.capacity == 40
    with pytest.raises(RuntimeError):
        rz.copy(new, old)
