"""The engine registry and the control dispatcher as the studio calls them, on engines of an empty
specification (no bodies), so that every reply shown here is the dispatcher's own."""
import json

import pytest

import yarvel_engine as ye


@pytest.fixture
def fresh():
    """No engine registered; returns a builder of empty engines that answers their identifiers."""
    ye.release_previous(-1)
    yield lambda: ye.load_spec({"robots": []})["engine_id"]
    ye.release_previous(-1)


def test_identifiers_count_up_and_the_newest_is_current(fresh):
    a, b = fresh(), fresh()
    assert b == a + 1
    assert ye._get(0) is ye._get(b) is ye._engine
    assert list(ye._alive) == [a, b]
    ye.release_previous()
    assert list(ye._alive) == [b]
    c = fresh()
    ye.release_previous(b)
    assert list(ye._alive) == [b] and ye._get(0) is ye._get(b)
    ye.release_previous(c + 100)
    assert ye._alive == {} and ye._get(0) is not None  # the current engine stays
    with pytest.raises(KeyError) as err:
        ye._get(c)
    assert err.value.args == (c,)


def test_release_moves_the_current_engine_to_the_newest_left(fresh):
    a, b = fresh(), fresh()
    ye.release(b)
    assert ye._get(0) is ye._get(a)
    ye.release(b)  # again: nothing happens
    ye.release(a)
    assert ye._get(0) is None
    with pytest.raises(KeyError):
        ye.step(1, a)
    with pytest.raises(RuntimeError, match="no engine"):
        ye.step()


def test_a_rebuild_names_the_engine_it_replaces(fresh):
    a = fresh()
    b = ye.load_spec({"robots": [], "reuse_engine_id": a})["engine_id"]
    assert b == a + 1 and list(ye._alive) == [a, b]  # the previous engine stays registered
    ye.load_spec({"robots": [], "reuse_engine_id": 999})  # naming no engine is no error
    with pytest.raises(ValueError, match="invalid literal for int"):
        ye.load_spec({"robots": [], "reuse_engine_id": "x"})
    assert ye.load_spec({"robots": []})["engine_id"] == b + 2  # the failed build took no identifier


def test_load_takes_and_gives_json_text(fresh):
    reply = json.loads(ye.load(json.dumps({"robots": []})))
    assert reply["engine_id"] == max(ye._alive)


@pytest.mark.parametrize("command, reply", [
    ({"op": "telemetry", "on": False}, {"ok": True, "on": False}),
    ({"op": "deformables"}, {"deformables": [], "error": None}),
    ({"op": "spawn_check", "x": 1, "y": 2}, {"floor": True, "clear": True, "floor_z": 0.0}),
    ({"op": "furniture_overlap_update", "engine_id": 999, "id": "chair", "generation": "3"},
     {"ok": True, "object_id": "chair", "generation": "3", "engine_id": 999,
      "layout_generation": "", "state": "unchecked", "reason": "The scene was released"}),
])
def test_replies_of_absent_features(fresh, command, reply):
    fresh()
    assert ye.control(command) == reply
    assert ye.control(json.dumps(command)) == reply
    assert list(ye.control(command)) == list(reply)


@pytest.mark.parametrize("command, kind, message", [
    ({"op": "no_such_op"}, ValueError, "unknown op no_such_op"),
    ({}, ValueError, "unknown op None"),
    ({"op": "no_such_op", "engine_id": 999}, KeyError, "999"),
    ({"op": "policy_contacts"}, ValueError, "unknown op policy_contacts"),
    ({"op": "set_gravity"}, KeyError, "gravity"),
    ({"op": "set_gravity", "gravity": [0, 0]}, ValueError, "gravity: three finite numbers"),
    ({"op": "set_gravity", "gravity": [0, 0, "nan"]}, ValueError, "gravity: three finite numbers"),
    ({"op": "set_gravity", "gravity": [0, 0, "down"]}, ValueError, "could not convert string to float"),
    ({"op": "bring_object", "object": 1, "x": 0.5}, KeyError, "y"),
    ({"op": "set_object_pose", "object": 0, "y": 1}, KeyError, "x"),
    ({"op": "set_conveyor", "id": "belt"}, ValueError, "that conveyor is not in the built scene"),
    ({"op": "set_robot_pose", "x": 1}, AttributeError, "'Engine' object has no attribute 'set_robot_pose'"),
    ({"op": "grab_object", "object": 2}, AttributeError, "no attribute 'grab_object'"),
    ({"op": "layout_preview_states"}, ImportError, "cannot import name 'preview_states' from 'yarvel_layout'"),
    ({"op": "eval_telemetry"}, ModuleNotFoundError, "No module named 'yarvel_eval_telemetry'"),
    ({"op": "wall_edit_preview"}, ValueError, "Open a measured room before editing walls"),
    # With its room named, a wall edit never looks the engine up.
    ({"op": "wall_edit_validate", "source_usd": "room.usda", "engine_id": 999},
     ModuleNotFoundError, "yarvel_wall_edit"),
])
def test_refusals(fresh, command, kind, message):
    fresh()
    with pytest.raises(kind, match=message):
        ye.control(command)


def test_gravity_of_an_empty_world(fresh):
    fresh()
    assert ye.control({"op": "set_gravity", "gravity": [0, "0", -3]}) == {"ok": True, "gravity": [0.0, 0.0, -3.0]}


def test_module_level_helpers(fresh):
    fresh()
    assert ye.set_app_active(0) == {"ok": True, "active": False}
    with pytest.raises(KeyError, match="index"):
        ye.duplicate_entry({"kind": "object"})
    report = json.loads(ye.versions())
    assert list(report) == ["python", "platform", "numpy", "ruzu", "ruzu_static_kernels", "usd", "rirura"]
    assert isinstance(report["usd"], list) and report["rirura"] == "?"
