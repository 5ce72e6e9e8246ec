import math
import os
import subprocess
import sys

import numpy as np
import pytest

import ruzu as rz
import ruzu_test_kernels  # noqa: F401  (registers the "ruzu.test" kernels)
from ruzu._src import context
from ruzu._src import types as t


def test_builtins_evaluate_on_the_host():
    builtin = context.get_builtin_function
    assert rz.sin(0.5) == pytest.approx(math.sin(0.5))
    assert isinstance(rz.sin(0.5), float)
    d = rz.sin(t.float64(0.25))
    assert type(d) is t.float64 and d.value == pytest.approx(math.sin(0.25))
    v = builtin("mul")(t.mat22f(1.0, 2.0, 3.0, 4.0), t.vec2f(1.0, 1.0))
    assert type(v) is t.vec2f and list(v) == [3.0, 7.0]
    assert builtin("min")(3, -2) == -2
    q = builtin("quat_identity")(dtype=t.float64)
    assert type(q) is t.quatd and q[3] == 1.0
    with pytest.raises(RuntimeError, match=r"^Couldn't find a function 'min' compatible with the arguments 'int, float'$"):
        builtin("min")(3, 1.0)
    with pytest.raises(TypeError, match="non-Ruzu array types"):
        rz.sin([1.0])
    assert rz.sin.mangled_name.startswith("rz_builtin_sin_")
    assert rz.sin.is_builtin() and rz.sin.is_simple()


def test_function_records_overloads_and_host_calls():
    @rz.func
    def scale(x: float, s: float = 2.0) -> float:
        return x * s

    @rz.func
    def scale(x: t.vec3f, s: float = 2.0) -> t.vec3f:  # noqa: F811
        return x

    assert isinstance(scale, rz.Function)
    assert list(scale.user_overloads) == ["float32_float32", "vec3f_float32"]
    assert scale.native_func.startswith("test_function_records_overloads_and_host_calls.<locals>.scale_")
    assert scale(3.0) == 6.0
    assert scale.__name__ == "scale"
    assert repr(scale) == "<Function test_function_records_overloads_and_host_calls.<locals>.scale(x: float32, s: float32)>"
    with pytest.raises(RuntimeError, match=r"no overload found for arguments \('a',\)"):
        scale("a")

    @rz.func
    def pick(x: t.vec3f) -> t.vec3f:
        return x

    @rz.func
    def pick(x: t.Float) -> t.Float:  # noqa: F811
        return x

    assert list(pick.user_templates) == ["?f"]
    assert pick.get_overload([t.vec3f]) is pick.user_overloads["vec3f"]
    assert pick.get_overload([t.int32]) is None
    assert pick(t.float64(2.0)).value == 2.0
    assert "float64" in pick.user_overloads


def test_kernel_declarations_names_and_precompiled_variants():
    @rz.kernel(module="unique")
    def inc(x: rz.array(dtype=float)):
        x[0] = x[0] + 1.0

    assert isinstance(inc, rz.DeclaredKernel)
    assert inc.__name__ == "inc"
    assert inc.module.name.startswith(inc.key + "_") and len(inc.module.name) == len(inc.key) + 9
    assert inc.get_mangled_name() == inc.key + "_" + inc.hash.hex()[:8]
    a = rz.zeros(4, dtype=float)
    with pytest.raises(RuntimeError, match=r"^This Yarvel app requires a precompiled kernel variant\.$"):
        rz.launch(inc, dim=1, inputs=[a])
    with pytest.raises(NotImplementedError):
        inc(a)


def test_declared_kernels_launch_their_bound_precompiled_variant():
    @rz.kernel(module="km_py_bound")
    def saxpy(a: float, x: rz.array(dtype=float), y: rz.array(dtype=float)):
        y[0] = a * x[0] + y[0]

    x = rz.full(3, 2.0, dtype=float)
    y = rz.ones(3, dtype=float)
    rz.get_module("km_py_bound").get_module_hash()
    context.bind_precompiled_variant("km_py_bound", saxpy.get_mangled_name(),
                                     rz.get_kernel("ruzu.test", "saxpy"))
    rz.launch(saxpy, dim=3, inputs=[3.0, x, y])
    assert y.numpy().tolist() == [7.0, 7.0, 7.0]


def test_kernel_decorator_checks_and_generic_overloads():
    with pytest.raises(ValueError, match=r"^name must be a non-empty valid C\+\+ identifier"):
        rz.kernel(name="")(lambda: None)
    with pytest.raises(TypeError, match="^name must be a str, got <class 'int'>$"):
        rz.kernel(name=5)(lambda: None)
    with pytest.raises(ValueError, match="requires enable_backward=False"):
        rz.kernel(entry_point_abi="external_constant_params")(lambda: None)
    deco = rz.kernel(module_options=5)
    with pytest.raises(TypeError, match="module_options must be a dict, got int."):

        @deco
        def k(x: float):
            pass

    @rz.kernel(module="km_py_generic", cluster_dim=4, grid_stride=0)
    def g(x: rz.array[t.Float], s: t.Float):
        pass

    assert g.is_generic and g.options == {"cluster_dim": 4, "grid_stride": False}
    o = rz.overload(g, {"x": rz.array[t.float32], "s": t.float32})
    assert o.generic_parent is g and rz.overload(g, [rz.array[t.float32], t.float32]) is o
    with pytest.raises(TypeError, match="type mismatch: expected Float, got int32"):
        rz.overload(g, [rz.array[t.float32], t.int32])
    with pytest.raises(RuntimeError, match=r"^rz.overload\(\) called with invalid argument!$"):
        rz.overload(5)


def test_launch_option_checks():
    assert context._normalize_cluster_dim(16) == 16
    for bad, kind, text in [
        (True, TypeError, "cluster_dim must be an int CTA count, got bool True"),
        (2.0, TypeError, "got float: 2.0"),
        ((2, 1, 1), TypeError, "got tuple: (2, 1, 1)"),
        (0, ValueError, "cluster_dim must be >= 1, got 0"),
        (17, ValueError, "(Hopper non-portable cap), got 17"),
    ]:
        with pytest.raises(kind) as info:
            context._normalize_cluster_dim(bad)
        assert text in str(info.value)
    with pytest.raises(TypeError, match="got str: '64'"):
        context._normalize_cuda_max_registers("64")
    assert context._cluster_dim_target_status(80, None) == "ignored"
    hooks = context.KernelHooks(1, None)
    assert (hooks.cluster_dim, hooks.backward, hooks.forward_smem_bytes) == (1, None, 0)


def test_modules_options_and_build_options(tmp_path):
    m = rz.get_module("km_py_module")
    assert rz.get_module("km_py_module") is m
    assert m.options["block_dim"] == 256 and m.options["strip_hash"] is False
    before = m.get_module_hash()
    dep = tmp_path / "dep.txt"
    dep.write_text("one")
    rz.set_module_options({"extra_build_options": rz.ModuleBuildOptions(extra_build_dependencies=[str(dep)])}, m)
    with_dep = m.get_module_hash()
    assert with_dep != before
    dep.write_text("two")
    rz.set_module_options({"fast_math": False}, m)  # rehash: the dependency is read afresh
    assert m.get_module_hash() not in (before, with_dep)
    merged = rz.ModuleBuildOptions(extra_cpu_include_dirs=["/x", "/y"], extra_cpu_preamble="A").merged(
        rz.ModuleBuildOptions(extra_cpu_include_dirs=["/y", "/z"], extra_cpu_preamble="B"))
    assert merged.extra_cpu_include_dirs == ["/x", "/y", "/z"] and merged.extra_cpu_preamble == "A\nB"
    with pytest.raises(TypeError, match="^extra_cuda_preamble must be a str, got bytes$"):
        rz.ModuleBuildOptions(extra_cuda_preamble=b"x")
    with pytest.raises(TypeError, match="^others must contain ModuleBuildOptions instances, got int$"):
        merged.merged(5)


def test_module_options_fall_back_on_ruzu_config():
    m = rz.get_module("km_py_config")
    resolved = m.resolve_options(rz.config, block_dim=64)
    assert resolved["block_dim"] == 64 and m.options["block_dim"] == 256
    assert resolved["mode"] == rz.config.mode and "extra_build_options" not in resolved
    assert resolved["deterministic"] is rz.config.DeterministicMode.NOT_GUARANTEED
    first = m.get_module_hash()
    saved = rz.config.optimization_level
    try:
        rz.config.optimization_level = 3  # C++ hashing sees the assignment
        assert m.resolve_options(rz.config)["optimization_level"] == 3
        rz.set_module_options({"fast_math": False}, m)
        assert m.get_module_hash() != first
    finally:
        rz.config.optimization_level = saved
    rz.set_module_options({"fast_math": False}, m)
    assert m.get_module_hash() == first
    rz.set_module_options({"deterministic_max_records": True}, m)
    with pytest.raises(TypeError, match="^deterministic_max_records must be a non-negative integer, got bool$"):
        m.resolve_options(rz.config)
    rz.set_module_options({"deterministic_max_records": 0, "deterministic": 1}, m)
    with pytest.raises(ValueError, match="^deterministic must be a ruzu.DeterministicMode value, got 1$"):
        m.get_module_hash()
    rz.set_module_options({"deterministic": rz.config.DeterministicMode.RUN_TO_RUN}, m)
    assert m.resolve_options(rz.config)["deterministic"] is rz.config.DeterministicMode.RUN_TO_RUN


def test_api_registration():
    @rz.func(module="km_py_api")
    def helper(x: float) -> float:
        return x

    rz.register_api_function(helper, module="ruzu.km_py_api")
    assert context._api_functions()["ruzu.km_py_api." + helper.key].module == "ruzu.km_py_api"
    with pytest.raises(RuntimeError, match="is already registered"):
        rz.register_api_function(helper, module="ruzu.km_py_api")
    with pytest.raises(ValueError, match="only apply to built-ins"):
        rz.register_api_function(helper, group="Other", module="ruzu.km_py_api2")
    with pytest.raises(ValueError, match="has no Python implementation to document"):
        rz.register_api_function(rz.sin, module="ruzu.km_py_api")
    rz.register_api_function(helper)
    assert context._builtin_functions()[helper.key] is helper and helper.group == "Other"


def test_struct_declarations_register_in_their_module():
    @rz.struct
    class Body:
        mass: float
        position: t.vec3f

    assert Body.key.endswith("Body")
    assert Body.key in rz.get_module(__name__).structs


SCRIPT = """
import ruzu as rz
from ruzu._src import types as t

@rz.kernel(module="km_proc")
def saxpy(x: rz.array(dtype=float), y: rz.array(dtype=float), a: float):
    y[0] = a * x[0] + y[0]

m = rz.get_module("km_proc")
print(saxpy.get_mangled_name() if saxpy.hash else (m.get_module_hash(), saxpy.get_mangled_name())[1], m.get_module_hash().hex())
"""


def test_names_and_hashes_are_the_same_in_two_processes(tmp_path):
    script = tmp_path / "declare.py"
    script.write_text(SCRIPT)
    runs = [subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=os.environ,
                           check=True).stdout for _ in range(2)]
    assert runs[0] == runs[1] and runs[0].startswith("saxpy_")


def test_custom_gradient_and_replay_functions():
    @rz.func
    def area(w: float, h: float) -> float:
        return w * h

    @rz.func_grad(area)
    def adj_area(w: float, h: float, adj_ret: float):
        pass

    assert area.custom_grad_func is not None and area.custom_grad_func.key == area.key
    with pytest.raises(RuntimeError) as info:

        @rz.func_grad(area)
        def bad(w: float, h: float):
            pass

    assert str(info.value).startswith("No function overload found for gradient function ")

    @rz.func_replay(area)
    def replay_area(w: float, h: float) -> float:
        return w * h

    assert area.custom_replay_func.native_func == area.native_func
    with pytest.raises(RuntimeError, match="matches custom replay definition with arguments:\nw: vec3f"):

        @rz.func_replay(area)
        def replay_bad(w: t.vec3f):
            pass

    @rz.func
    def generic(x: t.Float) -> t.Float:
        return x

    with pytest.raises(RuntimeError, match="functions with generic input arguments are not yet supported"):
        rz.func_grad(generic)(lambda x, adj_ret: None)


def test_generic_vector_types_of_builtins():
    families = [v._rz_generic_type_str_ for v in context.generic_vtypes]
    assert families == sorted(families) and "vec_t" in families
    key = (t.vec3f._rz_generic_type_hint_, tuple(t.vec3f._rz_type_params_))
    assert context.generic_vtypes_by_params[key] is t.vec3f
    assert context.get_builtin_type(t.vector(3, t.float32)) is t.vec3f
    assert context.get_builtin_type(t.float64) is t.float64


def test_a_reloaded_module_starts_its_kernel_module_afresh(tmp_path, monkeypatch):
    import importlib

    (tmp_path / "km_reloaded.py").write_text(
        "import ruzu as rz\n\n@rz.kernel\ndef first(x: float):\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    mod = importlib.import_module("km_reloaded")
    m = rz.get_module("km_reloaded")
    assert list(m.kernels) == ["first"]
    (tmp_path / "km_reloaded.py").write_text(
        "import ruzu as rz\n\n@rz.kernel\ndef second(x: float):\n    pass\n")
    mod.__loader__ = None  # a new loader, as a reload from another finder gives
    del sys.modules["km_reloaded"]
    importlib.import_module("km_reloaded")
    assert rz.get_module("km_reloaded") is m and list(m.kernels) == ["second"]


def test_generic_declared_kernels_launch_the_overload_of_their_arguments():
    @rz.kernel(module="km_py_generic_launch")
    def saxpy(a: t.Float, x: rz.array[t.Float], y: rz.array[t.Float]):
        pass

    x = rz.full(3, 2.0, dtype=float)
    y = rz.ones(3, dtype=float)
    with pytest.raises(RuntimeError, match=r"^This Yarvel app requires a precompiled kernel variant\.$"):
        rz.launch(saxpy, dim=3, inputs=[3.0, x, y])
    (sig, overload), = saxpy.overloads.items()
    assert sig == "float32_array(ndim=1, dtype=float32)_array(ndim=1, dtype=float32)"
    rz.get_module("km_py_generic_launch").get_module_hash()
    context.bind_precompiled_variant("km_py_generic_launch", overload.get_mangled_name(),
                                     rz.get_kernel("ruzu.test", "saxpy"))
    rz.launch(saxpy, dim=3, inputs=[3.0, x, y])
    assert y.numpy().tolist() == [7.0, 7.0, 7.0]
    with pytest.raises(TypeError, match="^Error launching kernel 'test_generic"):
        rz.launch(saxpy, dim=3, inputs=["a", x, y])


def test_structs_in_function_and_kernel_signatures():
    @rz.struct
    class Spring:
        k: float
        rest: float

    @rz.func
    def stiffness(s: Spring) -> float:
        return s.k

    @rz.func
    def stiffness(s: float) -> float:  # noqa: F811
        return s

    assert Spring.key + "" in stiffness.user_overloads
    assert stiffness(Spring(k=3.0, rest=1.0)) == 3.0

    @rz.kernel(module="km_py_structs")
    def relax(springs: rz.array[Spring], s: Spring):
        pass

    assert not relax.is_generic


def test_add_builtin_publishes_new_exported_builtins():
    f = rz.add_builtin("km_py_twice", {"x": t.Float}, t.Float, export=True)
    assert rz.km_py_twice is f and f.generic
    assert f.get_overload([t.float64]).input_types == {"x": "float64"}
    with pytest.raises(RuntimeError, match="^Trying to register builtin function 'array' that would overwrite existing object.$"):
        rz.add_builtin("array", {"x": t.float32}, t.float32)


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, "01000000"), (True, "01000000"), (False, "00000000"), (-1, "ffffffff"),
        (2**32 + 5, "05000000"), (0.1, "cdcccc3d"), (1e40, "0000807f"),
        (rz.float16(1.5), "0000c03f"), (rz.uint8(7), "07"), (rz.float64(0.5), "000000000000e03f"),
        (rz.vec3f(1.0, 2.0, 3.0), "0000803f0000004000004040"),
    ],
)
def test_constants_enter_hashes_as_their_bytes(value, expected):
    assert context.ModuleHasher.get_constant_bytes(value).hex() == expected


def test_other_constants_are_refused():
    with pytest.raises(TypeError, match=r"^Invalid constant type: <class 'str'>$"):
        context.ModuleHasher.get_constant_bytes("x")


def test_module_hashes_follow_the_constants_and_functions_kernels_refer_to():
    def hash_with(module, scale):
        namespace = {"rz": rz, "SCALE": scale}
        exec(
            f"@rz.kernel(module='{module}')\n"
            "def scaled(x: rz.array(dtype=float)):\n"
            "    x[0] = x[0] * SCALE\n",
            namespace,
        )
        return rz.get_module(module).get_module_hash()

    assert hash_with("km_const_a", 2.0) == hash_with("km_const_b", 2.0)
    assert hash_with("km_const_c", 3.0) != hash_with("km_const_d", 2.0)


def test_hashes_follow_what_code_reaches_through_module_attributes_and_struct_layouts():
    import types

    def hash_with(module, scale, struct_fields):
        consts = types.ModuleType("consts")
        consts.inner = types.ModuleType("consts.inner")
        consts.inner.SCALE = scale
        namespace = {"rz": rz, "consts": consts, "types": types}
        exec(
            "class Item:\n"
            + "".join(f"    {name}: {kind}\n" for name, kind in struct_fields)
            + f"Item = rz.struct(Item, module='{module}')\n"
            f"@rz.func(module='{module}')\n"
            "def twice(x: float) -> float:\n"
            "    return 2.0 * x\n"
            "lib = types.ModuleType('lib')\n"
            "lib.twice = twice\n"
            "del twice\n"
            f"@rz.kernel(module='{module}_user')\n"
            "def scaled(x: rz.array(dtype=float), items: rz.array(dtype=Item)):\n"
            "    x[0] = lib.twice(x[0]) * consts.inner.SCALE + rz.sin(x[0])\n",
            namespace,
        )
        user = rz.get_module(module + "_user")
        assert rz.get_module(module) in user.references  # reached as lib.twice
        assert isinstance(namespace["Item"].hash, bytes) and len(namespace["Item"].hash) == 32
        return user.get_module_hash()

    base = [("a", "float"), ("b", "int")]
    assert hash_with("km_attr_a", 2.0, base) == hash_with("km_attr_b", 2.0, base)
    assert hash_with("km_attr_c", 3.0, base) != hash_with("km_attr_d", 2.0, base)
    assert hash_with("km_attr_e", 2.0, [("a", "float"), ("b", "float")]) != hash_with(
        "km_attr_f", 2.0, base)


def test_modules_track_the_modules_whose_functions_they_call():
    namespace = {"rz": rz}
    exec(
        "@rz.func(module='km_ref_lib')\n"
        "def twice(x: float) -> float:\n"
        "    return 2.0 * x\n"
        "@rz.kernel(module='km_ref_user')\n"
        "def use(a: rz.array(dtype=float)):\n"
        "    a[0] = twice(a[0])\n"
        "@rz.kernel(module='km_ref_lib')\n"
        "def own(a: rz.array(dtype=float)):\n"
        "    a[0] = twice(a[0])\n",
        namespace,
    )
    lib, user = rz.get_module("km_ref_lib"), rz.get_module("km_ref_user")
    assert user.references == {lib} and user in lib.dependents
    assert lib.references == set()  # its own functions are no reference
    user._detach_references()
    assert user.references == set() and user not in lib.dependents
