"""Checkpoint identification verdicts, with stand-ins for the recipe modules where a case needs them."""

import sys
import types

import pytest
import yaml

import yarvel_pt


def test_a_preset_walking_checkpoint_is_supported(walking_actor):
    ident = yarvel_pt.identify(walking_actor("go1_rough_physx.pt", [235, 16, 12]))
    assert list(ident) == ["file", "path", "task", "backend", "backend_label", "recipe", "robot_id", "robot_name",
                           "joint_names", "obs_size", "action_dim", "terrain", "height_scan", "supported", "reason", "kind"]
    assert (ident["supported"], ident["reason"], ident["kind"]) == (True, "", "preset")
    assert (ident["robot_id"], ident["robot_name"], ident["backend_label"]) == ("go1", "Unitree Go1", "PhysX")
    assert ident["joint_names"] == yarvel_pt.PRESETS["go1"]["bfs"]
    assert (ident["obs_size"], ident["action_dim"], ident["height_scan"], ident["terrain"]) == (235, 12, True, "rough")


@pytest.mark.parametrize("name, widths, reason", [
    ("go1_flat.pt", [49, 16, 12], "go1_flat.pt observes 49 values: not the walking layout for 12 joints."),
    ("go1_flat.pt", [48, 16, 11], "go1_flat.pt drives 11 joints; Unitree Go1 has 12."),
    ("Isaac-Velocity-Flat-Spot_physx.pt", [48, 16, 12], "Isaac-Velocity-Flat-Spot is a walking task the app has no "
     "Isaac Lab recipe for.\nIsaac-Velocity-Flat-Spot observes 48 values and drives 12 joints."),
    ("Isaac-Cartpole-v0.pt", [4, 16, 1], "Yarvel can't run this balancing (cart-pole) checkpoint yet"),
    ("run_feature_extractor.pt", [4, 16, 1], "This is the camera feature extractor (a CNN) of a vision policy."),
    ("camera_run.pt", [4, 16, 1], "This is a camera (vision) checkpoint: it needs rendered camera images"),
])
def test_refusals_are_verdicts(walking_actor, name, widths, reason):
    ident = yarvel_pt.identify({"path": walking_actor(name, widths)})
    assert ident["supported"] is False and ident["reason"].startswith(reason)


def test_deployment_yaml_and_onnx_files(tmp_path):
    y = tmp_path / "policy_physx.yaml"
    y.write_text(yaml.safe_dump({"num_dofs": "12", "mjrz_joint_names": ["a"], "physx_joint_names": ["b"],
                                 "num_observations": 48, "height_scan": {"size": [1, 1]}}))
    ident = yarvel_pt.identify({"path": str(y)})
    assert (ident["supported"], ident["kind"], ident["backend"], ident["joint_names"]) == (True, "rirura_yaml", "physx", ["b"])
    assert (ident["action_dim"], ident["obs_size"], ident["terrain"]) == (12, 48, "rough")
    onnx_file = tmp_path / "lonely.onnx"
    onnx_file.write_bytes(yarvel_pt.onnx_bytes([([[0.0] * 48] * 12, [0.0] * 12)]))
    ident = yarvel_pt.identify(str(onnx_file))
    assert ident["supported"] is False and ident["reason"].startswith("lonely.onnx came without its .yaml")
    assert (ident["obs_size"], ident["action_dim"]) == (48, 12)
    missing = yarvel_pt.identify({"path": str(tmp_path / "none.yml")})
    assert missing["reason"] == "A .onnx checkpoint needs the .yaml it was trained with (Rirura rl_policies format)."


@pytest.fixture
def manip_module(monkeypatch):
    module = types.ModuleType("yarvel_isaaclab_manip")
    module.recipe_for_file = lambda name: {"task": "Lift"} if name.startswith("Isaac-Lift-Cube") else None
    module.identify = lambda path, obs, act: {"task": "Isaac-Lift-Cube-Franka", "kind": "manipulation",
                                              "robot_id": "franka", "manipulation": {"task": "lift"},
                                              "supported": obs == 36, "reason": "" if obs == 36 else "wrong sizes"}
    monkeypatch.setitem(sys.modules, "yarvel_isaaclab_manip", module)


def test_manipulation_checkpoints_and_direct_twins(walking_actor, manip_module):
    ident = yarvel_pt.identify(walking_actor("Isaac-Lift-Cube-Franka-v0.pt", [36, 16, 8]))
    assert (ident["supported"], ident["kind"], ident["robot_name"], ident["obs_size"]) == (True, "manipulation", "Franka", 36)
    assert list(ident)[-1] == "manipulation"
    assert yarvel_pt.supported_twin("Isaac-Lift-Cube-Direct_skrl") == {
        "task": "Isaac-Lift-Cube", "file": "Isaac-Lift-Cube_skrl.pt", "why": "Direct-workflow variant"}
    for stem in ("Isaac-Lift-Cube-Direct-Play", "Isaac-Lift-Cube-Direct_", "Isaac-Lift-Cube-direct_skrl", "-Direct"):
        assert yarvel_pt.supported_twin(stem) is None
    twin = yarvel_pt.identify(walking_actor("Isaac-Lift-Cube-Direct_x.pt", [30, 16, 8]))
    assert twin["supported"] is False  # the manipulation recipes don't know the Direct name itself


def test_recipe_checkpoints(walking_actor, monkeypatch):
    class RecipeError(ValueError):
        pass
    recipe = {"task": "Isaac-Velocity-Rough-Spot", "robot": "spot", "backend": "physx", "joint_order": ["x"] * 12,
              "_path": "/r/spot_rough.json"}
    module = types.ModuleType("yarvel_isaaclab")
    module.RecipeError = RecipeError
    module.LAYOUT = "isaaclab_terms"
    module.recipe_for_file = lambda name, dims=None: recipe if "Spot" in name else None
    module.scan_settings = lambda r: {"size": [1.6, 1.0]}
    module.validate = lambda r: None
    module.obs_size = lambda r: 235
    module.action_dim = lambda r: 12
    monkeypatch.setitem(sys.modules, "yarvel_isaaclab", module)
    ident = yarvel_pt.identify(walking_actor("Isaac-Velocity-Rough-Spot_physx.pt", [235, 16, 12]))
    assert (ident["supported"], ident["recipe"], ident["robot_name"], ident["terrain"]) == (True, "spot_rough.json", "Spot", "rough")
    wrong = yarvel_pt.identify(walking_actor("Isaac-Velocity-Flat-Spot.pt", [48, 16, 12]))
    assert wrong["reason"] == ("Isaac-Velocity-Flat-Spot.pt observes 48 values and drives 12 joints; "
                               "Isaac-Velocity-Rough-Spot gives 235 and 12 (another observation setup).")
