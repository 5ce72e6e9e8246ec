import types

import numpy as np
import pytest
import rirura

import yarvel_layout as ly


class Array:
    def __init__(self, values):
        self.values = np.asarray(values, np.float32)

    def numpy(self):
        return self.values


def engine_with_a_crate():
    b = rirura.ModelBuilder()
    body = b.add_body(xform=((3, 0, 0.1), (0, 0, 0, 1)), mass=1.0)
    b.add_shape_box(body, hx=0.1, hy=0.1, hz=0.1)
    objects = [{"prop": "crate", "entry": {}, "bodies": [body], "shapes": [0], "joints": [0, 1], "can_scale": True}]
    s0 = types.SimpleNamespace(body_q=Array([[3, 0, 0.1, 0, 0, 0, 1]]), joint_q=Array([3, 0, 0.1, 0, 0, 0, 1]),
                               joint_qd=Array([0] * 6))
    return types.SimpleNamespace(builder=b, objects=objects, robots=[], fixtures=[], scene_spawn=None,
                                 info={"keep": 1}, sim=types.SimpleNamespace(s0=s0))


def test_snapshot_publishes_into_info():
    engine = engine_with_a_crate()
    info = ly.snapshot(engine)
    assert info is engine.info and info["keep"] == 1
    assert [r["id"] for r in info["editable_assets"]] == ["prop:crate"]
    assert info["layout_states"]["prop:crate"]["placement"] == pytest.approx([3, 0, 0.1, 0, 0, 0, 1])
    bare = ly.snapshot(engine, publish=False, include_bounds=False)
    assert list(bare) == ["editable_assets", "layout_states"]
    with pytest.raises(TypeError):
        ly.snapshot(engine, False)


def test_restore_and_helpers():
    engine = engine_with_a_crate()
    engine.objects[0]["entry"]["layout_state"] = {"placement": [1, 0, 0.1, 0, 0, 0, 1],
                                                  "joint_q": [1, 0, 0.1, 0, 0, 0, 1], "joint_qd": [0] * 6}
    assert ly.restore(engine) is None
    assert engine.builder.joint_q[0] == pytest.approx(1)
    engine.objects[0]["entry"]["layout_state"]["placement"] = [1, 0, 0]
    with pytest.raises(ValueError, match="no longer matches its joints"):
        ly.restore(engine=engine)
    assert ly.has_saved_placement({"layout_state": {"scale": 2}}) is False
    assert ly.asset_scale({"layout_state": {"scale": 2}}) == 2.0
    assert ly._indices(engine.builder, [0], velocity=True) == [0, 1, 2, 3, 4, 5]
    group = ly.groups(engine)[0]
    assert len(ly._keys(engine, group)) == 7
    assert ly._origin(engine, group).tolist() == pytest.approx([1, 0, 0.1, 0, 0, 0, 1])  # restored


def test_snapshot_of_a_built_engine():
    import yarvel_engine as ye
    engine = ye.Engine({"robots": [], "objects": [
        {"primitive": {"shape": "box", "size": [0.1, 0.1, 0.1], "mass": 1.0}, "x": 0.5, "layout_id": "crate"}]})
    info = ly.snapshot(engine)
    assert [r["id"] for r in info["editable_assets"]] == ["crate"]
    assert engine.info["layout_states"]["crate"]["placement"][0] == pytest.approx(0.5, abs=1e-3)
    assert [g["id"] for g in ly.groups(engine)] == ["crate"]
