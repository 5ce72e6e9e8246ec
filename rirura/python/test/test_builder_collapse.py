"""Fixed-joint collapse as Python callers use it: arguments, result maps, log and warnings."""

import logging

import pytest
import ruzu as rz

import rirura

MB = rirura.ModelBuilder
JT = rirura.JointType
IDENTITY = rz.transformf((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
DOFS = {JT.FIXED: (0, 0, (0, 0)), JT.REVOLUTE: (1, 1, (0, 1))}


def chain(masses, joints):
    """Bodies named by `masses` (label -> mass) and joints (type, parent, child, label, X_p)."""
    b = MB()
    labels = list(masses)
    n = len(labels)
    b.body_label = labels
    b.body_q = [IDENTITY] * n
    b.body_qd = [rz.spatial_vectorf()] * n
    b.body_mass = [masses[k] for k in labels]
    b.body_inv_mass = [1.0 / m if m > 0 else 0.0 for m in b.body_mass]
    b.body_inertia = [rz.mat33f(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)] * n
    b.body_inv_inertia = b.body_inertia
    b.body_com = [rz.vec3f()] * n
    b.body_lock_inertia = [False] * n
    b.body_flags = [0] * n
    b.body_world = [-1] * n
    b.body_shapes = {i: [] for i in range(-1, n)}
    lists = {name: [] for name in (
        "joint_type", "joint_parent", "joint_child", "joint_label", "joint_X_p", "joint_X_c",
        "joint_q_start", "joint_qd_start", "joint_cts_start", "joint_dof_dim", "joint_enabled",
        "joint_collision_filter_parent", "joint_world", "joint_articulation", "joint_mimic_joint",
        "joint_mimic_coeffs", "joint_q", "joint_target_q", "joint_rest_q", "_joint_rest_q_authored",
        "joint_qd", "joint_target_qd", "joint_armature", "joint_axis", "joint_target_mode",
        "joint_target_ke", "joint_target_kd", "joint_stiffness", "joint_damping",
        "joint_limit_lower", "joint_limit_upper", "joint_limit_ke", "joint_limit_kd",
        "joint_effort_limit")}
    for joint_type, parent, child, label, x_p in joints:
        coords, dofs, dim = DOFS[joint_type]
        row = dict(joint_type=int(joint_type), joint_parent=parent, joint_child=child,
                   joint_label=label, joint_X_p=x_p, joint_X_c=IDENTITY,
                   joint_q_start=len(lists["joint_q"]), joint_qd_start=len(lists["joint_qd"]),
                   joint_cts_start=0, joint_dof_dim=rz.vec2i(*dim), joint_enabled=True,
                   joint_collision_filter_parent=True, joint_world=-1, joint_articulation=-1,
                   joint_mimic_joint=-1, joint_mimic_coeffs=rz.vec2f(0.0, 1.0))
        for key, value in row.items():
            lists[key].append(value)
        for key in ("joint_q", "joint_target_q", "joint_rest_q"):
            lists[key] += [0.0] * coords
        lists["_joint_rest_q_authored"] += [False] * coords
        for key in ("joint_qd", "joint_target_qd", "joint_armature", "joint_target_ke",
                    "joint_target_kd", "joint_stiffness", "joint_damping", "joint_limit_lower",
                    "joint_limit_upper", "joint_limit_ke", "joint_limit_kd", "joint_effort_limit"):
            lists[key] += [0.0] * dofs
        lists["joint_target_mode"] += [0] * dofs
        lists["joint_axis"] += [rz.vec3f(0.0, 0.0, 1.0)] * dofs
    for key, values in lists.items():
        setattr(b, key, values)
    b.joint_dof_count = len(lists["joint_qd"])
    b.joint_coord_count = len(lists["joint_q"])
    return b


def offset(x, y, z):
    return rz.transformf((x, y, z), (0.0, 0.0, 0.0, 1.0))


def arm():
    return chain({"base": 1.0, "hand": 1.0, "finger": 0.0},
                 [(JT.REVOLUTE, -1, 0, "shoulder", IDENTITY),
                  (JT.FIXED, 0, 1, "wrist", offset(1.0, 0.0, 0.0)),
                  (JT.FIXED, 1, 2, "knuckle", offset(0.0, 0.0, 2.0))])


def test_result_maps_in_order():
    b = arm()
    result = b.collapse_fixed_joints()
    assert list(result) == ["body_remap", "joint_remap", "articulation_remap",
                            "body_merged_parent", "body_merged_transform", "merged_body_data"]
    assert result["body_remap"] == {-1: -1, 0: 0}
    assert result["joint_remap"] == {0: 0}
    assert result["articulation_remap"] == {}
    assert result["body_merged_parent"] == {1: 0, 2: 0}
    finger = result["body_merged_transform"][2]
    assert isinstance(finger, rz.transformf)
    assert list(finger) == [1.0, 0.0, 2.0, 0.0, 0.0, 0.0, 1.0]
    assert result["merged_body_data"]["finger"]["parent_body"] == "hand"
    assert list(result["merged_body_data"]["hand"]["relative_xform"])[:3] == [1.0, 0.0, 0.0]
    assert b.body_label == ["base"]
    assert b.body_mass == [2.0]
    assert b.joint_label == ["shoulder"]


def test_kept_joints_by_label_and_index_given_by_position():
    b = arm()
    with pytest.warns(rirura.VadedeDazozer,
                      match=r"^Skipped joint knuckle has a child finger with zero or negative "
                            r"mass \(0\.0\)\. This may cause unexpected behavior\.$"):
        result = b.collapse_fixed_joints(False, ["wrist", 2])
    assert result["body_remap"] == {-1: -1, 0: 0, 1: 1, 2: 2}
    assert result["joint_remap"] == {0: 0, 1: 1, 2: 2}
    assert b.joint_parent == [-1, 0, 1]


@pytest.mark.parametrize("keep", [None, [], (), set(), 0, ["not_a_joint", 0, 17]])
def test_nothing_to_keep(keep):
    b = arm()
    result = b.collapse_fixed_joints(joints_to_keep=keep)
    assert result["body_merged_parent"] == {1: 0, 2: 0}


def test_three_arguments_are_refused():
    with pytest.raises(TypeError):
        arm().collapse_fixed_joints(False, None, 1)


def test_verbose_decisions_go_to_the_builder_logger(caplog):
    caplog.set_level(logging.INFO, logger="rirura._src.sim.builder")
    arm().collapse_fixed_joints()
    assert caplog.records == []
    arm().collapse_fixed_joints(verbose=True)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("rirura._src.sim.builder", logging.INFO,
         "Remove fixed joint wrist between base and hand, merging hand into base"),
        ("rirura._src.sim.builder", logging.INFO,
         "Remove fixed joint knuckle between hand and finger, merging finger into base"),
    ]
