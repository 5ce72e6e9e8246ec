"""Fixed-joint collapse as Python callers use it: arguments, result maps, log and warnings."""

import logging

import pytest
import ruzu as rz

import rirura

MB = rirura.ModelBuilder


def offset(x, y, z):
    return rz.transformf((x, y, z), (0.0, 0.0, 0.0, 1.0))


def arm():
    """world -revolute- base -fixed- hand -fixed- finger, the finger without mass."""
    b = MB()
    base = b.add_link(mass=1.0, label="base")
    hand = b.add_link(mass=1.0, label="hand")
    finger = b.add_link(mass=0.0, label="finger")
    b.add_joint_revolute(-1, base, label="shoulder")
    b.add_joint_fixed(base, hand, parent_xform=offset(1.0, 0.0, 0.0), label="wrist")
    b.add_joint_fixed(hand, finger, parent_xform=offset(0.0, 0.0, 2.0), label="knuckle")
    return b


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


def test_custom_attributes_follow_the_surviving_entities():
    b = MB()
    F = rirura.Model.AttributeFrequency
    b.add_custom_attribute(MB.CustomAttribute("tag", rz.float32, F.BODY))
    b.add_custom_attribute(MB.CustomAttribute("carrier", rz.int32, F.JOINT, references=F.BODY,
                                              default=-1))
    b.add_custom_attribute(MB.CustomAttribute("follows", rz.int32, F.BODY, references=F.JOINT,
                                              default=-1))
    base = b.add_link(mass=1.0, label="base", custom_attributes={"tag": 1.5})
    hand = b.add_link(mass=1.0, label="hand", custom_attributes={"tag": 2.5, "follows": 1})
    tool = b.add_link(mass=1.0, label="tool", custom_attributes={"tag": 3.5, "follows": 2})
    b.add_joint_revolute(-1, base, label="shoulder", custom_attributes={"carrier": hand})
    b.add_joint_fixed(base, hand, label="wrist", custom_attributes={"carrier": hand})
    b.add_joint_revolute(hand, tool, label="roll", custom_attributes={"carrier": tool})
    result = b.collapse_fixed_joints()
    assert result["body_remap"] == {-1: -1, 0: 0, 2: 1}
    assert result["joint_remap"] == {0: 0, 2: 1}
    attrs = b.custom_attributes
    assert attrs["tag"].values == {0: 1.5, 1: 3.5}
    # The hand went into the base; the wrist is gone.
    assert attrs["carrier"].values == {0: 0, 1: 1}
    assert attrs["follows"].values == {1: 1}
    assert b.joint_parent == [-1, 0]
