"""The MuJoCo conversion from Python: its record of maps and its errors by type."""

import pytest
import ruzu as rz

import rirura
from rirura.solvers import (
    MuJoCoCompileError,
    MuJoCoConversionError,
    MuJoCoConversionUnsupported,
    SolverMuJoCo,
)


def test_conversion_errors_are_caught_by_type():
    assert issubclass(MuJoCoConversionError, ValueError)
    assert issubclass(MuJoCoConversionUnsupported, MuJoCoConversionError)
    assert issubclass(MuJoCoConversionUnsupported, NotImplementedError)
    assert issubclass(MuJoCoCompileError, MuJoCoConversionError)
    b = rirura.ModelBuilder()
    b.add_ground_plane()
    with pytest.raises(MuJoCoConversionError, match="at least one joint"):
        SolverMuJoCo(b.finalize(), use_mujoco_cpu=True)


def test_the_conversion_record_maps_every_element():
    b = rirura.ModelBuilder()
    b.add_ground_plane()
    link = b.add_link(xform=rz.transform((0, 0, 1), (0, 0, 0, 1)), mass=1.0)
    b.add_shape_sphere(link, radius=0.1)
    b.add_articulation([b.add_joint_revolute(-1, link)])
    solver = SolverMuJoCo(b.finalize(), use_mujoco_cpu=True)
    c = solver.conversion
    assert c.mjc_body_to_rirura == [-1, 0]
    assert c.mjc_jnt_to_rirura_jnt == [0]
    assert sorted(c.mjc_geom_to_rirura_shape) == [0, 1]
    assert c.loop_joints == []
    assert "<worldbody>" in c.xml
