"""Kernels compiled ahead of time, bound as declared kernels and launched on cpu and metal:0."""

import sys
import types
from pathlib import Path

import pytest

import ruzu as rz
import ruzu_test_kernels
import yarvel_native_kernels as nk

MODULE = ruzu_test_kernels.module
MODULE_HASH = "ab" * 32

# Declaring modules bind their kernels while the interpreter imports them.
for _name in (MODULE, "kb.missing", "kb.bad", "kb.badhash"):
    sys.modules.setdefault(_name, types.ModuleType(_name))


def symbols_for(compiled, n_args, **changes):
    name = compiled.get_mangled_name()
    table = {
        "access": [(False, False)] * n_args,
        "backward": True,
        "cpu": name,
        "dim": 1,
        "grid_stride": True,
        "hash": compiled.hash.hex(),
        "metal": name,
        "metal_backward": True,
        "unsupported": None,
        "uses_tid": True,
    }
    table.update(changes)
    return table


@pytest.fixture(scope="module")
def saxpy():
    compiled = rz.get_kernel(MODULE, "saxpy")
    args = [("a", float), ("x", rz.array(dtype=float)), ("y", rz.array(dtype=float))]
    return nk.bind_kernel(MODULE, "saxpy", args, symbols_for(compiled, 3), MODULE_HASH)


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
def test_bound_declaration_launches_the_compiled_kernel(saxpy, device):
    x = rz.full(3, 2.0, dtype=float, device=device)
    y = rz.ones(3, dtype=float, device=device)
    rz.launch(saxpy, dim=3, inputs=[3.0, x, y], device=device)
    assert y.numpy().tolist() == [7.0, 7.0, 7.0]
    assert saxpy.key == "saxpy" and saxpy.options == {"enable_backward": True}
    assert saxpy.arg_indices == {"a": 0, "x": 1, "y": 2}
    assert saxpy.get_mangled_name() == saxpy.symbols["cpu"] == saxpy._mangled_name


def test_binding_again_returns_the_first_kernel_and_keeps_the_module_hash(saxpy):
    again = nk.bind_kernel(MODULE, "saxpy", [], {}, "cd" * 32)
    assert again is saxpy
    assert nk._module(MODULE).get_module_hash() == bytes.fromhex(MODULE_HASH)
    assert nk._module(MODULE).get_module_hash(64) == bytes.fromhex(MODULE_HASH)


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
def test_hooks_come_from_the_compiled_entries_once_per_executable(saxpy, device):
    exe = nk._module(MODULE).load(device)
    assert exe is nk._module(MODULE).load(device)
    assert exe.module_hash == bytes.fromhex(MODULE_HASH) and exe.binary_path is None
    hooks = exe.get_kernel_hooks(saxpy)
    assert hooks.forward != 0 and hooks.backward is not None
    assert exe.get_kernel_hooks(saxpy).forward == hooks.forward
    assert exe.get_kernel_mangled_name(saxpy) == saxpy.symbols["cpu"]


def test_block_dimensions_key_executables_and_cpu_takes_only_one(saxpy):
    module = nk._module(MODULE)
    assert module.load("cpu", None) is not module.load("cpu", 1)
    with pytest.raises(ValueError, match=r"^Yarvel's private CPU kernels use block dimension 1$"):
        module.load("cpu", 256)
    assert module.load("metal:0", 256).block_dim == 256


def test_missing_entries_are_named():
    compiled = rz.get_kernel(MODULE, "saxpy")
    table = symbols_for(compiled, 1, cpu="nosuch_00000000", metal="nosuch_00000000")
    nosuch = nk.bind_kernel(MODULE, "nosuch", [("x", float)], table, MODULE_HASH)
    with pytest.raises(KeyError, match="nosuch_00000000_cpu_forward"):
        nk._module(MODULE).load("cpu").get_kernel_hooks(nosuch)
    with pytest.raises(RuntimeError,
                       match=r"^Missing compiled Metal entry point nosuch_00000000_metal_forward$"):
        nk._module(MODULE).load("metal:0").get_kernel_hooks(nosuch)
    a = rz.zeros(1, dtype=float)
    # The launch loads the module and looks the entries up before anything else.
    with pytest.raises(KeyError, match="nosuch_00000000_cpu_forward"):
        rz.launch(nosuch, dim=1, inputs=[a])


def test_backward_lookups_follow_their_own_entries():
    compiled = rz.get_kernel(MODULE, "scale")
    table = symbols_for(compiled, 3, backward=False, metal_backward=False)
    scale = nk.bind_kernel(MODULE, "scale", [("a", float), ("x", int), ("out", bool)], table,
                           MODULE_HASH)
    for device in ("cpu", "metal:0"):
        assert nk._module(MODULE).load(device).get_kernel_hooks(scale).backward is None
    assert nk._module(MODULE)._get_kernel_tid_extent_limit(scale, None) == 2147483647


def test_shader_libraries_sit_in_yarvel_engine_metal_beside_the_module():
    folder = Path(nk.__file__).parent / "yarvel_engine_metal"
    assert nk._shader_library_path("kb.missing") == str(folder / "kb.missing.metallib")
    assert (folder / f"{MODULE}.metallib").is_file()
    compiled = rz.get_kernel(MODULE, "saxpy")
    nk.bind_kernel("kb.missing", "saxpy", [("x", float)],
                   symbols_for(compiled, 1, uses_tid=False), MODULE_HASH)
    module = nk._module("kb.missing")
    assert module.load("cpu") is not None
    assert module._get_kernel_tid_extent_limit(rz.get_kernel(MODULE, "saxpy"), None) is None
    expected = str(folder / "kb.missing.metallib")
    with pytest.raises(RuntimeError, match=rf"^Unable to load {expected}: Cannot open Metal library"):
        module.load("metal:0")
    with pytest.raises(RuntimeError, match="^Unable to load"):
        module.load("metal:0")


@pytest.mark.parametrize(
    "arguments, symbols, error",
    [
        ([("a", float), ("b", float), ("c", float)], {"access": [(0, 0)] * 2}, ValueError),
        ([("a", float)], {"access": [(0, 0, 0)]}, ValueError),
        ([("a", float)], {"hash": "zz" * 32}, ValueError),
        ([("a", float)], {"cpu": None, "hash": None}, Exception),
    ],
)
def test_bad_declarations_register_no_kernel(arguments, symbols, error):
    compiled = rz.get_kernel(MODULE, "saxpy")
    with pytest.raises(error):
        nk.bind_kernel("kb.bad", "k", arguments, symbols_for(compiled, 1, **symbols), MODULE_HASH)
    with pytest.raises(KeyError):  # not bound: a bound name would return at once
        nk.bind_kernel("kb.bad", "k", [], {}, MODULE_HASH)


def test_a_bad_module_hash_leaves_no_module():
    with pytest.raises(ValueError):
        nk.bind_kernel("kb.badhash", "k", [], symbols_for(rz.get_kernel(MODULE, "saxpy"), 0), "xyz")
    assert nk._module("kb.badhash") is None


def test_bound_declarations_register_under_their_module(saxpy):
    from ruzu._src import context

    module = rz.get_module(MODULE)
    assert module is nk._module(MODULE) and isinstance(module, context.Module)
    assert module.kernels["saxpy"] is saxpy and saxpy.module is module


def test_the_declaring_module_must_be_imported():
    compiled = rz.get_kernel(MODULE, "saxpy")
    with pytest.raises(KeyError, match="kb.unimported"):
        nk.bind_kernel("kb.unimported", "k", [("a", float)], symbols_for(compiled, 1), MODULE_HASH)
    assert nk._module("kb.unimported") is None


def test_the_description_record_stands_in_for_the_code(saxpy):
    adj = saxpy.adj
    assert [(a.label, a.type) for a in adj.args] == [
        ("a", "float32"), ("x", str(rz.array(dtype=float))), ("y", str(rz.array(dtype=float)))]
    assert [(a.is_read, a.is_write) for a in adj.args] == [(False, False)] * 3
    assert adj.arg_types == {a.label: a.type for a in adj.args}
    assert (adj.kernel_dim, adj.fun_name, adj.filename, adj.fun_lineno) == (1, "saxpy", MODULE, 0)
    assert adj.tid_extent_limit_candidate == 2147483647
    assert saxpy._invoke_cache == {} and saxpy.grid_stride is True


def test_launches_load_the_module_first(saxpy):
    a = rz.zeros(1, dtype=float)
    with _cpu_blocks():
        with pytest.raises(ValueError, match=r"^Yarvel's private CPU kernels use block dimension 1$"):
            rz.launch(saxpy, dim=1, inputs=[1.0, a, a], device="cpu", block_dim=256)
    compiled = rz.get_kernel(MODULE, "saxpy")
    missing = nk.bind_kernel("kb.missing", "launched", [("a", float), ("x", float), ("y", float)],
                             symbols_for(compiled, 3), MODULE_HASH)
    m = rz.zeros(1, dtype=float, device="metal:0")
    with pytest.raises(RuntimeError, match=r"^Unable to load .*kb\.missing\.metallib: "):
        rz.launch(missing, dim=1, inputs=[1.0, m, m], device="metal:0")


class _cpu_blocks:
    def __enter__(self):
        self.before = rz.config.enable_cpu_blocks
        rz.config.enable_cpu_blocks = True

    def __exit__(self, *exc):
        rz.config.enable_cpu_blocks = self.before
