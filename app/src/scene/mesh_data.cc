#include "app/scene/mesh_data.h"

#include <algorithm>
#include <limits>

namespace yarvel::app::scene {

QVector3D MeshData::boundsMin() const {
  QVector3D low(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                std::numeric_limits<float>::max());
  for (const auto& p : positions) {
    low = QVector3D(std::min(low.x(), p.x()), std::min(low.y(), p.y()), std::min(low.z(), p.z()));
  }
  return positions.empty() ? QVector3D() : low;
}

QVector3D MeshData::boundsMax() const {
  QVector3D high(std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                 std::numeric_limits<float>::lowest());
  for (const auto& p : positions) {
    high =
        QVector3D(std::max(high.x(), p.x()), std::max(high.y(), p.y()), std::max(high.z(), p.z()));
  }
  return positions.empty() ? QVector3D() : high;
}

std::optional<float> MeshData::intersect(const QVector3D& origin,
                                         const QVector3D& direction) const {
  // Möller–Trumbore over every triangle, both faces.
  constexpr float kEpsilon = 1e-9f;
  std::optional<float> nearest;
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const QVector3D& a = positions[indices[t]];
    const QVector3D e1 = positions[indices[t + 1]] - a;
    const QVector3D e2 = positions[indices[t + 2]] - a;
    const QVector3D p = QVector3D::crossProduct(direction, e2);
    const float det = QVector3D::dotProduct(e1, p);
    if (std::abs(det) < kEpsilon) continue;
    const float inv = 1.0f / det;
    const QVector3D s = origin - a;
    const float u = QVector3D::dotProduct(s, p) * inv;
    if (u < 0 || u > 1) continue;
    const QVector3D q = QVector3D::crossProduct(s, e1);
    const float v = QVector3D::dotProduct(direction, q) * inv;
    if (v < 0 || u + v > 1) continue;
    const float distance = QVector3D::dotProduct(e2, q) * inv;
    if (distance > 0 && (!nearest || distance < *nearest)) nearest = distance;
  }
  return nearest;
}

}  // namespace yarvel::app::scene
