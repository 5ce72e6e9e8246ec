"""Main-file choice and the inspection of URDF/MJCF uploads."""
import os

import pytest


def files(root, spec):
    for rel, text in spec.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


MJCF_BODY = "<mujoco><worldbody><body><joint/><geom size='1'/></body></worldbody></mujoco>"


@pytest.mark.parametrize("spec,expected", [
    ({"robot.usd": "", "robot.urdf": "<robot/>"}, ("robot.usd", ["robot.usd"])),
    ({"model.xml": "<sdf/>", "usd/robot.usd": ""}, ("usd/robot.usd", ["usd/robot.usd"])),
    ({"renders/preview_front.usd": "", "model/robot.usda": ""},
     ("model/robot.usda", ["model/robot.usda"])),
    ({"previews/preview.usdz": ""}, ("previews/preview.usdz", ["previews/preview.usdz"])),
    ({"robot.urdf": "<robot/>", "mjcf/robot.xml": MJCF_BODY}, ("robot.urdf", ["robot.urdf"])),
    ({"a.urdf": "<robot/>", "b.xml": MJCF_BODY}, (None, ["a.urdf", "b.xml"])),
    ({"robot.xml": MJCF_BODY, "robot_mjx.xml": MJCF_BODY}, ("robot.xml", ["robot.xml"])),
    ({"scene.xml": "<mujoco><include file='robot.xml'/><worldbody><geom size='1'/></worldbody></mujoco>",
      "robot.xml": MJCF_BODY}, ("robot.xml", ["robot.xml"])),
])
def test_main_candidates(yi, tmp_path, spec, expected):
    files(tmp_path, spec)
    assert yi._main_candidates(str(tmp_path)) == expected


def test_picked_name_and_root_list(yi, tmp_path):
    files(tmp_path, {"Arm_basic.usd": "", "arm.usd": ""})
    assert yi._main_candidates(str(tmp_path), "ARM") == ("arm.usd", ["arm.usd", "Arm_basic.usd"])
    files(tmp_path, {".metadata/com.vadivu.simready.root_usds.json":
                     '{"entries": ["../x.usd", "gone.usd", "arm.usd"]}'})
    (tmp_path.parent / "x.usd").write_text("")
    assert yi._main_candidates(str(tmp_path)) == ("arm.usd", ["arm.usd"])


@pytest.mark.parametrize("spec,kind,message", [
    ({"robot.urdf.xacro": "", "model.xml": "<sdf/>"}, "xacro_requires_expansion",
     "This package contains Xacro templates. Import an expanded URDF with its matching meshes, or use a complete USD or MJCF export."),
    ({"model.sdf": "", "meshes/base.STL": ""}, "unsupported_format",
     "This is a Gazebo SDF model, which Rirura can't load. Upload the robot as USD, URDF or MJCF (with its mesh files)."),
    ({"base.STL": "", "arm.obj": "", "arm.mtl": ""}, "unsupported_format",
     "No USD, URDF or MJCF file found: only mesh files (.obj, .stl). Yarvel needs a robot or asset description that places them: a .usd/.usda/.usdc/.usdz, a .urdf or a MuJoCo .xml."),
    ({"notes.txt": ""}, "unsupported_format",
     "No USD, URDF or MJCF file found (.usd, .usda, .usdc, .usdz, .urdf, or a MuJoCo .xml)."),
    ({"robot.xml": "<mujoco a='1' a='2'/>"}, "unsupported_format",
     "robot.xml isn't valid XML (duplicate attribute: line 1, column 14). Fix the tag it names, or tap Fix with AI."),
    ({"robot.yarvel.urdf": "<robot/>"}, "unsupported_format",
     "No USD, URDF or MJCF file found (.usd, .usda, .usdc, .usdz, .urdf, or a MuJoCo .xml)."),
])
def test_refusals(yi, tmp_path, spec, kind, message):
    files(tmp_path, spec)
    with pytest.raises(yi.RobotImportError) as caught:
        yi._main_candidates(str(tmp_path))
    assert caught.value.kind == kind and caught.value.args[0] == message


def test_inspect_mjcf(yi, tmp_path):
    files(tmp_path, {"g1_29dof.xml": """<mujoco><asset><mesh file="a.stl"/><mesh file="b.stl"/></asset>
<worldbody><body><freejoint/><body><joint/><joint type="slide"/><flex/><skin/></body></body></worldbody>
<keyframe><key name="home"/><key/></keyframe></mujoco>"""})
    r = yi._inspect_xml(str(tmp_path), "g1_29dof.xml", ["g1_29dof.xml"], "mjcf")
    assert r["kind_reason"] == "MJCF robot, 2 joints (1 hinge, 1 slide)"
    assert r["name"] == "G1 29Dof" and r["floating"] is True
    assert r["warnings"] == ["2 mesh files missing, loaded without them: a.stl, b.stl",
                             "Not simulated by Rirura: <flex>, <skin> (these elements are skipped; the rigid robot still loads)"]
    assert list(r["stats"])[-1] == "keyframes" and len(r["stats"]) == 16
    assert r["stats"]["keyframes"] == ["home", ""]


def test_inspect_refusals(yi, tmp_path):
    files(tmp_path, {"a.urdf": "<robot><link name='b'/><joint type='fixed'><parent link='b'/><child link='b'/></joint></robot>",
                     "m.xml": "<mujoco><include file='gone/x.xml'/></mujoco>"})
    with pytest.raises(yi.RobotImportError) as caught:
        yi._inspect_xml(str(tmp_path), "a.urdf", [], "urdf")
    assert caught.value.kind == "no_robot" and "(1 links, only fixed ones)" in caught.value.args[0]
    with pytest.raises(yi.RobotImportError) as caught:
        yi._inspect_xml(str(tmp_path), "m.xml", [], "mjcf")
    assert caught.value.args[0] == ("m.xml includes 1 file that is not in the upload (x.xml). "
                                    "Upload the whole folder (or a .zip of it), or tap Fix with AI.")


@pytest.mark.parametrize("name,expected", [
    (None, True), ("", True), ("   ", True), ("12", True), ("Untitled", True),
    ("New Folder (3)", True), ("asset_01", True), ("Scene-2", True), ("MODEL", True),
    ("  world  (7)", True), ("robot", False), ("My Model", False), ("new_folder", False),
    ("model_v2", False), ("Arm Gripper", False)])
def test_generic(yi, name, expected):
    assert yi._generic(name) is expected


def test_thumbnail_and_shown(yi, tmp_path):
    files(tmp_path, {"models/robot.usd": "", "thumbnail.png": ""})
    assert yi._thumbnail(str(tmp_path), "models/robot.usd") == "thumbnail.png"
    files(tmp_path, {"models/.thumbs/256x256/robot.usd.png": ""})
    assert yi._thumbnail(str(tmp_path), "models/robot.usd") == "models/.thumbs/256x256/robot.usd.png"
    assert yi._shown([f"a/{i}.stl" for i in range(7)]) == "0.stl, 1.stl, 2.stl, 3.stl, 4.stl, 5.stl …"
