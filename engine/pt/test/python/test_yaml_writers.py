"""The deployment YAML writers, checked against Debian's PyYAML."""

import json

import pytest
import yaml

import yarvel_pt

FALLBACK_BODIES = [
    {"num_dofs": 2, "action_scale": 0.25, "mjrz_joint_names": ["a", "b"], "physx_joint_names": ["/World/r/a", "b"],
     "mjrz_joint_pos": [0.1, -1.5], "mjrz_joint_stiffness": [60, 60.0], "obs": {"layout": "x"}},
    {"num_dofs": 3, "mjrz_joint_names": ["yes", "no", "1.0", "", "~", "null", "0x1F", "2020-01-01", "- a", "a: b",
                                         "#x", "@x", "a'b", 'a"b', "tab\there", "line\nbreak", "caf\u00e9", "\u20ac",
                                         "x" * 90, "on", "=", "<<", "1_000", ".inf", "  lead", "trail "],
     "mjrz_flags": [True, False, None, 1e-05, 1e16, 1.5e300, -0.0, 12345678901234567, 0.1]},
    {"num_dofs": 4, "mjrz_joint_pos": [0.0123456789 * i for i in range(40)],
     "physx_nested": {"inner": [1, 2, {"deep": "x"}], "flat": {"k": 1}}, "mjrz_empty": [], "physx_none": {},
     "mjrz_map": {"a": 1, "b": "two", "c": None}},
    {"num_dofs": 1, "action_scale": float("inf"), "mjrz_nan": float("nan"), "mjrz_neg": float("-inf"),
     "mjrz_joint_names": ["a\u0007b", "\U0001F600", "\u00ff\u0100"]},
]


@pytest.mark.parametrize("body", FALLBACK_BODIES)
def test_the_fallback_yaml_body_is_pyyamls_safe_dump(tmp_path, body):
    path = tmp_path / "robot.yaml"
    path.write_text(yaml.safe_dump(body, sort_keys=False), encoding="utf-8")
    out = {"num_dofs": body["num_dofs"], "num_observations": 48}
    out.update({k: v for k, v in yaml.safe_load(path.read_text()).items()
                if k == "action_scale" or k.startswith(("mjrz_", "physx_"))})
    text = yarvel_pt._yaml_from_fallback(str(path), 48, body["num_dofs"], "model.pt")
    header, rest = text.split("\n", 1)
    assert header == "# model.pt (Isaac Lab rsl_rl) -> yarvel_pt, pose / gains from robot.yaml"
    assert rest == yaml.safe_dump(out, sort_keys=False, default_flow_style=None)


def test_a_fallback_yaml_for_another_robot_is_refused(tmp_path):
    path = tmp_path / "robot.yaml"
    path.write_text("num_observations: 3\nobs: {}\n")
    with pytest.raises(yarvel_pt.PtError) as error:
        yarvel_pt._yaml_from_fallback(str(path), 48, 12, "m.pt")
    assert str(error.value) == ("The checkpoint drives 12 joints, this robot's checkpoints drive 0: "
                                "it was trained for another robot")
    path.write_text("num_dofs: '12'\n")
    # A map of scalars alone is written in flow style, as PyYAML writes it.
    assert yarvel_pt._yaml_from_fallback(str(path), 48, 12, "m.pt").endswith("\n{num_dofs: 12, num_observations: 48}\n")


def test_the_preset_yaml_reads_back_as_the_preset():
    for key, preset in yarvel_pt.PRESETS.items():
        n = len(preset["dfs"])
        text = yarvel_pt._yaml_from_preset(preset, 48, n, "run.pt")
        assert text.startswith("# run.pt (Isaac Lab rsl_rl) -> yarvel_pt\nnum_dofs: %d\n" % n)
        data = yaml.safe_load(text)
        assert data["mjrz_joint_names"] == preset["dfs"] and data["physx_joint_names"] == preset["bfs"]
        assert data["action_scale"] == preset["action_scale"]
        assert data["mjrz_joint_pos"] == [float("%g" % yarvel_pt.match(preset["pose"], j)) for j in preset["dfs"]]
        assert data["mjrz_joint_stiffness"] == [float("%g" % yarvel_pt.match(preset["kp"], j)) for j in preset["dfs"]]
        assert data["mjrz_joint_armature"] == [preset["armature"]] * n
    assert "mjrz_joint_stiffness: [60, 60," in yarvel_pt._yaml_from_preset(yarvel_pt.PRESETS["go1"], 48, 12, "x")


def test_number_lists_and_the_height_scan_block():
    assert yarvel_pt._yaml_list([0.1, -1.5, 0.0, 60.0, 0.0018, 1234567.0, 0.00001]) == \
        "[0.1, -1.5, 0, 60, 0.0018, 1.23457e+06, 1e-05]"
    assert yarvel_pt._yaml_list([]) == "[]"
    assert yarvel_pt._yaml_list(["0.5", 2, 1e-7]) == "[0.5, 2, 1e-07]"
    assert yarvel_pt._yaml_list([-0.0]) == "[-0]"
    scan = yaml.safe_load(yarvel_pt.height_scan_yaml("go1_rough"))["height_scan"]
    assert scan == {"size": [1.6, 1.0], "resolution": 0.1, "offset": 0.5, "clip": 1.0, "ray_z": 20.0}
    assert "body: torso_link" in yarvel_pt.height_scan_yaml("model_1500", "Unitree G1")
    assert "body: torso_link" in yarvel_pt.height_scan_yaml("rough1")


def test_the_recipe_block_is_json_that_yaml_reads_back():
    recipe = yarvel_pt.recipe_for("darizedad", "Velocity-Flat-DarizEdad_physx")
    recipe["note"] = "caf\u00e9 \"q\" \\ \U0001F600"
    recipe["tiny"] = 1e-05
    text = yarvel_pt._recipe_yaml(recipe)
    lines = text.splitlines()
    assert lines[:3] == ["obs:", "  layout: isaaclab_terms", "recipe:"]
    # json.dumps, except the two forms YAML 1.1 misreads: 1e-05 and surrogate pairs.
    expected = ["  %s: %s" % (k, json.dumps(v)) for k, v in recipe.items()]
    expected[-2] = expected[-2].replace("\\ud83d\\ude00", "\U0001F600")
    expected[-1] = "  tiny: 1.0e-05"
    assert lines[3:] == expected
    assert yaml.safe_load(text)["recipe"] == recipe
    assert yarvel_pt._recipe_yaml({}) == "obs:\n  layout: isaaclab_terms\nrecipe:\n"


def test_deployment_settings_and_the_solver_hint(tmp_path):
    cfg = {"mjrz_joint_names": ["a", "b"], "mjrz_joint_stiffness": [20, None]}
    yarvel_pt._trained_armature(cfg, {"gains": {"a": {"kp": 20}, "b": {"kp": 20}}})
    assert cfg["mjrz_joint_armature"] == [0.0, None]
    cfg = {"mjrz_joint_names": ["a", "b"], "mjrz_joint_stiffness": [20, None]}
    yarvel_pt._trained_armature(cfg, {"gains": {"a": {"kp": 20, "armature": 0.01}}})
    assert "mjrz_joint_armature" not in cfg

    fallback = tmp_path / "fallback.yaml"
    fallback.write_text("mjrz_joint_names: [/World/robot/FL_hip_joint, b, c]\nmjrz_joint_stiffness: [40, 40]\n"
                        "mjrz_joint_damping: 0.5\nmjrz_joint_armature: [0.03, 0.03, 0.03]\n")
    cfg = {"mjrz_joint_names": ["FL_hip_joint", "b", "z"], "mjrz_joint_stiffness": [25, None, None],
           "mjrz_joint_armature": [0.01, 0.06, None]}
    yarvel_pt._validated_settings(cfg, None, str(fallback))
    assert cfg["mjrz_joint_stiffness"] == [25, 40.0, None]
    assert cfg["mjrz_joint_damping"] == [0.5, 0.5, None]
    assert cfg["mjrz_joint_armature"] == [0.03, 0.06, None]
    untouched = {"mjrz_joint_names": ["q"]}
    yarvel_pt._validated_settings(untouched, None, str(fallback))
    yarvel_pt._validated_settings(untouched, None, "")
    assert untouched == {"mjrz_joint_names": ["q"]}

    assert yarvel_pt.solver_hint({"mjrz_joint_armature": [0.1, None, 0.04]}) == (
        "mujoco", "joint armature 0.04 (as trained) < 0.05: Featherstone's explicit PD can't hold it, "
                  "MuJoCo's implicit PD can")
    assert yarvel_pt.solver_hint({"mjrz_joint_armature": [0.05]}) is None
    assert yarvel_pt.solver_hint({"mjrz_joint_armature": [None]}) is None
    assert yarvel_pt.solver_hint({})is None
    assert yarvel_pt.solver_hint({"mjrz_joint_armature": [0]})[1].startswith("joint armature 0 (as trained)")
