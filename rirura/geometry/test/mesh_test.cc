#include "rirura/geometry/mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numbers>
#include <string>

#include "fixtures.h"
#include "ruzu/errors.h"
#include "ruzu/native/mesh.h"
#include "ruzu/native/mesh_query.h"
#include "ruzu/runtime.h"

namespace rirura {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

Mesh unit_cube(MeshOptions o = {}) {
  return Mesh(test::box_corners(0.5f, 0.5f, 0.5f), test::box_triangles(), std::move(o));
}

TEST(Mesh, RefusesGeometryThatDoesNotFit) {
  const auto corners = test::box_corners(1, 1, 1);
  EXPECT_THAT(
      [&] {
        Mesh(corners, {0, 1});
      },
      ThrowsMessage<rz::InvalidValue>(HasSubstr("three vertex indices per triangle")));
  EXPECT_THAT(
      [&] {
        Mesh(corners, {0, 1, 8});
      },
      ThrowsMessage<rz::InvalidValue>("Mesh index 8 is outside the 8 vertices."));
  EXPECT_THAT(
      [&] {
        Mesh(corners, {0, -1, 2});
      },
      ThrowsMessage<rz::InvalidValue>(HasSubstr("index -1")));
  EXPECT_THAT(
      [&] {
        Mesh(corners, {0, 1, 2}, test::options([](MeshOptions& o) { o.normals = {{0, 0, 1}}; }));
      },
      ThrowsMessage<rz::InvalidValue>("Mesh normals must have one entry per vertex (8), got 1."));
  Mesh cube = unit_cube();
  EXPECT_THROW(cube.set_vertices({{0, 0, 0}}), rz::InvalidValue);
  EXPECT_EQ(cube.vertices().size(), 8u);  // unchanged
}

TEST(Mesh, HashFollowsGeometryAndHullSettings) {
  const Mesh a = unit_cube(), b = unit_cube();
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a.hash(), unit_cube(test::options([](MeshOptions& o) { o.is_solid = false; })).hash());
  EXPECT_NE(a.hash(), unit_cube(test::options([](MeshOptions& o) { o.maxhullvert = 32; })).hash());
  EXPECT_NE(a.hash(), Mesh(test::box_corners(0.5f, 0.5f, 0.6f), test::box_triangles()).hash());
}

TEST(Mesh, WatertightnessMergesCoincidentVertices) {
  EXPECT_TRUE(unit_cube().is_watertight());
  // 24 vertices, one per face corner: closed once coincident corners are merged.
  const auto split = Mesh::create_box(0.5f, 0.5f, 0.5f);
  EXPECT_EQ(split->vertices().size(), 24u);
  EXPECT_TRUE(split->is_watertight());
  EXPECT_EQ(split->canonical_vertex_ids().size(), 24u);
  std::vector<int32_t> open = test::box_triangles();
  open.resize(open.size() - 3);
  EXPECT_FALSE(Mesh(test::box_corners(1, 1, 1), open).is_watertight());
  EXPECT_EQ(unit_cube().edges().size(), 18u);  // 12 box edges and 6 face diagonals
}

TEST(Mesh, CreateBoxAndHeightfieldAreClosedSolids) {
  const auto box = Mesh::create_box(0.1f, 0.2f, 0.3f);
  EXPECT_EQ(box->triangle_count(), 12u);
  EXPECT_EQ(box->normals().size(), 24u);
  EXPECT_EQ(box->uvs().size(), 24u);
  EXPECT_NEAR(box->mass, 8 * 0.1 * 0.2 * 0.3, 1e-6);
  const auto shared = Mesh::create_box(1, 1, 1, false, false, false, false);
  EXPECT_EQ(shared->vertices().size(), 8u);
  EXPECT_TRUE(shared->normals().empty());
  EXPECT_FALSE(shared->has_inertia);
  EXPECT_TRUE(shared->is_watertight());

  // A 3 x 2 grid at height 1 over 4 x 2, floor at -1: a 4 x 2 x 2 block.
  const std::vector<float> heights(6, 1.0f);
  const auto hf = Mesh::create_heightfield(heights, 3, 2, 4.0f, 2.0f, -1.0f);
  EXPECT_TRUE(hf->is_watertight());
  EXPECT_NEAR(hf->mass, 16.0, 1e-5);
  EXPECT_NEAR(hf->com[2], 0.0, 1e-6);
  EXPECT_THROW(Mesh::create_heightfield(heights, 3, 3, 1, 1), rz::InvalidValue);
}

TEST(Mesh, CollisionEdgesAreTheCreasesOfTheSurface) {
  // Face diagonals are flat (0 rad) and drop out; the twelve box edges are right angles.
  for (const bool duplicate : {false, true}) {
    const auto box = Mesh::create_box(1, 1, 1, duplicate, false, false, false);
    EXPECT_FALSE(box->collision_edges.has_value());
    box->build_collision_edges(1e-6f, std::numbers::pi_v<float>);
    ASSERT_TRUE(box->collision_edges.has_value());
    EXPECT_EQ(box->collision_edges->size(), 12u) << duplicate;
    for (const auto& [a, b] : *box->collision_edges) {
      int differing = 0;
      for (int k = 0; k < 3; ++k) differing += box->vertices()[a][k] != box->vertices()[b][k];
      EXPECT_EQ(differing, 1);
    }
    // Only right angles and sharper: none of the 90 degree edges stay below 1 rad.
    box->build_collision_edges(1e-6f, 1.0f);
    EXPECT_TRUE(box->collision_edges->empty());
  }
  EXPECT_THROW(Mesh::create_box(1, 1, 1)->build_collision_edges(0, 1, true), rz::NotSupported);
}

TEST(Mesh, CreateConeIsTheConeShape) {
  const auto cone = Mesh::create_cone(0.3f, 0.5f, Axis::Z, 256);
  EXPECT_TRUE(cone->is_watertight());
  EXPECT_EQ(cone->normals().size(), cone->vertices().size());
  const MassProperties shape = compute_inertia_cone(1.0f, 0.3f, 0.5f);
  EXPECT_NEAR(cone->mass, shape.mass, 1e-3 * shape.mass);
  EXPECT_NEAR(cone->com[2], -0.25f, 1e-4);
  EXPECT_NEAR(cone->inertia(0, 0), shape.inertia(0, 0), 1e-3 * shape.inertia(0, 0));
  // Turned onto x: the apex is the vertex furthest along +x.
  const auto sideways = Mesh::create_cone(0.3f, 0.5f, Axis::X, 24, false, false, false);
  float top = -1.0f;
  for (const auto& v : sideways->vertices()) top = std::max(top, v[0]);
  EXPECT_FLOAT_EQ(top, 0.5f);
  EXPECT_TRUE(sideways->normals().empty());
  EXPECT_THROW(Mesh::create_cone(1, 1, Axis::Z, 2), rz::InvalidValue);
}

TEST(Mesh, CopyKeepsPropertiesAndTakesNewGeometry) {
  Mesh cube = unit_cube(test::options([](MeshOptions& o) {
    o.is_solid = false;
    o.maxhullvert = 12;
    o.color = rz::vec3f(1, 0, 0);
  }));
  cube.enable_surface_velocity = true;
  cube.roughness = 0.3f;
  cube.texture = "wood.png";
  const auto same = cube.copy();
  EXPECT_EQ(*same->roughness, 0.3f);
  EXPECT_EQ(*same->texture, "wood.png");
  EXPECT_FALSE(same->metallic.has_value());
  EXPECT_EQ(same->hash(), cube.hash());
  EXPECT_EQ(same->maxhullvert, 12);
  EXPECT_TRUE(same->enable_surface_velocity);
  EXPECT_EQ((*same->color)[0], 1.0f);
  // New vertices keep the stored mass properties unless asked to recompute.
  const auto bigger = cube.copy(test::box_corners(1, 1, 1));
  EXPECT_FLOAT_EQ(bigger->mass, 1.0f);
  EXPECT_FLOAT_EQ(cube.copy(test::box_corners(1, 1, 1), std::nullopt, true)->mass, 8.0f);
  EXPECT_THROW(cube.copy(std::nullopt, std::vector<int32_t>{0, 1, 9}), rz::InvalidValue);
}

TEST(Mesh, FinalizeBuildsAQueryableNativeMesh) {
  Mesh cube = unit_cube();
  EXPECT_EQ(cube.mesh(), nullptr);
  const uint64_t id = cube.finalize(&rz::get_device("cpu"));
  ASSERT_NE(cube.mesh(), nullptr);
  EXPECT_EQ(cube.mesh()->id(), id);
  rz::Mesh native;
  ASSERT_TRUE(rz::mesh_get_descriptor_host(id, native));
  EXPECT_EQ(native.tri_total, 12);
  // Closest point from above the top face (z = 0.5) lies on it, 1.5 away.
  const rz::MeshClosestPoint hit = rz::mesh_query_point(native, rz::vec3f(0.1f, 0.2f, 2.0f), 10);
  ASSERT_GE(hit.face, 0);
  EXPECT_NEAR(std::sqrt(hit.distance_sq), 1.5, 1e-5);
  const int32_t* tri = &cube.indices()[3 * hit.face];
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(cube.vertices()[tri[k]][2], 0.5f);
  EXPECT_LT(rz::mesh_query_winding_number(native, rz::vec3f(0.1f, 0.1f, 0.1f)), 1.5f);
  EXPECT_GT(rz::mesh_query_winding_number(native, rz::vec3f(0.1f, 0.1f, 0.1f)), 0.5f);
  EXPECT_EQ(rz::mesh_query_point(native, rz::vec3f(0, 0, 5), 1.0f).face, -1);  // out of reach
  // A constructor by name; surface velocity adds velocities; each call builds a new mesh.
  cube.enable_surface_velocity = true;
  const uint64_t again = cube.finalize(nullptr, std::string("median"));
  EXPECT_EQ(cube.mesh()->id(), again);
  EXPECT_TRUE(cube.mesh()->velocities().has_value());
  // The stand-in GPU device builds the same native mesh.
  const uint64_t on_metal = cube.finalize(&rz::get_device("metal:0"));
  ASSERT_TRUE(rz::mesh_get_descriptor_host(on_metal, native));
  EXPECT_EQ(rz::mesh_query_point(native, rz::vec3f(0.1f, 0.2f, 2.0f), 10).face, hit.face);
  EXPECT_EQ(cube.mesh()->device(), rz::get_device("metal:0"));
  EXPECT_THAT([&] { cube.finalize(nullptr, std::string("octree")); },
              ThrowsMessage<rz::InvalidValue>(HasSubstr("Unknown BVH constructor 'octree'")));
  // Changing the geometry drops the native mesh.
  cube.set_vertices(test::box_corners(1, 1, 1));
  EXPECT_EQ(cube.mesh(), nullptr);
}

}  // namespace
}  // namespace rirura
