#include "rirura/geometry/inertia.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "fixtures.h"
#include "rirura/geometry/mesh.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

constexpr double kPi = std::numbers::pi;

void expect_near_rel(double actual, double expected, double rel, const std::string& what) {
  EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::abs(expected))) << what;
}

void expect_props(const MassProperties& p, double mass, rz::vec3f com, double ixx, double iyy,
                  double izz, double rel, const std::string& what) {
  expect_near_rel(p.mass, mass, rel, what + " mass");
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.com[k], com[k], 1e-4) << what << " com " << k;
  expect_near_rel(p.inertia(0, 0), ixx, rel, what + " Ixx");
  expect_near_rel(p.inertia(1, 1), iyy, rel, what + " Iyy");
  expect_near_rel(p.inertia(2, 2), izz, rel, what + " Izz");
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j) {
        EXPECT_NEAR(p.inertia(i, j), 0.0, 1e-4 * std::max(1.0, mass)) << what;
      }
}

// Closed forms from the textbook tables, evaluated here independently of the library.
TEST(ShapeInertia, PrimitivesMatchClosedForms) {
  const double d = 750.0;
  struct Case {
    GeoType type;
    rz::vec3f scale;
    double mass, ixx, iyy, izz;
    rz::vec3f com;
  };
  const double r = 0.3, h = 0.5;
  const double m_sphere = d * 4.0 / 3.0 * kPi * r * r * r;
  const double m_box = d * 0.2 * 0.4 * 0.6 * 8.0;
  const double m_cyl = d * kPi * r * r * 2.0 * h;
  const double m_caps = m_cyl + m_sphere;
  const double m_cone = d * kPi * r * r * 2.0 * h / 3.0;
  const double m_ell = d * 4.0 / 3.0 * kPi * 0.1 * 0.2 * 0.3;
  // Capsule: cylinder plus two hemispheres, each at (h + 3r/8) from the centre with its own
  // 83/320 m r^2 about its centroid.
  const double caps_side = m_cyl * (3 * r * r + 4 * h * h) / 12.0 +
                           m_sphere * (83.0 / 320.0 * r * r + std::pow(h + 3.0 * r / 8.0, 2));
  const Case cases[] = {
      {GeoType::SPHERE,
       {r, 0, 0},
       m_sphere,
       0.4 * m_sphere * r * r,
       0.4 * m_sphere * r * r,
       0.4 * m_sphere * r * r,
       {0, 0, 0}},
      {GeoType::BOX,
       {0.2f, 0.4f, 0.6f},
       m_box,
       m_box / 12 * (0.64 + 1.44),
       m_box / 12 * (0.16 + 1.44),
       m_box / 12 * (0.16 + 0.64),
       {0, 0, 0}},
      {GeoType::CYLINDER,
       {r, h, 0},
       m_cyl,
       m_cyl * (3 * r * r + 4 * h * h) / 12,
       m_cyl * (3 * r * r + 4 * h * h) / 12,
       m_cyl * r * r / 2,
       {0, 0, 0}},
      {GeoType::CAPSULE,
       {r, h, 0},
       m_caps,
       caps_side,
       caps_side,
       m_cyl * r * r / 2 + 0.4 * m_sphere * r * r,
       {0, 0, 0}},
      {GeoType::CONE,
       {r, h, 0},
       m_cone,
       m_cone * (3.0 / 20 * r * r + 3.0 / 80 * 4 * h * h),
       m_cone * (3.0 / 20 * r * r + 3.0 / 80 * 4 * h * h),
       0.3 * m_cone * r * r,
       {0, 0, static_cast<float>(-h / 2)}},
      {GeoType::ELLIPSOID,
       {0.1f, 0.2f, 0.3f},
       m_ell,
       m_ell / 5 * (0.04 + 0.09),
       m_ell / 5 * (0.01 + 0.09),
       m_ell / 5 * (0.01 + 0.04),
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const MassProperties p = compute_inertia_shape(c.type, c.scale, nullptr, float(d));
    expect_props(p, c.mass, c.com, c.ixx, c.iyy, c.izz, 1e-5, geo_type_name(c.type));
  }
  for (const GeoType massless : {GeoType::PLANE, GeoType::HFIELD, GeoType::NONE}) {
    const MassProperties p = compute_inertia_shape(massless, {1, 1, 1}, nullptr, float(d));
    EXPECT_EQ(p.mass, 0.0f) << geo_type_name(massless);
    EXPECT_EQ(p.inertia(0, 0), 0.0f);
  }
}

// The same solids tessellated and integrated as meshes: an independent path for the axis
// conventions, the cone's centre of mass and the barrel's curved side.
TEST(ShapeInertia, PrimitivesAgreeWithTheirTessellations) {
  const double r = 0.3, h = 0.5, barrel = 0.8;
  const double rim = std::sqrt(barrel * barrel - h * h);
  struct Case {
    GeoType type;
    rz::vec3f scale;
    std::function<double(double)> rho;
  };
  const Case cases[] = {
      {GeoType::CYLINDER, {float(r), float(h), 0}, [=](double) { return r; }},
      {GeoType::CONE, {float(r), float(h), 0}, [=](double z) { return r * (h - z) / (2 * h); }},
      {GeoType::CYLINDER,
       {float(r), float(h), float(barrel)},
       [=](double z) { return r + std::sqrt(barrel * barrel - z * z) - rim; }},
  };
  for (const Case& c : cases) {
    const auto t = test::revolution(h, c.rho);
    const MassProperties mesh = compute_inertia_mesh(2.0f, t.vertices, t.indices);
    const MassProperties prim = compute_inertia_shape(c.type, c.scale, nullptr, 2.0f);
    const std::string what = std::string(geo_type_name(c.type)) + " " + std::to_string(c.scale[2]);
    expect_props(prim, mesh.mass, mesh.com, mesh.inertia(0, 0), mesh.inertia(1, 1),
                 mesh.inertia(2, 2), 2e-3, what);
  }
}

TEST(ShapeInertia, MeshedCubeMatchesTheBox) {
  const Mesh cube(test::box_corners(0.5f, 0.5f, 0.5f), test::box_triangles());
  // Unit density: mass is the volume.
  EXPECT_TRUE(cube.has_inertia);
  expect_props({cube.mass, cube.com, cube.inertia}, 1.0, {0, 0, 0}, 1.0 / 6, 1.0 / 6, 1.0 / 6, 1e-6,
               "unit cube");
  // Scaled per axis through the stored properties, and recomputed from scaled vertices.
  const MassProperties scaled =
      compute_inertia_shape(GeoType::MESH, {0.2f, 0.4f, 0.6f}, &cube, 500.0f);
  const MassProperties box = compute_inertia_box(500.0f, 0.1f, 0.2f, 0.3f);
  expect_props(scaled, box.mass, {0, 0, 0}, box.inertia(0, 0), box.inertia(1, 1), box.inertia(2, 2),
               1e-5, "scaled cube");
  const Mesh bare(test::box_corners(0.5f, 0.5f, 0.5f), test::box_triangles(),
                  test::options([](MeshOptions& o) { o.compute_inertia = false; }));
  EXPECT_FALSE(bare.has_inertia);
  const MassProperties from_vertices =
      compute_inertia_shape(GeoType::CONVEX_MESH, {0.2f, 0.4f, 0.6f}, &bare, 500.0f);
  expect_props(from_vertices, box.mass, {0, 0, 0}, box.inertia(0, 0), box.inertia(1, 1),
               box.inertia(2, 2), 1e-5, "cube from vertices");
  // An off-centre cube keeps its centre of mass; inward winding gives the same solid.
  std::vector<rz::vec3f> moved = test::box_corners(0.5f, 0.5f, 0.5f);
  for (auto& v : moved) v[0] += 2.0f;
  std::vector<int32_t> flipped = test::box_triangles();
  for (std::size_t i = 0; i < flipped.size(); i += 3) std::swap(flipped[i + 1], flipped[i + 2]);
  const MassProperties off = compute_inertia_mesh(1.0f, moved, flipped);
  expect_props(off, 1.0, {2, 0, 0}, 1.0 / 6, 1.0 / 6, 1.0 / 6, 1e-5, "moved inverted cube");
}

TEST(ShapeInertia, ShellsLoseTheirInside) {
  const float t = 0.05f;
  // Hollow box and the meshed cube shell both equal the box minus the inner box.
  const MassProperties outer = compute_inertia_box(1000.0f, 0.5f, 0.5f, 0.5f);
  const MassProperties inner = compute_inertia_box(1000.0f, 0.45f, 0.45f, 0.45f);
  const double m = outer.mass - inner.mass;
  const double i = outer.inertia(0, 0) - inner.inertia(0, 0);
  const MassProperties hollow_box =
      compute_inertia_shape(GeoType::BOX, {0.5f, 0.5f, 0.5f}, nullptr, 1000.0f, false, t);
  expect_props(hollow_box, m, {0, 0, 0}, i, i, i, 1e-5, "hollow box");
  const Mesh cube(test::box_corners(0.5f, 0.5f, 0.5f), test::box_triangles());
  const MassProperties shell =
      compute_inertia_shape(GeoType::MESH, {1, 1, 1}, &cube, 1000.0f, false, t);
  expect_props(shell, m, {0, 0, 0}, i, i, i, 1e-4, "cube shell");
  // Hollow sphere: 4/3 pi (R^3 - r^3) and 8/15 pi (R^5 - r^5).
  const double R = 0.4, r = 0.4 - t;
  const MassProperties sphere =
      compute_inertia_shape(GeoType::SPHERE, {float(R), 0, 0}, nullptr, 1.0f, false, t);
  const double is = 8.0 / 15.0 * kPi * (std::pow(R, 5) - std::pow(r, 5));
  expect_props(sphere, 4.0 / 3.0 * kPi * (R * R * R - r * r * r), {0, 0, 0}, is, is, is, 1e-5,
               "hollow sphere");
  // A wall thicker than the solid leaves the full solid; zero thickness leaves nothing.
  const MassProperties thick =
      compute_inertia_shape(GeoType::SPHERE, {0.1f, 0, 0}, nullptr, 1.0f, false, 0.5f);
  expect_near_rel(thick.mass, compute_inertia_sphere(1.0f, 0.1f).mass, 1e-6, "thick wall");
  EXPECT_EQ(compute_inertia_mesh(1.0f, cube.vertices(), cube.indices(), false, 0.0f).mass, 0.0f);
}

TEST(ShapeInertia, MeshShapesNeedAMesh) {
  EXPECT_THROW(compute_inertia_shape(GeoType::MESH, {1, 1, 1}, nullptr, 1.0f), rz::InvalidValue);
  EXPECT_THROW(compute_inertia_cylinder(1.0f, 0.2f, 0.5f, 0.3f), rz::InvalidValue);
}

TEST(TransformInertia, RotatesAndAppliesTheParallelAxisTheorem) {
  const MassProperties box = compute_inertia_box(1.0f, 0.1f, 0.2f, 0.3f);
  const float s = std::sqrt(0.5f);
  // A quarter turn about z swaps the x and y moments.
  const rz::mat33f turned = transform_inertia(box.mass, box.inertia, {0, 0, 0}, {0, 0, s, s});
  EXPECT_NEAR(turned(0, 0), box.inertia(1, 1), 1e-7);
  EXPECT_NEAR(turned(1, 1), box.inertia(0, 0), 1e-7);
  EXPECT_NEAR(turned(2, 2), box.inertia(2, 2), 1e-7);
  // Moved by p: + m (|p|^2 E - p p^T).
  const rz::vec3f p(1.0f, 2.0f, 0.0f);
  const rz::mat33f moved = transform_inertia(box.mass, box.inertia, p, {0, 0, 0, 1});
  const double m = box.mass;
  EXPECT_NEAR(moved(0, 0), box.inertia(0, 0) + m * 4.0, 1e-5);
  EXPECT_NEAR(moved(1, 1), box.inertia(1, 1) + m * 1.0, 1e-5);
  EXPECT_NEAR(moved(2, 2), box.inertia(2, 2) + m * 5.0, 1e-5);
  EXPECT_NEAR(moved(0, 1), -m * 2.0, 1e-5);
  EXPECT_NEAR(moved(1, 0), -m * 2.0, 1e-5);
  const rz::mat33f inv = inverse_inertia(box.inertia);
  EXPECT_NEAR(inv(0, 0) * box.inertia(0, 0), 1.0, 1e-5);
  EXPECT_EQ(inverse_inertia(rz::mat33f())(0, 0), 0.0f);
}

TEST(ShapeRadius, BoundsEveryKind) {
  const Mesh cube(test::box_corners(0.5f, 0.5f, 0.5f), test::box_triangles());
  struct Case {
    GeoType type;
    rz::vec3f scale;
    const GeometrySource* src;
    float radius;
  };
  const Case cases[] = {
      {GeoType::SPHERE, {0.3f, 0, 0}, nullptr, 0.3f},
      {GeoType::BOX, {1, 2, 2}, nullptr, 3.0f},
      {GeoType::CAPSULE, {0.1f, 0.5f, 0}, nullptr, 0.6f},
      {GeoType::CYLINDER, {3, 4, 0}, nullptr, 5.0f},
      // Barrel: bulge 0.2 + 0.09 / (0.5 + 0.4) = 0.3 at the middle, rims at sqrt(0.13).
      {GeoType::CYLINDER, {0.2f, 0.3f, 0.5f}, nullptr, std::sqrt(0.13f)},
      {GeoType::CONE, {3, 4, 0}, nullptr, 5.0f},
      {GeoType::ELLIPSOID, {0.1f, 0.4f, 0.2f}, nullptr, 0.4f},
      {GeoType::PLANE, {0, 0, 0}, nullptr, 1.0e6f},
      {GeoType::PLANE, {3, 4, 0}, nullptr, 5.0f},
      {GeoType::MESH, {2, 2, 2}, &cube, std::sqrt(3.0f)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(compute_shape_radius(c.type, c.scale, c.src), c.radius, 1e-5)
        << geo_type_name(c.type);
  }
}

}  // namespace
}  // namespace rirura
