import math
import types

import pytest
import rirura

import yarvel_picking as pk


def test_movable_links_takes_any_integers():
    b = rirura.ModelBuilder()
    base = b.add_body()
    link = b.add_body()
    b.add_joint_revolute(base, link)
    assert pk.movable_links(b, [link, float(link), base]) == [link]
    assert pk.movable_links(builder=b, candidates=set()) == []


def test_ray_errors_are_plain_value_errors():
    origin, direction = pk.ray({"origin": (1, 2, 3), "direction": [0, 0, 2]})
    assert list(origin) == [1, 2, 3] and list(direction) == [0, 0, 1]
    with pytest.raises(ValueError, match="finite origin") as raised:
        pk.ray({"origin": [0, 0, 0]})
    assert raised.value.__cause__ is None
    assert raised.value.__context__ is None or raised.value.__suppress_context__
    with pytest.raises(ValueError, match="finite origin"):
        pk.ray({"origin": [math.nan, 0, 0], "direction": [0, 0, 0]})
    with pytest.raises(ValueError, match="outside the supported range"):
        pk.ray({"origin": [0, 0, 0], "direction": [0, 0, 0]})


def test_control_without_a_picking_object():
    engine = types.SimpleNamespace(sim=types.SimpleNamespace(picking=None), pick_bodies=[1])
    assert pk.control(engine, {"op": "pick_update"}) == {"active": False}
    assert pk.control(engine, {"op": "pick_end"}) == {"active": False}
    with pytest.raises(KeyError):
        pk.control(engine, {})
    with pytest.raises(AttributeError):
        pk.control(object(), {"op": "pick_end"})
    assert pk.create(None, [4]) is None and pk.create(None, []) is None
