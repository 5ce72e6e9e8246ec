#pragma once
// A MeshData handed to Qt Quick 3D as custom geometry (positions, normals, texture coordinates).

#include <QQuick3DGeometry>
#include <memory>

#include "app/scene/mesh_data.h"

namespace yarvel::app::scene {

class MeshGeometry : public QQuick3DGeometry {
  Q_OBJECT
 public:
  explicit MeshGeometry(std::shared_ptr<const MeshData> mesh, QQuick3DObject* parent = nullptr);
  const MeshData& mesh() const { return *mesh_; }
  std::shared_ptr<const MeshData> sharedMesh() const { return mesh_; }

 private:
  std::shared_ptr<const MeshData> mesh_;
};

}  // namespace yarvel::app::scene
