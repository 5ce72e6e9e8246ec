#pragma once
// A mesh handed to Qt Quick 3D as custom geometry (positions, normals, texture coordinates and,
// when the mesh has them, tangents).

#include <QQuick3DGeometry>

#include "app/scene/mesh_data.h"

namespace yarvel::app::view {

class MeshGeometry : public QQuick3DGeometry {
  Q_OBJECT
 public:
  explicit MeshGeometry(const scene::MeshData& mesh, QQuick3DObject* parent = nullptr);
};

}  // namespace yarvel::app::view
