#include "ruzu/geometry/mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ruzu/native/mesh.h"
#include "ruzu/native/mesh_query.h"
#include "ruzu/test/test_support.h"

namespace rz::geometry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

const Device& cpu() { return get_device("cpu"); }

// Two triangles in the z = 0 plane, x in [0, 1] and [2, 3].
struct Quad {
  Quad()
      : points(from_values<vec3f>({vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(2, 0, 0),
                                   vec3f(3, 0, 0), vec3f(2, 1, 0)},
                                  &cpu())),
        indices(from_values<int32>({0, 1, 2, 3, 4, 5}, &cpu())) {}
  rz::array<vec3f> points;
  rz::array<int32> indices;
};

int closest_face(const Mesh& mesh, vec3f p) {
  return mesh_query_point(*reinterpret_cast<const rz::Mesh*>(mesh.id()), p, 100.0f).face;
}

TEST(Mesh, BuildsQueriesAndFollowsNewPoints) {
  Quad quad;
  Mesh mesh(quad.points, quad.indices);
  EXPECT_NE(mesh.id(), 0u);
  EXPECT_EQ(closest_face(mesh, vec3f(2.2f, 0.2f, 1.0f)), 1);
  // Moved in place: stale until refit.
  for (int i = 3; i < 6; ++i) quad.points.data()[i][0] -= 10.0f;
  mesh.refit();
  EXPECT_EQ(closest_face(mesh, vec3f(-7.8f, 0.2f, 1.0f)), 1);
  // A replacement refits by itself.
  auto moved = quad.points.clone();
  for (int i = 0; i < 3; ++i) moved.data()[i][0] += 20.0f;
  mesh.set_points(moved);
  EXPECT_EQ(mesh.points().ptr(), moved.ptr());
  EXPECT_EQ(closest_face(mesh, vec3f(20.2f, 0.2f, 1.0f)), 0);
}

TEST(Mesh, ReplacementsMustMatch) {
  Quad quad;
  Mesh mesh(quad.points, quad.indices, zeros<vec3f>({6}, &cpu()));
  EXPECT_THAT([&] { mesh.set_points(zeros<vec3f>({5}, &cpu())); },
              ThrowsMessage<RuntimeFailure>(
                  "The new points and the original points must have the same shape, the new "
                  "points' shape is (5,), while the old points' shape is (6,)."));
  EXPECT_EQ(mesh.points().ptr(), quad.points.ptr());
  EXPECT_THAT([&] { mesh.set_points(zeros<vec3f>({6}, &get_device("metal:0"))); },
              ThrowsMessage<RuntimeFailure>(
                  "The new points and the original points must live on the same device, the new "
                  "points are on metal:0 while the old points are on cpu."));
  const auto v = zeros<vec3f>({6}, &cpu());
  mesh.set_velocities(v);
  EXPECT_EQ(mesh.velocities()->ptr(), v.ptr());
  EXPECT_THAT([&] { mesh.set_velocities(zeros<vec3f>({2}, &cpu())); },
              ThrowsMessage<RuntimeFailure>(HasSubstr("must have the same shape")));
}

TEST(Mesh, EdgeShapes) {
  Quad quad;
  // An empty velocities array is not validated and is kept as passed.
  const auto no_velocities = empty<vec3d>({0}, &cpu());
  Mesh with_empty(quad.points, quad.indices, no_velocities);
  EXPECT_EQ(with_empty.velocities()->size(), 0);
  // Seven indices make two triangles.
  const auto seven = from_values<int32>({0, 1, 2, 3, 4, 5, 0}, &cpu());
  Mesh grouped(quad.points, seven, std::nullopt, false, std::nullopt, std::nullopt,
               from_values<int32>({0, 1}, &cpu()));
  EXPECT_NE(grouped.id(), 0u);
  // No triangles at all, with and without winding numbers.
  const auto none = empty<int32>({0}, &cpu());
  EXPECT_NE(Mesh(quad.points, none).id(), 0u);
  EXPECT_NE(Mesh(quad.points, none, std::nullopt, true).id(), 0u);
}

TEST(Mesh, RefusedArguments) {
  Quad quad;
  const Device& metal = get_device("metal:0");
  const auto& p = quad.points;
  const auto& idx = quad.indices;
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"devices differ before types",
       [&] { Mesh(zeros<vec3d>({6}, &cpu()), zeros<int32>({6}, &metal)); },
       "Mesh points and indices must live on the same device"},
      {"double points", [&] { Mesh(zeros<vec3d>({6}, &cpu()), idx); },
       "Mesh points should be a contiguous array of type rz.vec3"},
      {"double velocities", [&] { Mesh(p, idx, zeros<vec3d>({6}, &cpu())); },
       "Mesh velocities should be a contiguous array of type rz.vec3"},
      {"int64 indices", [&] { Mesh(p, zeros<int64>({6}, &cpu())); },
       "Mesh indices should be a contiguous array of type rz.int32"},
      {"2d indices",
       [&] {
         Mesh(p, zeros<int32>({2, 3}, &cpu()));
       },
       "Mesh indices should be a flattened 1d array of indices"},
      {"float groups",
       [&] {
         Mesh(p, idx, std::nullopt, false, std::nullopt, std::nullopt, zeros<float>({2}, &cpu()));
       },
       "groups should be a contiguous array of type rz.int32"},
      {"groups elsewhere",
       [&] {
         Mesh(p, idx, std::nullopt, false, std::nullopt, std::nullopt, zeros<int32>({2}, &metal));
       },
       "groups must live on the same device as points"},
      {"groups long",
       [&] {
         Mesh(p, idx, std::nullopt, false, std::nullopt, std::nullopt, zeros<int32>({3}, &cpu()));
       },
       "groups must have the same length as indices / 3"},
      {"cubql groups before winding",
       [&] { Mesh(p, idx, std::nullopt, true, "cubql", std::nullopt, zeros<int32>({2}, &cpu())); },
       "Grouped mesh queries are not supported with bvh_constructor='cubql'"},
      {"cubql winding", [&] { Mesh(p, idx, std::nullopt, true, "cubql"); },
       "support_winding_number=True is not supported with bvh_constructor='cubql'"},
      {"cubql leaf -1", [&] { Mesh(p, idx, std::nullopt, false, "cubql", -1); },
       "bvh_leaf_size must be greater than or equal to 0, current value: -1"},
      {"sah leaf 0", [&] { Mesh(p, idx, std::nullopt, false, "sah", 0); },
       "bvh_leaf_size must be greater than or equal to 1, current value: 0"},
      {"unknown constructor", [&] { Mesh(p, idx, std::nullopt, false, "fast", 0); },
       "Unknown BVH constructor 'fast'"},
      {"cubql is not built here", [&] { Mesh(p, idx, std::nullopt, false, "cubql"); },
       "Failed to create mesh: Ruzu error: cuBQL support disabled (RZ_DISABLE_CUBQL)"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(rz::test::error_text(c.build), StartsWith(c.error)) << c.what;
}

TEST(Mesh, MetalMeshesAreBuiltOnTheHost) {
  const Device& metal = get_device("metal:0");
  Quad quad;
  const auto points = quad.points.to(metal);
  Mesh mesh(points, quad.indices.to(metal));
  EXPECT_EQ(mesh.device(), metal);
  EXPECT_EQ(closest_face(mesh, vec3f(2.2f, 0.2f, 1.0f)), 1);
  auto moved = points.clone();
  for (int i = 3; i < 6; ++i) moved.data()[i][0] -= 10.0f;
  mesh.set_points(moved);
  EXPECT_EQ(closest_face(mesh, vec3f(-7.8f, 0.2f, 1.0f)), 1);
}

TEST(Mesh, LbvhOnTheCpuWarns) {
  Quad quad;
  testing::internal::CaptureStderr();
  Mesh mesh(quad.points, quad.indices, std::nullopt, false, "lbvh");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(kLbvhOnCpuWarning));
  EXPECT_NE(mesh.id(), 0u);
}

}  // namespace
}  // namespace rz::geometry
