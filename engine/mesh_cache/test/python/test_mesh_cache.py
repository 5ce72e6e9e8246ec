import os

import yarvel_mesh_cache as mc


def test_constants_and_state(tmp_path, monkeypatch):
    assert mc.MAX_BYTES == 209715200 and mc._STALE_TMP_S == 3600.0
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("YARVEL_MESH_CACHE_DIR", "~/cache")
    assert mc.default_dir() == "~/cache"
    folder = mc.configure()
    assert folder == str(tmp_path / "cache") and os.path.isdir(folder)
    assert mc._dir == folder and mc._last_prune > 0
    assert mc.prune() == 0
    assert mc.prune(max_bytes=0, force=True) == 0
    assert mc.optimize_usd_mesh_loading() is None


def test_split_usd_corners_keeps_the_input_types():
    import numpy as np
    calls = []

    def original(points, indices, dirs, uvs, angle):
        calls.append(len(indices))
        return (points[indices], np.arange(len(indices)), np.zeros((len(indices), 3)), uvs, np.asarray(indices))

    points = np.arange(18, dtype=np.float64).reshape(6, 3)
    indices = np.array([5, 2, 5], np.int32)
    dirs = np.array([[1, 0, 0], [0, 0, 1], [0, 1, 0]], np.float32)
    v, remapped, normals, uvs, sources = mc._split_usd_corners(points, indices, dirs, None, 30.0, original)
    assert remapped.tolist() == [0, 1, 2] and remapped.dtype == np.int32
    assert sources.tolist() == [5, 2, 5] and v.tolist() == points[[5, 2, 5]].tolist()
    assert normals.dtype == np.float32 and uvs is None and calls == []
    empty = mc._split_usd_corners(points, np.zeros(0, np.int32), np.zeros((0, 3)), None, 30.0, original)
    assert calls == [0] and len(empty) == 5
    big = np.full(65, 1, np.int32)
    big_dirs = np.tile([[1, 0, 0], [-1, 0, 0]], (33, 1))[:65]
    *_, normals, _, _ = mc._split_usd_corners(points, big, big_dirs, None, 30.0, original)
    assert calls[-1] == 65 and normals.dtype == np.float64
