import pytest
import yarvel_engine as ye


def test_policy_functions_on_the_engine_module(tmp_path):
    cfg_path = tmp_path / "walker.yaml"
    cfg_path.write_text("physx_joint_names: [/r/knee, /r/hip]\nphysx_joint_stiffness: 20\n")
    cfg = ye._load_config(str(cfg_path))
    assert ye.policy_convention(cfg, None) == "physx"
    lay = ye.policy_layout(cfg, "physx", robot_names=["hip_joint", "knee"])
    assert lay["joint_map"] == [1, 0] and lay["kp"] == [20.0, 20.0] and lay["missing"] == []
    assert ye.policy_layout(cfg, "physx", ["hip_joint", "knee"], None)["action_scale"] == 1.0
    assert ye.policy_obs_size({}, 12) == ("rirura_locomotion", 48, None)
    assert ye.height_scan_size() == 187 and ye.HEIGHT_SCAN["size"] == [1.6, 1.0]
    assert ye._short("a/b/hip") == "hip" and ye._per_joint([1, None], 2, "kp") == [1.0, None]
    with pytest.raises(ValueError, match="unknown policy convention 'PhysX' \\(mjrz, physx or auto\\)"):
        ye.policy_convention({}, None, "PhysX")
    with pytest.raises(AssertionError, match="physx_joint_names has 2 names, num_dofs 3"):
        ye.policy_layout({**cfg, "num_dofs": 3}, "physx", ["hip_joint", "knee"])
    with pytest.raises(ValueError, match="physx checkpoint but the yaml has no physx_joint_names"):
        ye.policy_layout({}, "physx", ["hip"])
    with pytest.raises(FileNotFoundError):
        ye._load_config(str(tmp_path / "absent.yaml"))
