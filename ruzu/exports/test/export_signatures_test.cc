/*
 * Checks which built-in overloads can be exported as C functions and what signature each export
 * gets. Most cases start from an overload that takes no runtime argument, vary its parameters, and
 * compare the scalars picked through its template parameter, the resolved result type and the
 * mangled name. Separate cases cover the predicates for value types and simple overloads.
 */
#include "ruzu/exports/export_signatures.h"

#include <gtest/gtest.h>

#include "ruzu/errors.h"
#include "ruzu/exports/type_strings.h"

namespace {

using rz::exports::BuiltinOverload;

// An engaged but empty export_args means no parameter is passed at runtime, so a scalar type has
// to select the evaluator. An unset export_args, which a test below gets with reset(), is a
// different state.
BuiltinOverload scalar_only(std::vector<rz::exports::Param> inputs) {
  BuiltinOverload f;
  f.key = "k";
  f.inputs = std::move(inputs);
  f.export_args = std::vector<std::string>{};
  return f;
}

TEST(ExportSignatures, TemplateScalarParameterAndItsScalars) {
  EXPECT_EQ(rz::exports::get_template_scalar_param(scalar_only({})), std::nullopt);
  BuiltinOverload not_exported = scalar_only({{"a", "float32"}, {"b", "float32"}});
  // With exported cleared, parameters that no runtime argument covers give nullopt instead of the
  // error expected at the end of this test.
  not_exported.exported = false;
  EXPECT_EQ(rz::exports::get_template_scalar_param(not_exported), std::nullopt);
  BuiltinOverload all_runtime = scalar_only({{"x", "float32"}});
  all_runtime.export_args.reset();
  EXPECT_EQ(rz::exports::get_template_scalar_param(all_runtime), std::nullopt);

  EXPECT_EQ(rz::exports::get_template_scalars(scalar_only({{"dtype", "Float"}})),
            rz::exports::float_types());
  EXPECT_EQ(rz::exports::get_template_scalars(scalar_only({{"dtype", "Int"}})),
            rz::exports::int_types());
  EXPECT_EQ(rz::exports::get_template_scalars(scalar_only({{"dtype", "Scalar"}})).size(), 12u);
  // Without a template parameter there is nothing to expand, and the call throws rather than
  // returning an empty list.
  EXPECT_THROW(rz::exports::get_template_scalars(all_runtime), rz::NotFound);

  // The two refused shapes are a single parameter with a concrete type, and two parameters where
  // one is allowed. The message joins the parameter names with a comma.
  for (const auto& [inputs, names] :
       std::vector<std::pair<std::vector<rz::exports::Param>, std::string>>{
           {{{"dtype", "float32"}}, "dtype"}, {{{"a", "Float"}, {"b", "Float"}}, "a, b"}}) {
    try {
      rz::exports::get_template_scalar_param(scalar_only(inputs));
      ADD_FAILURE() << names;
    } catch (const rz::RuntimeFailure& e) {
      EXPECT_EQ(std::string(e.what()),
                "Built-in 'k' exports no runtime argument but takes " + names +
                    ". Give it a single parameter naming a scalar type, or register it "
                    "with `export=False`.");
    }
  }
}

TEST(ExportSignatures, ExportableValueTypes) {
  EXPECT_TRUE(rz::exports::is_exportable_value_type({}));
  EXPECT_TRUE(rz::exports::is_exportable_value_type({"vec3f", "float32"}));
  EXPECT_TRUE(rz::exports::is_exportable_value_type({"quat_t<bfloat16>"}));
  EXPECT_FALSE(rz::exports::is_exportable_value_type({"Float"}));
  EXPECT_FALSE(rz::exports::is_exportable_value_type({"array<float32>"}));
}

TEST(ExportSignatures, ATemplatedBuiltinKeepsItsArgumentsAndChangesItsResultPerScalar) {
  BuiltinOverload f = scalar_only({{"dtype", "Float"}});
  f.results_by_scalar = {{"float32", {"quatf"}}, {"float64", {"quatd"}}};
  const auto s32 = rz::exports::resolve_exported_function_sig(f, "float32");
  const auto s64 = rz::exports::resolve_exported_function_sig(f, "float64");
  ASSERT_TRUE(s32 && s64);
  // The dtype parameter only selects the evaluator, so it does not appear among the exported
  // arguments.
  EXPECT_TRUE(s32->args.empty());
  EXPECT_TRUE(s64->args.empty());
  EXPECT_EQ(s32->value_type, std::vector<std::string>{"quatf"});
  EXPECT_EQ(s64->value_type, std::vector<std::string>{"quatd"});
  // No evaluator for a scalar the registry lacks.
  EXPECT_EQ(rz::exports::resolve_exported_function_sig(f, "float16"), std::nullopt);
  EXPECT_EQ(rz::exports::mangle(f, "float32"), "rz_builtin_k_float32");
}

TEST(ExportSignatures, SimpleOverloads) {
  for (const char* type : {"array<float32>", "indexedarray<vec3f>", "Any", "Callable", "tuple"}) {
    BuiltinOverload f;
    f.inputs = {{"a", type}};
    EXPECT_FALSE(rz::exports::is_simple(f)) << type;
  }
  BuiltinOverload f;
  f.inputs = {{"a", "vec3f"}, {"b", "float32"}};
  EXPECT_TRUE(rz::exports::is_simple(f));
  // The inputs stay the same, so the variadic flag alone makes the overload not simple.
  f.variadic = true;
  EXPECT_FALSE(rz::exports::is_simple(f));
}

}  // namespace
