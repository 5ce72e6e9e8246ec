#include "app/scene/mesh_geometry.h"

#include <cstring>

namespace yarvel::app::scene {

MeshGeometry::MeshGeometry(std::shared_ptr<const MeshData> mesh, QQuick3DObject* parent)
    : QQuick3DGeometry(parent), mesh_(std::move(mesh)) {
  const bool textured = mesh_->uvs.size() == mesh_->positions.size() && !mesh_->uvs.empty();
  const bool tangents = !mesh_->tangents.empty() &&
                        mesh_->tangents.size() == mesh_->positions.size() &&
                        mesh_->bitangents.size() == mesh_->positions.size();
  const int floats = (textured ? 8 : 6) + (tangents ? 6 : 0);
  QByteArray vertices(static_cast<qsizetype>(mesh_->positions.size() * floats * sizeof(float)),
                      Qt::Uninitialized);
  float* out = reinterpret_cast<float*>(vertices.data());
  for (size_t i = 0; i < mesh_->positions.size(); ++i) {
    const QVector3D& p = mesh_->positions[i];
    const QVector3D& n = mesh_->normals[i];
    *out++ = p.x(), *out++ = p.y(), *out++ = p.z();
    *out++ = n.x(), *out++ = n.y(), *out++ = n.z();
    if (textured) *out++ = mesh_->uvs[i].x(), *out++ = mesh_->uvs[i].y();
    if (tangents) {
      const QVector3D& t = mesh_->tangents[i];
      const QVector3D& b = mesh_->bitangents[i];
      *out++ = t.x(), *out++ = t.y(), *out++ = t.z();
      *out++ = b.x(), *out++ = b.y(), *out++ = b.z();
    }
  }
  QByteArray indices(static_cast<qsizetype>(mesh_->indices.size() * sizeof(uint32_t)),
                     Qt::Uninitialized);
  std::memcpy(indices.data(), mesh_->indices.data(), indices.size());

  setVertexData(vertices);
  setIndexData(indices);
  setStride(floats * sizeof(float));
  setPrimitiveType(PrimitiveType::Triangles);
  addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
  addAttribute(Attribute::NormalSemantic, 3 * sizeof(float), Attribute::F32Type);
  if (textured) addAttribute(Attribute::TexCoord0Semantic, 6 * sizeof(float), Attribute::F32Type);
  if (tangents) {
    const int at = textured ? 8 : 6;
    addAttribute(Attribute::TangentSemantic, at * sizeof(float), Attribute::F32Type);
    addAttribute(Attribute::BinormalSemantic, (at + 3) * sizeof(float), Attribute::F32Type);
  }
  addAttribute(Attribute::IndexSemantic, 0, Attribute::U32Type);
  setBounds(mesh_->boundsMin(), mesh_->boundsMax());
}

}  // namespace yarvel::app::scene
