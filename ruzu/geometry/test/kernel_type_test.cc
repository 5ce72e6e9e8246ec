#include "ruzu/geometry/kernel_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruzu/native/value_types.h"

namespace rz::geometry {
namespace {

using ::testing::ThrowsMessage;
using T = KernelType;

T s(const char* name) { return T::scalar(name); }
const T f32 = T::scalar("float32");
const T i32 = T::scalar("int32");
const T vec3f = T::of(dtype_of<rz::vec3f>());

TEST(TypeCode, WorkedExamples) {
  struct Case {
    T type;
    const char* code;
  };
  const std::vector<Case> cases = {
      {f32, "f4"},
      {s("int8"), "i1"},
      {s("uint64"), "u8"},
      {T::named("handle"), "u8"},
      {s("bfloat16"), "bf2"},
      {s("bool"), "b"},
      {T::named("str"), "str"},
      {vec3f, "v3f4"},
      {T::of(dtype_of<rz::vec2i>()), "v2i4"},
      {T::of(dtype_of<rz::mat33d>()), "m33f8"},
      {T::of(dtype_of<rz::mat22f>()), "m22f4"},
      {T::of(dtype_of<rz::quatd>()), "qf8"},
      {T::of(dtype_of<rz::transformf>()), "tf4"},
      {T::of(dtype_of<rz::transformh>()), "tf2"},
      {T::of(dtype_of<rz::spatial_vectorf>()), "v6f4"},
      {T::quat(T::float_any()), "qf?"},
      {T::vector(0, T::float_any()), "v?f?"},
      {T::matrix(0, 0, T::scalar_any()), "m??s?"},
      {T::array(vec3f, 2), "a2v3f4"},
      {T::array(f32, 1, ArrayFamily::indexedarray), "ia1f4"},
      {T::array(f32, 1, ArrayFamily::fixedarray), "a1f4"},
      {T::array(f32, 3, ArrayFamily::indexedfabricarray), "ifa3f4"},
      {T::array(T::any(), 1), "a1?"},
      {T::tuple({f32, vec3f}), "tpl2f4v3f4"},
      {T::tuple_value({f32, i32}), "tplt2f4i4"},
      {T::tile(f32, std::vector<int>{16, 16}, "shared"), "ts1616f4"},
      {T::tile(f32, std::vector<int>{16, 16}, "register"), "tr1616f4"},
      {T::tile(f32, std::vector<int>{1, 16}, "register"), "tr116f4"},
      {T::tile(f32, std::vector<int>{11, 6}, "register"), "tr116f4"},
      {T::tile(T::any(), std::nullopt, "register"), "tr??"},
      {T::tile(f32, std::vector<int>{4}, "shared"), "ts4f4"},
      {T::tile_stack(f32, 4), "ts4f4"},
      {T::tile_stack(T::any(), 4), "ts4?"},
      {T::scalar_any(), "s?"},
      {T::float_any(), "f?"},
      {T::int_any(), "i?"},
      {T::any(), "?"},
      {T::ellipsis(), "?"},
      {T::reference(f32), "reff4"},
      {T::named("launch_bounds_3"), "lb3"},
      {T::named("_BvhQueryCapsule"), "bvhqc"},
      {T::named("hash_grid_query_h"), "hgqh"},
      {T::structure("Particle_a1b2"), "Particle_a1b2"},
      {T::function(), "c"},
      {T::native("pt3"), "ntpt3"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_type_code(c.type), c.code) << c.type.str();
}

TEST(TypeCode, Refusals) {
  EXPECT_THAT(
      [] {
        get_type_code(T::union_of({f32, i32}));
      },
      ThrowsMessage<WrongType>("Union type annotations are only supported at Python "
                               "scope and are invalid in Ruzu kernels/functions"));
  EXPECT_THAT([] { get_type_code(T::named("dict")); },
              ThrowsMessage<WrongType>("Unrecognized type 'dict'"));
  // A vector over an unsupported element names the element.
  EXPECT_THAT([] { get_type_code(T::vector(3, T::named("dict"))); },
              ThrowsMessage<WrongType>("Unrecognized type 'dict'"));
  // An object without a kernel type has no code even when its text names one.
  EXPECT_THAT([] { get_type_code(T::unrecognized("MeshQuery")); },
              ThrowsMessage<WrongType>("Unrecognized type 'MeshQuery'"));
  EXPECT_THAT([] { T::scalar("float128"); },
              ThrowsMessage<WrongType>("Unrecognized type 'float128'"));
}

TEST(Signature, JoinsCodesAndNamesTheFailingArgument) {
  EXPECT_EQ(get_signature({f32, vec3f, T::array(f32, 1)}), "f4_v3f4_a1f4");
  EXPECT_EQ(get_signature({T::scalar_any(), vec3f}), "s?_v3f4");
  EXPECT_EQ(get_signature({}), "");
  EXPECT_FALSE(is_generic_signature(""));
  EXPECT_FALSE(is_generic_signature("f4_v3f4"));
  EXPECT_TRUE(is_generic_signature("f4_a1?"));
  EXPECT_TRUE(is_generic_signature("v?f4"));
  const T bad = T::named("dict");
  EXPECT_THAT(
      [&] {
        get_signature({f32, bad});
      },
      ThrowsMessage<RuntimeFailure>("Failed to determine type code for argument 2: "
                                    "Unrecognized type 'dict'"));
  EXPECT_THAT([&] { get_signature({bad}); },
              ThrowsMessage<RuntimeFailure>("Failed to determine type code for argument 1: "
                                            "Unrecognized type 'dict'"));
  const std::vector<std::string> names = {"x", "options"};
  EXPECT_THAT(
      [&] {
        get_signature({f32, bad}, "solve", &names);
      },
      ThrowsMessage<RuntimeFailure>("Failed to determine type code for argument 'options' "
                                    "of function solve: Unrecognized type 'dict'"));
}

TEST(Signature, OfARegisteredKernelsArguments) {
  ArgSignature x;
  x.name = "x";
  x.is_array = true;
  x.ndim = 1;
  x.dtype = dtype_of<rz::transformf>();
  ArgSignature dt;
  dt.name = "dt";
  dt.dtype = dtype_of<float>();
  EXPECT_EQ(get_signature({T::of(x), T::of(dt)}), "a1tf4_f4");
}

TEST(GenericTypes, WhatIsGeneric) {
  for (const T& t :
       {T::any(), T::scalar_any(), T::float_any(), T::int_any(), T::vector(3, T::float_any()),
        T::vector(0, f32), T::array(T::scalar_any(), 1), T::tuple({i32, f32})}) {
    EXPECT_TRUE(type_is_generic(t)) << t.str();
  }
  for (const T& t : {f32, vec3f, T::array(f32, 1), T::named("shape_t")}) {
    EXPECT_FALSE(type_is_generic(t)) << t.str();
  }
  EXPECT_TRUE(type_is_generic_scalar(T::float_any()));
  EXPECT_FALSE(type_is_generic_scalar(T::any()));
  EXPECT_TRUE(type_generic_equal(T::vector(3, f32), vec3f));
  EXPECT_FALSE(type_generic_equal(T::vector(3, f32), T::quat(f32)));
  EXPECT_FALSE(type_generic_equal(f32, f32));
}

TEST(GenericTypes, TemplateMatching) {
  const T f64 = s("float64");
  const T kbool = s("bool");
  struct Case {
    T arg;
    T tmpl;
    bool fits;
  };
  const std::vector<Case> cases = {
      {i32, T::int_any(), true},
      {f32, T::scalar_any(), true},
      {kbool, T::scalar_any(), false},
      {f64, T::float_any(), true},
      {i32, T::float_any(), false},
      {T::any(), T::any(), false},
      {f32, T::any(), true},
      {i32, i32, true},
      {f32, T::tuple({i32, f32}), true},
      {T::array(f32, 2), T::array(T::float_any(), 1), false},
      {T::array(f32, 2), T::array(f32, 1), false},
      {T::array(f32, 1, ArrayFamily::fixedarray), T::array(f32, 1), true},
      {T::array(f32, 1, ArrayFamily::indexedarray), T::array(T::scalar_any(), 1), false},
      {T::array(f64, 1), T::array(T::float_any(), 1), true},
      {T::matrix(5, 3, f32), T::matrix(0, 3, T::float_any()), true},
      {T::matrix(5, 4, f32), T::matrix(0, 3, T::float_any()), false},
      {T::matrix(5, 3, i32), T::matrix(0, 3, T::float_any()), false},
      {vec3f, T::matrix(0, 3, T::float_any()), false},
      {vec3f, T::vector(0, T::float_any()), true},
      {f32, T::vector(0, T::float_any()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_matches_template(c.arg, c.tmpl), c.fits)
        << c.arg.str() << " for " << c.tmpl.str();
  }
}

}  // namespace
}  // namespace rz::geometry
