/*
 * Exercises function records from creation to call: naming, overload lists, template
 * instantiation, builtin lookup and evaluation. A FunctionSpec goes into make_function or
 * add_builtin, the resulting record collects overloads, get_overload picks one by argument types,
 * and call_builtin evaluates the match on tagged values. Records and name counters outlive a
 * single test, so most tests register under their own "fm_" keys to keep out of each other's way.
 */
#include "ruzu/function.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ruzu/errors.h"
#include "ruzu/native/value_types.h"

namespace {

using rz::FunctionSpec;
using rz::Value;

// Builds a spec for a user function; the fields not set here keep their defaults, and a test
// adjusts them before calling make_function.
FunctionSpec user(const std::string& key, std::vector<rz::Param> inputs) {
  FunctionSpec s;
  s.key = key;
  s.user = true;
  s.inputs = std::move(inputs);
  return s;
}

TEST(FunctionRecord, NativeNamesCountPerKeyAcrossTheProcess) {
  const auto* a = rz::make_function(user("fm_add", {{"x", "float32"}}));
  const auto* b = rz::make_function(user("fm_add", {{"x", "float32"}}));
  FunctionSpec given = user("fm_add", {{"x", "float32"}});
  // An explicit native name is used as it stands and takes no number, so the next record under
  // this key is fm_add_2 and not fm_add_3.
  given.native_func = "my_add";
  const auto* c = rz::make_function(given);
  const auto* d = rz::make_function(user("fm_add", {{"x", "float32"}}));
  FunctionSpec builtin;
  builtin.key = "fm_add";
  const auto* e = rz::make_function(builtin);
  // Starting at 0 depends on no earlier code in the process having created a user function with
  // this key.
  EXPECT_EQ(a->native_func(), "fm_add_0");
  EXPECT_EQ(b->native_func(), "fm_add_1");
  EXPECT_EQ(c->native_func(), "my_add");
  EXPECT_EQ(d->native_func(), "fm_add_2");
  // A builtin uses its key unchanged, without a counter.
  EXPECT_EQ(e->native_func(), "fm_add");
  EXPECT_EQ(a->repr(), "<Function fm_add(x: float32)>");
  EXPECT_EQ(rz::make_function(user("fm_none", {}))->repr(), "<Function fm_none()>");
}

TEST(FunctionRecord, SimpleAndMangledNames) {
  struct Case {
    std::vector<rz::Param> inputs;
    bool variadic;
    bool simple;
  };
  // A signature is simple when it is not variadic and its types are concrete values such as
  // float32 or vec3f; an array, Any, Callable or tuple parameter ends that.
  const Case cases[] = {
      {{{"a", "float32"}, {"b", "vec3f"}}, false, true},
      {{{"a", "float32"}}, true, false},
      {{{"a", "array(ndim=1, dtype=float32)"}}, false, false},
      {{{"a", "Any"}}, false, false},
      {{{"a", "Callable"}}, false, false},
      {{{"a", "tuple"}}, false, false},
  };
  for (const Case& c : cases) {
    FunctionSpec s;
    s.key = "fm_simple";
    s.inputs = c.inputs;
    s.variadic = c.variadic;
    s.exported = true;
    const auto* f = rz::make_function(s);
    EXPECT_EQ(f->is_simple(), c.simple) << f->repr();
    // Only a simple signature has its mangled name ready on the record.
    EXPECT_EQ(f->mangled_name().has_value(), c.simple) << f->repr();
  }
  FunctionSpec k;
  k.key = "k";
  k.inputs = {{"a", "A"}, {"b", "B"}};
  const std::string c_type = "C";
  // The extra types are appended after the declared inputs: prefix, key, A, B, then C. The span
  // refers to the local string and does not own it.
  EXPECT_EQ(rz::make_function(k)->mangle(std::span<const std::string>(&c_type, 1)),
            "rz_builtin_k_A_B_C");
  FunctionSpec none;
  none.key = "nothing";
  EXPECT_EQ(rz::make_function(none)->mangle(), "rz_builtin_nothing");
}

TEST(FunctionOverloads, BuiltinsKeepNonVariadicFirstInRegistrationOrder) {
  FunctionSpec v;
  v.key = "fm_order";
  v.variadic = true;
  auto* first = rz::make_function(v);
  FunctionSpec a;
  a.key = "fm_order";
  // Keeps make_function from adding the record to the existing overloads, so the explicit
  // add_overload calls below decide the order.
  a.skip_adding_overload = true;
  a.inputs = {{"x", "float32"}};
  auto* second = rz::make_function(a);
  a.inputs = {{"x", "int32"}};
  auto* third = rz::make_function(a);
  first->add_overload(second);
  first->add_overload(third);
  ASSERT_EQ(first->overloads().size(), 3u);
  // The variadic record was created first but moves to the end, so a fixed signature is met before
  // the catch-all; the other two keep the order in which they were added.
  EXPECT_EQ(first->overloads()[0], second);
  EXPECT_EQ(first->overloads()[1], third);
  EXPECT_EQ(first->overloads()[2], first);
}

TEST(FunctionOverloads, ExactMatchWinsOverErasure) {
  FunctionSpec s;
  s.key = "fm_erase";
  s.inputs = {{"x", "uint64"}};
  auto* erasing = rz::make_function(s);
  s.skip_adding_overload = true;
  s.inputs = {{"x", "handle"}};
  auto* exact = rz::make_function(s);
  erasing->add_overload(exact);
  const std::vector<std::string> handle = {"handle"};
  // The handle overload was added after the uint64 one and still wins, so the result does not
  // depend on registration order.
  EXPECT_EQ(erasing->get_overload(handle), exact);
  const std::vector<std::string> other = {"float64"};
  EXPECT_EQ(erasing->get_overload(other), nullptr);
}

TEST(FunctionOverloads, UserSignaturesReplaceInPlaceAndRefusePureReferenceDifferences) {
  auto* f = rz::make_function(user("fm_user", {{"x", "float32"}}));
  auto* g = rz::make_function(user("fm_user", {{"x", "vec3f"}}));
  f->add_overload(g);
  auto* again = rz::make_function(user("fm_user", {{"x", "float32"}}));
  f->add_overload(again);
  // The new float32 signature replaces the old one and keeps its position, so two entries remain
  // and not three.
  ASSERT_EQ(f->user_overloads().size(), 2u);
  EXPECT_EQ(f->user_overloads()[0].first, "float32");
  EXPECT_EQ(f->user_overloads()[0].second, again);
  auto* ref = rz::make_function(user("fm_user", {{"x", "ref(float32)"}}));
  try {
    f->add_overload(ref);
    // Reached only if add_overload accepts the signature; FAIL then records the error and returns
    // from the test.
    FAIL() << "a reference-only difference was accepted";
  } catch (const rz::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot overload Ruzu function 'fm_user' with signatures that differ only by "
                 "`rz.ref[T]`; use distinct value types or a different function name.");
  }
}

TEST(FunctionOverloads, TemplatesInstantiateOncePerTypesWithDefaults) {
  FunctionSpec t = user("fm_tmpl", {{"a", "Float"}, {"b", "vec3?"}, {"c", "Float"}});
  // Only the last parameter has a default, so calls may leave out `c` but not `b`.
  t.defaults["c"] = Value::of("float64", 1.0);
  auto* f = rz::make_function(t);
  ASSERT_EQ(f->user_templates().size(), 1u);
  // The template key is made from the parameter types, with Float written as ?f and joined by
  // underscores.
  EXPECT_EQ(f->user_templates()[0].first, "?f_vec3?_?f");
  const std::vector<std::string> two = {"float32", "vec3f"};
  const auto* inst = f->get_overload(two);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->generic_parent(), f);
  // Here `a` is float32 while `c` becomes float64, so the two Float parameters are bound
  // separately in a user template.
  EXPECT_EQ(inst->input_types()[2].type, "float64");  // from the default's type
  // A second request for the same types returns the same record instead of building another.
  EXPECT_EQ(f->get_overload(two), inst);
  const std::vector<std::string> one = {"float32"};
  // One type leaves `b` unfilled, four are more than the parameters, and int32 does not fit Float.
  // Each of these gives null rather than an exception.
  EXPECT_EQ(f->get_overload(one), nullptr);
  const std::vector<std::string> four = {"float32", "vec3f", "float32", "float32"};
  EXPECT_EQ(f->get_overload(four), nullptr);
  const std::vector<std::string> ints = {"int32", "vec3f"};
  EXPECT_EQ(f->get_overload(ints), nullptr);
}

TEST(BuiltinEvaluation, ScalarsVectorsAndSeveralResults) {
  const rz::Function& sin = rz::get_builtin_function("sin");
  EXPECT_EQ(*sin.mangled_name(), "rz_builtin_sin_bfloat16");  // the first registered overload
  // The call starts from the bfloat16 record but resolves by argument type. The literal type
  // "float" counts as float32, which shows in the type of the result.
  auto r = rz::call_builtin(sin, {{Value::of("float", 0.5f)}, {}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, "float32");
  EXPECT_FLOAT_EQ(r[0].as<float>(), std::sin(0.5f));
  r = rz::call_builtin(sin, {{Value::of("float64", 0.25)}, {}});
  EXPECT_DOUBLE_EQ(r[0].as<double>(), std::sin(0.25));

  const rz::mat22f m(1.0f, 2.0f, 3.0f, 4.0f);
  const rz::vec2f v(1.0f, 1.0f);
  r = rz::call_builtin(rz::get_builtin_function("mul"),
                       {{Value::of("mat22f", m), Value::of("vec2f", v)}, {}});
  ASSERT_EQ(r[0].type, "vec2f");
  const auto mv = r[0].as<rz::vec2f>();
  // The matrix constructor takes its values row by row: (1, 2) and (3, 4) times (1, 1) give 3 and
  // 7.
  EXPECT_EQ(mv[0], 3.0f);
  EXPECT_EQ(mv[1], 7.0f);

  const rz::mat33f a(2, 0, 0, 0, 3, 0, 0, 0, 1);
  r = rz::call_builtin(rz::get_builtin_function("svd3"), {{Value::of("mat33f", a)}, {}});
  // A builtin with several results returns them as separate values in order.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].type, "vec3f");
}

TEST(BuiltinEvaluation, LiteralTypesMatchOnlyTheirThirtyTwoBitKinds) {
  const rz::Function& mn = rz::get_builtin_function("min");
  auto r = rz::call_builtin(mn, {{Value::of("int", int32_t(3)), Value::of("int", int32_t(-2))}, {}});
  EXPECT_EQ(r[0].type, "int32");
  EXPECT_EQ(r[0].as<int32_t>(), -2);
  try {
    // A literal int does not convert to float to make a match, so mixed arguments find no
    // overload, and the message lists the types as given.
    rz::call_builtin(mn, {{Value::of("int", int32_t(3)), Value::of("float", 1.0f)}, {}});
    FAIL() << "int and float resolved";
  } catch (const rz::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Couldn't find a function 'min' compatible with the arguments 'int, float'");
  }
  // A list is refused as an argument type with WrongType, whereas the failed match above is a
  // RuntimeFailure.
  EXPECT_THROW(rz::call_builtin(mn, {{Value{"list", {}}, Value{"list", {}}}, {}}), rz::WrongType);
}

TEST(BuiltinEvaluation, RequestedScalarTypes) {
  const rz::Function& identity = rz::get_builtin_function("quat_identity");
  ASSERT_EQ(identity.template_scalar_default(), "float32");
  EXPECT_EQ(*identity.mangled_name(), "rz_builtin_quat_identity_float32");
  // With no arguments at all, the element type comes from the record's default, float32.
  auto r = rz::call_builtin(identity, {});
  EXPECT_EQ(r[0].type, "quatf");
  // The real part is stored last, so the identity has its 1 at index 3.
  EXPECT_EQ(r[0].as<rz::quatf>()[3], 1.0f);
  // The type is passed by keyword here. The two calls below pass it by position and fail: int32 is
  // not an accepted element type, and 1.0f is a value rather than a type.
  r = rz::call_builtin(identity, {{}, {{"dtype", Value::type_name("float64")}}});
  EXPECT_EQ(r[0].type, "quatd");
  EXPECT_EQ(r[0].as<rz::quatd>()[3], 1.0);
  EXPECT_THROW(rz::call_builtin(identity, {{Value::type_name("int32")}, {}}), rz::RuntimeFailure);
  EXPECT_THROW(rz::call_builtin(identity, {{Value::of("float", 1.0f)}, {}}), rz::RuntimeFailure);
}

TEST(BuiltinEvaluation, DescriptorsAreCachedIncludingMisses) {
  const rz::Function& sin = rz::get_builtin_function("sin");
  const rz::Function* f32 = sin.get_overload(std::vector<std::string>{"float32"});
  ASSERT_NE(f32, nullptr);
  const auto* d1 = rz::get_builtin_call_desc(*f32, {"float"});
  // Equal pointers show that the second request reuses the stored descriptor.
  EXPECT_EQ(d1, rz::get_builtin_call_desc(*f32, {"float"}));
  // The lookup concerns this one overload and does not search the others, so float64 gives null
  // although sin has a float64 overload.
  EXPECT_EQ(rz::get_builtin_call_desc(*f32, {"float64"}), nullptr);
  // The third argument requests a scalar type, which sin does not take, so even matching arguments
  // give null.
  EXPECT_EQ(rz::get_builtin_call_desc(*f32, {"float"}, std::string("float32")), nullptr);
  EXPECT_EQ(rz::get_builtin_call_desc(*f32, {"vec3f"}), nullptr);
}

}  // namespace

namespace {

TEST(BuiltinRegistration, GenericScalarsExpandIntoConcreteVariants) {
  // Both unnamed namespace blocks in a source file are the same namespace, so FunctionSpec is
  // still visible here.
  FunctionSpec s;
  s.key = "fm_lerp";
  s.exported = true;
  s.inputs = {{"a", "Float"}, {"b", "Float"}, {"t", "float32"}};
  s.results = {"Float"};
  rz::Function* generic = rz::add_builtin(s);
  EXPECT_TRUE(generic->spec().generic);
  ASSERT_EQ(generic->overloads().size(), 5u);  // itself and one per floating-point type
  const rz::Function* f64 = generic->get_overload(std::vector<std::string>{"float64", "float64", "float32"});
  ASSERT_NE(f64, nullptr);
  // Within one variant, Float stands for the same type in both inputs and in the result, while `t`
  // stays float32 as declared.
  EXPECT_EQ(f64->value_types(), std::vector<std::string>{"float64"});
  EXPECT_EQ(*f64->mangled_name(), "rz_builtin_fm_lerp_float64_float64_float32");
  // The generic record has no call descriptor of its own, even for types that one of its variants
  // takes.
  EXPECT_EQ(rz::get_builtin_call_desc(*generic, {"float64", "float64", "float32"}), nullptr);
}

}  // namespace
