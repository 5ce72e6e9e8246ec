/*
 * Checks the convex hull helpers on shapes whose answers can be worked out by hand. Small solids
 * pin exact neighbour sets and edge records; finer lattices of the same solids are large enough to
 * get support tables, which are compared cell by cell with the analytic answer. The adjacency
 * result feeds the table builder, which can also derive it from the mesh. The last tests cover
 * merging of equal vertices, the remapping that follows from it, and the interior point.
 */
#include "rirura/sim/convex_collision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ruzu/errors.h"
#include "ruzu/logger.h"

namespace rirura {
namespace {

using Records = std::vector<std::array<int32_t, 4>>;
using Sets = std::vector<std::set<int32_t>>;

// Every three entries of indices form one triangle, the flat layout the functions under test take.
struct TriMesh {
  std::vector<rz::vec3f> vertices;
  std::vector<int32_t> indices;
};

// Corners 0..3 at z = -1 and 4..7 at z = +1, counter-clockwise seen from above.
TriMesh cube() {
  // Each cube face takes two consecutive triangles, that is six indices; the tests below rely on
  // this when they flip or re-index single triangles.
  return {{{-1, -1, -1},
           {1, -1, -1},
           {1, 1, -1},
           {-1, 1, -1},
           {-1, -1, 1},
           {1, -1, 1},
           {1, 1, 1},
           {-1, 1, 1}},
          {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
           2, 3, 7, 2, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5}};
}

// +x, -x, +y, -y, +z, -z; face (3, 5, 1) is wound inward on purpose.
TriMesh octahedron() {
  return {{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}},
          {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 5, 1, 0, 3, 5}};
}

// The surface points of an n x n x n lattice over [-1, 1]^3, each face split into triangles.
TriMesh lattice_cube(int n) {
  TriMesh m;
  // Keyed by integer cell, so points on edges and corners shared by several faces become one
  // vertex and the mesh is closed by index, without comparing floats.
  std::map<std::array<int, 3>, int32_t> index_of;
  const auto vertex = [&](std::array<int, 3> cell) {
    const auto [it, fresh] = index_of.try_emplace(cell, int32_t(m.vertices.size()));
    if (fresh) {
      m.vertices.emplace_back(float(-1.0 + 2.0 * cell[0] / n), float(-1.0 + 2.0 * cell[1] / n),
                              float(-1.0 + 2.0 * cell[2] / n));
      // Border coordinates are set to exactly -1 or 1, because the lookup test below compares them
      // with ==.
      for (int k = 0; k < 3; ++k) {
        if (cell[size_t(k)] == 0 || cell[size_t(k)] == n)
          m.vertices.back()[k] = cell[size_t(k)] ? 1 : -1;
      }
    }
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis) {
    for (const int side : {0, n}) {
      // u cross v points along +axis on both sides, so the triangles at side 0 are wound inward.
      // The mesh therefore also depends on the tested code orienting faces itself.
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (int p = 0; p < n; ++p) {
        for (int q = 0; q < n; ++q) {
          const auto at = [&](int dp, int dq) {
            std::array<int, 3> cell{};
            cell[size_t(axis)] = side;
            cell[size_t(u)] = p + dp;
            cell[size_t(v)] = q + dq;
            return vertex(cell);
          };
          m.indices.insert(m.indices.end(), {at(0, 0), at(1, 0), at(1, 1)});
          m.indices.insert(m.indices.end(), {at(0, 0), at(1, 1), at(0, 1)});
        }
      }
    }
  }
  return m;
}

// Each face of the octahedron split into n * n triangles; 4 n^2 + 2 vertices.
TriMesh lattice_octahedron(int n) {
  TriMesh m;
  std::map<std::array<int, 3>, int32_t> index_of;
  for (const int sx : {1, -1}) {
    for (const int sy : {1, -1}) {
      for (const int sz : {1, -1}) {
        // The point (a, b) of a face has n - a - b as its third coordinate. A zero coordinate
        // gives the same integer key for either sign, which joins neighbouring octants along their
        // common edges.
        const auto at = [&](int a, int b) {
          const std::array<int, 3> cell{sx * a, sy * b, sz * (n - a - b)};
          const auto [it, fresh] = index_of.try_emplace(cell, int32_t(m.vertices.size()));
          if (fresh) {
            m.vertices.emplace_back(float(cell[0]) / float(n), float(cell[1]) / float(n),
                                    float(cell[2]) / float(n));
          }
          return it->second;
        };
        for (int a = 0; a < n; ++a) {
          for (int b = 0; a + b < n; ++b) {
            m.indices.insert(m.indices.end(), {at(a, b), at(a + 1, b), at(a, b + 1)});
            // The second triangle of a cell needs a + b + 2 <= n to stay on the face. For n = 8,
            // the cell a = 7, b = 0 has only the first one.
            if (a + b < n - 1) {
              m.indices.insert(m.indices.end(), {at(a + 1, b), at(a + 1, b + 1), at(a, b + 1)});
            }
          }
        }
      }
    }
  }
  return m;
}

// Each vertex touches all others but the opposite one, and 8 triangles with 3 sides shared in
// pairs make 12 edges.
TEST(ConvexHullAdjacency, OctahedronGivesTheHandWorkedTopology) {
  const TriMesh m = octahedron();
  const auto topology = _convex_hull_adjacency(m.vertices, m.indices);
  ASSERT_TRUE(topology);
  EXPECT_EQ(
      topology->adjacent,
      (Sets{{2, 3, 4, 5}, {2, 3, 4, 5}, {0, 1, 4, 5}, {0, 1, 4, 5}, {0, 1, 2, 3}, {0, 1, 2, 3}}));
  // A record holds the two ends of an edge, then the third corners of the triangles on either
  // side: {0, 2, 4, 5} joins (0, 2, 4) and (2, 0, 5). Records follow the order in which edges
  // first appear. The last one runs from 5 to 3, although the mesh lists that face as (3, 5, 1),
  // which shows that the face was turned outward first.
  EXPECT_EQ(topology->edges, (Records{{0, 2, 4, 5},
                                      {2, 4, 0, 1},
                                      {4, 0, 2, 3},
                                      {2, 1, 4, 5},
                                      {1, 4, 2, 3},
                                      {1, 3, 4, 5},
                                      {3, 4, 1, 0},
                                      {3, 0, 4, 5},
                                      {0, 5, 2, 3},
                                      {5, 2, 0, 1},
                                      {5, 1, 2, 3},
                                      {5, 3, 1, 0}}));
  // Switching certification off must not change the edges of a valid hull.
  const auto loose = _convex_hull_adjacency(m.vertices, m.indices, false);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->edges, topology->edges);
}

// The 12 triangles give 12 * 3 / 2 = 18 edges: 12 box edges and 6 face diagonals. Vertex 0 has six
// neighbours because all three diagonals of its faces end there, while vertex 3 has only its three
// box edges.
TEST(ConvexHullAdjacency, CubeGivesBoxEdgesAndFaceDiagonals) {
  TriMesh m = cube();
  const auto topology = _convex_hull_adjacency(m.vertices, m.indices);
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->adjacent, (Sets{{1, 2, 3, 4, 5, 7},
                                      {0, 2, 5, 6},
                                      {0, 1, 3, 6, 7},
                                      {0, 2, 7},
                                      {0, 5, 6, 7},
                                      {0, 1, 4, 6},
                                      {1, 2, 4, 5, 7},
                                      {0, 2, 3, 4, 6}}));
  ASSERT_EQ(topology->edges.size(), 18u);
  // The first side of the first triangle is the bottom diagonal 0-2, with corners 1 and 3 across
  // it.
  EXPECT_EQ(topology->edges[0], (std::array<int32_t, 4>{0, 2, 1, 3}));
  // A fourth entry of zero or more is a real vertex, so each edge has a triangle on both sides.
  for (const auto& record : topology->edges) EXPECT_GE(record[3], 0);

  // Winding does not matter: every face is oriented outward first.
  for (size_t t = 0; t < m.indices.size(); t += 6) std::swap(m.indices[t + 1], m.indices[t + 2]);
  // The swap turned over one triangle of each pair, so the two halves of every cube face now
  // disagree in winding.
  const auto rewound = _convex_hull_adjacency(m.vertices, m.indices);
  ASSERT_TRUE(rewound);
  EXPECT_EQ(rewound->adjacent, topology->adjacent);
}

TEST(ConvexHullAdjacency, MeshesThatAreNotClosedConvexHullsGiveNone) {
  const TriMesh c = cube();
  struct Case {
    const char* what;
    TriMesh mesh;
    bool certify;
  };
  std::vector<Case> cases;
  cases.push_back({"three vertices", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}}, true});
  TriMesh open = c;
  // Drops the last triangle, leaving its three edges with a triangle on one side only.
  open.indices.resize(open.indices.size() - 3);
  cases.push_back({"a face removed", open, true});
  TriMesh repeated = c;
  // Repeats the first triangle, so each of its edges belongs to three triangles.
  repeated.indices.insert(repeated.indices.end(), {0, 2, 1});
  cases.push_back({"a face twice (certified)", repeated, true});
  cases.push_back({"a face twice (loose: incidence 3)", repeated, false});
  TriMesh dented = c;
  // The triangles still close up, but the corner now lies inside the hull of the others; only the
  // geometry is wrong, not the connectivity.
  dented.vertices[6] = {0.5f, 0.5f, 0.5f};
  cases.push_back({"a vertex pushed inward", dented, true});
  cases.push_back(
      {"flat points", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}}, true});
  for (const Case& k : cases) {
    EXPECT_FALSE(_convex_hull_adjacency(k.mesh.vertices, k.mesh.indices, k.certify)) << k.what;
  }
  // An index count that is not a multiple of three is an invalid argument, so it throws instead of
  // giving an empty result.
  TriMesh ragged = c;
  ragged.indices.pop_back();
  EXPECT_THROW(_convex_hull_adjacency(ragged.vertices, ragged.indices), rz::InvalidValue);
}

// With certification the open mesh is just reported as no hull. Without it the same mesh also logs
// one line about the slower fallback.
TEST(ConvexHullAdjacency, LargeOpenHullWarnsOnlyWithoutCertification) {
  TriMesh m = lattice_cube(7);
  m.indices.resize(m.indices.size() - 3);
  std::vector<std::string> lines;
  rz::set_log_sink(
      [&](rz::LogLevel, rz::WarningCategory, const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(_convex_hull_adjacency(m.vertices, m.indices, true));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(_convex_hull_adjacency(m.vertices, m.indices, false));
  // The sink holds a reference to lines, so it has to be removed before that local goes out of
  // scope.
  rz::set_log_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Convex support acceleration requires complete closed hull topology; "
                       "falling back to exhaustive support mapping."});
}

TEST(ConvexHullAdjacency, WeldedVerticesShareOneNeighbourhood) {
  // Vertex 8 sits on top of vertex 6 (a hair apart) and takes over two of its triangles.
  TriMesh m = cube();
  // The next float above 1: a different value, but close enough to be welded with vertex 6.
  m.vertices.push_back({1.0f, 1.0f, std::nextafter(1.0f, 2.0f)});
  m.indices[3 * 2 + 2] = 8;  // (4, 5, 6) -> (4, 5, 8)
  const auto topology = _convex_hull_adjacency(m.vertices, m.indices, false);
  ASSERT_TRUE(topology);
  EXPECT_TRUE(topology->adjacent[8].count(6));
  EXPECT_TRUE(topology->adjacent[6].count(8));
  // Triangle (4, 5, 8) meets its neighbours along 5-6 and 4-6. The count stays 18 only if 6 and 8
  // are treated as one point when edges are paired.
  EXPECT_EQ(topology->edges.size(), 18u);
}

// Two separate reasons for getting no tables: the cube has only 8 vertices, while the lattice is
// large enough, as the next test shows, but one of its vertices has no neighbours.
TEST(ConvexSupport, SmallHullsAndEmptyNeighbourSetsGetNoTables) {
  const TriMesh c = cube();
  EXPECT_FALSE(_build_convex_support_acceleration(c.vertices, c.indices));
  const TriMesh big = lattice_cube(7);
  // The content {0} is a filler; what matters is that every set except number 3 is non-empty.
  Sets adjacency(big.vertices.size(), std::set<int32_t>{0});
  adjacency[3].clear();
  EXPECT_FALSE(_build_convex_support_acceleration(big.vertices, big.indices, &adjacency));
}

TEST(ConvexSupport, LatticeCubeLooksUpTheCornerOfEachDirection) {
  const TriMesh m = lattice_cube(7);
  // 8^3 lattice points minus the 6^3 inner ones.
  ASSERT_EQ(m.vertices.size(), 296u);
  const auto topology = _convex_hull_adjacency(m.vertices, m.indices);
  ASSERT_TRUE(topology);
  const auto tables =
      _build_convex_support_acceleration(m.vertices, m.indices, &topology->adjacent);
  ASSERT_TRUE(tables);
  const auto derived = _build_convex_support_acceleration(m.vertices, m.indices);
  ASSERT_TRUE(derived);
  // Leaving out the adjacency must give the same table as passing it in.
  EXPECT_EQ(derived->lut, tables->lut);

  constexpr int R = _CONVEX_SUPPORT_LUT_RESOLUTION;
  ASSERT_EQ(tables->lut.size(), size_t(R * R));
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < R; ++j) {
      // The sign of each component of the cell's direction; 0 only on folded border cells.
      const double x0 = -1.0 + 2.0 * j / 31.0, y0 = -1.0 + 2.0 * i / 31.0;
      // Octahedral mapping of the square to directions: column j gives x, row i gives y, and z is
      // what remains of 1. The divisor 31 must equal R - 1 for the border cells to land on -1 and
      // 1. As it is odd, x0 and y0 are odd multiples of 1/31 and their absolute values never add
      // up to 1, so no component is zero before folding.
      const double z = 1.0 - std::abs(x0) - std::abs(y0);
      double x = x0, y = y0;
      // Below the equator the square's corners fold inward. Cell (0, 0) has x0 = y0 = -1 and z =
      // -1, and becomes the direction straight down.
      if (z < 0.0) {
        x = (1.0 - std::abs(y0)) * (x0 >= 0.0 ? 1 : -1);
        y = (1.0 - std::abs(x0)) * (y0 >= 0.0 ? 1 : -1);
      }
      const int sign[3] = {(i == 0 || i == R - 1) && z < 0.0 ? 0 : (x > 0) - (x < 0),
                           (j == 0 || j == R - 1) && z < 0.0 ? 0 : (y > 0) - (y < 0),
                           (z > 0) - (z < 0)};
      // The furthest points are the corner, or the cube edge along a zero component; among
      // equals the lowest index.
      int32_t expected = -1;
      // A zero sign accepts any coordinate. In cell (0, 0) the signs are 0, 0, -1, so the whole
      // bottom face ties and its lowest-numbered vertex is expected.
      for (size_t v = 0; v < m.vertices.size() && expected < 0; ++v) {
        bool match = true;
        for (int k = 0; k < 3; ++k) match = match && (sign[k] == 0 || m.vertices[v][k] == sign[k]);
        if (match) expected = int32_t(v);
      }
      EXPECT_EQ(tables->lut[size_t(i * R + j)], expected) << "cell " << i << ", " << j;
    }
  }

  // Row v of the neighbour list runs from offsets[v] up to, but not including, offsets[v + 1];
  // hence one more offset than vertices, and a last offset equal to the list's length.
  ASSERT_EQ(tables->offsets.size(), m.vertices.size() + 1);
  EXPECT_EQ(size_t(tables->offsets.back()), tables->neighbors.size());
  for (size_t v = 0; v < m.vertices.size(); ++v) {
    const std::vector<int32_t> row(tables->neighbors.begin() + tables->offsets[v],
                                   tables->neighbors.begin() + tables->offsets[v + 1]);
    // Set iteration is ascending, so each stored row must be sorted too.
    EXPECT_EQ(row,
              std::vector<int32_t>(topology->adjacent[v].begin(), topology->adjacent[v].end()));
  }
}

TEST(ConvexSupport, LatticeOctahedronLooksUpTheAxisVertexOfDominantDirections) {
  const TriMesh m = lattice_octahedron(8);
  ASSERT_EQ(m.vertices.size(), 258u);
  const auto tables = _build_convex_support_acceleration(m.vertices, m.indices);
  ASSERT_TRUE(tables);
  constexpr int R = _CONVEX_SUPPORT_LUT_RESOLUTION;
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < R; ++j) {
      const double x0 = -1.0 + 2.0 * j / 31.0, y0 = -1.0 + 2.0 * i / 31.0;
      double d[3] = {x0, y0, 1.0 - std::abs(x0) - std::abs(y0)};
      // Same folding as in the cube test. Cell (0, 16) has x0 = 1/31 and y0 = -1 and becomes (0,
      // -30/31, -1/31), whose support point is the -y vertex.
      if (d[2] < 0.0) {
        d[0] = (1.0 - std::abs(y0)) * (x0 >= 0.0 ? 1 : -1);
        d[1] = (1.0 - std::abs(x0)) * (y0 >= 0.0 ? 1 : -1);
      }
      const rz::vec3f& chosen = m.vertices[size_t(tables->lut[size_t(i * R + j)])];
      // The octahedron's support value along d is the largest |d_k|.
      const double best = std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
      EXPECT_NEAR(d[0] * chosen[0] + d[1] * chosen[1] + d[2] * chosen[2], best, 1e-5);
      for (int k = 0; k < 3; ++k) {
        const double others = std::max(std::abs(d[(k + 1) % 3]), std::abs(d[(k + 2) % 3]));
        // Near a tie several lattice points reach almost the same value, so the exact vertex is
        // demanded only when one component leads by more than 1e-3. The value check above covers
        // every cell.
        if (std::abs(d[k]) > others + 1e-3) {
          EXPECT_EQ(chosen[k], d[k] > 0 ? 1.0f : -1.0f) << "cell " << i << ", " << j;
        }
      }
    }
  }
}

TEST(ConvexCleanup, DeduplicationKeepsFirstOccurrences) {
  const rz::vec3f p{0, 0, 0}, q{1, 0, 0}, r{0, 1, 0};
  // Without duplicates there is no result at all, rather than an unchanged copy.
  EXPECT_FALSE(deduplicate_vertices(std::vector<rz::vec3f>{p, q, r}));
  // The smallest step away from zero already makes a vertex distinct: positions are compared
  // without tolerance.
  const rz::vec3f almost_p{std::nextafter(0.0f, 1.0f), 0, 0};
  EXPECT_FALSE(deduplicate_vertices(std::vector<rz::vec3f>{p, almost_p}));
  const auto merged = deduplicate_vertices(std::vector<rz::vec3f>{p, q, p, r});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->vertices, (std::vector<rz::vec3f>{p, q, r}));
  // One entry per input vertex: the second p maps to 0, and r moves from 3 to 2 because a vertex
  // before it was dropped.
  EXPECT_EQ(merged->vertex_remap, (std::vector<int32_t>{0, 1, 0, 2}));
  // Negative zero equals zero here, so the comparison is by value and not by bit pattern.
  const auto negative_zero = deduplicate_vertices(std::vector<rz::vec3f>{p, {-0.0f, 0, 0}});
  ASSERT_TRUE(negative_zero);

  const std::vector<int32_t> remap{0, 1, 0, 2};
  // {0, 2} and {2, 0} collapse to 0-0 and vanish. {1, 3} becomes {1, 2} and its repeat is dropped,
  // while {3, 1} becomes {2, 1} and stays, since direction counts.
  EXPECT_EQ(
      remap_collision_edges(
          std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 3}, {2, 0}, {3, 1}, {1, 3}}, remap),
      (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {2, 1}}));
  EXPECT_TRUE(
      remap_collision_edges(std::vector<std::pair<int32_t, int32_t>>{{0, 2}}, remap).empty());
}

TEST(ConvexCleanup, MeshCopyMergesPositionsAndKeepsMassProperties) {
  const auto distinct = Mesh::create_box(1.0f, 1.0f, 1.0f, false);
  // With nothing to merge the same mesh object comes back, not a copy.
  EXPECT_EQ(_deduplicate_convex_collision_mesh(distinct), distinct);

  // Each box face has its own four corners: 24 vertices at 8 positions.
  const auto faceted = Mesh::create_box(0.5f, 1.0f, 1.5f, true);
  ASSERT_EQ(faceted->vertices().size(), 24u);
  // Values set by hand, so that the checks below can tell a carried-over property from a freshly
  // computed one.
  faceted->maxhullvert = 12;
  faceted->mass = 42.0f;
  faceted->collision_edges = std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {0, 1}};
  const auto merged = _deduplicate_convex_collision_mesh(faceted);
  ASSERT_NE(merged, faceted);
  EXPECT_EQ(merged->vertices().size(), 8u);
  EXPECT_EQ(merged->indices().size(), faceted->indices().size());
  // Vertex numbers may change, but each triangle corner must keep its position and its place in
  // the index list.
  for (size_t i = 0; i < merged->indices().size(); ++i) {
    EXPECT_EQ(merged->vertices()[size_t(merged->indices()[i])],
              faceted->vertices()[size_t(faceted->indices()[i])]);
  }
  EXPECT_EQ(merged->vertices()[0], faceted->vertices()[0]);
  EXPECT_EQ(merged->maxhullvert, 12);
  EXPECT_EQ(merged->mass, 42.0f);
  EXPECT_EQ(merged->inertia, faceted->inertia);
  ASSERT_TRUE(merged->collision_edges);
  EXPECT_EQ(merged->collision_edges->size(), 1u);
  EXPECT_EQ(faceted->vertices().size(), 24u);  // the source is not changed
  // Merging is what closes the mesh: faces with their own corners share no vertex number, while
  // the merged box yields the same 18 edges as the cube above.
  const auto topology = _convex_hull_adjacency(merged->vertices(), merged->indices());
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->edges.size(), 18u);
}

TEST(ConvexCleanup, InteriorPointIsTheSolidCentroid) {
  TriMesh box = cube();
  // A unit cube centred on (1, 2, 3).
  for (rz::vec3f& v : box.vertices) v = v * 0.5f + rz::vec3f(1.0f, 2.0f, 3.0f);
  const rz::vec3d centre = _convex_hull_interior_point(box.vertices, box.indices);
  EXPECT_NEAR(centre[0], 1.0, 1e-12);
  EXPECT_NEAR(centre[1], 2.0, 1e-12);
  EXPECT_NEAR(centre[2], 3.0, 1e-12);

  // A pyramid's vertex mean (z = 0.6) is not its centroid.
  const std::vector<rz::vec3f> pyramid{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 1, 3}};
  const std::vector<int32_t> faces{0, 2, 1, 0, 3, 2, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
  const rz::vec3d apex_quarter = _convex_hull_interior_point(pyramid, faces);
  EXPECT_NEAR(apex_quarter[2], 0.75, 1e-12);  // a pyramid's centroid is a quarter of its height

  const std::vector<rz::vec3f> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // One flat triangle encloses no volume, so the mean of the vertices is returned. Missing indices
  // and an incomplete triangle give the same fallback instead of an error.
  const rz::vec3d mean = _convex_hull_interior_point(flat, std::vector<int32_t>{0, 1, 2});
  EXPECT_NEAR(mean[0], 1.0 / 3.0, 1e-12);
  EXPECT_EQ(_convex_hull_interior_point(flat, std::nullopt)[1], mean[1]);
  EXPECT_EQ(_convex_hull_interior_point(flat, std::vector<int32_t>{0, 1})[1], mean[1]);
}

}  // namespace
}  // namespace rirura
