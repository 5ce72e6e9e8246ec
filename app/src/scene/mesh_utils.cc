#include "app/scene/mesh_utils.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace yarvel::app::scene {
namespace {

struct ProfileRow {
  float y;
  float rho;
  float ny;
};

// Rows of vertices around the Y axis, joined pairwise into quads of two triangles.
MeshData revolve(const std::string& name, const std::vector<ProfileRow>& rows, int segments) {
  MeshData mesh;
  mesh.name = name;
  const float pi = std::numbers::pi_v<float>;
  for (const auto& row : rows) {
    for (int m = 0; m <= segments; ++m) {
      const float phi = m * 2 * pi / segments;
      mesh.positions.emplace_back(row.rho * std::cos(phi), row.y, row.rho * std::sin(phi));
      const float s = std::sqrt(std::max(0.0f, 1 - row.ny * row.ny));
      mesh.normals.push_back(
          QVector3D(s * std::cos(phi) + 1e-6f, row.ny + 1e-6f, s * std::sin(phi) + 1e-6f)
              .normalized());
    }
  }
  const uint32_t stride = segments + 1;
  for (uint32_t o = 0; o + 1 < rows.size(); ++o) {
    for (uint32_t m = 0; m < static_cast<uint32_t>(segments); ++m) {
      const uint32_t a = o * stride + m;
      const uint32_t b = a + stride;
      mesh.indices.insert(mesh.indices.end(), {a, a + 1, b, a + 1, b + 1, b});
    }
  }
  return mesh;
}

}  // namespace

MeshData capsuleMesh(float radius, float halfHeight, int segments, int rings) {
  const float pi = std::numbers::pi_v<float>;
  std::vector<ProfileRow> rows;
  for (int i = 0; i <= rings; ++i) {
    const float theta = (1 - static_cast<float>(i) / rings) * pi / 2;
    rows.push_back(
        {halfHeight + radius * std::sin(theta), radius * std::cos(theta), std::sin(theta)});
  }
  for (int k = 0; k <= rings; ++k) {
    const float theta = -k * (pi / 2) / rings;
    rows.push_back(
        {radius * std::sin(theta) - halfHeight, radius * std::cos(theta), std::sin(theta)});
  }
  return revolve("capsule", rows, segments);
}

MeshData cylinderMesh(float radius, float height, int segments) {
  const float h = height / 2;
  // Caps and side meet in rows of equal positions, so each face keeps its own normals.
  return revolve(
      "cylinder",
      {{h, 0, 1}, {h, radius, 1}, {h, radius, 0}, {-h, radius, 0}, {-h, radius, -1}, {-h, 0, -1}},
      segments);
}

MeshData sphereMesh(float radius, int segments, int rings) {
  const float pi = std::numbers::pi_v<float>;
  std::vector<ProfileRow> rows;
  for (int i = 0; i <= rings; ++i) {
    const float theta = pi / 2 - pi * i / rings;
    rows.push_back({radius * std::sin(theta), radius * std::cos(theta), std::sin(theta)});
  }
  return revolve("sphere", rows, segments);
}

MeshData boxMesh(const QVector3D& size) {
  MeshData mesh;
  mesh.name = "box";
  const QVector3D h = size / 2;
  // Each face: its normal and two in-plane axes (u, v) with u × v = normal.
  const struct {
    QVector3D n, u, v;
  } faces[] = {
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
  };
  for (const auto& f : faces) {
    const uint32_t base = mesh.positions.size();
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners) {
      const QVector3D p = f.n + f.u * c[0] + f.v * c[1];
      mesh.positions.emplace_back(p.x() * h.x(), p.y() * h.y(), p.z() * h.z());
      mesh.normals.push_back(f.n);
      mesh.uvs.emplace_back((c[0] + 1) / 2, (c[1] + 1) / 2);
    }
    mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  return mesh;
}

}  // namespace yarvel::app::scene
