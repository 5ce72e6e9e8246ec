/*
 * Feeds a deformable's simulated vertices to Qt Quick 3D as one interleaved buffer. The
 * constructor fixes layout, buffer size and indices, then uploads once, because the signals it
 * connects report later changes only. After that, vertex and bounds changes are uploaded
 * separately.
 */
#include "app/view/deformable_geometry.h"

#include <cstring>

namespace yarvel::app::view {
namespace {

// A surface draws its position-and-normal buffer as it is; grains keep their normals and
// texture coordinates apart, and Qt Quick 3D takes one interleaved buffer.
constexpr int kSurfaceFloats = 6;
// Position 3, normal 3 and texture coordinates 2, so a grain vertex takes 32 bytes and a surface
// vertex 24.
constexpr int kGrainFloats = 8;

}  // namespace

DeformableGeometry::DeformableGeometry(const scene::DeformableRenderer& renderer,
                                       QQuick3DObject* parent)
    : QQuick3DGeometry(parent), renderer_(&renderer) {
  const bool surface = renderer.cloth();
  const int floats = surface ? kSurfaceFloats : kGrainFloats;
  // Sized once here; the uploads copy without a size check, so the renderer's vertex count must
  // not grow afterwards.
  vertices_.fill(0, static_cast<qsizetype>(renderer.vertexCount() * floats * sizeof(float)));
  setStride(floats * static_cast<int>(sizeof(float)));
  setPrimitiveType(PrimitiveType::Triangles);
  addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
  addAttribute(Attribute::NormalSemantic, 3 * sizeof(float), Attribute::F32Type);
  if (!surface) addAttribute(Attribute::TexCoord0Semantic, 6 * sizeof(float), Attribute::F32Type);
  addAttribute(Attribute::IndexSemantic, 0, Attribute::U32Type);
  const std::vector<uint32_t>& indices = renderer.indices();
  // This QByteArray constructor copies the data, so the geometry does not depend on the renderer's
  // index vector afterwards.
  setIndexData(QByteArray(reinterpret_cast<const char*>(indices.data()),
                          static_cast<qsizetype>(indices.size() * sizeof(uint32_t))));
  uploadVertices();
  uploadBounds();
  connect(&renderer, &scene::DeformableRenderer::verticesChanged, this,
          &DeformableGeometry::uploadVertices);
  connect(&renderer, &scene::DeformableRenderer::partsChanged, this,
          &DeformableGeometry::uploadBounds);
}

void DeformableGeometry::uploadVertices() {
  if (!renderer_) return;
  const std::vector<float>& positions = renderer_->buffer0();
  float* out = reinterpret_cast<float*>(vertices_.data());  // detaches from the last upload
  if (renderer_->cloth()) {
    // Works as a single copy because buffer0 already holds position and normal side by side for
    // cloth.
    std::memcpy(out, positions.data(), positions.size() * sizeof(float));
  } else {
    const std::vector<float>& attributes = renderer_->buffer1();
    for (int64_t v = 0; v < renderer_->vertexCount(); ++v) {
      std::memcpy(out + kGrainFloats * v, positions.data() + 3 * v, 3 * sizeof(float));
      // Each group of 5 attributes is a normal followed by texture coordinates, landing at float
      // offsets 3 and 6 as declared in the constructor.
      std::memcpy(out + kGrainFloats * v + 3, attributes.data() + 5 * v, 5 * sizeof(float));
    }
  }
  setVertexData(vertices_);
  update();
}

void DeformableGeometry::uploadBounds() {
  if (!renderer_) return;
  setBounds(renderer_->partBounds().min, renderer_->partBounds().max);
  update();
}

}  // namespace yarvel::app::view
