"""What kernel hashing asks of the loaded modules: the GPU smoothing module's digest of its tile
kernels and the blocked-factorisation module's link hook for its decrement function."""

import hashlib
import sys
import types

import pytest

import ruzu as rz

SMOOTH = "dirure_rezo._src.smooth"
BLOCKED_FACTOR = "dirure_rezo._src.blocked_factor"
DECREMENT = "_create_rirura_decrement_func__locals__rirura_decrement_func"


def run_file(tmp_path, name, source, module_name):
    """Runs `source` from a file (so its code can be read back) as the module `module_name`."""
    path = tmp_path / f"{name}.py"
    path.write_text(source)
    namespace = {"rz": rz, "__name__": module_name}
    exec(compile(source, str(path), "exec"), namespace)
    return namespace


def tile_kernel_hash(tmp_path, module, value, tile_shape):
    namespace = run_file(tmp_path, module, (
        "def _tile_cholesky_solve_block():\n"
        "    def kernel(x: rz.array(dtype=float)):\n"
        f"        x[0] = {value}\n"
        "    return kernel\n"), SMOOTH)
    f = namespace["_tile_cholesky_solve_block"]()
    if tile_shape:
        f._yarvel_tile_shape = (4, 4)
    k = rz.kernel(f, module=module)
    rz.get_module(module).get_module_hash()
    return k.hash


def fake_module(monkeypatch, name, **attributes):
    module = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)


def test_the_smoothing_modules_tile_kernels_hash_by_the_digest_it_gives(tmp_path, monkeypatch):
    asked = []

    def tile_digest(func):
        asked.append(func.__qualname__)
        return hashlib.sha256(b"tile").digest()

    fake_module(monkeypatch, SMOOTH, _yarvel_tile_digest=tile_digest)
    assert tile_kernel_hash(tmp_path, "hh_tile_a", 1.0, True) == tile_kernel_hash(
        tmp_path, "hh_tile_b", 2.0, True)
    assert asked and set(asked) == {"_tile_cholesky_solve_block.<locals>.kernel"}
    # Without a tile shape the kernel hashes from its code.
    asked.clear()
    assert tile_kernel_hash(tmp_path, "hh_tile_c", 1.0, False) != tile_kernel_hash(
        tmp_path, "hh_tile_d", 2.0, False)
    assert not asked


def test_a_tile_digest_must_be_32_bytes(tmp_path, monkeypatch):
    fake_module(monkeypatch, SMOOTH, _yarvel_tile_digest=lambda func: b"short")
    with pytest.raises(TypeError, match="^_yarvel_tile_digest must return a 32-byte digest$"):
        tile_kernel_hash(tmp_path, "hh_tile_short", 1.0, True)


def caller_hash(tmp_path, module, function_module, value):
    """The hash of a kernel calling a function keyed as the decrement function, declared in
    `function_module`."""
    namespace = run_file(tmp_path, module, (
        f"@rz.func(name='{DECREMENT}', module='{function_module}')\n"
        "def decrement(x: float) -> float:\n"
        f"    return x - {value}\n"
        "@rz.kernel\n"
        "def caller(x: rz.array(dtype=float)):\n"
        "    x[0] = decrement(x[0])\n"), module)
    rz.get_module(module).get_module_hash()
    return namespace["caller"].hash


def test_the_blocked_factor_decrement_function_takes_the_link_hooks_digest(tmp_path, monkeypatch):
    seen = []

    def link(func, digest):
        seen.append((func.key, len(digest)))
        return hashlib.sha256(b"linked").digest()

    fake_module(monkeypatch, BLOCKED_FACTOR, _yarvel_link_decrement=link)
    assert caller_hash(tmp_path, "hh_link_a", BLOCKED_FACTOR, 1.0) == caller_hash(
        tmp_path, "hh_link_b", BLOCKED_FACTOR, 2.0)
    assert seen and set(seen) == {(DECREMENT, 32)}
    # The same key in another module is not linked.
    seen.clear()
    assert caller_hash(tmp_path, "hh_link_c", "hh_other", 1.0) != caller_hash(
        tmp_path, "hh_link_d", "hh_other", 2.0)
    assert not seen
