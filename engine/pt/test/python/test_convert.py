"""Walking conversion of PyTorch-written checkpoints into the deployment pair."""

import os

import numpy as np
import onnx
import pytest
import yaml

import yarvel_pt


def test_a_flat_ground_go1_checkpoint_converts(walking_actor, tmp_path):
    pt = walking_actor("go1_flat.pt", [48, 64, 12])
    out = tmp_path / "out" / "nested"
    result = yarvel_pt.convert({"pt": pt, "out_dir": str(out)})
    assert result == {"onnx": str(out / "mjrz_go1_flat.onnx"), "yaml": str(out / "go1_flat.yaml"),
                      "convention": "mjrz", "inputs": 48, "outputs": 12, "preset": "go1", "activation": "elu",
                      "height_scan": False, "obs_layout": "rirura_locomotion"}
    onnx.checker.check_model(onnx.load(result["onnx"]))
    deployment = yaml.safe_load(open(result["yaml"]).read())
    assert deployment["num_dofs"] == 12 and deployment["mjrz_joint_names"] == yarvel_pt.PRESETS["go1"]["dfs"]
    assert "height_scan" not in deployment


def test_a_rough_terrain_checkpoint_gets_the_height_scan(walking_actor, tmp_path):
    pt = walking_actor("go2_rough_PhysX.pt", [235, 32, 12], "relu")
    result = yarvel_pt.convert({"pt": pt, "out_dir": str(tmp_path), "activation": "ReLU"})
    assert (result["height_scan"], result["obs_layout"], result["convention"], result["activation"]) == \
        (True, "rirura_locomotion_heightscan", "physx", "relu")
    assert os.path.basename(result["onnx"]) == "physx_go2_rough_PhysX.onnx"
    assert yaml.safe_load(open(result["yaml"]).read())["height_scan"]["ray_z"] == 20.0


@pytest.mark.parametrize("name, widths, request_extra, message", [
    ("anymal_rough.pt", [208, 16, 12], {}, "anymal_rough.pt is a rough-terrain policy with an unknown height scan: it "
     "observes 208 values; a walking policy for 12 joints observes 12 + 3 x 12 = 48 (flat ground) or 235 (rough terrain, "
     "+ a 187-ray height scan). Only Isaac Lab velocity checkpoints (Velocity-Flat-* / Velocity-Rough-*, and DarizEdad's) "
     "are supported."),
    ("cartpole_run.pt", [4, 16, 1], {}, "Yarvel can't run this balancing (cart-pole) checkpoint yet: it runs walking "
     "checkpoints and the arm / hand tasks above.\ncartpole_run.pt is not a velocity-locomotion policy"),
    ("go1_flat.pt", [48, 16, 12], {"activation": "GELU"}, "go1_flat.pt: activation 'gelu' isn't supported (elu, relu, tanh)"),
    ("spot_flat.pt", [48, 16, 12], {}, "The app doesn't know the joint order, pose and gains for spot_flat (known: Go1, "
     "Go2, ANYmal, H1, DarizEdad). Export it with its .yaml instead."),
    ("h1_flat.pt", [48, 16, 12], {"robot": "My H1"}, "The checkpoint drives 12 joints; My H1 has 19: it was trained for another robot"),
    ("go1_flat.pt", [48, 16, 12], {"require_training_recipe": True, "training_task_hints": ["Isaac-Velocity-Flat-Go1"]},
     "The weights don\u2019t identify a supported training task."),
])
def test_refusals_come_before_anything_is_written(walking_actor, tmp_path, name, widths, request_extra, message):
    pt = walking_actor(name, widths)
    out = tmp_path / "never"
    with pytest.raises(yarvel_pt.PtError) as error:
        yarvel_pt.convert(dict({"pt": pt, "out_dir": str(out)}, **request_extra))
    assert str(error.value).startswith(message)
    assert not out.exists()


def test_a_fallback_yaml_replaces_a_mismatching_preset(walking_actor, tmp_path):
    pt = walking_actor("h1_flat.pt", [48, 16, 12])
    fallback = tmp_path / "robot.yaml"
    fallback.write_text(yaml.safe_dump({"num_dofs": 12, "mjrz_joint_names": ["j%d" % i for i in range(12)]}))
    result = yarvel_pt.convert({"pt": pt, "out_dir": str(tmp_path), "fallback_yaml": str(fallback)})
    assert result["preset"] is None
    assert yaml.safe_load(open(result["yaml"]).read())["mjrz_joint_names"][0] == "j0"


def test_folder_conversion_in_place(walking_actor, tmp_path):
    walking_actor("b.pt", [48, 16, 12], subfolder="runs")
    walking_actor("A.PTH", [48, 16, 12], subfolder="runs")
    walking_actor(".hidden.pt", [48, 16, 12], subfolder="runs")
    walking_actor("go1_sub.pt", [48, 16, 12], subfolder="runs/deeper")
    folder = os.path.dirname(walking_actor("notes.pt.bak", [48, 16, 12], subfolder="runs"))
    result = yarvel_pt.convert_dir({"folder": folder, "robot": "Unitree Go1"})
    assert [os.path.basename(r["yaml"]) for r in result["converted"]] == ["A.yaml", "b.yaml", "go1_sub.yaml"]
    assert sorted(os.listdir(folder)) == [".hidden.pt", "A.yaml", "b.yaml", "deeper", "mjrz_A.onnx", "mjrz_b.onnx",
                                          "notes.pt.bak"]
    assert yarvel_pt.convert_dir({"folder": str(tmp_path / "missing")}) == {"converted": []}


@pytest.fixture
def recipe_module(monkeypatch):
    import sys
    import types

    class RecipeError(ValueError):
        pass

    def recipe_cfg(recipe):
        if recipe.get("broken"):
            raise RecipeError("unknown observation term 'lidar'")
        names = recipe["joint_order"]
        cfg = {"num_dofs": len(names), "num_observations": 48, "mjrz_joint_names": names,
               "mjrz_joint_pos": [0.0] * len(names), "recipe": recipe, "action_scale": 0.25}
        cfg.update(recipe.get("cfg_extra", {}))
        return cfg

    module = types.ModuleType("yarvel_isaaclab")
    module.RecipeError = RecipeError
    module.LAYOUT = "isaaclab_terms"
    module.RECIPE_DIRS = []
    module.recipe_cfg = recipe_cfg
    module.action_dim = lambda r: len(r["joint_order"])
    module.scan_settings = lambda r: None
    module.recipe_for_file = lambda name, dirs=None, dims=None: None
    module.load_recipe = lambda path: None
    monkeypatch.setitem(sys.modules, "yarvel_isaaclab", module)


def test_recipe_conversion(walking_actor, tmp_path, recipe_module):
    go1 = yarvel_pt.PRESETS["go1"]["dfs"]
    recipe = {"task": "T", "robot": "unitree_go1", "joint_order": list(reversed(go1)), "_path": "/r/t.json"}
    pt = walking_actor("go1_physx_run.pt", [48, 16, 12])
    result = yarvel_pt.convert({"pt": pt, "out_dir": str(tmp_path), "recipe": recipe})
    assert result == {"onnx": str(tmp_path / "mjrz_go1_physx_run.onnx"), "yaml": str(tmp_path / "go1_physx_run.yaml"),
                      "convention": "mjrz", "inputs": 48, "outputs": 12, "preset": "go1", "activation": "elu",
                      "height_scan": False, "recipe": "T", "obs_layout": "isaaclab_terms"}
    lines = open(result["yaml"]).read().splitlines()
    assert lines[0] == "# go1_physx_run.pt (Isaac Lab rsl_rl, task T) -> yarvel_pt (recipe)"
    assert "mjrz_joint_stiffness: [60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60]" in lines
    assert "obs: {layout: isaaclab_terms, size: 48}" in lines
    assert lines[-1].startswith('recipe: {"task": "T"') and "_path" not in lines[-1]
    data = yaml.safe_load("\n".join(lines))
    assert data["mjrz_joint_names"] == recipe["joint_order"] and "solver_hint" not in data

    hinted = dict(recipe, robot="spot", joint_order=["a"] * 12, solver_hint="mujoco",
                  cfg_extra={"mjrz_joint_armature": [0.01, None] + [0.01] * 10})
    result = yarvel_pt.convert({"pt": pt, "out_dir": str(tmp_path), "recipe": hinted, "preset": "nope"})
    text = open(result["yaml"]).read()
    assert result["preset"] is None
    assert "mjrz_joint_armature: [0.01, null, 0.01," in text
    assert "\n# recipe T: solver_hint\nsolver_hint: mujoco\n" in text


@pytest.mark.parametrize("widths, recipe_extra, message", [
    ([235, 16, 12], {}, "go1_rough.pt observes 235 values; its task T gives 48 (another observation setup?)"),
    ([48, 16, 8], {}, "go1_rough.pt outputs 8 actions; its task T drives 12 joints"),
    ([48, 16, 12], {"broken": True}, "go1_rough.pt: recipe T: unknown observation term 'lidar'"),
])
def test_recipe_refusals(walking_actor, tmp_path, recipe_module, widths, recipe_extra, message):
    recipe = dict({"task": "T", "joint_order": ["j%d" % i for i in range(12)]}, **recipe_extra)
    with pytest.raises(yarvel_pt.PtError) as error:
        yarvel_pt.convert({"pt": walking_actor("go1_rough.pt", widths), "out_dir": str(tmp_path / "x"), "recipe": recipe})
    assert str(error.value) == message
    assert not (tmp_path / "x").exists()
