#include "ruzu/native/mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ruzu/native/error.h"
#include "ruzu/native/mesh_query.h"
#include "ruzu/native/winding.h"

namespace {

using rz::Mesh;
using rz::vec3f;

template <typename T>
rz::array_t<T> view(std::vector<T>& values, int count) {
  rz::array_t<T> a = {};
  a.data = values.data();
  a.shape[0] = count;
  a.strides[0] = sizeof(T);
  a.ndim = 1;
  return a;
}

// Points, velocities and indices with the mesh made over them.
struct MeshFixture {
  std::vector<vec3f> points, velocities;
  std::vector<int32_t> indices;
  uint64_t id = 0;

  void create(bool winding, int constructor = 0, int leaf_size = 2) {
    velocities.assign(points.size(), vec3f(0.f));
    id = rz_mesh_create_host(view(points, static_cast<int>(points.size())),
                             view(velocities, static_cast<int>(points.size())),
                             view(indices, static_cast<int>(indices.size())),
                             static_cast<int>(points.size()), static_cast<int>(indices.size() / 3),
                             winding ? 1 : 0, constructor, nullptr, leaf_size);
  }
  ~MeshFixture() {
    if (id != 0) rz_mesh_destroy_host(id);
  }
  Mesh& mesh() { return *reinterpret_cast<Mesh*>(id); }
};

// A closed sphere of radius 1 with outward-facing triangles.
void make_sphere(MeshFixture& f, int rings = 16, int segments = 24) {
  const float pi = 3.14159265f;
  f.points.push_back(vec3f(0.f, 0.f, 1.f));
  for (int r = 1; r < rings; ++r) {
    const float theta = pi * r / rings;
    for (int s = 0; s < segments; ++s) {
      const float phi = 2 * pi * s / segments;
      f.points.push_back(
          vec3f(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
    }
  }
  f.points.push_back(vec3f(0.f, 0.f, -1.f));
  const int south = static_cast<int>(f.points.size()) - 1;
  auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
  auto add = [&](int a, int b, int c) {
    const vec3f n = rz::cross(f.points[b] - f.points[a], f.points[c] - f.points[a]);
    if (rz::dot(n, f.points[a] + f.points[b] + f.points[c]) < 0) std::swap(b, c);
    f.indices.insert(f.indices.end(), {a, b, c});
  };
  for (int s = 0; s < segments; ++s) {
    add(0, ring(1, s), ring(1, s + 1));
    add(south, ring(rings - 1, s), ring(rings - 1, s + 1));
    for (int r = 1; r < rings - 1; ++r) {
      add(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1));
      add(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1));
    }
  }
}

void make_random_triangles(MeshFixture& f, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.f, 1.f), offset(-0.05f, 0.05f);
  for (int t = 0; t < count; ++t) {
    const vec3f c(pos(rng), pos(rng), pos(rng));
    for (int k = 0; k < 3; ++k) {
      f.points.push_back(c + vec3f(offset(rng), offset(rng), offset(rng)));
      f.indices.push_back(3 * t + k);
    }
  }
}

float exact_winding_number(const MeshFixture& f, const vec3f& q) {
  float omega = 0.f;
  for (size_t t = 0; t < f.indices.size(); t += 3) {
    omega += rz::triangle_solid_angle(q, f.points[f.indices[t]], f.points[f.indices[t + 1]],
                                      f.points[f.indices[t + 2]]);
  }
  return omega / (4 * 3.14159265f);
}

TEST(MeshWindingTest, InsideIsOneOutsideIsZero) {
  MeshFixture sphere;
  make_sphere(sphere);
  sphere.create(true);
  ASSERT_NE(sphere.id, 0u);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-3.f, 3.f);
  int inside = 0;
  for (int i = 0; i < 300; ++i) {
    const vec3f q(pos(rng), pos(rng), pos(rng));
    const float r = rz::length(q);
    if (std::fabs(r - 1.f) < 0.05f) continue;  // too close to the faceted surface
    const float expected = r < 0.95f ? 1.f : 0.f;
    inside += r < 1.f;
    EXPECT_NEAR(exact_winding_number(sphere, q), expected, 1e-3f) << r;
    EXPECT_NEAR(rz::mesh_query_winding_number(sphere.mesh(), q), expected, 1e-2f) << r;
  }
  EXPECT_GT(inside, 0);
}

// The far-field expansion carries real information only if the moments are right: on an open
// surface it must match the exact sum wherever it is used.
TEST(MeshWindingTest, ExpansionMatchesExactSumOnAnOpenSurface) {
  MeshFixture soup;
  make_random_triangles(soup, 400, 11);
  soup.create(true, 0, 1);
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> pos(-2.f, 3.f);
  for (int i = 0; i < 100; ++i) {
    const vec3f q(pos(rng), pos(rng), pos(rng));
    EXPECT_NEAR(rz::mesh_query_winding_number(soup.mesh(), q), exact_winding_number(soup, q),
                2e-3f);
  }
}

TEST(MeshQueryTest, ClosestPointMatchesBruteForce) {
  MeshFixture soup;
  make_random_triangles(soup, 2000, 3);
  soup.create(false, 0, 2);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> pos(-0.5f, 1.5f);
  for (int i = 0; i < 200; ++i) {
    const vec3f p(pos(rng), pos(rng), pos(rng));
    float best = 1e30f;
    for (size_t t = 0; t < soup.indices.size(); t += 3) {
      const vec3f &a = soup.points[t], &b = soup.points[t + 1], &c = soup.points[t + 2];
      float u, v;
      rz::closest_point_on_triangle(p, a, b, c, u, v);
      best = std::min(best, rz::length_sq(a * u + b * v + c * (1 - u - v) - p));
    }
    const rz::MeshClosestPoint hit = rz::mesh_query_point(soup.mesh(), p, 10.f);
    ASSERT_GE(hit.face, 0);
    EXPECT_FLOAT_EQ(hit.distance_sq, best);
  }
  EXPECT_EQ(rz::mesh_query_point(soup.mesh(), vec3f(50.f), 1.f).face, -1);
}

// The closest-point walk in its plainest form: scalar box distances, the nearer child first
// (the farther one waits with its distance), each leaf's triangles one at a time in leaf order.
rz::MeshClosestPoint plain_query_point(const Mesh& mesh, const vec3f& p, float max_dist) {
  rz::MeshClosestPoint best;
  best.distance_sq = max_dist * max_dist;
  const rz::BVH& bvh = mesh.bvh;
  std::vector<std::pair<int, float>> waiting;
  int node = *bvh.root_slot;
  float node_distance_sq = rz::box_distance_sq(bvh.node_lo[node], bvh.node_hi[node], p);
  for (;;) {
    if (node_distance_sq < best.distance_sq) {
      const rz::NodeHalf& lo = bvh.node_lo[node];
      const rz::NodeHalf& hi = bvh.node_hi[node];
      if (!rz::bvh_is_leaf(lo)) {
        const int left = static_cast<int>(lo.word), right = static_cast<int>(hi.word);
        const float dl = rz::box_distance_sq(bvh.node_lo[left], bvh.node_hi[left], p);
        const float dr = rz::box_distance_sq(bvh.node_lo[right], bvh.node_hi[right], p);
        const bool left_first = dl < dr;
        if ((left_first ? dr : dl) < best.distance_sq) {
          waiting.emplace_back(left_first ? right : left, left_first ? dr : dl);
        }
        node = left_first ? left : right;
        node_distance_sq = left_first ? dl : dr;
        continue;
      }
      for (uint32_t i = lo.word & ~rz::kLeafBit; i < hi.word; ++i) {
        const int t = bvh.item_order[i];
        const vec3f& a = rz::mesh_point(mesh, rz::mesh_index(mesh, 3 * t));
        const vec3f& b = rz::mesh_point(mesh, rz::mesh_index(mesh, 3 * t + 1));
        const vec3f& c = rz::mesh_point(mesh, rz::mesh_index(mesh, 3 * t + 2));
        float u, v;
        rz::closest_point_on_triangle(p, a, b, c, u, v);
        const float d = rz::length_sq(a * u + b * v + c * (1.0f - u - v) - p);
        if (d < best.distance_sq) best = {t, u, v, d};
      }
    }
    if (waiting.empty()) break;
    std::tie(node, node_distance_sq) = waiting.back();
    waiting.pop_back();
  }
  return best;
}

// A flat grid of unit squares, two triangles each: points above vertices, edge midpoints and
// square centres are equally close to several faces.
void make_grid(MeshFixture& f, int cells) {
  for (int j = 0; j <= cells; ++j) {
    for (int i = 0; i <= cells; ++i) f.points.push_back(vec3f(float(i), float(j), 0.f));
  }
  auto at = [&](int i, int j) { return j * (cells + 1) + i; };
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      f.indices.insert(f.indices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j),
                                         at(i + 1, j + 1), at(i, j + 1)});
    }
  }
}

// Results, ties included, must be those of the plain walk bit for bit, and the distance that
// of brute force over every face.
TEST(MeshQueryTest, ClosestPointEqualsThePlainWalkAndBruteForce) {
  MeshFixture grid, soup, slivers;
  make_grid(grid, 12);
  make_random_triangles(soup, 1500, 21);
  make_random_triangles(slivers, 300, 22);
  for (size_t k = 0; k < slivers.points.size(); k += 3) {
    slivers.points[k + 2] = slivers.points[k] + (slivers.points[k + 1] - slivers.points[k]) * 0.5f;
  }
  slivers.points[1] = slivers.points[0];  // a triangle of two repeated vertices
  // Its third corner on its first edge: above that corner both the edge and the corner rule
  // hold, and the edge's, checked first, must decide.
  const int first = static_cast<int>(slivers.points.size());
  slivers.points.insert(slivers.points.end(),
                        {vec3f(10.f, 0.f, 0.f), vec3f(12.f, 0.f, 0.f), vec3f(11.f, 0.f, 0.f)});
  slivers.indices.insert(slivers.indices.end(), {first, first + 1, first + 2});
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  std::vector<vec3f> grid_queries, soup_queries;
  for (int j = 0; j <= 24; ++j) {
    for (int i = 0; i <= 24; ++i) {
      for (float z : {0.f, 0.5f, -2.f}) grid_queries.push_back(vec3f(i * 0.5f, j * 0.5f, z));
    }
  }
  grid_queries.push_back(vec3f(6.f, 6.f, 3.f));  // the grid's centre, above it
  soup_queries.push_back(vec3f(11.f, 1.f, 0.f));
  for (int i = 0; i < 400; ++i) {
    soup_queries.push_back(vec3f(unit(rng), unit(rng), unit(rng)) * 1.6f - vec3f(0.3f));
  }
  struct Case {
    MeshFixture* mesh;
    const std::vector<vec3f>* queries;
    int leaf_size;
  };
  for (const Case c : {Case{&grid, &grid_queries, 1}, Case{&grid, &grid_queries, 4},
                       Case{&soup, &soup_queries, 3}, Case{&slivers, &soup_queries, 4}}) {
    c.mesh->create(false, 0, c.leaf_size);
    for (const vec3f& p : *c.queries) {
      const rz::MeshClosestPoint hit = rz::mesh_query_point(c.mesh->mesh(), p, 100.f);
      const rz::MeshClosestPoint expected = plain_query_point(c.mesh->mesh(), p, 100.f);
      ASSERT_EQ(hit.face, expected.face) << p[0] << " " << p[1] << " " << p[2];
      ASSERT_EQ(std::memcmp(&hit, &expected, sizeof(hit)), 0);
      float nearest = 1e30f;
      const auto& pts = c.mesh->points;
      const auto& idx = c.mesh->indices;
      for (size_t t = 0; t < idx.size(); t += 3) {
        float u, v;
        rz::closest_point_on_triangle(p, pts[idx[t]], pts[idx[t + 1]], pts[idx[t + 2]], u, v);
        nearest = std::min(nearest, rz::length_sq(pts[idx[t]] * u + pts[idx[t + 1]] * v +
                                                  pts[idx[t + 2]] * (1 - u - v) - p));
      }
      ASSERT_EQ(hit.distance_sq, nearest);
    }
    rz_mesh_destroy_host(c.mesh->id);
    c.mesh->id = 0;
  }
  const vec3f nowhere(std::nanf(""), 0.f, 0.f);
  grid.create(false, 0, 2);
  EXPECT_EQ(rz::mesh_query_point(grid.mesh(), nowhere, 100.f).face, -1);
}

TEST(MeshTest, WindingDataHasOneRecordPerNode) {
  MeshFixture with, without;
  make_sphere(with, 4, 6);
  make_sphere(without, 4, 6);
  with.create(true);
  without.create(false);
  EXPECT_NE(with.mesh().angle_props, nullptr);
  EXPECT_EQ(without.mesh().angle_props, nullptr);
  EXPECT_EQ(with.mesh().bvh.max_nodes, 2 * with.mesh().tri_total - 1);
  // The root record covers the whole closed surface: zero net area vector.
  const rz::SolidAngleProps& root = with.mesh().angle_props[*with.mesh().bvh.root_slot];
  EXPECT_NEAR(rz::length(root.area_vector), 0.f, 1e-5f);
  EXPECT_EQ(root.box_lo[2], -1.f);
  EXPECT_EQ(root.box_hi[2], 1.f);
}

TEST(MeshTest, DegenerateAndEmptyMeshes) {
  MeshFixture repeated;
  repeated.points = {vec3f(1.f, 2.f, 3.f)};
  repeated.indices = {0, 0, 0, 0, 0, 0};
  repeated.create(true);
  EXPECT_EQ(repeated.mesh().edge_length_mean, 0.f);
  EXPECT_EQ(repeated.mesh().tri_lo[1][1], 2.f);
  EXPECT_EQ(repeated.mesh().tri_hi[1][1], 2.f);

  MeshFixture empty;
  empty.create(true);
  ASSERT_NE(empty.id, 0u);
  EXPECT_TRUE(std::isnan(empty.mesh().edge_length_mean));
  EXPECT_EQ(empty.mesh().bvh.node_lo, nullptr);
  rz_mesh_refit_host(empty.id);
}

TEST(MeshTest, RefusedConstructorsFail) {
  rz::set_error_output_enabled(false);
  MeshFixture cubql;
  make_sphere(cubql, 3, 4);
  cubql.create(false, -1);
  EXPECT_EQ(cubql.id, 0u);
  EXPECT_STREQ(rz::get_error_string(), "Ruzu error: cuBQL support disabled (RZ_DISABLE_CUBQL)");
  rz::set_error_output_enabled(true);

  MeshFixture unknown;
  make_sphere(unknown, 3, 4);
  testing::internal::CaptureStderr();
  unknown.create(false, 4);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown.id, 0u);
}

TEST(MeshTest, NewPointsRefitEverythingAndBadShapesAreRefused) {
  MeshFixture f;
  make_sphere(f, 6, 8);
  f.create(true);
  std::vector<vec3f> moved = f.points;
  for (vec3f& p : moved) p = p * 2.f + vec3f(5.f, 0.f, 0.f);

  testing::internal::CaptureStderr();
  rz::array_t<vec3f> wrong = view(moved, static_cast<int>(moved.size()) - 1);
  rz_mesh_set_points_host(f.id, wrong);
  rz::array_t<vec3f> flat2d = view(moved, static_cast<int>(moved.size()));
  flat2d.ndim = 2;
  rz_mesh_set_points_host(f.id, flat2d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("The new points input for rz_mesh_set_points_host does not match the "
                        "shape of the original points!\n") +
                "The new points input for rz_mesh_set_points_host does not match the shape of "
                "the original points!\n");
  EXPECT_EQ(f.mesh().points.data, f.points.data());

  rz_mesh_set_points_host(f.id, view(moved, static_cast<int>(moved.size())));
  const Mesh& mesh = f.mesh();
  const int root = *mesh.bvh.root_slot;
  EXPECT_EQ(mesh.bvh.node_lo[root].x, 3.f);
  EXPECT_EQ(mesh.bvh.node_hi[root].x, 7.f);
  EXPECT_NEAR(mesh.angle_props[root].average_point[0], 5.f, 1e-4f);
  EXPECT_NEAR(rz::mesh_query_winding_number(mesh, vec3f(5.f, 0.f, 0.f)), 1.f, 1e-2f);

  // Velocities change nothing else.
  std::vector<vec3f> velocities(f.points.size(), vec3f(1.f));
  const float before = mesh.tri_lo[0][0];
  rz_mesh_set_velocities_host(f.id, view(velocities, static_cast<int>(velocities.size())));
  EXPECT_EQ(mesh.velocities.data, velocities.data());
  EXPECT_EQ(mesh.tri_lo[0][0], before);
}

TEST(MeshTest, LiveLookupKnowsOnlyLiveMeshes) {
  Mesh out = {};
  uint64_t id;
  {
    MeshFixture f;
    make_sphere(f, 3, 4);
    f.create(false);
    id = f.id;
    ASSERT_TRUE(rz::mesh_get_descriptor_host(id, out));
    EXPECT_EQ(out.tri_total, f.mesh().tri_total);
  }
  EXPECT_FALSE(rz::mesh_get_descriptor_host(id, out));
  EXPECT_FALSE(rz::mesh_get_descriptor_host(12345, out));
  EXPECT_EQ(rz_mesh_create_device(nullptr, {}, {}, {}, 0, 0, 0, 0, nullptr, 1), 0u);
}

TEST(SolidAngleTest, TriangleRecords) {
  rz::SolidAngleProps props;
  rz::precompute_triangle_solid_angle_props(vec3f(0.f), vec3f(2.f, 0.f, 0.f), vec3f(0.f, 2.f, 0.f),
                                            props);
  EXPECT_NEAR(props.average_point[0], 2.f / 3.f, 1e-6f);
  EXPECT_FLOAT_EQ(props.area, 2.f);
  EXPECT_FLOAT_EQ(props.area_vector[2], 2.f);
  EXPECT_EQ(props.second_diag[0], 0.f);
  EXPECT_EQ(props.second_off[3], 0.f);
  // Flat in z: every term with a z moment is zero; n = +z keeps only N_xxz, N_yyz.
  EXPECT_EQ(props.third[2], 0.f);
  EXPECT_EQ(props.third[0], 0.f);
  // N_xxz = n_z * I_xx, I_xx = area * (sum x_i^2 + (sum x_i)^2) / 12 about the centroid.
  const float dx[3] = {-2.f / 3.f, 4.f / 3.f, -2.f / 3.f};
  const float ixx = 2.f / 12.f * (dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2]);
  EXPECT_NEAR(props.third[5], ixx, 1e-6f);

  rz::SolidAngleProps line;
  rz::precompute_triangle_solid_angle_props(vec3f(0.f), vec3f(1.f, 0.f, 0.f), vec3f(3.f, 0.f, 0.f),
                                            line);
  EXPECT_EQ(line.area, 0.f);
  for (float t : line.third) EXPECT_EQ(t, 0.f);
  rz::SolidAngleProps other, combined;
  rz::precompute_triangle_solid_angle_props(vec3f(0.f, 4.f, 0.f), vec3f(1.f, 4.f, 0.f),
                                            vec3f(2.f, 4.f, 0.f), other);
  rz::combine_precomputed_solid_angle_props(combined, &line, &other);
  EXPECT_EQ(combined.average_point[0], 1.5f);
  EXPECT_EQ(combined.average_point[1], 2.f);

  rz::SolidAngleProps alone;
  rz::combine_precomputed_solid_angle_props(alone, &props, nullptr);
  EXPECT_NEAR(alone.average_point[0], props.average_point[0], 1e-6f);
  EXPECT_NEAR(alone.third[5], props.third[5], 1e-6f);
  EXPECT_NEAR(alone.far_corner_dist_sq, 2 * (4.f / 3.f) * (4.f / 3.f), 1e-5f);
}

}  // namespace
