#pragma once
// The procedural arena shown when the engine's reply carries a playground: a raised sand disc
// with an orange rim, a ramp down to concrete ground, a ring of lettering, four backdrop walls,
// a sky dome and the playground's obstacles. It draws only; the engine owns the collision shapes.
// Every pattern is generated in code from fixed seeds, so every arena looks the same everywhere.
// All pieces are in the arena's frame (metres, Z up, ground top at z = 0). Main thread only.

#include <QObject>
#include <QString>
#include <vector>

#include "app/scene/scene_entity.h"
#include "app/world/scene_info.h"

namespace yarvel::app::scene {

class PlaygroundSet : public QObject {
  Q_OBJECT

 public:
  // The arena's root, named `floorName`, holding its pieces in drawing order.
  static PlaygroundSet* make(float radius, float height, float bevel,
                             const std::vector<world::info::PlaygroundPart>& parts,
                             const QString& floorName, QObject* parent = nullptr);
  // The ground's material, shared by every arena of the process.
  static const EntityMaterial& concrete();

  // Every drawn piece, in the order it was added.
  const std::vector<SceneEntity*>& pieces() const { return pieces_; }

  // The entity of one obstacle, or null for a part that cannot be drawn.
  static SceneEntity* entity(const world::info::PlaygroundPart& part, QObject* parent);
  static MeshData disc(float radius, float z, float uvScale);
  // A band of 96 segments from (inner, innerZ) out to (outer, outerZ), shaded as falling outward.
  static MeshData ringBand(float inner, float innerZ, float outer, float outerZ);
  static MeshData flatRing(float inner, float outer, float z);
  static MeshData skyDome(float radius);
  static MeshData wedge(float run, float width, float rise);
  // A square noise pattern of `size` pixels around the colour `base` (0…255 per channel).
  static QImage texture(int size, const QColor& base, float blotch, float grain, float seam);

 private:
  explicit PlaygroundSet(QObject* parent) : QObject(parent) {}
  SceneEntity* add(const QString& name, MeshData mesh, const EntityMaterial& material,
                   const QVector3D& position = {}, const QQuaternion& rotation = {});
  void addBackdrop();

  std::vector<SceneEntity*> pieces_;
};

}  // namespace yarvel::app::scene
