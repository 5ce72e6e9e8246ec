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
