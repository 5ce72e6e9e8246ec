"""XML roots, error texts against the interpreter's ElementTree, mesh references, comment repair."""
import os
import xml.etree.ElementTree as ET

import pytest

MALFORMED = [b"", b"<a><b></a>", b"<a>\n<!-- x -- y -->\n</a>", b"<robot name=\"&x;\"/>",
             b"<a", b"\xff\xfe<\x00a\x00>\x00", b"<a>&#0;</a>", b"text", b"<a/><b/>",
             b"<?xml version='1.0' encoding='latin-1'?><a>\xe9</a", b"<a x='1' x='2'/>"]


@pytest.mark.parametrize("data", MALFORMED)
def test_error_texts_match_element_tree(yi, tmp_path, data):
    (tmp_path / "r.urdf").write_bytes(data)
    try:
        ET.fromstring(data)
        expected = None
    except ET.ParseError as e:
        expected = f"r.urdf isn't valid XML ({e}). Fix the tag it names, or tap Fix with AI."
    if expected is None:
        yi._urdf_scan(str(tmp_path), "r.urdf")
        return
    with pytest.raises(yi.RobotImportError) as caught:
        yi._urdf_scan(str(tmp_path), "r.urdf")
    assert caught.value.args[0] == expected


@pytest.mark.parametrize("name,data,root,fmt", [
    ("Robot.URDF", b"<robot/>", "robot", "urdf"),
    ("scene.xml", b"<mujoco/>", "mujoco", "mjcf"),
    ("model.urdf", b"<MuJoCo/>", "mujoco", "mjcf"),
    ("model.xml", b"<sdf/>", "sdf", None),
    ("d.urdf", b"<?xml version='1.0'?><!-- c --><!DOCTYPE robot><robot>", "robot", "urdf"),
    ("n.urdf", b"<robot xmlns='http://x/'><broken", "robot", "urdf"),
    ("img.xml", b"\x89PNG\r\n\x1a\n\0\0", None, None),
])
def test_root_and_format(yi, tmp_path, name, data, root, fmt):
    (tmp_path / name).write_bytes(data)
    got = yi._xml_root(str(tmp_path / name))
    assert got == root if root else got.startswith("error: ")
    assert yi.robot_format(str(tmp_path / name)) == fmt


def test_format_by_name(yi, tmp_path):
    assert yi.robot_format(str(tmp_path / "robot.usdz")) == "usd"
    assert yi.robot_format(str(tmp_path / "README")) is None
    assert yi._xml_root(str(tmp_path / "gone.urdf")).startswith("error: ")


def test_mesh_references(yi, tmp_path):
    for p in ["src/arm_description/meshes/base.stl", "meshes/top.stl", "cad/only.stl",
              "a/twice.stl", "b/twice.stl", ".git/arm_hidden/x.stl", "urdf/r.urdf"]:
        (tmp_path / p).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / p).write_text("")
    (tmp_path.parent / "elsewhere.stl").write_text("")
    f, urdf = str(tmp_path), str(tmp_path / "urdf")
    cases = {
        "package://arm_description/meshes/base.stl": "src/arm_description/meshes/base.stl",
        "model://arm_description/meshes/base.stl": "src/arm_description/meshes/base.stl",
        "package://other/meshes/top.stl": "meshes/top.stl",
        "package://x/cad/missing/only.stl": "cad/only.stl",
        " meshes\\top.stl ": "meshes/top.stl",
        "meshes\\Top.stl": None,
        "https://example.com/top.stl": None,
        "file:///home/author/top.stl": "meshes/top.stl",
        "file:///home/author/only.stl": "cad/only.stl",
        "/home/author/twice.stl": None,
        "../meshes/top.stl": "meshes/top.stl",
        "../../elsewhere.stl": None,
        "PACKAGE://arm/only.stl": "cad/only.stl",
    }
    for ref, expected in cases.items():
        assert yi._resolve_mesh(f, urdf, ref) == expected, ref
    assert yi._package_root(f, "arm_hidden") == f


def test_comment_repair(yi, tmp_path):
    src = (b"<?xml version='1.0'?><mujoco><!-- a -- b ---- c --->"
           b"<![CDATA[<!-- x -- y -->]]><?pi -- ?><!-- fine-word --></mujoco>")
    (tmp_path / "m.xml").write_bytes(src)
    fixed = yi._repair_mjcf_comments(str(tmp_path / "m.xml"))
    assert len(fixed) == len(src)
    assert b"<!-- a    b      c  -->" in fixed and b"<![CDATA[<!-- x -- y -->]]>" in fixed
    assert b"<?pi -- ?>" in fixed and b"fine-word" in fixed
    ET.fromstring(fixed)
    (tmp_path / "d.xml").write_bytes(b"<!DOCTYPE x><x><!-- a -- b --></x>")
    assert yi._repair_mjcf_comments(str(tmp_path / "d.xml")) is None
    (tmp_path / "ok.xml").write_bytes(b"<x><!-- ok --></x>")
    assert yi._repair_mjcf_comments(str(tmp_path / "ok.xml")) is None


def test_urdf_scan_and_prepared_copy(yi, tmp_path):
    (tmp_path / "meshes").mkdir()
    (tmp_path / "meshes" / "base.stl").write_text("")
    (tmp_path / "urdf").mkdir()
    (tmp_path / "urdf" / "arm.urdf").write_text("""<?xml version="1.0"?>
<!-- c --><robot name="arm">
  <link name="base"><visual><geometry><mesh filename="package://arm/meshes/base.stl"/></geometry></visual></link>
  <link name="l1"><inertial><mass value="1_0.5"/></inertial></link>
  <link name="l2"><inertial><mass value="nan"/></inertial></link>
  <link name="l3"/>
  <link name="tool"><collision/></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/></joint>
  <joint name="j2" type="planar"><parent link="l1"/><child link="l2"/></joint>
  <joint name="j3"><parent link="l1"/><child link="l3"/></joint>
  <joint name="j4" type="fixed"><parent link="l3"/><child link="tool"/></joint>
  <joint name="j5" type="revolute"><parent link="ghost"/><child link="base"/></joint>
  <link><visual><geometry><mesh filename="package://arm/meshes/base.stl"/><mesh filename="gone.stl"/></geometry></visual></link>
</robot>""")
    scan = yi._urdf_scan(str(tmp_path), "urdf/arm.urdf")
    assert scan["links"] == 6 and scan["joints"] == 5
    assert scan["joint_types"] == {"revolute": 2, "planar": 1, "?": 1, "fixed": 1}
    assert list(scan["joint_types"]) == ["revolute", "planar", "?", "fixed"]
    assert scan["movable_joints"] == 4 and scan["meshes"] == 3
    assert scan["resolved"] == {"package://arm/meshes/base.stl": "meshes/base.stl", "gone.stl": None}
    assert scan["missing"] == ["gone.stl"] and scan["massless"] == ["base", "l3"]
    assert scan["bad_links"] == ["ghost"] and scan["unsupported"] == ["planar"]
    assert scan["name"] == "arm" and scan["floating"] is True
    assert yi._write_prepared_urdf(str(tmp_path), "urdf/arm.urdf", scan) == "urdf/arm.yarvel.urdf"
    text = (tmp_path / "urdf" / "arm.yarvel.urdf").read_text()
    assert text.startswith("<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"arm\">")
    assert text.count('filename="../meshes/base.stl"') == 2 and 'filename="gone.stl"' in text
    assert "<!--" not in text
    ET.fromstring(text.encode())
