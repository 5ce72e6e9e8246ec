"""File summaries and the upload diagnosis as the agent's upload check sees them."""
import pytest

URDF = """<robot name="arm">
  <link name="base"><inertial><mass value="1"/></inertial></link>
  <link name="tip"/>
  <joint name="j" type="revolute"><parent link="base"/><child link="tip"/></joint>
  <joint name="k" type="fixed"><parent link="base"/><child link="ghost"/></joint>
  <link name="m"><visual><geometry><mesh filename="meshes/gone.stl"/></geometry></visual></link>
</robot>"""

MJCF = """<mujoco model="hopper"><include file="missing.xml"/>
  <worldbody><body name="b"><freejoint/><geom type="box" size="1 1 1"/></body></worldbody>
  <keyframe><key name="home"/></keyframe></mujoco>"""

CUBE = """#usda 1.0
(
    metersPerUnit = 0.01
    upAxis = "Z"
)
def Xform "Robot"
{
    def Mesh "body" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsCollisionAPI"]
    )
    {
        point3f[] points = [(0, 0, 0), (100, 0, 0), (100, 50, 0), (0, 50, 20)]
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
    }
}
over "Patch"
{
}
class "Template"
{
}
"""


def write(folder, rel, text):
    path = folder / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_urdf_summary(yi, tmp_path):
    write(tmp_path, "arm.URDF", URDF)
    s = yi._file_summary(str(tmp_path), "arm.URDF")
    assert list(s)[:3] == ["file", "format", "name"]
    assert s["format"] == "urdf" and s["name"] == "arm" and s["links"] == 3 and s["joints"] == 2
    assert s["movable_joints"] == 1 and s["joint_types"] == {"revolute": 1, "fixed": 1}
    assert s["missing_files"] == ["meshes/gone.stl"] and s["links_not_defined"] == ["ghost"]
    assert "tip" in s["massless_links"] and s["floating"] is False and "error" not in s


def test_mjcf_summary(yi, tmp_path):
    write(tmp_path, "hopper.xml", MJCF)
    s = yi._xml_summary(str(tmp_path), "hopper.xml")
    assert s["format"] == "mjcf" and s["name"] == "hopper" and s["bodies"] == 1
    assert s["free_joints"] == 1 and s["floating"] is True
    assert s["missing_includes"] == ["missing.xml"] and s["keyframes"] == ["home"]


@pytest.mark.parametrize("name,text,error", [
    ("world.xml", "<sdf version='1.6'/>", "sdf"),
    ("empty.urdf", "", "error: "),
    ("mesh.obj", "v 0 0 0\n", "error: "),
])
def test_not_a_robot_description(yi, tmp_path, name, text, error):
    write(tmp_path, name, text)
    s = yi._file_summary(str(tmp_path), name)
    assert list(s) == ["file", "format", "error"] and s["format"] is None
    assert s["error"].startswith(error)


def test_usd_summary(yi, tmp_path):
    write(tmp_path, "cube.usda", CUBE)
    s = yi._file_summary(str(tmp_path), "cube.usda")
    assert s["file"] == "cube.usda" and s["default_prim"] is None
    assert s["default_prim_used"] == "/Robot" and s["up_axis"] == "Z"
    assert [(p["name"], p["specifier"], p["has_geometry"]) for p in s["top_level_prims"]] == [
        ("Robot", "def", True), ("Patch", "over", False), ("Template", "class", False)]
    c = s["counts"]
    assert (c["meshes"], c["gprims"], c["rigid_bodies"], c["colliders"]) == (1, 1, 1, 1)
    assert c["over_only_prims"] == 1 and "truncated" not in c
    assert s["size_m"] == [1.0, 0.5, 0.2]
    assert s["layers"] == ["cube.usda"] and s["missing_files"] == []


def test_usd_summary_missing_sublayer_and_bad_file(yi, tmp_path):
    write(tmp_path, "top.usda", '#usda 1.0\n(\n    subLayers = [@./gone.usda@]\n)\n')
    assert "gone.usda" in " ".join(yi._usd_summary(str(tmp_path / "top.usda"))["missing_files"])
    write(tmp_path, "bad.USDZ", "not a zip")
    s = yi._file_summary(str(tmp_path), "bad.USDZ")
    assert list(s) == ["file", "error"] and s["error"].startswith("couldn't open")


def test_diagnose_without_main(yi, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    # The main-file search refuses an upload without any description; that ends the run.
    r = yi.diagnose({"folder": str(empty)})
    assert r == {"ok": False, "stage": "find_main", "error_kind": "unsupported_format",
                 "error": "No USD, URDF or MJCF file found (.usd, .usda, .usdc, .usdz, .urdf, or a MuJoCo .xml)."}
    with pytest.raises(KeyError):
        yi.diagnose({})


def test_diagnose_lists_and_stops_where_a_step_fails(yi, tmp_path, monkeypatch):
    write(tmp_path, "arm.urdf", URDF)
    write(tmp_path, "arm.yarvel.urdf", URDF)
    for i in range(70):
        write(tmp_path, f"scenes/s{i:02}.usda", "#usda 1.0\n")
    calls = []

    def inspect(arg):
        calls.append(("inspect", arg))
        return {"kind": "robot", "name": "arm", "warnings": []}

    def analyze(arg):
        calls.append(("analyze", arg))
        raise yi.RobotImportError("missing_files", "meshes are missing")

    monkeypatch.setattr(yi, "inspect", inspect, raising=False)
    monkeypatch.setattr(yi, "analyze", analyze, raising=False)
    r = yi.diagnose({"folder": str(tmp_path), "main": "arm.urdf", "kind": "asset", "simulate_as": None})
    assert r["candidates"] == ["arm.urdf"] and r["robot_files"] == ["arm.urdf"]
    assert len(r["usd_files"]) == 60 and r["usd_files"][0] == "scenes/s00.usda"
    assert r["stage"] == "analyze" and r["ok"] is False and r["kind"] == "robot"
    assert r["error"] == "meshes are missing" and r["error_kind"] == "missing_files"
    assert calls[1] == ("analyze", {"folder": str(tmp_path), "main": "arm.urdf", "kind": "asset",
                                    "simulate_as": None})

    def analyze_ok(arg):
        return {"warnings": ["w"], "bodies": 0, "height": None, "floating": False}

    monkeypatch.setattr(yi, "analyze", analyze_ok)
    r = yi.diagnose({"folder": str(tmp_path), "main": "arm.urdf", "kind": "asset"})
    assert r["ok"] is True and r["stage"] == "done" and r["checked_as"] == "asset" and r["kind"] == "robot"
    assert r["warnings"] == ["w"] and r["bodies"] == 0 and "height" not in r

    def analyze_crash(arg):
        raise ValueError("x" * 1000)

    monkeypatch.setattr(yi, "analyze", analyze_crash)
    r = yi.diagnose({"folder": str(tmp_path), "main": "arm.urdf"})
    assert r["error"] == "ValueError: " + "x" * 400 and r["error_kind"] == "internal"


def test_urdf_floating_and_serial_bound(yi, tmp_path):
    write(tmp_path, "r.urdf", "<robot><link name='a'/></robot>")
    scan = yi._urdf_scan(str(tmp_path), "r.urdf")
    assert yi._urdf_floating(scan["root"], ["a"], ["x", "y", "z"], []) is True
    assert yi._urdf_floating(root=scan["root"], roots=["world"], leaves=["x", "y", "z"], joints=[]) is False
    assert yi._urdf_floating(scan["root"], ["a"], ["x", "y"], []) is False
    write(tmp_path, "cube.usda", CUBE)
    stage = yi.open_usd_checked(str(tmp_path / "cube.usda"))
    lo, hi = yi._serial_bound(yi._BBoxCache(stage), "/Robot")
    assert lo == (0.0, 0.0, 0.0) and hi == (100.0, 50.0, 20.0)


def test_diagnose_ambiguous_main(yi, tmp_path):
    for name in ("a", "b"):
        write(tmp_path, f"{name}.urdf", f"<robot name='{name}'><link name='l'/></robot>")
    r = yi.diagnose({"folder": str(tmp_path)})
    assert r["candidates"] == ["a.urdf", "b.urdf"] and [f["name"] for f in r["files"]] == ["a", "b"]
    assert r["error_kind"] == "ambiguous" and r["error"] == "Several files could be the main one: pass main"
    assert "main" not in r and r["stage"] == "find_main"
