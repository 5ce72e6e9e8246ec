// Shape bounds, hull colliders, near-convexity and flat collider extrusion on small builders.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/hulls.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::scene {
namespace {

using rirura::GeoType;
using rirura::ModelBuilder;

rz::transformf turned_z(double deg) {
  // A quaternion holds the half angle, hence 360 and not 180: 90 degrees gives pi / 4. Components
  // are in x, y, z, w order.
  const float h = float(deg * M_PI / 360.0);
  return rz::transformf(rz::vec3f(0, 0, 0), rz::quatf(0.0f, 0.0f, std::sin(h), std::cos(h)));
}

std::shared_ptr<rirura::Mesh> make_mesh(std::vector<rz::vec3f> v, std::vector<int32_t> f) {
  rirura::MeshOptions o;
  // Inertia is not computed because several meshes here are flat, open or empty and enclose no
  // volume.
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::move(v), std::move(f), o);
}

// A closed box [0,sx]x[0,sy]x[0,sz]; `flip` reverses the winding.
std::shared_ptr<rirura::Mesh> box_mesh(double sx, double sy, double sz, bool flip = false) {
  std::vector<rz::vec3f> v;
  // The bits of i choose the corner: bit 0 is x, bit 1 is y and bit 2 is z, so vertex 5 is (sx, 0,
  // sz).
  for (int i = 0; i < 8; ++i)
    v.emplace_back(float(i & 1 ? sx : 0), float(i & 2 ? sy : 0), float(i & 4 ? sz : 0));
  // Triangles run counter-clockwise seen from outside. 0, 2, 1 on the bottom, for instance, faces
  // -Z.
  std::vector<int32_t> f = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                            2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  if (flip)
    for (size_t t = 0; t < f.size(); t += 3) std::swap(f[t + 1], f[t + 2]);
  return make_mesh(v, f);
}

// Three unit cubes in an L: a closed prism of volume 3 whose hull has volume 3.5.
std::shared_ptr<rirura::Mesh> l_prism() {
  // Corner 3 at (1, 1) is the inner corner of the L. The hull cuts across from (2, 1) to (1, 2)
  // and so gains a triangle of area 0.5.
  const std::vector<std::array<float, 2>> outline = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::vector<rz::vec3f> v;
  for (float z : {0.0f, 1.0f})
    for (const auto& p : outline) v.emplace_back(p[0], p[1], z);
  std::vector<int32_t> f;
  const int n = 6;
  // bottom and top fans from the reflex-free corner 0 do not work for an L: use two quads each
  const std::vector<std::array<int, 4>> caps = {{0, 1, 2, 3}, {0, 3, 4, 5}};
  // Both quads share the diagonal from corner 0 to the inner corner 3. The bottom copy is wound
  // backwards so that it faces down, and adding n moves to the top layer.
  for (const auto& q : caps) {
    f.insert(f.end(), {q[0], q[2], q[1], q[0], q[3], q[2]});
    f.insert(f.end(), {q[0] + n, q[1] + n, q[2] + n, q[0] + n, q[2] + n, q[3] + n});
  }
  // j wraps round to 0, so the last wall closes the prism.
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    f.insert(f.end(), {i, j, j + n, i, j + n, i + n});
  }
  return make_mesh(v, f);
}

TEST(ShapeBounds, PrimitivesPosesAndFrames) {
  ModelBuilder b;
  // The same box goes on a straight and on a quarter-turned link. The turn swaps its x and y
  // extents, from (1, 2, 3) to (2, 1, 3).
  rirura::ModelBuilder::LinkOptions turned;
  turned.xform = turned_z(90);
  const int straight = b.add_link(rirura::ModelBuilder::LinkOptions{});
  const int quarter = b.add_link(turned);
  const int box = b.add_shape_box(straight, 1, 2, 3);
  const int box_turned = b.add_shape_box(quarter, 1, 2, 3);
  const int capsule = b.add_shape_capsule(straight, 0.1f, 0.2f);
  const int cylinder = b.add_shape_cylinder(straight, 0.1f, 0.2f);
  const int ellipsoid = b.add_shape_ellipsoid(straight, 0.1f, 0.4f, 0.2f);
  rirura::ShapeOptions o45;
  o45.xform = turned_z(45);
  // The bounds are those of the shape's turned local box and not of the round surface, so at 45
  // degrees the sphere reaches 0.5 * sqrt(2), about 0.707, in x and y.
  const int sphere = b.add_shape_sphere(straight, 0.5f, o45);
  const int plane = b.add_ground_plane(0.3f);
  const auto boxes = _builder_aabbs(b, {box, box_turned, capsule, cylinder, ellipsoid, sphere, plane});
  struct Case {
    int shape;
    Vec3 hi;
  };
  const double r45 = 0.5 * std::sqrt(2.0);
  // A capsule's half height leaves out its caps, so it reaches 0.2 + 0.1 = 0.3. The ellipsoid is
  // bounded by its largest radius, 0.4, on all three axes.
  const std::vector<Case> cases = {{box, {1, 2, 3}},         {box_turned, {2, 1, 3}},
                                   {capsule, {0.1, 0.1, 0.3}}, {cylinder, {0.1, 0.1, 0.2}},
                                   {ellipsoid, {0.4, 0.4, 0.4}}, {sphere, {r45, r45, 0.5}}};
  ASSERT_EQ(boxes.size(), 7u);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(boxes[i].first, cases[i].shape);
    EXPECT_TRUE(boxes[i].second.second.isApprox(cases[i].hi, 1e-5)) << "shape " << cases[i].shape;
    EXPECT_TRUE(boxes[i].second.first.isApprox(-cases[i].hi, 1e-5)) << "shape " << cases[i].shape;
  }
  // An infinite plane is given finite bounds: 1000 m to each side and a slab 1 cm deep whose top
  // is the plane's height.
  EXPECT_TRUE(boxes[6].second.first.isApprox(Vec3(-1000, -1000, 0.29), 1e-6));
  EXPECT_TRUE(boxes[6].second.second.isApprox(Vec3(1000, 1000, 0.3), 1e-6));

  // Caller poses replace the builder's; world shapes ignore them; an identity frame changes nothing.
  std::vector<Pose> moved = {{5, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 1}};
  const auto shifted = _builder_aabbs(b, {box}, moved, Eigen::Matrix3d::Identity());
  // The pose moves the box by 5 in x, so its lower corner goes from -1 to 4.
  EXPECT_TRUE(shifted[0].second.first.isApprox(Vec3(4, -2, -3)));
  EXPECT_TRUE(_builder_aabbs(b, {}).empty());
}

TEST(ShapeBounds, MeshWithoutSourceHasNoEntry) {
  ModelBuilder b;
  const int body = b.add_link(rirura::ModelBuilder::LinkOptions{});
  const int mesh = b.add_shape_mesh(body, box_mesh(1, 1, 1));
  // A mesh without a source has no points to bound. It is left out, so the result can be shorter
  // than the request, and callers must match entries by the shape index in each pair.
  b.shape_source[mesh] = nullptr;
  EXPECT_TRUE(_builder_aabbs(b, {mesh}).empty());
}

TEST(QuatRotate, IdentityAndQuarterTurn) {
  EXPECT_TRUE(_quat_rotate({0, 0, 0, 1}, Vec3(1, 2, 3)).isApprox(Vec3(1, 2, 3)));
  const double s = std::sin(M_PI / 4), c = std::cos(M_PI / 4);
  EXPECT_TRUE(_quat_rotate({0, 0, s, c}, Vec3(1, 0, 0)).isApprox(Vec3(0, 1, 0), 1e-12));
  Points rows(2, 3);
  rows << 1, 0, 0, 0, 1, 0;
  // Each row is rotated as a vector of its own: (0, 1, 0) in row 1 becomes (-1, 0, 0).
  const Points out = _quat_rotate({0, 0, s, c}, rows);
  EXPECT_NEAR(out(1, 0), -1.0, 1e-12);
}

TEST(NearlyConvex, Table) {
  struct Case {
    const char* what;
    std::shared_ptr<rirura::Mesh> mesh;
    double ratio;
    bool expected;
  };
  // The test compares the mesh's volume with its hull's. For the L that is 3 / 3.5 = 0.857, which
  // fails at 0.9 and passes at 0.8. The winding may go either way, but an open mesh and a flat one
  // without volume are refused.
  const std::vector<Case> cases = {
      {"cube", box_mesh(1, 1, 1), 0.9, true},
      {"cube wound the other way", box_mesh(1, 1, 1, true), 0.9, true},
      {"L prism", l_prism(), 0.9, false},
      {"L prism, lower ratio", l_prism(), 0.8, true},
      {"three triangles", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2, 0, 1, 3, 0, 2, 3}), 0.9, false},
      {"tetrahedron", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}), 0.9, true},
      {"flat", make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}},
                         {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4}), 0.9, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_nearly_convex(*c.mesh, c.ratio), c.expected) << c.what;
}

TEST(HullVolume, DegenerateAndCube) {
  Points three(3, 3);
  three << 0, 0, 0, 1, 0, 0, 0, 1, 0;
  // Three points span no volume, so the answer is 0 and not an error.
  EXPECT_EQ(_hull_volume(three), 0.0);
  EXPECT_NEAR(_hull_volume(mesh_points(*box_mesh(1, 1, 1))), 1.0, 1e-6);
}

TEST(ThickHull, SingleTriangleBecomesThinPrism) {
  Points tri(3, 3);
  tri << 0, 0, 0, 0.05, 0, 0, 0, 0.05, 0;
  const Hull h = _thick_hull(tri);
  // The triangle's three corners appear in two layers, 3 * 2 = 6, set apart along its normal,
  // which is Z here.
  EXPECT_EQ(h.vertices.rows(), 6);
  const double thickness = h.vertices.col(2).maxCoeff() - h.vertices.col(2).minCoeff();
  EXPECT_NEAR(thickness, HULL_MIN_THICKNESS, 1e-6);
}

// An open U of three thin slabs, 1 m across: worth splitting.
std::shared_ptr<rirura::Mesh> u_mesh() {
  std::vector<rz::vec3f> v;
  std::vector<int32_t> f;
  // The slabs have no side walls, so the whole mesh is open.
  const auto slab = [&](float x0, float y0, float x1, float y1, int n) {
    // an n x n grid on top of a thin slab, closed below by one quad
    const int base = int(v.size());
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j)
        v.emplace_back(x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * j / n, 0.1f);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        // A grid row has n + 1 points, so c is the neighbour of a one step further in x.
        const int a = base + i * (n + 1) + j, c = a + n + 1;
        f.insert(f.end(), {a, c, a + 1, a + 1, c, c + 1});
      }
    const int low = int(v.size());
    v.emplace_back(x0, y0, 0.0f), v.emplace_back(x1, y0, 0.0f), v.emplace_back(x1, y1, 0.0f),
        v.emplace_back(x0, y1, 0.0f);
    f.insert(f.end(), {low, low + 2, low + 1, low, low + 3, low + 2});
  };
  // Two legs of full depth and a bridge 0.2 deep leave a gap 0.6 wide and 0.8 deep. One hull would
  // fill that gap.
  slab(0.0f, 0.0f, 0.2f, 1.0f, 4);
  slab(0.2f, 0.0f, 0.8f, 0.2f, 4);
  slab(0.8f, 0.0f, 1.0f, 1.0f, 4);
  return make_mesh(v, f);
}

TEST(HullCollider, CubeBecomesOneHull) {
  ModelBuilder b;
  const int body = b.add_body();
  const int s = b.add_shape_mesh(body, box_mesh(0.1, 0.1, 0.1));
  // The cache is shared by the whole process, so it is emptied to keep hulls of other tests out of
  // this one.
  _hull_cache().clear();
  EXPECT_EQ(_hull_collider(b, s), 1);
  EXPECT_EQ(b.shape_count(), 1);
  // The first hull takes over the existing shape, so the index s stays valid for the caller and
  // the shape count does not grow.
  EXPECT_EQ(b.shape_type[s], int32_t(GeoType::CONVEX_MESH));
  EXPECT_EQ(std::dynamic_pointer_cast<rirura::Mesh>(b.shape_source[s])->vertices().size(), 8u);
}

TEST(HullCollider, LargeUSplitsAndHullsInheritFilters) {
  ModelBuilder b;
  const int body = b.add_body();
  const int s = b.add_shape_mesh(body, u_mesh());
  const int other = b.add_shape_sphere(body, 0.1f);
  // The pair is added before the split, so each new hull has to inherit it. Without that the added
  // hulls would collide with the sphere.
  b.add_shape_collision_filter_pair(s, other);
  _hull_cache().clear();
  const int n = _hull_collider(b, s);
  ASSERT_GT(n, 1);
  // The first hull replaces shape s and the other n - 1 are appended after the two existing
  // shapes, so hull i has index 2 + i - 1.
  EXPECT_EQ(b.shape_count(), 2 + n - 1);
  const auto pairs = *b._materialized_filter_template();
  for (int i = 1; i < n; ++i) {
    const int added = 2 + i - 1;
    EXPECT_EQ(b.shape_label[added], b.shape_label[s] + "/hull" + std::to_string(i));
    EXPECT_EQ(b.shape_body[added], body);
    EXPECT_FALSE(b.shape_flags[added] & rirura::to_int(rirura::ShapeFlags::VISIBLE));
    // Filter pairs are stored with the smaller index first, so the pair has to be ordered the same
    // way to be found.
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), rirura::ShapePair(std::min(added, other), std::max(added, other))),
              pairs.end());
  }
}

TEST(HullCollider, CacheAndEmptyMesh) {
  ModelBuilder b;
  const int body = b.add_body();
  const auto shared = box_mesh(0.1, 0.1, 0.1);
  const int a = b.add_shape_mesh(body, shared);
  const int c = b.add_shape_mesh(body, shared);
  // The scale is part of what the cache tells apart. The two unscaled shapes share one hull and
  // this one needs its own, which makes two entries for three shapes.
  const int d = b.add_shape_mesh(body, shared, rz::vec3f(2, 2, 2));
  _hull_cache().clear();
  _hull_collider(b, a);
  _hull_collider(b, c);
  EXPECT_EQ(b.shape_source[a], b.shape_source[c]);
  _hull_collider(b, d);
  EXPECT_NE(b.shape_source[a], b.shape_source[d]);
  EXPECT_EQ(_hull_cache().entries.size(), 2u);

  const int empty = b.add_shape_mesh(body, make_mesh({}, {}));
  // An empty mesh has no hull, so it keeps its type but loses its collision flag and takes no part
  // in contacts.
  EXPECT_EQ(_hull_collider(b, empty), 0);
  EXPECT_EQ(b.shape_type[empty], int32_t(GeoType::MESH));
  EXPECT_FALSE(b.shape_flags[empty] & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES));
}

TEST(ExtrudeFlat, FloorQuadKeepsItsTopWhicheverWayItFaces) {
  for (bool flip : {false, true}) {
    ModelBuilder b;
    // Both windings describe the same floor, facing up or down. The thickness goes downwards
    // either way, so that whatever stands on the floor keeps its height.
    std::vector<int32_t> f = flip ? std::vector<int32_t>{0, 2, 1, 0, 3, 2} : std::vector<int32_t>{0, 1, 2, 0, 2, 3};
    const int s = b.add_shape_mesh(-1, make_mesh({{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}}, f));
    const auto out = _extrude_flat_colliders(b, {s});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(b.shape_type[s], int32_t(GeoType::CONVEX_MESH));
    const auto box = _builder_aabbs(b, {s})[0].second;
    EXPECT_NEAR(box.second[2], 0.0, 1e-6);
    EXPECT_NEAR(box.first[2], -HULL_MIN_THICKNESS, 1e-6);
    EXPECT_NEAR(box.second[0] - box.first[0], 4.0, 1e-6);
  }
}

TEST(ExtrudeFlat, UpsideDownBodyAndThickMeshes) {
  ModelBuilder b;
  rirura::ModelBuilder::LinkOptions flipped;
  // The quaternion (1, 0, 0, 0) is a half turn about X, so the body's own +Z points down in the
  // world.
  flipped.xform = rz::transformf(rz::vec3f(0, 0, 1), rz::quatf(1.0f, 0.0f, 0.0f, 0.0f));
  const int body = b.add_link(flipped);
  const int s = b.add_shape_mesh(body, make_mesh({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, {0, 1, 2, 0, 2, 3}));
  // At 4 mm this box is not treated as flat, so it stays a plain mesh.
  const int thick = b.add_shape_mesh(body, box_mesh(0.1, 0.1, 0.004));
  rirura::ShapeOptions hidden;
  rirura::ShapeConfig cfg;
  cfg.is_visible = false;
  hidden.cfg = cfg;
  const int invisible = b.add_shape_mesh(-1, make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}), std::nullopt, hidden);
  const auto out = _extrude_flat_colliders(b, {s, thick, invisible});
  // The hidden triangle is extruded like the quad but is not reported. Only the visible shape
  // comes back.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, s);
  EXPECT_EQ(b.shape_type[thick], int32_t(GeoType::MESH));
  EXPECT_EQ(b.shape_type[invisible], int32_t(GeoType::CONVEX_MESH));
  const auto box = _builder_aabbs(b, {s})[0].second;
  // Up is judged in the world and not in the body's frame: the top stays at the body's height of 1
  // and the thickness is added below it.
  EXPECT_NEAR(box.second[2], 1.0, 1e-6);
  EXPECT_NEAR(box.first[2], 1.0 - HULL_MIN_THICKNESS, 1e-6);
}

}  // namespace
}  // namespace yarvel::engine::scene
