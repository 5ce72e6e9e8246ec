#pragma once
// The 3D entities of the direct MuJoCo world's geoms (meshes, colours and the ground checker),
// and the floor of the native-replay and engine worlds.

#include <QImage>
#include <QObject>
#include <vector>

#include "app/scene/scene_entity.h"
#include "app/world/mujoco_world.h"

namespace yarvel::app::scene {

struct GeomEntityOptions {
  bool planesOnly = false;
  // Setups built from a prepared robot draw only their visual-only meshes, double-sided.
  bool preparedRobot = false;
  // Models without visual geoms show their collision geoms (group 3) as well.
  bool collisionGeoms = false;
};

// MuJoCo geom types this world draws (MuJoCo's numbering).
enum class GeomType {
  plane = 0,
  hfield = 1,
  sphere = 2,
  capsule = 3,
  ellipsoid = 4,
  cylinder = 5,
  box = 6,
  mesh = 7,
  sdf = 8
};

// Whether geom g is drawn under the options.
bool drawsGeom(const mjModel* model, int g, const GeomEntityOptions& options);
// The material of geom g: its colour (alpha at least 0.05), or the checker for a plane.
EntityMaterial geomMaterial(const world::MuJoCoWorld& world, int g, const QImage& checker);

// The checker's ground material: white under the checker, repeated every 2 m of a 200 m floor.
void checkerGround(EntityMaterial& material, const QImage& checker);
// The 200 m × 200 m × 2 mm floor "yarvel_floor" centred under `top` with its top face there, for
// worlds whose model has no ground of its own.
SceneEntity* makeFloorEntity(const QImage& checker, QObject* owner, const QVector3D& top = {});
// Moves a floor made above so that its top face is centred on `top`.
void placeFloor(SceneEntity& floor, const QVector3D& top);

// One entity per drawn geom, in geom order, owned by `owner`; geoms of one mesh share it.
std::vector<SceneEntity*> buildGeomEntities(const world::MuJoCoWorld& world,
                                            const GeomEntityOptions& options, const QImage& checker,
                                            QObject* owner);

}  // namespace yarvel::app::scene
