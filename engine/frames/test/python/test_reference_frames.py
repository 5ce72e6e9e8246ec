import pytest
import rirura

import yarvel_reference_frames as rf


def test_semantic_name_takes_any_value():
    assert rf.semantic_name("Tool_Center_Point") == "tcp"
    assert rf.semantic_name(label=7) is None


def test_robot_reference_frames_from_a_builder():
    b = rirura.ModelBuilder()
    body = b.add_body()
    b.add_shape_sphere(body, radius=0.001, label="/r/_yarvel_frame_tcp", as_site=True)
    frames = rf.robot_reference_frames(b, (0, 1), int(rirura.ShapeFlags.SITE))
    assert [f["name"] for f in frames] == ["tcp"]
    assert list(frames[0]) == ["name", "body", "position", "orientation", "source"]
    assert rf.robot_reference_frames(b, (1, 2), int(rirura.ShapeFlags.SITE)) == []
    with pytest.raises(ValueError):
        rf.robot_reference_frames(b, (0, 1, 2), 8)
    with pytest.raises(TypeError):
        rf.robot_reference_frames(b, (0, 1))


def test_the_engine_prepares_frames_on_import(tmp_path):
    import yarvel_engine  # noqa: F401  (installs the frame author)
    import yarvel_import
    robot = tmp_path / "robot.usda"
    robot.write_text('#usda 1.0\n(\n    metersPerUnit = 1\n)\ndef Xform "arm" {\n    def Xform "grasp_center" {}\n}\n')
    stage = yarvel_import.open_usd_checked(str(robot))
    rf.prepare_usd_frames(stage, [])
    rf.prepare_usd_frames(stage=stage)
