"""The actuator scalar type and the drive and clamp bases, as Python drives and clamps use them."""

import os
import subprocess
import sys

import pytest
import ruzu as rz

import rirura
from rirura._src.actuators import _real
from rirura._src.actuators.clamping.base import ClampingBase
from rirura._src.actuators.drives.base import DriveBase


@pytest.mark.parametrize("value,expected", [("0", "float32"), ("false", "float32"), ("", "float32"),
                                            ("False", "float64"), ("no", "float64"), (" 0", "float64")])
def test_variable_decides_the_scalar_type(monkeypatch, value, expected):
    monkeypatch.setenv("RIRURA_ACTUATOR_IMPLICIT_FP64", value)
    assert _real._implicit_real() is getattr(rz, expected)


def test_the_type_is_chosen_once_per_process():
    code = ("import os; from rirura._src.actuators import _real; first = _real._REAL; "
            "os.environ['RIRURA_ACTUATOR_IMPLICIT_FP64'] = '0'; "
            "from rirura._src.actuators.drives import base; "
            "print(first.__name__, base._REAL is first, _real._implicit_real().__name__)")
    env = dict(os.environ)
    env.pop("RIRURA_ACTUATOR_IMPLICIT_FP64", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()[-1].split()
    assert out[1:] == ["True", "float32"]
    assert out[0] in ("float32", "float64")


class OnlyResolves(DriveBase):
    @classmethod
    def resolve_arguments(cls, args):
        return {"kp": args.get("kp", 1.0)}


class QuietClamp(ClampingBase):
    pass


def test_bases_refuse_what_a_subclass_must_provide():
    with pytest.raises(NotImplementedError, match="^DriveBase must implement resolve_arguments$"):
        DriveBase.resolve_arguments({})
    with pytest.raises(NotImplementedError, match="^QuietClamp must implement resolve_arguments$"):
        QuietClamp.resolve_arguments({})
    drive = OnlyResolves()
    for call, name in [(lambda: drive.compute(*([None] * 12)), "compute"),
                       (drive.is_stateful, "is_stateful"), (drive.is_graphable, "is_graphable")]:
        with pytest.raises(NotImplementedError, match=f"^OnlyResolves must implement {name}$"):
            call()
    assert drive.state(3, "cpu") is None and drive.bind_params() is None
    assert drive.finalize("cpu", 3) is None
    DriveBase.State().reset()
    clamp = QuietClamp()
    assert clamp.param_width() == 0
    with pytest.raises(NotImplementedError, match="^QuietClamp does not support implicit actuation$"):
        clamp.bind_params(None)
    with pytest.raises(NotImplementedError, match="^QuietClamp must implement modify_forces$"):
        clamp.modify_forces(None, None, None, None, None, None)
    assert DriveBase.SHARED_PARAMS == set() and DriveBase.custom_inputs == ()


def test_builder_registers_python_drives():
    b = rirura.ModelBuilder()
    b.add_actuator(OnlyResolves, 2, kp=4.0)
    (entry,) = b.actuator_entries.values()
    assert entry.drive_class is OnlyResolves and entry.drive_args == [{"kp": 4.0}]
    with pytest.raises(NotImplementedError, match="^QuietClamp must implement resolve_arguments$"):
        b.add_actuator(OnlyResolves, 3, clamping=[(QuietClamp, {})])
    assert entry.indices == [2]


def test_per_dof_parameters_stack_into_arrays():
    b = rirura.ModelBuilder()
    assert b._stack_args_to_arrays([]) == {}
    ints = b._stack_args_to_arrays([{"k": 1}, {"k": 2}], default_dtype=rz.int32, requires_grad=True)
    assert ints["k"].dtype is rz.int32 and list(ints["k"].numpy()) == [1, 2]
    mixed = b._stack_args_to_arrays([{"k": 1}, {"k": 2.5}], default_dtype=rz.int32, requires_grad=True)
    assert mixed["k"].dtype is rz.float32 and not mixed["k"].requires_grad
    assert b._stack_args_to_arrays([{"k": 1.0}], requires_grad=True)["k"].requires_grad
    with pytest.raises(TypeError, match="parameter 'kp' got list; pass one scalar per add_actuator call"):
        b._stack_args_to_arrays([{"kp": [1.0, 2.0]}])
    empty = rirura.ModelBuilder._build_index_array([], "cpu")
    assert empty.dtype is rz.uint32 and empty.size == 0
