#pragma once
// Draws one engine deformable: a cloth or soft body as a two-sided surface with smooth normals
// recomputed each frame, a grain tray as one small turned octahedron per grain. The vertex
// buffers are rewritten in place from the frame store's two position buffers; the view uploads
// them when `verticesChanged` fires. Main thread only.

#include <QImage>
#include <QObject>
#include <QVector3D>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/scene/scene_entity.h"
#include "app/world/scene_info.h"

namespace yarvel::app::scene {

// What the scene holds its deformable drawers as.
class DeformableView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual int64_t engineIndex() const = 0;
  virtual SceneEntity* entity() const = 0;
  virtual int64_t pointCount() const = 0;
  virtual std::optional<std::pair<QVector3D, QVector3D>> lastBounds() const = 0;
  // `prev` and `newest` hold 3 × pointCount floats; f ≥ 1 shows `newest` alone.
  virtual void update(const float* prev, const float* newest, float f) = 0;
};

class DeformableRenderer : public DeformableView {
  Q_OBJECT
 public:
  class BuildError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  struct Bounds {
    QVector3D min;
    QVector3D max;
  };

  // Throws BuildError "no points" or "bad cloth indices".
  explicit DeformableRenderer(const world::info::Deformable& entry, QObject* parent = nullptr);

  int64_t engineIndex() const override { return engineIndex_; }
  SceneEntity* entity() const override { return entity_; }
  int64_t pointCount() const override { return pointCount_; }
  std::optional<std::pair<QVector3D, QVector3D>> lastBounds() const override { return lastBounds_; }
  void update(const float* prev, const float* newest, float f) override;

  bool cloth() const { return cloth_; }
  int64_t vertexCount() const { return vertexCount_; }
  int64_t indexCount() const { return indexCount_; }
  // Surface: position then normal per vertex (6 floats). Grains: position (3 floats).
  const std::vector<float>& buffer0() const { return buffer0_; }
  // Grains only: normal then texture coordinate per vertex (5 floats); empty for a surface.
  const std::vector<float>& buffer1() const { return buffer1_; }
  const std::vector<uint32_t>& indices() const { return indices_; }
  // The bounds declared for the mesh's single part; refitted only when the content leaves them.
  const Bounds& partBounds() const { return partBounds_; }

  // The renderer that draws an entity, or null for any other entity.
  static DeformableRenderer* of(const SceneEntity* entity);
  static EntityMaterial material(const world::info::Deformable& entry, bool cloth);
  // The 16-texel grain texture for a colour, or a null image.
  static QImage shadeStrip(const QVector3D& rgb);

 signals:
  void verticesChanged();
  void partsChanged();

 private:
  void writeClothIndices();
  void writeGrains(float radius);
  void updateSurface(const float* prev, const float* newest, float f, QVector3D& lo, QVector3D& hi);
  void updateGrains(const float* prev, const float* newest, float f, QVector3D& lo, QVector3D& hi);
  void fitBounds(const QVector3D& lo, const QVector3D& hi);

  int64_t engineIndex_ = 0;
  bool cloth_ = false;
  int64_t pointCount_ = 0;
  int64_t vertexCount_ = 0;
  int64_t indexCount_ = 0;
  std::optional<std::pair<QVector3D, QVector3D>> lastBounds_;
  Bounds partBounds_{{-0.5F, -0.5F, -0.5F}, {0.5F, 0.5F, 0.5F}};
  std::vector<uint32_t> triangles_;
  std::vector<QVector3D> pos_;
  std::vector<QVector3D> nrm_;
  std::vector<float> offsets_;
  std::vector<float> blend_;
  std::vector<float> buffer0_;
  std::vector<float> buffer1_;
  std::vector<uint32_t> indices_;
  SceneEntity* entity_ = nullptr;
};

}  // namespace yarvel::app::scene
