"""add_urdf as Python callers use it: keyword-only options, defaults, result and errors."""

import os
import pathlib

import pytest
import ruzu as rz

import rirura

ROBOTS = pathlib.Path(os.environ["YARVEL_TESTDATA_DIR"]) / "urdf" / "robots"
PENDULUM = ROBOTS / "double_pendulum_description" / "urdf" / "double_pendulum.urdf"


def test_defaults_and_result():
    b = rirura.ModelBuilder()
    result = b.add_urdf(str(PENDULUM))
    assert result["robot_name"] == "2dof_planar"
    assert result["bodies"] == {"base_link": 0, "link1": 1, "link2": 2}
    assert b.body_count == 3 and b.joint_count == 3 and b.shape_count == 6


def test_options_are_keyword_only_and_forwarded():
    b = rirura.ModelBuilder()
    with pytest.raises(TypeError):
        b.add_urdf(str(PENDULUM), None)
    b.add_urdf(str(PENDULUM), floating=False, scale=2.0,
               xform=rz.transformf((0.0, 0.0, 1.0), (0.0, 0.0, 0.0, 1.0)),
               hide_visuals=True, joint_ordering=None, package_dirs=[])
    assert b.shape_count == 3
    assert abs(b.body_q[0][2] - 1.0) < 1e-6


def test_malformed_file_is_a_value_error(tmp_path):
    bad = tmp_path / "bad.urdf"
    bad.write_text('<robot><link name="a"/><joint name="j" type="hinge"/></robot>')
    with pytest.raises(ValueError, match="bad.urdf:1: <joint name=\"j\">: unknown joint type"):
        rirura.ModelBuilder().add_urdf(str(bad))


def test_approximate_meshes_on_an_imported_robot(tmp_path):
    b = rirura.ModelBuilder()
    b.add_urdf(str(PENDULUM))
    result = b.approximate_meshes("convex_hull")
    assert result == {1, 3, 5}  # the colliding meshes; the visual ones stay
    assert {int(b.shape_type[i]) for i in result} == {int(rirura.GeoType.CONVEX_MESH)}
    assert int(b.shape_type[0]) == int(rirura.GeoType.MESH)
    with pytest.raises(ValueError, match="Unsupported remeshing method: x"):
        b.approximate_meshes("x")
