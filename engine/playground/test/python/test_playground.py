import numpy as np
import pytest

import yarvel_playground as pg


@pytest.fixture
def platform():
    saved = dict(pg.PLATFORM)
    yield pg.PLATFORM
    pg.PLATFORM.clear()
    pg.PLATFORM.update(saved)


def test_constants():
    assert pg.PLATFORM == {"radius": 1.5, "height": 0.04, "bevel": 0.22, "segments": 48}
    assert list(pg.PLATFORM) == ["radius", "height", "bevel", "segments"]
    assert pg.WOOD == [0.8, 0.6, 0.38] and pg.CHARCOAL == [0.3, 0.29, 0.28]


def test_box_keeps_its_values():
    box = pg._box(0, 0, 0, 1, 1, 1, pg.WOOD)
    assert box == {"kind": "box", "p": [0, 0, 0.5], "size": [1, 1, 1], "yaw": 0.0,
                   "color": [0.8, 0.6, 0.38], "mat": "paint", "collide": True}
    assert list(box) == ["kind", "p", "size", "yaw", "color", "mat", "collide"]
    assert box["color"] is pg.WOOD
    other = pg._box(1, 2, 0.5, 0.4, 0.2, 0.3, pg.CREAM, "tile", False, 45)
    assert other["p"] == pytest.approx([1, 2, 0.65]) and other["mat"] == "tile"
    assert other["collide"] is False and other["yaw"] == 45
    for args in [(0,) * 6, (0,) * 11]:
        with pytest.raises(TypeError):
            pg._box(*args)


def test_layout_reads_the_platform_at_each_call(platform):
    parts, props = pg.layout()
    again = pg.layout()
    assert again == (parts, props) and again[1] is not props and again[1][0] is not props[0]
    platform["height"] = 0.1
    assert [p["p"][2] for p in pg.layout()[1]] == [0.1, 0.1, 0.1]
    assert props[0]["p"][2] == 0.04
    del platform["height"]
    with pytest.raises(KeyError):
        pg.layout()


def test_meshes_and_membership(platform):
    v, f = pg.platform_mesh()
    assert v.shape == (98, 3) and v.dtype == np.float32 and f.shape == (192, 3) and f.dtype == np.int32
    assert pg.on_platform(1.71, 0) and not pg.on_platform(x=1.72, y=0)
    platform["bevel"] = 0.0
    assert not pg.on_platform(1.6, 0)
    v, _ = pg.platform_mesh()
    assert v[48][0] == pytest.approx(1.5)
    wv, wf = pg.wedge_mesh(run=2, width=1, rise=0.5)
    assert wv.tolist()[4] == [1, -0.5, 0.5] and wf.tolist()[0] == [0, 2, 1]
    with pytest.raises(KeyError):
        pg.platform_mesh({"segments": 4})


def test_the_engine_builds_the_arena_from_this_module():
    import rirura
    import yarvel_engine as ye
    assert ye.PLAYGROUND is pg.PLATFORM
    b = rirura.ModelBuilder()
    pieces, placed = ye._add_playground(b, "featherstone", ["orange ball", "metal ball"])
    assert [p["prop"] for p in placed] == ["orange ball", "metal ball"]
    assert b.shape_label[0] == "playground_platform"
    assert ye._on_playground(1.71, 0) and not ye._on_playground(1.72, 0)
