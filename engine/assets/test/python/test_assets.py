"""What Python callers of yarvel_engine see of asset preparation: names, parameter lists,
results and the record the import writes back."""
import os

import numpy as np
import pytest

import rirura
import yarvel_engine as ye
import yarvel_import

TESTDATA = os.environ["YARVEL_TESTDATA_DIR"]


@pytest.fixture(autouse=True)
def scratch_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))


def test_builder_and_back_end():
    b = ye._builder()
    assert isinstance(b, rirura.ModelBuilder) and b.rigid_gap == 0.0
    assert (b.default_shape_cfg.ke, b.default_shape_cfg.kd, b.default_shape_cfg.mu) == (50000.0, 500.0, 0.75)
    assert ye._physics_backend_requested({"physics_backend": " Metal "}) == "metal"
    assert ye._physics_backend_requested({"physics_backend": 2}) == "2"
    assert ye.HULL_MAX_VERTS == 64 and ye.HULL_MIN_THICKNESS == 0.004


def test_import_imported_writes_the_policy_reason_back_into_the_record():
    folder = os.path.join(TESTDATA, "urdf/robots/double_pendulum_description/urdf")
    robot = {"imported_meta": {"prepared": "double_pendulum.urdf", "format": "urdf", "floating": False},
             "imported_folder": folder, "default_joint_pos": [0.1, 0.2, 0.3]}
    b = ye._builder()
    summary = ye._import_imported(b, robot)
    assert summary["floating"] is False and summary["bodies"] == (0, 3)
    assert robot["_policy_off"] == "its saved pose / policy is for 3 joints, this robot has 2"
    assert ye._dof_names(b, summary["joints"]) == ["joint1", "joint2"]
    assert ye._actuated(b, 0) == (summary["q_index"], summary["qd_index"], summary["joints"])
    with pytest.raises(KeyError):
        ye._import_imported(b, {"imported_folder": folder})


def test_no_robot_is_a_value_error_naming_the_format(tmp_path):
    (tmp_path / "empty.xml").write_text("<mujoco><worldbody/></mujoco>")
    robot = {"imported_meta": {"prepared": "empty.xml", "format": "mjcf"}, "imported_folder": str(tmp_path)}
    with pytest.raises(ValueError, match=r"^the MJCF has no robot \(no bodies or joints\)$"):
        ye._import_imported(ye._builder(), robot)


def test_hull_entry_points():
    cube = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float)
    pts = np.vstack([cube, cube + [3, 0, 0]])
    labels = np.array([0] * 8 + [1] * 8, np.int32)
    hulls = ye._piece_hulls(pts, None, np.arange(16), None, labels, 8)
    assert [(v.shape, f.shape) for v, f in hulls] == [((8, 3), (12, 3))] * 2
    assert len(ye._piece_hulls(pts, None, np.arange(16), None, labels, 8, max_hulls=1)) == 1
    with pytest.raises(TypeError, match="_decompose_whole_mesh"):
        ye._decompose_whole_mesh(pts, [3], [0, 1, 2], 16)
    folder = ye._hull_cache_dir()
    assert folder.endswith(os.path.join("Library", "Caches", "yarvel", "hulls")) and os.path.isdir(folder)


def test_stage_functions_take_the_import_modules_stages():
    path = os.path.join(TESTDATA, "usd/robots/two_link_arm.usda")
    stage = yarvel_import.open_usd_checked(path)
    assert ye._robot_root(stage) == "/arm"
    assert ye._floor_offset(stage) == pytest.approx(0.052)
    assert ye._drop_missing_arcs(stage) == []
    assert ye._prepare_stage(stage) is not None
    assert ye._select_asset_physics(stage, path) == "/arm"
