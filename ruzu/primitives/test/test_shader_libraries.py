"""The shader library registry, its statistics, and the GPU dispatch bridge."""

import ctypes
import hashlib
import json
import os

import pytest

import ruzu as rz
import ruzu_test_kernels
from ruzu._src import gpu_dispatch_bridge as bridge
from ruzu._src import shader_archive_index as reg

EMPTY = hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("source,same_as", [
    ("", b""),
    ("// only\n  // comments", b""),
    ("a\n  \t// note\nb", b"a\nb"),
    ("a\n/// three\n//! bang\nb", b"a\nb"),
    ("a // tail\nb", b"a // tail\nb"),
    ("\f// form feed", b"\f// form feed"),
    ("x\n", b"x\n"),
    ("x\n// trailing comment", b"x"),
    ("a\r\n// c\r\nb\r\n", b"a\r\nb\r\n"),
])
def test_library_key_drops_whole_line_comments(source, same_as):
    assert reg.library_key(source) == hashlib.sha256(same_as).hexdigest()
    assert reg.library_key(source.encode()) == reg.library_key(source)
    assert reg.library_key(bytearray(source.encode())) == reg.library_key(source)


def test_library_key_of_other_objects_raises_attribute_error():
    assert reg.library_key(source="") == EMPTY
    with pytest.raises(AttributeError):
        reg.library_key(3)


def test_library_path_round_trip_and_precompiled_mode():
    try:
        reg.set_library_path("/a", "/b")
        assert reg.get_library_path() == ["/a", "/b"]
        reg.set_library_path("/a::/b:")
        assert reg.get_library_path() == ["/a", "/b"]
        reg.set_library_path()
        assert reg.get_library_path() == []
        with pytest.raises(TypeError):
            reg.set_library_path(dirs="/a")
        with pytest.raises(TypeError):
            reg.set_library_path("/a", 3)
        reg.require_precompiled()
        reg.require_precompiled("")
    finally:
        reg.set_library_path()
    assert reg._declared is True
    assert reg._core() is reg._core()


def test_registry_loads_libraries_by_key_and_counts(tmp_path):
    key = reg.library_key("kernel source")
    (tmp_path / f"{key}.metallib").write_text(ruzu_test_kernels.module + "\n")
    core = reg._core()
    before = reg.stats()
    try:
        reg.set_library_path(str(tmp_path))
        assert core.rz_metal_load_library_ex(0, None, key.encode())
        assert not core.rz_metal_load_library_ex(0, None, b"0" * 64)
    finally:
        reg.set_library_path()
    after = reg.stats()
    assert list(after) == ["hits", "misses", "compiles", "load_ms", "compile_ms"]
    assert after["hits"] == before["hits"] + 1 and after["misses"] == before["misses"] + 1
    assert after["compiles"] == 0


def test_memory_and_pipeline_archive_figures():
    info = reg.memory_info()
    assert list(info) == ["allocated", "working_set", "process_available"]
    assert info["working_set"] > 0
    assert reg.pipeline_archive_save() == 0 and reg.pipeline_archive_save(0, wait=True) == 0
    stats = reg.pipeline_archive_stats()
    assert list(stats) == ["hits", "misses", "added", "add_failures", "archives", "hit_ms",
                           "miss_ms", "open_ms", "save_ms", "slot_address", "bundled", "cache"]
    assert stats["bundled"] and stats["cache"]
    assert reg.pipeline_archive_stats(5) == {}


def write_index(directory, table):
    (directory / "bridge-kernels.json").write_text(json.dumps(table))


ENTRY = {"key": "lib", "symbol": "saxpy_metal_forward", "fields": [[0, 4], [8, 8]], "size": 16,
         "threads": 32}


def test_lookup_walks_the_library_path(tmp_path, monkeypatch):
    first, second = tmp_path / "one", tmp_path / "two"
    first.mkdir()
    second.mkdir()
    write_index(first, {"rz_mod_abcdef0": {"k": None}})
    write_index(second, {"rz_mod_abcdef0": {"k": ENTRY}})
    monkeypatch.delenv("RZ_METAL_LIBRARY_PATH", raising=False)
    assert bridge.lookup("mod", "abcdef0123", "k") is None
    monkeypatch.setenv("RZ_METAL_LIBRARY_PATH", f":{first}::{second}:")
    assert bridge.lookup("mod", "abcdef0" + "f" * 57, "k") == (str(second), ENTRY)
    assert bridge.lookup("mod", "abcdef0", "other") is None
    (first / "bridge-kernels.json").write_text("{not json")
    bridge._entries(str(second))  # the one-entry cache now holds the second directory
    with pytest.raises(ValueError):
        bridge.lookup("mod", "abcdef0", "k")
    with pytest.raises(RuntimeError, match="^Metal source generation is disabled in the packaged "
                                           "Yarvel runtime$"):
        bridge.is_cuda_snippet()
    assert bridge.handle_missing(1, 2, 3, 4) is None
    assert bridge.ENABLED is True


class Hooks:
    metal_unsupported = "uses CUDA"


class Record(ctypes.Structure):
    _fields_ = [("a", ctypes.c_float), ("p", ctypes.c_void_p)]


class Swapped(ctypes.Structure):
    _fields_ = [("p", ctypes.c_void_p), ("a", ctypes.c_float)]


def test_bridge_kernels_validate_and_cache_their_pipelines(tmp_path, monkeypatch):
    module = type("Module", (), {"name": "mod"})()
    kernel = type("K", (), {"get_mangled_name": lambda self: "k"})()
    monkeypatch.setenv("RZ_METAL_LIBRARY_PATH", str(tmp_path))
    write_index(tmp_path, {"rz_mod_abcdef0": {"k": ENTRY, "tight": dict(ENTRY, threads=4096)}})
    hooks = Hooks()
    device = rz.get_device("metal:0")
    assert bridge.attach(module, bytes.fromhex("abcdef01"), device, kernel, hooks) is True
    assert hooks.metal_unsupported is None and hooks.gpu_dispatch_bridge_reason == "uses CUDA"
    bk = hooks.gpu_dispatch_bridge
    with pytest.raises(RuntimeError, match="^Incompatible Metal argument layout for "
                                           "saxpy_metal_forward$"):
        bk.pipeline(Swapped)
    with pytest.raises(RuntimeError, match="^Cannot open compiled Metal library lib$"):
        bk.pipeline(Record)
    (tmp_path / "lib.metallib").write_text(ruzu_test_kernels.module)
    handle = bk.pipeline(Record)
    assert handle and bk.pipeline(Record) == handle and bk.pipelines == {Record: handle}
    tight = bridge.BridgeKernel(device, str(tmp_path), dict(ENTRY, threads=4096))
    with pytest.raises(RuntimeError, match="^Metal threadgroup limit is too small for "):
        tight.pipeline(Record)
    missing = bridge.BridgeKernel(device, str(tmp_path), dict(ENTRY, symbol="none_metal_forward"))
    with pytest.raises(RuntimeError, match="^Missing Metal entry point none_metal_forward$"):
        missing.pipeline(Record)
    with pytest.raises(KeyError):
        bridge.BridgeKernel(device, str(tmp_path), {}).pipeline(Record)
    other = type("K", (), {"get_mangled_name": lambda self: "absent"})()
    untouched = Hooks()
    assert bridge.attach(module, bytes.fromhex("abcdef01"), device, other, untouched) is False
    assert untouched.metal_unsupported == "uses CUDA"
