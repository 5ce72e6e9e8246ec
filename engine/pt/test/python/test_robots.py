"""Robot and run names, and the ranking of library robots for an identified checkpoint."""

import pytest

import yarvel_pt


@pytest.mark.parametrize("name, expected", [
    (None, None), ("", None), (0, None), ("ANYmal", "anymal_c"), ("H1_Minimal", "h1"), ("Unitree_Go1", "go1"),
    ("Unitree-Go1", "unitree-go1"), ("G1_29DOF", "g1_29dof"), (12, "12")])
def test_robot_id(name, expected):
    assert yarvel_pt.robot_id(name) == expected


@pytest.mark.parametrize("stem, task, preset, backend", [
    ("IsaacContrib-Velocity-Flat-Spot_riruramjrezo", "IsaacContrib-Velocity-Flat-Spot", None, "riruramjrezo"),
    ("go1_flat_low_PhysX_2024", "go1", "flat_low", "physx"),
    ("anymal_rough_isaacsimphysx", "anymal", "rough", "isaacsimphysx"),
    ("model_1500", "model", None, None), ("go2__rirura", "go2", None, "rirura"),
    ("go2_physx_rirura", "go2", None, "physx"), ("go2_rough_rirura-mjrz", "go2", None, None),
    ("physx_go1", "physx", None, None), ("", "", None, None)])
def test_parse_name(stem, task, preset, backend):
    assert yarvel_pt._parse_name(stem) == {"task": task, "preset": preset, "backend": backend}


def test_family():
    for b in ("PhysX", "isaacsimphysx", "physx_gpu"):
        assert yarvel_pt._family(b) == "physx"
    for b in ("mjrz", "MJRZ", "riruramjrezo", "RiruraMJRuzu"):
        assert yarvel_pt._family(b) == "rirura"
    for b in ("mujoco", "mjrezo", "mjrz_gpu", "", None):
        assert yarvel_pt._family(b) is None


JOINTS = ["j%d" % i for i in range(12)]


def test_match_robots_ranks_candidates():
    ident = {"robot_id": "go1", "robot_name": "Unitree Go1", "joint_names": JOINTS, "action_dim": 12}
    robots = [
        {"id": "stranger", "name": "Other", "kind": "robot", "joint_names": JOINTS},
        {"id": "go1", "name": "My Go1", "kind": "robot", "joint_names": JOINTS[2:]},
        {"id": "x", "name": "Go1 EDU", "kind": "robot", "joint_names": JOINTS + ["extra"]},
        {"id": "y", "name": "Go12", "kind": "robot", "joint_names": []},
    ]
    out = yarvel_pt.match_robots(ident, robots)
    assert [(m["id"], m["score"], m["ok"]) for m in out] == [("x", 100, True), ("stranger", 70, True), ("go1", 100, False)]
    assert out[0]["reason"] == "trained for Unitree Go1"
    assert out[1]["reason"] == "all 12 joints match by name" and out[1]["joints_checked"] is True
    assert out[2]["missing"] == ["j0", "j1"] and out[2]["reason"] == "2 of its joints aren't on this robot (j0, j1)"
    assert list(out[0]) == ["id", "name", "kind", "score", "exact", "ok", "missing", "reason", "joints_checked"]
    assert yarvel_pt.match_robots(ident, []) == []
    exact = yarvel_pt.match_robots(ident, [{"id": "go1", "joint_names": JOINTS}])
    assert exact[0]["score"] == 110 and exact[0]["exact"] is True
    g1 = yarvel_pt.match_robots({"robot_id": "G1_Minimal"}, [{"id": "g1_23dof", "name": "G1"}])
    assert g1[0]["ok"] is True and g1[0]["reason"] == "trained for G1"
    assert yarvel_pt.match_robots({"robot_id": "unitreex"}, [{"id": "q", "name": "x"}]) == []
    assert yarvel_pt._norm_id("Unitree_Go1") == "unitreego1"
