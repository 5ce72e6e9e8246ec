/*
 * Checks the conversions from type codes and default values to the text used in Python stubs, and
 * from type codes to C return type names. Tables pair each input with its exact output, so a new
 * spelling rule usually means one more row. The final test pins the size of the vector type
 * catalogue and a few scalar short names.
 */
#include "ruzu/exports/type_strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ruzu/errors.h"

namespace {

using rz::exports::DefaultValue;

TEST(TypeStrings, TypeStr) {
  const struct {
    std::string code;
    // When set, this replaces the scalar inside a vector, matrix, quaternion or tile, and a named
    // type is then written in generic form: vec3f with Float becomes Vector[Float, Literal[3]].
    // The tile_stack row shows the exception, keeping float32 despite the override.
    std::optional<std::string> scalar_override;
    std::string text;
  } cases[] = {
      {"None", {}, "None"},
      {"Any", {}, "Any"},
      {"Function", {}, "Function"},
      {"3", {}, "Literal[3]"},
      {"-1", {}, "Literal[-1]"},
      {"True", {}, "Literal[True]"},
      {"array<float32>", {}, "Array[float32]"},
      {"indexedarray<vec3f>", {}, "IndexedArray[vec3f]"},
      {"fabricarray<int32>", {}, "FabricArray[int32]"},
      {"indexedfabricarray<float64>", {}, "IndexedFabricArray[float64]"},
      {"vec3f", {}, "vec3f"},
      {"vec3f", "Float", "Vector[Float, Literal[3]]"},
      {"quatf", "Scalar", "Quaternion[Scalar]"},
      {"mat22h", "Float", "Matrix[Float, Literal[2], Literal[2]]"},
      {"vec_t<3,Float>", {}, "Vector[Float, Literal[3]]"},
      {"vec_t<Any,Scalar>", {}, "Vector[Scalar, Any]"},
      {"mat_t<3,3,Float>", {}, "Matrix[Float, Literal[3], Literal[3]]"},
      {"quat_t<bfloat16>", {}, "Quaternion[bfloat16]"},
      {"transform_t<Float>", {}, "Transformation[Float]"},
      {"tile<float32,16,16>", {}, "Tile[float32, tuple[Literal[16], Literal[16]]]"},
      {"tile<float32,8>", "Float", "Tile[Float, tuple[Literal[8]]]"},
      {"tile_stack<float32,4>", "Float", "TileStack[float32, Literal[4]]"},
      {"...", {}, "..."},
      {"HashGridQuery", {}, "HashGridQuery"},
      {"float", {}, "float"},
      {"Float", {}, "Float"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rz::exports::type_str(c.code, c.scalar_override), c.text) << c.code;
  // A list of codes is written as a tuple type, even when it is empty.
  EXPECT_EQ(rz::exports::type_str(std::vector<std::string>{}), "tuple[]");
  EXPECT_EQ(rz::exports::type_str(std::vector<std::string>{"int", "float"}), "tuple[int, float]");
}

TEST(TypeStrings, FormatDefaultValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    // Strings use double quotes unless they contain a quote, a backslash or a newline, when the
    // single-quoted escaped form is used. Infinities and NaN go through float("...") because
    // Python has no literals for them. Finite doubles keep a point or an exponent, so 1.0 does not
    // turn into the integer 1.
    DefaultValue value;
    std::string text;
  } cases[] = {
      {std::monostate{}, "..."},
      {true, "True"},
      {int64_t{3}, "3"},
      {std::string("abc"), "\"abc\""},
      {std::string("a\"b"), "'a\"b'"},
      {std::string("a\\b"), "'a\\\\b'"},
      {std::string("a\nb"), "'a\\nb'"},
      {-inf, "float(\"-inf\")"},
      {inf, "float(\"inf\")"},
      {std::nan(""), "float(\"nan\")"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1e-06, "1e-06"},
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {123456.25, "123456.25"},
      {rz::exports::TypeName{"float32"}, "float32"},
      {rz::exports::ScalarValue{"float32", 0.5}, "float32(0.5)"},
      {rz::exports::ScalarValue{"bool", true}, "bool(True)"},
  };
  // Comparing the text rather than the values lets the NaN row pass, since NaN never equals
  // itself.
  for (const auto& c : cases) EXPECT_EQ(rz::exports::format_default_value(c.value), c.text);
}

TEST(TypeStrings, CtypeRetStr) {
  EXPECT_EQ(rz::exports::ctype_ret_str("float32"), "float32");
  // A native template code maps to its short name when the catalogue has one, so three float32
  // components become vec3f.
  EXPECT_EQ(rz::exports::ctype_ret_str("vec_t<3,float32>"), "vec3f");
  EXPECT_EQ(rz::exports::ctype_ret_str("quat_t<float64>"), "quatd");
  // No named type: the code generator's native name.
  EXPECT_EQ(rz::exports::ctype_ret_str("quat_t<bfloat16>"), "quat_t<bfloat16>");
  EXPECT_EQ(rz::exports::ctype_ret_str("vec_t<5,float32>"), "vec_t<5,float32>");
  // None and the generic Float have no concrete C return type, so both throw instead of being
  // passed through.
  EXPECT_THROW(rz::exports::ctype_ret_str("None"), rz::WrongType);
  EXPECT_THROW(rz::exports::ctype_ret_str("Float"), rz::WrongType);
}

TEST(TypeStrings, Catalogue) {
  EXPECT_EQ(rz::exports::vector_types().size(), 54u);
  EXPECT_EQ(rz::exports::scalar_short_name("bfloat16"), "bf");
  EXPECT_EQ(rz::exports::scalar_short_name("uint16"), "us");
  // A name that is not a scalar gives an empty string, not an exception.
  EXPECT_EQ(rz::exports::scalar_short_name("vec3f"), "");
}

}  // namespace
