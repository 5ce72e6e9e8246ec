#include "app/view/mesh_geometry.h"

#include <cstring>

namespace yarvel::app::view {

MeshGeometry::MeshGeometry(const scene::MeshData& mesh, QQuick3DObject* parent)
    : QQuick3DGeometry(parent) {
  const bool textured = mesh.uvs.size() == mesh.positions.size() && !mesh.uvs.empty();
  const bool tangents = !mesh.tangents.empty() && mesh.tangents.size() == mesh.positions.size() &&
                        mesh.bitangents.size() == mesh.positions.size();
  const int floats = (textured ? 8 : 6) + (tangents ? 6 : 0);
  QByteArray vertices(static_cast<qsizetype>(mesh.positions.size() * floats * sizeof(float)),
                      Qt::Uninitialized);
  float* out = reinterpret_cast<float*>(vertices.data());
  for (size_t i = 0; i < mesh.positions.size(); ++i) {
    const QVector3D& p = mesh.positions[i];
    const QVector3D& n = mesh.normals[i];
    *out++ = p.x(), *out++ = p.y(), *out++ = p.z();
    *out++ = n.x(), *out++ = n.y(), *out++ = n.z();
    if (textured) *out++ = mesh.uvs[i].x(), *out++ = mesh.uvs[i].y();
    if (tangents) {
      const QVector3D& t = mesh.tangents[i];
      const QVector3D& b = mesh.bitangents[i];
      *out++ = t.x(), *out++ = t.y(), *out++ = t.z();
      *out++ = b.x(), *out++ = b.y(), *out++ = b.z();
    }
  }
  QByteArray indices(static_cast<qsizetype>(mesh.indices.size() * sizeof(uint32_t)),
                     Qt::Uninitialized);
  std::memcpy(indices.data(), mesh.indices.data(), indices.size());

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
  setBounds(mesh.boundsMin(), mesh.boundsMax());
}

}  // namespace yarvel::app::view
