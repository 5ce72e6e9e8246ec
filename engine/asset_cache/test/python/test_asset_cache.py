import types

import numpy as np

import yarvel_asset_cache as ac


def test_resource_key_is_kept_on_the_mesh():
    mesh = types.SimpleNamespace(vertices=np.zeros((3, 3)), indices=np.arange(3, dtype=np.int64), normals=None)
    key = ac.resource_key(mesh, {"uv": True})
    assert key.endswith("{'uv': True}") and len(mesh._yarvel_geometry_digest) == 64
    mesh.vertices[0, 0] = 5
    assert ac.resource_key(mesh=mesh, needs={"uv": True}) == key
    same = types.SimpleNamespace(vertices=np.zeros((3, 3), np.float32), indices=np.arange(3, dtype=np.int32), uvs=None)
    assert ac.resource_key(same, 1)[:64] == key[:64]


def test_stamps(tmp_path):
    usd = tmp_path / "room.usda"
    usd.write_text("#usda 1.0\n")
    (tmp_path / "room.json").write_text("{}")
    stamps = ac.source_stamps(usd, [])
    assert set(stamps) == {str(usd), str(tmp_path / "room.json")}
    assert len(stamps[str(usd)]) == 5 and ac._stamp(tmp_path / "gone") is None
    assert ac.MAX_ITEMS == 24 and ac.MAX_MESH_BYTES == 134217728
