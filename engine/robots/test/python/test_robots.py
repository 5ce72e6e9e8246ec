"""What Python callers see of robot assembly and grippers in yarvel_engine."""
import os
import pathlib

import numpy as np
import pytest

import rirura
import yarvel_engine as ye

TESTDATA = pathlib.Path(os.environ.get("YARVEL_TESTDATA_DIR", "testdata"))
GRIPPER = str(TESTDATA / "authored" / "yarvel_gripper.urdf")


def test_tables_ship_beside_the_module():
    assert pathlib.Path(ye.GRIPPERS_JSON).name == "grippers.json"
    assert pathlib.Path(ye.GRIPPERS_JSON).parent == pathlib.Path(ye.__file__).parent
    assert [row["id"] for row in ye.gripper_table()] == ["yarvel_gripper"]
    assert ye.gripper_calibration("/x/Yarvel_Gripper_v2.URDF", None)["id"] == "yarvel_gripper"
    assert ye.gripper_calibration("/yarvel_gripper/other.urdf", None) is None


def test_public_gripper_record_of_an_empty_row():
    assert ye.gripper_public({}) == {
        "name": None, "id": None, "stroke_m": None, "force_range_n": None, "speed_range_m_s": None,
        "payload_kg": None, "force_n": 70.0, "speed_m_s": 0.1, "spec_source": None}
    assert ye.gripper_public({}, force=0)["force_n"] == 0.0


@pytest.mark.parametrize("cal, q, lever", [
    ({"open": [0.0], "closed": [0.8], "spec": {"stroke_m": 0.085}}, None, 0.10625),
    ({}, None, 0.085),
    ({"gap_table": [[0.0, 0.085], [0.4, 0.045], [0.8, 0.0]]}, None, 0.10625),
    ({"gap_table": [[0.0, 0.085], [0.4, 0.045], [0.8, 0.0]]}, 0.0, 0.1),
    ({"gap_table": [[0.0, 0.085], [0.4, 0.045], [0.8, 0.0]]}, 0.4, 0.10625),
    ({"gap_table": [[0.0, 0.085], [0.4, 0.045], [0.8, 0.0]]}, 0.8, 0.1125),
])
def test_gap_lever(cal, q, lever):
    assert ye._gap_lever(cal, q) == pytest.approx(lever)


def test_clamp_spec():
    assert ye._clamp_spec(200, [20, 140]) == 140.0
    assert ye._clamp_spec(5, [20, 140]) == 20.0
    assert ye._clamp_spec(70, None) == 70.0
    assert ye._clamp_spec(70, [140, 20]) == 20.0


def test_assembly_from_python_and_the_governor_writes_targets_in_place():
    b = rirura.ModelBuilder()
    count, kp, kd, _, q_idx, qd_idx, floating, ranges = ye._add_articulated(
        b, {"urdf": GRIPPER, "floating": False})
    assert count == 2 and not floating
    assert kp.dtype == np.float32 and list(kp) == [4000.0, 0.0]
    assert ranges["gripper"]["name"] == "Yarvel parallel gripper"
    assert len(ranges) == 20
    targets = np.zeros(b.joint_coord_count, np.float32)
    q = np.zeros_like(targets)
    gov = ye.JointGovernor(ranges["governor"], targets, q)
    gov.set_grips(ranges["grips"])
    targets[q_idx[0]] = 0.03
    gov.apply(targets, q, ye.PERIOD_DT, np.zeros(b.joint_dof_count, np.float32))
    assert 0.0 < targets[q_idx[0]] < 0.03
    assert gov.grips[0]["row"] == 0
    with pytest.raises(TypeError):
        gov.apply(targets.astype(np.float64), q, ye.PERIOD_DT)


def test_refusals_reach_python_as_their_kinds():
    with pytest.raises(KeyError):
        ye._add_articulated(rirura.ModelBuilder(), {"floating": False})
    with pytest.raises(KeyError):
        ye._add_articulated(rirura.ModelBuilder(), {"urdf": GRIPPER}, {"body": 0})
    with pytest.raises(ValueError):
        ye._row_for([{"re": "("}], "x")


def test_poses_and_mount_table():
    assert np.allclose(ye._pose_mat([0, 0, 0], [0, 0, 0]), np.eye(4))
    offset, rpy = ye._np_to_pose(ye._pose_mat([1, 2, 3], [10, 20, 30]))
    assert offset == pytest.approx([1, 2, 3]) and rpy == pytest.approx([10, 20, 30])
    with pytest.raises(ValueError):
        ye._rpy_to_rot([1, 2])
    assert [p["end_effector"] for p in ye.known_mounts()] == ["yarvel_gripper*", "yarvel_hand*"]


def test_articulation_info_of_a_rigid_asset(tmp_path):
    crate = tmp_path / "crate.usda"
    crate.write_text('#usda 1.0\n(\n    defaultPrim = "c"\n)\n'
                     'def Xform "c" (prepend apiSchemas = ["PhysicsRigidBodyAPI"])\n{\n}\n')
    assert ye.articulation_info({"path": str(crate), "title": "Crate"}) == {
        "articulated": False, "controllable": False, "joints": 0, "driven": 0, "role": "rigid"}


def test_custom_attribute_values_go_to_registered_keys_only():
    b = rirura.ModelBuilder()
    from rirura.solvers import SolverMuJoCo
    SolverMuJoCo.register_custom_attributes(b)
    assert ye._set_attr(b, "mujoco:gravcomp", 0, 1.0) is True
    assert ye._set_attr(b, "nothing:here", 0, 1.0) is False
    assert ye._mount_pair(["yarvel_arm", None, ""], ["yarvel_gripper"])["body"] == "hand"
    assert ye._mount_pair(["other"], ["yarvel_gripper"]) is None
