#include "app/scene/direct_world_content.h"

#include <algorithm>
#include <map>
#include <memory>

#include "app/logging.h"
#include "app/scene/mesh_utils.h"

namespace yarvel::app::scene {
namespace {

// Turns the capsule mesh's Y axis into the geom's Z axis.
const QQuaternion kYToZ(0.70710683f, 0.70710677f, 0.0f, 0.0f);

MeshData meshFromTriangles(int id, const world::MuJoCoWorld::Triangles& triangles) {
  MeshData mesh;
  mesh.name = "mesh" + std::to_string(id);
  for (size_t i = 0; i < triangles.positions.size(); ++i) {
    const auto& p = triangles.positions[i];
    const auto& n = triangles.normals[i];
    mesh.positions.emplace_back(p[0], p[1], p[2]);
    mesh.normals.emplace_back(n[0], n[1], n[2]);
    mesh.indices.push_back(static_cast<uint32_t>(i));
  }
  return mesh;
}

std::shared_ptr<const MeshData> shared(MeshData mesh) {
  return std::make_shared<const MeshData>(std::move(mesh));
}

}  // namespace

bool drawsGeom(const mjModel* model, int g, const GeomEntityOptions& options) {
  const auto type = static_cast<GeomType>(model->geom_type[g]);
  if (type == GeomType::plane) return true;
  if (options.planesOnly) return false;
  if (options.preparedRobot) {
    return type == GeomType::mesh && model->geom_contype[g] == 0 && model->geom_conaffinity[g] == 0;
  }
  return model->geom_group[g] <= (options.collisionGeoms ? 3 : 2);
}

EntityMaterial geomMaterial(const world::MuJoCoWorld& world, int g, const QImage& checker) {
  const bool plane = static_cast<GeomType>(world.model()->geom_type[g]) == GeomType::plane;
  std::array<float, 4> rgba =
      plane ? std::array<float, 4>{0.22f, 0.27f, 0.33f, 1.0f} : world.geomRGBA(g);
  EntityMaterial material;
  material.baseColor =
      QColor::fromRgbF(std::clamp(rgba[0], 0.0f, 1.0f), std::clamp(rgba[1], 0.0f, 1.0f),
                       std::clamp(rgba[2], 0.0f, 1.0f));
  material.opacity = std::clamp(std::max(rgba[3], 0.05f), 0.0f, 1.0f);
  material.roughness = 0.55f;
  if (plane && !checker.isNull()) checkerGround(material, checker);
  return material;
}

void checkerGround(EntityMaterial& material, const QImage& checker) {
  material.baseColor = Qt::white;
  material.roughness = 0.9f;
  material.texture = checker;
  material.uvScale = 100;
}

SceneEntity* makeFloorEntity(const QImage& checker, QObject* owner, const QVector3D& top) {
  EntityMaterial material;
  if (!checker.isNull()) checkerGround(material, checker);
  auto* floor = new SceneEntity(QStringLiteral("yarvel_floor"), shared(boxMesh({200, 200, 0.002f})),
                                QQuaternion(), material, owner);
  placeFloor(*floor, top);
  return floor;
}

void placeFloor(SceneEntity& floor, const QVector3D& top) {
  floor.setPose(top - QVector3D(0, 0, 0.001f), QQuaternion());
}

std::vector<SceneEntity*> buildGeomEntities(const world::MuJoCoWorld& world,
                                            const GeomEntityOptions& options, const QImage& checker,
                                            QObject* owner) {
  const mjModel* model = world.model();
  std::vector<SceneEntity*> entities;
  std::map<int, std::shared_ptr<const MeshData>> meshCache;
  for (int g = 0; g < model->ngeom; ++g) {
    if (!drawsGeom(model, g, options)) continue;
    const mjtNum* s = model->geom_size + 3 * g;
    const float s0 = static_cast<float>(s[0]), s1 = static_cast<float>(s[1]),
                s2 = static_cast<float>(s[2]);
    std::shared_ptr<const MeshData> mesh;
    QQuaternion meshRotation;
    switch (static_cast<GeomType>(model->geom_type[g])) {
      case GeomType::plane:
        mesh = shared(boxMesh({200, 200, 0.002f}));
        break;
      case GeomType::sphere:
        mesh = shared(sphereMesh(s0));
        break;
      case GeomType::capsule:
      case GeomType::cylinder:
        mesh = shared(capsuleMesh(s0, s1, 24, 8));
        meshRotation = kYToZ;
        break;
      case GeomType::box:
        mesh = shared(boxMesh({2 * s0, 2 * s1, 2 * s2}));
        break;
      case GeomType::mesh: {
        const int id = model->geom_dataid[g];
        if (auto cached = meshCache.find(id); cached != meshCache.end()) {
          mesh = cached->second;
          break;
        }
        const auto triangles = world.meshTriangles(id, options.preparedRobot);
        if (triangles.positions.empty()) {
          qCWarning(lcScene) << "[mesh] MuJoCo mesh" << id << "has no triangles; geom" << g
                             << "is not drawn";
          break;
        }
        mesh = shared(meshFromTriangles(id, triangles));
        meshCache[id] = mesh;
        break;
      }
      default:
        break;
    }
    if (!mesh) continue;
    const char* geomName = mj_id2name(model, mjOBJ_GEOM, g);
    const QString name = geomName ? QString::fromUtf8(geomName) : QStringLiteral("geom%1").arg(g);
    auto* entity =
        new SceneEntity(name, mesh, meshRotation, geomMaterial(world, g, checker), owner);
    entity->geom = g;
    entity->body = model->geom_bodyid[g];
    entities.push_back(entity);
  }
  return entities;
}

}  // namespace yarvel::app::scene
