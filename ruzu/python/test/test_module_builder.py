"""The build context of a kernel module variant and a function's build, where no code is
generated: kernels are taken one per hash and checked, functions get their result-type rule."""

import re

import pytest

import ruzu as rz
from ruzu._src import context
from ruzu._src.codegen import RuzuCodegenTypeError

PRECOMPILED = r"^This Yarvel app requires a precompiled kernel variant\.$"
RETURN_ERROR = ("Ruzu kernels cannot return values. Write results to output arguments, and omit "
                "the return annotation or use `-> None`.")


def declare(tmp_path, module, source):
    """Runs `source` (kernels of `module`) from a file, so that its code can be read back."""
    path = tmp_path / f"{module}.py"
    path.write_text(source)
    namespace = {"rz": rz, "__name__": module}
    exec(compile(source, str(path), "exec"), namespace)
    return rz.get_module(module), namespace


def test_a_build_gives_a_function_its_result_type_rule_once():
    @rz.func
    def nothing(x: float):
        pass

    @rz.func
    def one(x: float) -> float:
        return x

    @rz.func
    def two(x: float) -> tuple[float, rz.int32]:
        return x, 1

    for f, result in ((nothing, None), (one, "float32"), (two, ["float32", "int32"])):
        f.build(None)
        assert f.value_func([], []) == result
        rule = f.value_func
        f.build(None, {"mode": "release"})
        assert f.value_func is rule

    @rz.func
    def own(x: float) -> float:
        return x

    def declared_rule(arg_types, arg_values):
        return "float64"

    own.value_func = declared_rule
    own.build(None)
    assert own.value_func is declared_rule


def test_the_builder_takes_one_kernel_per_hash_and_gives_each_its_hash(tmp_path):
    module, namespace = declare(tmp_path, "mb_pair", (
        "@rz.kernel(module='mb_pair')\n"
        "def first(x: rz.array(dtype=float)):\n"
        "    x[0] = 1.0\n"
        "@rz.kernel(module='mb_pair')\n"
        "def second(x: rz.array(dtype=float)):\n"
        "    x[0] = 2.0\n"))
    builder = context.ModuleBuilder(module, dict(module.options))
    assert {k.key for k in builder.kernels} == {"first", "second"}
    hashes = [k.hash for k in builder.kernels]
    assert hashes == sorted(hashes) and all(len(h) == 32 for h in hashes)
    assert builder.module is module and builder.device == "cpu" and builder.target is None
    again = context.ModuleBuilder(module, dict(module.options), None, "metal:0", target="x")
    assert [k.key for k in again.kernels] == [k.key for k in builder.kernels]
    assert (again.device, again.target) == ("metal:0", "x")


@pytest.mark.parametrize("body,refused", [
    ("def k(x: rz.array(dtype=float)) -> float:\n    return x[0]\n", True),
    ("def k(x: rz.array(dtype=float)):\n    if x[0] > 0.0:\n        return x[0]\n", True),
    ("def k(x: rz.array(dtype=float)):\n    if x[0] > 0.0:\n        return\n    x[0] = 1.0\n", False),
    ("def k(x: rz.array(dtype=float)):\n    def helper():\n        return 1\n    x[0] = 1.0\n", False),
    ("def k(x: rz.array(dtype=float)):\n    f = lambda: 2\n    x[0] = 1.0\n", False),
    ("def k(x: rz.array(dtype=float)) -> None:\n    x[0] = 1.0\n", False),
])
def test_kernels_that_return_values_are_refused_before_anything_is_built(tmp_path, body, refused):
    name = f"mb_return_{abs(hash(body))}"
    module, namespace = declare(tmp_path, name, "@rz.kernel\n" + body)
    kernel = namespace["k"]
    predicates = (context.ModuleBuilder._kernel_has_invalid_return_annotation(kernel)
                  or context.ModuleBuilder._kernel_has_value_return(kernel))
    assert predicates == refused
    if refused:
        with pytest.raises(RuzuCodegenTypeError, match="^" + re.escape("'k': " + RETURN_ERROR) + "$"):
            context.ModuleBuilder(module, {})
    else:
        assert [k.key for k in context.ModuleBuilder(module, {}).kernels] == ["k"]


def test_functions_are_built_once_and_code_generation_refuses(tmp_path):
    module, _ = declare(tmp_path, "mb_functions", "")
    builder = context.ModuleBuilder(module, {})

    @rz.func
    def twice(x: float) -> float:
        return 2.0 * x

    builder.build_function(twice)
    rule = twice.value_func
    builder.build_function(twice)
    assert list(builder.functions) == [twice] and twice.value_func is rule
    with pytest.raises(RuntimeError, match=PRECOMPILED):
        builder.codegen("cpu")
    with pytest.raises(RuntimeError, match=PRECOMPILED):
        builder._codegen_functions([twice], "cpu", forward_only=True)


def test_metal_support_check_reads_whole_words_outside_comments(tmp_path):
    module, _ = declare(tmp_path, "mb_metal", "")
    builder = context.ModuleBuilder(module, {})
    with pytest.raises(AttributeError):
        builder._metal_unsupported_reason("int x;")
    builder.metal_skipped = ("tile_load", "a.b")
    cases = [
        ("int x; // double here\n", None),
        ("/* float64\n */ int y;", None),
        ("float64_t y; doubled z;", None),
        ("double y;", "float64"),
        ("tile_load(a); float64 y;", "float64"),
        ("my_tile_load(a); axb(c);", None),
        ("a.b(c); tile_load(a);", "tile_load (float64)"),
        ("a.b(c);", "a.b (float64)"),
    ]
    for source, reason in cases:
        assert builder._metal_unsupported_reason(source) == reason, source
    builder.metal_cuda_native = {"tile_load"}
    assert builder._metal_unsupported_reason("tile_load(a);") == "tile_load (cuda-native)"
    assert builder._metal_unsupported_reason("a.b(c);") == "a.b (float64)"
