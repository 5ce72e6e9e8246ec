"""Building an Engine from an engine specification, as the studio's load does."""
import json
import math
import os

import pytest

import yarvel_engine as ye

TESTDATA = os.environ["YARVEL_TESTDATA_DIR"]
SLIDER = os.path.join(TESTDATA, "mjcf", "slider_crank.xml")


@pytest.mark.parametrize("solver", ["mujoco", "featherstone"])
def test_one_mjcf_robot(solver):
    e = ye.Engine({"robot": {"mjcf": SLIDER}, "robot_name": "crank", "solver": solver})
    assert e.solver_name == solver
    assert e.backend == {"name": "cpu"}
    assert e.solver_fallback is None
    (robot,) = e.robots
    assert robot["name"] == "crank" and robot["floating"] is False
    assert len(robot["q_index"]) == len(robot["kp"]) >= 1
    assert robot["entry"]["robot"] == {"mjcf": SLIDER}
    # The robot summary the load reply carries: the slider crank has three bodies and three hinges.
    info = e.info
    assert info["solver"] == {"mujoco": "Rirura MuJoCo", "featherstone": "Rirura Featherstone"}[solver]
    assert info["physics_backend"] == {"name": "cpu"}
    assert info["robot_bodies"] == 3
    assert info["robot_coords"] == info["robot_dofs"] == info["robot_actuated"] == len(robot["q_index"]) == 3
    assert info["floating"] is False and info["policy"] is None
    assert "solver_fallback" not in info


def test_gpu_request_runs_on_the_cpu(capfd):
    e = ye.Engine({"robot": {"mjcf": SLIDER}, "solver": "mujoco", "physics_backend": "Metal"})
    assert e.backend == {"name": "cpu", "requested": "metal", "fallback": "this build has no Vizoz-on-Metal backend"}
    assert e.info["physics_backend"] == e.backend and e.solver_name == "mujoco"
    assert "[dirud-udezi] fallback: this build has no Vizoz-on-Metal backend -> CPU mujoco\n" in capfd.readouterr().err


def scene_load_body(error):
    text = str(error)
    assert text.startswith("[scene_load] ")
    return json.loads(text[len("[scene_load] "):])


# Specifications the studio could send that no build can take: each is refused with its kind and
# a sentence, never a crash; numbers that are not finite come back as a scene-load record.
BAD = [
    ("not a mapping", ["robot"], TypeError, "a mapping was expected, not list"),
    ("robots not a list", {"robots": 5}, TypeError, "'robots' must be a list of robot entries"),
    ("robot entry not a mapping", {"robots": ["arm"]}, TypeError, "cannot convert a robot entry to a mapping"),
    ("robot description not a mapping", {"robot": "arm.xml"}, TypeError, "a robot description must be a mapping"),
    ("robot entry without robot", {"robots": [{"name": "arm"}]}, KeyError, "'robot'"),
    ("robot without a model file", {"robot": {"name": "arm"}}, KeyError, None),
    ("missing model file", {"robot": {"mjcf": "/nowhere/arm.xml"}}, FileNotFoundError,
     "[Errno 2] No such file or directory: '/nowhere/arm.xml'"),
    ("conveyor robot index", {"robot": {"mjcf": SLIDER}, "conveyors": [{"robot": "first"}]}, ValueError,
     "invalid literal for int() with base 10: 'first'"),
    ("too many robots", {"robots": [{"robot": {}}] * 65}, ValueError, "at most 64 robots in one scene"),
]


@pytest.mark.parametrize("spec, kind, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_specifications_are_refused(spec, kind, message):
    with pytest.raises(kind) as err:
        ye.Engine(spec)
    assert not isinstance(err.value, ye.SceneLoadError)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("spec, where, asset", [
    ({"robots": [{"name": "arm", "robot": {"mjcf": SLIDER}, "pose": [math.nan, 0.0]}]}, "robots[0].pose[0]", "arm"),
    ({"robot": {"mjcf": SLIDER}, "objects": [{"title": "Mug", "x": math.inf}]}, "objects[0].x", "this scene"),
    ({"scene": {"name": "Kitchen", "spawn": [0.0, -math.inf]}}, "scene.spawn[1]", "Kitchen"),
])
def test_numbers_that_are_not_finite(spec, where, asset):
    with pytest.raises(ye.SceneLoadError) as err:
        ye.Engine(spec)
    assert isinstance(err.value, ValueError)
    assert scene_load_body(err.value) == err.value.details == {
        "message": f"Couldn't load {asset}: {where} is not a finite number.",
        "asset": asset,
        "element": None,
        "reason": f"{where} is not a finite number",
        "error_type": "ValueError",
    }
    assert type(err.value.__cause__) is ValueError and str(err.value.__cause__) == f"{where} is not a finite number"


def test_scene_load_error_explains_a_python_failure():
    e = ye.SceneLoadError(ValueError("inertia must be positive\nElement name 'j1'"),
                          {"robot": {"mjcf": SLIDER}, "robot_name": "arm"})
    assert e.details == {
        "message": "Couldn't load arm: a moving link 'j1' has invalid mass or inertia. Correct those values in the model.",
        "asset": "arm",
        "element": "j1",
        "reason": "inertia must be positive Element name 'j1'",
        "error_type": "ValueError",
    }
    assert scene_load_body(e) == e.details


def test_unknown_keys_are_left_alone():
    e = ye.Engine({"robot": {"mjcf": SLIDER, "colour": "red"}, "solver": "mujoco", "future_option": {"a": 1}})
    assert e.robots[0]["entry"]["robot"]["colour"] == "red"


def test_shape_budget_and_fallback_rule():
    assert ye._allows_featherstone_fallback({"robot": {"mjcf": SLIDER}})
    assert not ye._allows_featherstone_fallback({"robot": {"mjcf": SLIDER}, "objects": [{"title": "Mug"}]})
    assert issubclass(ye.ResourceLimitError, ValueError) and issubclass(ye.SceneLoadError, ValueError)
    with ye._MemoryGuard("this scene") as guard:
        assert guard.tripped is None
    assert ye._available_memory_mb() is None

