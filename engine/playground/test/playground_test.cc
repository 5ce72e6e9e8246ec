// The playground's meshes are closed and face outward; its props and membership test.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <map>

#include "playground/playground.h"

namespace yarvel::engine::playground {
namespace {

// Widens the stored floats to double, so the cross and dot products below are computed in double
// precision.
Eigen::Vector3d at(const Mesh& m, int32_t i) {
  const auto& v = m.vertices[size_t(i)];
  return {v[0], v[1], v[2]};
}

// Every edge is used once in each direction, and every normal points away from the centroid
// (both solids are convex).
void expect_closed_and_outward(const Mesh& m, const char* label) {
  // Counts directed edges: a triangle (0, 1, 2) adds (0, 1), (1, 2) and (2, 0). A neighbour wound
  // the same way runs along the shared edge in the opposite direction.
  std::map<std::pair<int32_t, int32_t>, int> edges;
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < m.vertices.size(); ++i) centroid += at(m, int32_t(i));
  centroid /= double(m.vertices.size());
  for (const auto& f : m.faces) {
    for (int k = 0; k < 3; ++k) ++edges[{f[size_t(k)], f[size_t((k + 1) % 3)]}];
    const Eigen::Vector3d a = at(m, f[0]), b = at(m, f[1]), c = at(m, f[2]);
    const Eigen::Vector3d normal = (b - a).cross(c - a);
    // The comparison is strict, so a degenerate triangle fails as well: its normal is zero and so
    // is the product.
    EXPECT_GT(normal.dot((a + b + c) / 3 - centroid), 0) << label;
  }
  for (const auto& [edge, count] : edges) {
    // A count of 2 means that two triangles run the same way along an edge, so one is flipped or
    // repeated. A missing reverse edge, checked next, means a hole.
    EXPECT_EQ(count, 1) << label;
    EXPECT_EQ(edges.count({edge.second, edge.first}), 1u) << label;
  }
}

TEST(PlatformMesh, DefaultPlatform) {
  const Mesh m = platform_mesh();
  // Two rings of 48 and two centres make 2 * 48 + 2 = 98 vertices, and four triangles per segment
  // make 4 * 48 = 192 faces.
  ASSERT_EQ(m.vertices.size(), 98u);
  ASSERT_EQ(m.faces.size(), 192u);
  EXPECT_EQ(m.vertices[0], (std::array<float, 3>{1.5f, 0.0f, 0.04f}));
  // Index 48 is the first vertex of the foot ring, at radius 1.5 + 0.22.
  EXPECT_EQ(m.vertices[48], (std::array<float, 3>{1.72f, 0.0f, 0.0f}));
  EXPECT_EQ(m.vertices[96], (std::array<float, 3>{0.0f, 0.0f, 0.04f}));
  EXPECT_EQ(m.vertices[97], (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  const std::vector<std::array<int32_t, 3>> first = {{96, 0, 1}, {97, 49, 48}, {0, 48, 49}, {0, 49, 1}};
  // The last segment has i = 47 and j = 0, so its indices must return to 0 on the top ring and to
  // 48 on the foot.
  const std::vector<std::array<int32_t, 3>> last = {{96, 47, 0}, {97, 48, 95}, {47, 95, 48}, {47, 48, 0}};
  EXPECT_EQ(std::vector(m.faces.begin(), m.faces.begin() + 4), first);
  EXPECT_EQ(std::vector(m.faces.end() - 4, m.faces.end()), last);
  expect_closed_and_outward(m, "default platform");
}

TEST(PlatformMesh, OtherPlatforms) {
  // Four segments give 2 * 4 + 2 = 10 vertices and 4 * 4 = 16 faces. With no bevel the foot vertex
  // 4 lies straight below vertex 0.
  const Mesh square = platform_mesh({{"segments", 4}, {"radius", 1.0}, {"height", 1.0}, {"bevel", 0.0}});
  EXPECT_EQ(square.vertices.size(), 10u);
  EXPECT_EQ(square.faces.size(), 16u);
  EXPECT_FLOAT_EQ(square.vertices[4][0], square.vertices[0][0]) << "a vertical rim";
  // Without segments only the two centres remain and no face refers to them.
  const Mesh none = platform_mesh({{"segments", 0}, {"radius", 1.0}, {"height", 1.0}, {"bevel", 0.0}});
  EXPECT_EQ(none.vertices.size(), 2u);
  EXPECT_TRUE(none.faces.empty());
  // The "height" key is read before "bevel", and its absence already throws.
  EXPECT_THROW(platform_mesh({{"segments", 4}, {"radius", 1.0}}), Json::out_of_range);
}

TEST(WedgeMesh, SlopeClimbsAlongX) {
  const Mesh w = wedge_mesh(2, 1, 0.5);
  const std::vector<std::array<float, 3>> want = {{-1, -0.5f, 0}, {1, -0.5f, 0}, {1, 0.5f, 0},
                                                  {-1, 0.5f, 0},  {1, -0.5f, 0.5f}, {1, 0.5f, 0.5f}};
  EXPECT_EQ(w.vertices, want);
  ASSERT_EQ(w.faces.size(), 8u);
  expect_closed_and_outward(w, "wedge");
  // Faces 6 and 7 form the slope. It climbs along +x, so its outward normal leans back towards -x
  // and up.
  for (size_t slope : {6u, 7u}) {
    const auto& f = w.faces[slope];
    const Eigen::Vector3d n = (at(w, f[1]) - at(w, f[0])).cross(at(w, f[2]) - at(w, f[0]));
    EXPECT_LT(n.x(), 0);
    EXPECT_GT(n.z(), 0);
  }
}

TEST(OnPlatform, StrictlyInsideTheRimFoot) {
  // The foot radius is 1.72 and the edge itself counts as outside. The point (1.2, 1.2) lies about
  // 1.697 from the origin, so it is still on.
  const struct {
    double x, y;
    bool on;
  } cases[] = {{0, 0, true}, {1.71, 0, true}, {1.72, 0, false}, {1.2, 1.2, true}, {0, -2, false}};
  for (const auto& c : cases) EXPECT_EQ(on_platform(c.x, c.y), c.on) << c.x << "," << c.y;
  // Without a bevel the foot shrinks to 1.5, which leaves 1.6 outside; with the default bevel it
  // would be inside.
  EXPECT_FALSE(on_platform(1.6, 0, {{"radius", 1.5}, {"bevel", 0.0}}));
}

TEST(Layout, ThreePropsOnTheTop) {
  const auto [parts, props] = layout();
  EXPECT_TRUE(parts.is_array() && parts.empty());
  ASSERT_EQ(props.size(), 3u);
  // The order of the keys is checked too, because the vectors are compared element by element.
  const std::vector<std::vector<std::string>> keys = {
      {"name", "shape", "size", "mass", "p", "color", "rough"},
      {"name", "shape", "size", "mass", "p", "color", "rough", "metal"},
      {"name", "shape", "size", "mass", "p", "color"}};
  const std::vector<std::string> names = {"wooden cube", "metal ball", "orange ball"};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> got;
    for (const auto& item : props[i].items()) got.push_back(item.key());
    EXPECT_EQ(got, keys[i]);
    EXPECT_EQ(props[i]["name"], names[i]);
    EXPECT_EQ(props[i]["p"][2], 0.04);
    // Each prop must stand above the platform; the cube at (-0.55, 1.1) is about 1.23 from the
    // centre.
    EXPECT_TRUE(on_platform(props[i]["p"][0], props[i]["p"][1]));
  }
  // The prop's z follows the height passed in, and a platform holding nothing but "height" is
  // enough for layout.
  EXPECT_EQ(layout({{"height", 0.1}}).second[2]["p"][2], 0.1);
}

TEST(Layout, BuildsTheArenaInAScene) {
  rirura::ModelBuilder b;
  const auto [pieces, placed] = scene::_add_playground(b, playground_layout());
  EXPECT_EQ(b.shape_label.at(0), "playground_platform");
  ASSERT_EQ(placed.size(), 3u);
  // The body count equals the number of props, so the platform must add its shape without a body
  // of its own.
  EXPECT_EQ(b.body_count(), 3);
  EXPECT_TRUE(scene::_on_playground(playground_layout(), 1.71, 0));
}

}  // namespace
}  // namespace yarvel::engine::playground
