/*
 * Builds the geometry of a round bevelled platform and of a ramp, and the records of the loose
 * props, from plain numbers. Each mesh function lays out its vertices in a fixed order and then
 * writes faces that index them, so the two parts must change together. The layout for the scene
 * wraps these functions in callbacks that build their data when called and turn meshes into
 * matrices. Nothing here is modified between calls; dimensions come from the arguments or from the
 * default platform.
 */
#include "playground/playground.h"

#include <cmath>
#include <numbers>

namespace yarvel::engine::playground {

namespace {

// The record keeps keys in insertion order, so optional keys that layout adds afterwards come
// last.
Json prop(const char* name, const char* shape, double size, double mass, Json p, Json color) {
  return {{"name", name}, {"shape", shape}, {"size", size}, {"mass", mass}, {"p", std::move(p)},
          {"color", std::move(color)}};
}

// Row i stays vertex i, so the face indices remain valid without any remapping. An empty mesh
// gives matrices of 0 rows and 3 columns.
std::pair<scene::Points, scene::Triangles> as_rows(const Mesh& m) {
  scene::Points v(Eigen::Index(m.vertices.size()), 3);
  for (size_t i = 0; i < m.vertices.size(); ++i)
    for (int c = 0; c < 3; ++c) v(Eigen::Index(i), c) = m.vertices[i][size_t(c)];
  scene::Triangles f(Eigen::Index(m.faces.size()), 3);
  for (size_t i = 0; i < m.faces.size(); ++i)
    for (int c = 0; c < 3; ++c) f(Eigen::Index(i), c) = m.faces[i][size_t(c)];
  return {std::move(v), std::move(f)};
}

}  // namespace

std::pair<Json, Json> layout(const Json& platform) {
  Json objects = Json::array();
  // The z of each prop is the platform's top itself, with no half size added. A missing "height"
  // raises out_of_range.
  const auto height = [&] { return platform.at("height").get<double>(); };
  Json cube = prop("wooden cube", "box", 0.14, 2.0, {-0.55, 1.1, height()}, {0.78, 0.56, 0.34});
  cube["rough"] = 0.75;
  objects.push_back(std::move(cube));
  Json ball = prop("metal ball", "sphere", 0.15, 6.0, {-1.05, 0.5, height()}, {0.74, 0.75, 0.78});
  ball["rough"] = 0.28;
  ball["metal"] = 0.9;
  objects.push_back(std::move(ball));
  objects.push_back(prop("orange ball", "sphere", 0.125, 0.5, {0.1, 1.0, height()}, {0.98, 0.5, 0.14}));
  return {Json::array(), std::move(objects)};
}

Mesh platform_mesh(const Json& p) {
  const int n = p.at("segments").get<int>();
  const double r = p.at("radius").get<double>(), h = p.at("height").get<double>();
  // The foot is wider than the top by the bevel: 1.5 + 0.22 = 1.72 for the default platform.
  const double rb = p.at("radius").get<double>() + p.at("bevel").get<double>();
  Mesh m;
  // The top ring takes indices 0 to n - 1 and the foot n to 2n - 1, so vertices i and n + i share
  // an angle.
  for (int ring = 0; ring < 2; ++ring)
    for (int i = 0; i < n; ++i) {
      const double t = 2 * std::numbers::pi * i / n;
      const double radius = ring == 0 ? r : rb;
      m.vertices.push_back({float(radius * std::cos(t)), float(radius * std::sin(t)), float(ring == 0 ? h : 0.0)});
    }
  m.vertices.push_back({0.0f, 0.0f, float(h)});
  m.vertices.push_back({0.0f, 0.0f, 0.0f});
  const int ct = 2 * n, cb = 2 * n + 1;
  for (int i = 0; i < n; ++i) {
    // The last segment wraps to vertex 0 and closes the ring: with n = 48, i = 47 gives j = 0.
    // With n = 0 the loop body never runs, so there is no division by zero.
    const int j = (i + 1) % n;
    m.faces.push_back({ct, i, j});
    m.faces.push_back({cb, n + j, n + i});
    // The rim's quad is split along the diagonal from i to n + j; both triangles must use that
    // same diagonal.
    m.faces.push_back({i, n + i, n + j});
    m.faces.push_back({i, n + j, j});
  }
  return m;
}

Mesh wedge_mesh(double run, double width, double rise) {
  // Vertices 0 to 3 are the foot and 4 and 5 the raised edge at x1. The faces come in pairs: base,
  // two sides, back wall, slope. They face outward for positive run, width and rise.
  const auto x0 = float(-run / 2), x1 = float(run / 2), w = float(width / 2), top = float(rise);
  return {{{x0, -w, 0}, {x1, -w, 0}, {x1, w, 0}, {x0, w, 0}, {x1, -w, top}, {x1, w, top}},
          {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {3, 5, 2}, {1, 2, 5}, {1, 5, 4}, {0, 4, 5}, {0, 5, 3}}};
}

bool on_platform(double x, double y, const Json& platform) {
  return scene::on_platform(platform, x, y);
}

scene::PlaygroundLayout playground_layout() {
  scene::PlaygroundLayout pg;
  pg.platform = PLATFORM;
  // The nested call uses the default platform, the same one stored in the line above.
  pg.platform_mesh = [] { return as_rows(platform_mesh()); };
  pg.layout = [] { return layout(); };
  pg.wedge_mesh = [](double run, double width, double rise) { return as_rows(wedge_mesh(run, width, rise)); };
  return pg;
}

}  // namespace yarvel::engine::playground
