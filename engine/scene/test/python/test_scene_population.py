"""What Python callers of the scene population see: argument names, results and error kinds."""

import math

import pytest
import rirura
import yarvel_engine as ye


def hinge_builder():
    b = rirura.ModelBuilder()
    body = b.add_link(mass=1.0, inertia=((0.01, 0, 0), (0, 0.01, 0), (0, 0, 0.01)))
    b.add_joint_revolute(-1, body, axis=(0, 1, 0), limit_lower=-1.0, limit_upper=1.0)
    return b


def test_bounds_and_rotation_keep_their_shapes():
    b = rirura.ModelBuilder()
    body = b.add_body()
    b.add_shape_box(body, hx=1, hy=2, hz=3)
    (lo, hi), = ye._builder_aabbs(b, range(1)).values()
    assert list(lo) == [-1, -2, -3] and list(hi) == [1, 2, 3]
    s = math.sqrt(0.5)
    assert ye._quat_rotate((0, 0, s, s), (1, 0, 0)).shape == (3,)
    assert ye._quat_rotate((0, 0, s, s), [[1, 0, 0], [0, 1, 0]]).shape == (2, 3)
    with pytest.raises(ValueError):
        ye._quat_rotate((0, 0, 1), (1, 0, 0))


def test_errors_reach_python_as_the_kinds_callers_catch():
    b = rirura.ModelBuilder()
    with pytest.raises(ValueError, match="not 'cone'"):
        ye._add_primitive(b, {"shape": "cone", "size": 1, "mass": 1}, 0, 0, 0)
    with pytest.raises(KeyError):
        ye._add_primitive(b, {"shape": "box", "size": 1}, 0, 0, 0)
    with pytest.raises(ValueError, match="is not in the scene yet"):
        ye._attach_target(b, [], {"to": 0})
    assert b.body_count == 0


def test_attach_target_gives_a_kernel_transform():
    b = rirura.ModelBuilder()
    b.add_body(label="/arm/hand")
    t = ye._attach_target(b, [{"name": "arm", "ranges": {"bodies": [0, 1]}}],
                          {"link": "HAND", "offset": [0, 0, 0.1], "rpy_deg": [0, 0, 90]})
    assert (t["body"], t["to"], t["link"]) == (0, 0, "hand")
    assert list(t["xform"])[2] == pytest.approx(0.1)
    assert list(t["xform"])[5] == pytest.approx(math.sqrt(0.5), abs=1e-6)


def test_robot_drives_rewrite_the_callers_lists_in_place():
    b = hinge_builder()
    robots = [{"qd_index": [0], "kp": [1e4], "ranges": {"articulated": True, "joints": [0, 1],
                                                       "grips": [{"dof": 0}]}, "entry": {}}]
    kp_all, kd_all = [1e4], [10.0]
    damping = ye._featherstone_robot_drives(b, robots, kp_all, kd_all)
    assert kp_all[0] == pytest.approx(160000 * 0.01, rel=1e-5)
    assert robots[0]["kp"][0] == kp_all[0]
    assert robots[0]["ranges"]["grips"][0]["kd"] == pytest.approx(kd_all[0])
    assert damping == {0: pytest.approx(kd_all[0])}


def test_joint_defaults_scope_restores_the_same_configuration():
    b = rirura.ModelBuilder()
    before = b.default_joint_cfg
    with ye._object_joint_defaults(b, "mujoco"):
        assert b.default_joint_cfg.armature == 0.0
    assert b.default_joint_cfg.armature == before.armature
    with pytest.raises(RuntimeError):
        with ye._object_joint_defaults(b, "mujoco"):
            raise RuntimeError("import failed")
    assert b.default_joint_cfg.armature == before.armature


def test_solver_choice_explicit_and_auto():
    assert ye.choose_solver({"solver": "featherstone", "objects": [{}]}) == "featherstone"
    assert ye.choose_solver({"solver": None}) is None
    assert ye.choose_solver({}) == "featherstone"
    assert ye.choose_solver({"objects": [{"usd": "a.usda"}]}) == "mujoco"
    assert ye._scene_has_bodies("/no/such/scene.usda") is False


def test_entries_expand_and_friction_rows():
    spec = {"robots": [{"name": "a", "robot": {"imported": ""}}]}
    entries = ye._robot_entries(spec)
    entries[0]["name"] = "b"
    assert spec["robots"][0]["name"] == "a"
    record = spec["robots"][0]["robot"]
    assert ye._expand_imported(record) is record
    b = hinge_builder()
    rows = ye._object_joint_friction(b, [{"joints": (0, 1)}], "featherstone")
    assert len(rows) == 1 and rows[0][4] == pytest.approx(0.05 * 9.81 * 0.03)


DATA = __import__("pathlib").Path(__file__).resolve().parents[1] / "data"


def test_objects_fixtures_and_scene_records():
    b = rirura.ModelBuilder()
    rirura.solvers.SolverMuJoCo.register_custom_attributes(b)
    mug = ye._add_object(b, {"usd": str(DATA / "mug.usda"), "x": 0.5}, "mujoco")
    assert list(mug) == ["usd", "bodies", "mass", "hulls", "_source_files", "position", "can_scale",
                         "render_meshes", "texture_maps"]
    assert mug["bodies"] == [0] and mug["hulls"] == 1
    table = ye._add_fixture(b, {"usd": str(DATA / "table.usda")})
    assert table["top"] == pytest.approx(0.742) and table["hulls"] == 4
    room = ye._add_scene(b, {"usd": str(DATA / "room.usda")}, "mujoco")
    assert room["spawn_prim"][:2] == pytest.approx([1.0, 2.0])
    assert room["objects"][0]["title"] == "Kitchen Table 02"
    assert room["has_floor"] is True
    for parts in room["render_meshes"].values():
        assert isinstance(parts[0][1], rirura.Mesh)
    with pytest.raises(ValueError, match="This fixed asset does not support uniform scaling"):
        ye._add_object(b, {"usd": str(DATA / "crate.usda"), "fixed": True, "_scale": 2.0})


def test_add_robot_returns_the_eight_fields(tmp_path):
    import os
    go1 = os.path.join(os.environ["YARVEL_TESTDATA_DIR"], "mjcf", "go1", "go1.xml")
    b = rirura.ModelBuilder()
    config = tmp_path / "policy.yaml"
    config.write_text("mjrz_joint_names: [tail]\n")
    robot = {"mjcf": go1, "policy_yaml": str(config)}
    n, kp, kd, policy, q_index, qd_index, floating, ranges = ye._add_robot(b, robot)
    assert n == 12 and len(kp) == 12 and policy is None and floating is True
    assert list(ranges) == ["joints", "bodies", "shapes", "coords", "dofs", "dof_names"]
    assert robot["_policy_off"] == "policy.yaml drives joint(s) ['tail'] this robot doesn't have"
    assert ye._prim_title("/World/robot2arm") == "robot 2 arm"


def test_playground_through_its_layout_module(monkeypatch):
    import sys
    import types

    pgd = types.ModuleType("yarvel_playground")
    pgd.PLATFORM = {"radius": 1.5, "height": 0.04, "bevel": 0.22, "segments": 48}
    pgd.platform_mesh = lambda: ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 0.04]],
                                 [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    pgd.wedge_mesh = lambda a, b, c: ([[0, 0, 0], [a, 0, 0], [0, b, 0], [0, 0, c]],
                                      [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    pgd.layout = lambda: ([{"kind": "wedge", "p": [1, 0, 0], "size": [0.5, 0.5, 0.2], "collide": True},
                           {"kind": "box", "p": [0, 0, 0], "size": [1, 1, 1]}],
                          [{"name": "cube", "p": [0.5, 0, 0.04], "shape": "box", "size": 0.05, "mass": 0.2},
                           {"name": 7, "p": [0, 0.5, 0.04], "shape": "sphere", "size": 0.05, "mass": 0.1}])
    monkeypatch.setitem(sys.modules, "yarvel_playground", pgd)
    b = rirura.ModelBuilder()
    pieces, placed = ye._add_playground(b, "featherstone", [7, "cube"])
    assert len(pieces) == 2 and [p["prop"] for p in placed] == ["7", "cube"]
    assert b.shape_label[1] == "playground_0"
    assert ye._on_playground(1.7, 0) and not ye._on_playground(1.72, 0)
