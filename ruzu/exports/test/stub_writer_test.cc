/*
 * Checks the Python stub text generated from a package's init source, its built-in registry and
 * callbacks that describe its Python objects. The small cases call the formatting helpers
 * directly, while the larger ones build a registry, run export_stubs and search the result for
 * exact fragments. Those fragments pin line wrapping, overload merging, defaults and dtype
 * variants. The last tests cover refused defaults and the text still delivered when a check fails.
 */
#include "ruzu/exports/stub_writer.h"

#include <gtest/gtest.h>

#include "ruzu/errors.h"

namespace {

using rz::exports::BuiltinOverload;
using rz::exports::BuiltinRegistry;
using rz::exports::PythonObject;
using rz::exports::StubInputs;

// Replaces the Python side with fixed callbacks, so export_stubs runs here without an interpreter.
// Only the init text and the registry differ between tests.
StubInputs inputs(std::string init, BuiltinRegistry builtins) {
  StubInputs in;
  in.init_source = std::move(init);
  in.builtins = std::move(builtins);
  // Answers for one module alone, which is what the relative line `from .things import *` resolves
  // to inside ruzu. Other modules give nullopt.
  in.python.star_names = [](const std::string& module) -> std::optional<std::vector<std::string>> {
    if (module == "ruzu.things") return std::vector<std::string>{"thing", "clamp"};
    return std::nullopt;
  };
  in.python.object = [](const std::string&,
                        const std::string& name) -> std::optional<PythonObject> {
    // Names other than lerp get a default-constructed object, not nullopt, so the lookup succeeds
    // but carries no signature.
    PythonObject obj;
    if (name == "lerp") {  // a Python function with more parameters than the built-in
      obj.signature = std::vector<rz::exports::PythonParam>{{"a", {}, "int", {}, false},
                                                            {"b", {}, "float", "1.0", false},
                                                            {"c", {}, {}, {}, false},
                                                            {"d", {}, {}, {}, false}};
      obj.return_annotation = "str";
      // Two lines on purpose: the expected stub keeps just the first one as its docstring.
      obj.doc = "Do it.\nMore.";
    }
    return obj;
  };
  return in;
}

BuiltinOverload overload(std::string key, std::vector<rz::exports::Param> params,
                         std::vector<std::string> results) {
  BuiltinOverload o;
  o.key = std::move(key);
  o.inputs = std::move(params);
  o.results = std::move(results);
  o.doc = "Doc.";
  return o;
}

// Returns the text from the start of `from`, marker included, up to but not including `to`. A
// missing `from` gives an empty string, and a missing `to` gives the rest of the text, so a lost
// end marker shows up as an oversized mismatch.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return {};
  const size_t b = text.find(to, a + from.size());
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(StubWriter, WriteDefKeepsLinesUpTo120Characters) {
  // `def f():` takes 8 characters, so 110 filler characters make a 118-character line. The size
  // 119 also counts the newline and shows that the line was not wrapped.
  const std::string args_118 = std::string(118 - std::string("def f():").size(), 'x');
  EXPECT_EQ(rz::exports::write_def("f", {args_118}, "").size(), 119u);  // 118 + newline
  // 113 filler characters give 121 even before the return annotation, so the argument moves to its
  // own indented line with a trailing comma.
  const std::string line_121(121 - std::string("def f():").size(), 'x');
  EXPECT_EQ(rz::exports::write_def("f", {line_121}, " -> T"),
            "def f(\n    " + line_121 + ",\n) -> T:\n");
  // 112 filler characters give exactly 120, the longest line that still stays whole.
  const std::string line_120(120 - std::string("def f():").size(), 'x');
  EXPECT_EQ(rz::exports::write_def("f", {line_120}, ""), "def f(" + line_120 + "):\n");
}

TEST(StubWriter, ClassStubsOfTheWorkedExamples) {
  EXPECT_EQ(rz::exports::vector_type_stub("vec3f", "vector"),
            "class vec3f:\n"
            "    @over\n    def __init__(self) -> None:\n        \"\"\"Construct a "
            "zero-initialized vector.\"\"\"\n        ...\n\n"
            "    @over\n    def __init__(self, other: vec3f) -> None:\n        \"\"\"Construct a "
            "vector by copy.\"\"\"\n        ...\n\n"
            "    @over\n    def __init__(self, x: float32 | float, y: float32 | float, z: float32 "
            "| float) -> None:\n"
            "        \"\"\"Construct a vector from its component values.\"\"\"\n        ...\n\n"
            "    @over\n    def __init__(self, args: Sequence[float32]) -> None:\n"
            "        \"\"\"Construct a vector from a sequence of values.\"\"\"\n        ...\n\n"
            "    @over\n    def __init__(self, value: float32 | float) -> None:\n"
            "        \"\"\"Construct a vector filled with a value.\"\"\"\n        ...\n\n");
  const std::string mat = rz::exports::matrix_type_stub("mat33f", "matrix");
  // Nine element parameters of 22 characters each, separator included, come to 198 before the rest
  // of the line, so this overload has to wrap. The overload taking three vectors stays on one
  // line.
  EXPECT_NE(mat.find("    def __init__(\n        self,\n        m00: float32 | float,\n"),
            std::string::npos);
  EXPECT_NE(mat.find("        m22: float32 | float,\n    ) -> None:\n"), std::string::npos);
  EXPECT_NE(mat.find("def __init__(self, v0: vec3f, v1: vec3f, v2: vec3f) -> None:"),
            std::string::npos);
  // The 2x2 element overload is 119 characters and stays on one line.
  EXPECT_NE(rz::exports::matrix_type_stub("mat22f", "matrix")
                .find("    def __init__(self, m00: float32 | float, m01"),
            std::string::npos);
  const std::string transform = rz::exports::transform_type_stub("transformh", "transformation");
  EXPECT_NE(transform.find("def __init__(self, p: vec3h, q: quath) -> None:"), std::string::npos);
  EXPECT_NE(transform.find("        qw: float16 | float,\n    ) -> None:\n"), std::string::npos);
  const std::string quat = rz::exports::vector_type_stub("quatd", "quaternion");
  EXPECT_NE(quat.find("Construct a quaternion by copy."), std::string::npos);
  EXPECT_NE(
      quat.find("x: float64 | float, y: float64 | float, z: float64 | float, w: float64 | float"),
      std::string::npos);
  EXPECT_NE(rz::exports::vector_type_stub("vec4ub", "vector").find("w: uint8 | int) -> None:"),
            std::string::npos);
}

TEST(StubWriter, FormatAnnotation) {
  EXPECT_EQ(rz::exports::format_annotation("ruzu._src.types.float32"), "float32");
  EXPECT_EQ(rz::exports::format_annotation("typing.Optional[ruzu.array]"), "Optional[array]");
  // Inside the package the name bool can mean the ruzu scalar, so the Python type is written
  // through _builtins.
  EXPECT_EQ(rz::exports::format_annotation("list[bool]"), "list[_builtins.bool]");
  EXPECT_EQ(rz::exports::format_annotation("NoneType"), "None");
  // The bool rewrite matches whole names, so longer identifiers that merely begin with bool stay
  // unchanged.
  EXPECT_EQ(rz::exports::format_annotation("boolean | bool_"), "boolean | bool_");
}

TEST(StubWriter, PackageLinesAreClassifiedAndCopied) {
  const std::string init =
      "\"\"\"The package.\"\"\"\n"
      "# a comment\n"
      "from ruzu._src.context import launch as launch\n"
      "from ruzu._src.types import vec3f as vec3f\n"
      "from ruzu._src.types import spatial_vectorf as spatial_vectorf\n"
      "from ruzu._src.types import Float as Float\n"
      "from .things import *\n"
      "from ruzu._src.context import lerp as lerp\n"
      "_register_module_source(x)\n"
      "def __getattr__(name):\n"
      "    return name\n"
      "\n"
      "x = 1\n"
      "  \n"
      "  \n"
      "    # kept\n";
  // The registry has lerp with two parameters while the Python object has four, which sends it to
  // the merged section instead of copying its import line.
  BuiltinRegistry registry = {
      {"lerp", false, {overload("lerp", {{"a", "float32"}, {"t", "float32"}}, {"float32"})}}};
  const std::string text = rz::exports::export_stubs(inputs(init, registry));
  // Re-exports that are kept move up into the import block. The spatial_vectorf line stays
  // although the vec3f line from the same module is dropped.
  EXPECT_EQ(between(text, "from ruzu._src.types import Scalar as Scalar\n", "Length ="),
            "from ruzu._src.types import Scalar as Scalar\n\n"
            "from ruzu._src.context import launch as launch\n"
            "from ruzu._src.types import spatial_vectorf as spatial_vectorf\n"
            "from .things import *\n");
  EXPECT_NE(
      text.find(
          "DTypeFloat = TypeVar(\"DTypeFloat\", float, float16, bfloat16, float32, float64)\n"),
      std::string::npos);
  // The remaining lines follow the generated classes. The plain comment, the registration call and
  // the __getattr__ function with its body are gone, the two whitespace-only lines collapse into
  // one, and the indented comment survives.
  EXPECT_EQ(between(text, "class TileStack(Generic[DType, Capacity]): ...\n", "class vec2h:"),
            "class TileStack(Generic[DType, Capacity]): ...\n"
            "\"\"\"The package.\"\"\"\n"
            "# Skipped: from ruzu._src.context import lerp as lerp (merged stubs generated below)\n"
            "x = 1\n"
            "  \n"
            "    # kept\n"
            "\n"  // the empty text after the file's last line end
            "\n");
  // lerp is a Python function with two parameters more than the built-in: a merged entry.
  EXPECT_NE(text.find("# Merged stubs for symbols with both Python API and kernel-scope versions\n"
                      "# ======================================================================\n\n"
                      "@over\ndef lerp(a: int, b: float = 1.0, c, d) -> str:\n    \"\"\"Do "
                      "it.\"\"\"\n    ...\n\n"
                      "@over\ndef lerp(a: float32 | float, t: float32 | float) -> float32:\n"),
            std::string::npos);
  // The offset of 400 characters steps past the two merged lerp entries, so a further match would
  // mean that the built-in had been written a second time.
  EXPECT_EQ(text.find("\ndef lerp(", text.rfind("Merged stubs") + 400), std::string::npos);
}

TEST(StubWriter, OverloadsMergeByUnionAndIdenticalParametersMergeIntoOne) {
  BuiltinRegistry registry = {
      {"k",
       false,
       {overload("k", {{"x", "float16"}, {"s", "int32"}}, {"float32"}),
        overload("k", {{"x", "float32"}, {"s", "int32"}}, {"float32"}),
        overload("k", {{"x", "float64"}, {"s", "int32"}}, {"float32"}),
        overload("k", {{"x", "float32"}}, {"float32"})}},
      {"m",
       false,
       {overload("m", {{"x", "vec3f"}}, {"float32"}), overload("m", {{"x", "vec3f"}}, {"vec3f"})}},
      {"one", false, {overload("one", {{"x", "int8"}}, {})}},
  };
  const std::string text = rz::exports::export_stubs(inputs("", registry));
  // The first three overloads differ only in x, so their types join into one union with a single
  // trailing float. The fourth has no s parameter and keeps its own entry.
  EXPECT_NE(
      text.find("@over\ndef k(x: float16 | float32 | float64 | float, s: int32 | int) -> float32:\n"
                "    \"\"\"Doc.\"\"\"\n    ...\n\n@over\ndef k(x: float32 | float) -> float32:\n"),
      std::string::npos);
  // With identical parameters a caller could not tell the overloads apart, so the results are
  // joined instead and one plain definition remains.
  EXPECT_NE(text.find("\ndef m(x: vec3f) -> float32 | vec3f:\n"), std::string::npos);
  EXPECT_NE(text.find("\ndef one(x: int8) -> None:\n"), std::string::npos);
  // A lone signature carries no @over decorator.
  EXPECT_EQ(text.find("@over\ndef one"), std::string::npos);
}

TEST(StubWriter, DtypeParameterisedResultsAndDefaults) {
  BuiltinOverload zeros = overload("zeros", {{"n", "int32"}, {"dtype", "Scalar"}}, {"vec3f"});
  // Both parameters have defaults, and this yields three stubs: dtype omitted, dtype positional
  // and dtype by keyword.
  zeros.defaults = {{"n", int64_t{1}}, {"dtype", rz::exports::TypeName{"float32"}}};
  const std::string text = rz::exports::export_stubs(inputs("", {{"zeros", false, {zeros}}}));
  // Without dtype the result keeps its concrete type, vec3f.
  EXPECT_NE(text.find("@over\ndef zeros(n: int32 | int = 1) -> vec3f:\n"), std::string::npos);
  // Here dtype is required, and Python forbids a required positional parameter after one with a
  // default, so n loses its `= 1`.
  EXPECT_NE(text.find("@over\ndef zeros(n: int32 | int, dtype: type[DTypeScalar]) -> "
                      "Vector[DTypeScalar, Literal[3]]:"),
            std::string::npos);
  // The bare `*` makes dtype keyword-only, which lets n keep its default while dtype stays
  // required.
  EXPECT_NE(text.find("@over\ndef zeros(n: int32 | int = 1, *, dtype: type[DTypeScalar]) -> "
                      "Vector[DTypeScalar, Literal[3]]:"),
            std::string::npos);
}

TEST(StubWriter, DefaultsNoStubCanExpressOrThatDisagreeAreRefused) {
  // Turns the outcome into text, so refusals and accepted registries can be compared in the same
  // way.
  const auto message = [](BuiltinRegistry registry) {
    try {
      std::string partial;
      rz::exports::export_stubs(inputs("", std::move(registry)), &partial);
    } catch (const rz::RuntimeFailure& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  BuiltinOverload variadic = overload("v", {{"*args", "Any"}}, {});
  // The default is keyed by the bare name args, although the parameter and the message spell it
  // `*args`.
  variadic.defaults = {{"args", int64_t{0}}};
  EXPECT_EQ(message({{"v", false, {variadic}}}),
            "Built-in 'v' registers a default for the variadic parameter '*args', which cannot be "
            "expressed in a "
            "stub signature.");
  BuiltinOverload positional = overload("p", {{"a", "float32"}, {"b", "float32"}}, {});
  positional.defaults = {{"a", 0.5}};
  EXPECT_EQ(message({{"p", false, {positional}}}),
            "Built-in 'p' registers a default for a positional parameter preceding the required "
            "parameter 'b', which "
            "cannot be expressed in a stub signature.");
  BuiltinOverload one = overload("c", {{"a", "float32"}}, {});
  // The integer 1 and the double 1.0 are equal numbers but are written differently in a stub, so
  // they count as a conflict.
  one.defaults = {{"a", int64_t{1}}};
  BuiltinOverload other = overload("c", {{"a", "float64"}}, {});
  other.defaults = {{"a", 1.0}};
  EXPECT_EQ(message({{"c", false, {one, other}}}),
            "Visible overloads of built-in 'c' register conflicting defaults for 'a': 1 and 1.0");
  // The same conflicting default on a hidden overload is ignored, because only visible overloads
  // are compared.
  BuiltinOverload hidden = other;
  hidden.hidden = true;
  EXPECT_EQ(message({{"c", false, {one, hidden}}}), "no error");
}

TEST(StubWriter, AFailedCheckLeavesTheCompleteTextWritten) {
  BuiltinOverload one = overload("c", {{"a", "float32"}}, {});
  one.defaults = {{"a", int64_t{1}}};
  BuiltinOverload other = overload("c", {{"a", "float64"}}, {});
  other.defaults = {{"a", 1.0}};
  std::string partial;
  EXPECT_THROW(rz::exports::export_stubs(inputs("", {{"c", false, {one, other}}}), &partial),
               rz::RuntimeFailure);
  // The second overload's stub is already in `partial` although the call throws, so a caller can
  // still inspect the output after a refusal.
  EXPECT_NE(partial.find("def c(a: float64 = 1.0) -> None:\n"), std::string::npos);
}

}  // namespace
