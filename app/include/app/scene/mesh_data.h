#pragma once
// CPU-side triangle mesh: what a 3D entity draws and what picking tests rays against.

#include <QVector2D>
#include <QVector3D>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::app::scene {

struct MeshData {
  std::string name;
  std::vector<QVector3D> positions;
  std::vector<QVector3D> normals;
  std::vector<QVector2D> uvs;  // empty, or one per position
  std::vector<QVector3D> tangents;    // empty, or one per position, with as many bitangents
  std::vector<QVector3D> bitangents;
  std::vector<uint32_t> indices;

  QVector3D boundsMin() const;
  QVector3D boundsMax() const;
  // Distance along the ray (in the mesh's own frame) to the nearest triangle hit, if any.
  std::optional<float> intersect(const QVector3D& origin, const QVector3D& direction) const;
};

}  // namespace yarvel::app::scene
