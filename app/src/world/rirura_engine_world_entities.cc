// The engine world's 3D entities: one list of model entities per body, made from the reply's
// visuals, with primitive meshes made here and engine meshes fetched at most once per build.
#include <QQuaternion>
#include <algorithm>

#include "app/scene/mesh_utils.h"
#include "app/scene/scene_lighting.h"
#include "app/scene/texture_library.h"
#include "app/world/render_mesh_blob.h"
#include "app/world/rirura_engine_world.h"

namespace yarvel::app::world {
namespace {

using Mesh = std::shared_ptr<const scene::MeshData>;

// Moves the mesh into shared, read-only storage, so many entities and the prepared-mesh table can
// point at one copy.
Mesh geometry(scene::MeshData mesh) {
  return std::make_shared<const scene::MeshData>(std::move(mesh));
}

bool isMesh(const QString& type) { return type == "mesh" || type == "convex_mesh"; }

// The lists a visual of this type must hold; shorter ones make no entity.
bool wellFormed(const EngineVisual& v) {
  // makeBodyEntities indexes p, q and scale without further checks, so this is what keeps those
  // reads in range. Boxes, meshes and unknown types need three scale values, a sphere one, a
  // capsule or cylinder two.
  size_t scale = 3;
  if (v.type == "sphere") scale = 1;
  if (v.type == "capsule" || v.type == "cylinder") scale = 2;
  return v.p.size() >= 3 && v.q.size() >= 4 && v.scale.size() >= scale;
}

}  // namespace

// Colour is taken from the material first, then from the visual, then from a default light grey.
// The other values fall back one by one, so a material that gives only roughness still gets the
// default metalness and full opacity.
scene::EntityMaterial RiruraEngineWorld::flatMaterial(const EngineVisual& visual) {
  const std::optional<EngineMaterial>& m = visual.material;
  std::vector<float> colour{0.7f, 0.7f, 0.72f};
  if (m && m->color) {
    colour = *m->color;
  } else if (visual.color) {
    colour = *visual.color;
  }
  scene::EntityMaterial material;
  // A short colour list is filled up from the default: {1.0} becomes 1.0, 0.7, 0.72. Alpha stays
  // at 1 because transparency is carried by opacity alone.
  material.baseColor =
      QColor::fromRgbF(colour.size() > 0 ? colour[0] : 0.7f, colour.size() > 1 ? colour[1] : 0.7f,
                       colour.size() > 2 ? colour[2] : 0.72f, 1.0f);
  material.roughness = m && m->roughness ? *m->roughness : 0.6f;
  material.metalness = m && m->metallic ? *m->metallic : 0.1f;
  // Anything from 0.999 up counts as fully opaque, and negative values become 0.
  material.opacity = m && m->opacity && *m->opacity < 0.999f ? std::max(0.0f, *m->opacity) : 1.0f;
  return material;
}

std::map<int64_t, std::vector<scene::SceneEntity*>> RiruraEngineWorld::makeBodyEntities(
    const RiruraEngineWorld* reusing, QObject* owner, scene::TextureLibrary* textures) {
  // Entries are raw pointers keyed by position in visuals_, so those of an earlier build must go
  // before new ones are added.
  visualEntities_.clear();
  reusedMeshCount_ = 0;
  std::map<int64_t, std::vector<scene::SceneEntity*>> bodies;
  std::map<int64_t, Mesh> built;
  std::vector<scene::TextureLibrary::Item> pending;
  const std::vector<EngineVisual> visuals =
      withInfo([this](const EngineInfo&) { return visuals_; });
  const int64_t engine = engineID();

  // Finds a mesh by the cheapest route: this build's index table, this world's keyed meshes, those
  // of the reused world, and last a fetch from the engine. If three visuals share index 4 and its
  // key is known to the reused world, the first raises reusedMeshCount_ to 1 and the other two hit
  // the index table without counting.
  auto resolve = [&](int64_t index, const std::optional<QString>& key) {
    Mesh mesh;
    if (const auto found = built.find(index); found != built.end()) {
      mesh = found->second;
    } else if (key && preparedMeshes_.count(*key)) {
      mesh = preparedMeshes_.at(*key);
      ++reusedMeshCount_;
    } else if (key && reusing && reusing->preparedMeshes_.count(*key)) {
      mesh = reusing->preparedMeshes_.at(*key);
      ++reusedMeshCount_;
    } else {
      mesh = geometry(decodeRenderMeshBlob(calls_->meshData(index, engine)));
    }
    built[index] = mesh;
    // Borrowed meshes are stored here too, so a later world that reuses this one finds them
    // without needing the older world.
    if (key) preparedMeshes_[*key] = mesh;
    return mesh;
  };

  for (size_t i = 0; i < visuals.size(); ++i) {
    const EngineVisual& v = visuals[i];
    // Skipped visuals still use up their index, which keeps the keys of visualEntities_ in step
    // with visuals_.
    if (!wellFormed(v)) continue;
    Mesh mesh;
    if (isMesh(v.type)) {
      if (!v.mesh) continue;
      mesh = resolve(*v.mesh, v.resource_key);
    } else if (v.type == "box") {
      // Scale is doubled on each axis: {0.5, 0.2, 0.1} asks for a box of 1.0 by 0.4 by 0.2.
      mesh = geometry(scene::boxMesh(QVector3D(2 * v.scale[0], 2 * v.scale[1], 2 * v.scale[2])));
    } else if (v.type == "sphere") {
      mesh = geometry(scene::sphereMesh(v.scale[0]));
    } else if (v.type == "capsule") {
      mesh = geometry(scene::capsuleMesh(v.scale[0], v.scale[1], 24, 8));
    } else if (v.type == "cylinder") {
      mesh = geometry(scene::cylinderMesh(v.scale[0], 2 * v.scale[1]));
    } else {
      continue;
    }
    // QQuaternion takes the scalar first, while v.q holds x, y, z, w.
    QQuaternion rotation(v.q[3], v.q[0], v.q[1], v.q[2]);
    if (v.type == "capsule" || v.type == "cylinder") {
      // The generated shapes stand on Y, the engine's on Z.
      rotation = rotation * QQuaternion(0.70710677f, 0.70710677f, 0, 0);
    }
    // Meshes are shared across entities and rebuilds.
    auto* entity = new scene::SceneEntity(QStringLiteral("yarvel_visual_%1").arg(i), mesh, rotation,
                                          flatMaterial(v), owner);
    // Primitives were already built at their size, so only engine meshes are scaled here.
    entity->setMeshOffset(
        QVector3D(v.p[0], v.p[1], v.p[2]),
        isMesh(v.type) ? QVector3D(v.scale[0], v.scale[1], v.scale[2]) : QVector3D(1, 1, 1));
    entity->body = static_cast<int>(v.body);
    visualEntities_[static_cast<int64_t>(i)] = entity;
    // Without texture coordinates an image cannot be laid on the mesh, so such a visual keeps its
    // flat material.
    const bool texcoords = isMesh(v.type) && !mesh->uvs.empty();
    if (texcoords && v.material && v.material->textures && !v.material->textures->empty()) {
      pending.emplace_back(entity, *v.material);
    }
    bodies[v.body].push_back(entity);
  }
  if (!pending.empty() && textures) textures->apply(std::move(pending));
  return bodies;
}

// Works on the entities of the last makeBodyEntities call, which must still be alive. Shell shapes
// stop casting shadows only under the neutral preset with neither azimuth nor elevation set; a
// later call with other lighting turns the shadows back on.
void RiruraEngineWorld::applyScannedShellLighting(const scene::SceneLighting& lighting) {
  const std::vector<int64_t> shell = withInfo([](const EngineInfo& i) {
    return i.scene && i.scene->shell_shapes ? *i.scene->shell_shapes : std::vector<int64_t>{};
  });
  if (shell.empty()) return;
  const bool castsShadow = lighting.preset != scene::SceneLighting::Preset::neutral ||
                           lighting.azimuth.has_value() || lighting.elevation.has_value();
  const std::vector<EngineVisual> visuals =
      withInfo([this](const EngineInfo&) { return visuals_; });
  for (size_t i = 0; i < visuals.size(); ++i) {
    const auto entity = visualEntities_.find(static_cast<int64_t>(i));
    if (!visuals[i].shape || entity == visualEntities_.end()) continue;
    if (std::find(shell.begin(), shell.end(), *visuals[i].shape) == shell.end()) continue;
    entity->second->setCastsShadow(castsShadow);
  }
}

// Matches by shape, so a shape drawn by several visuals yields several entities, in the order of
// visuals_. Visuals that were skipped in the build are left out.
std::vector<scene::SceneEntity*> RiruraEngineWorld::visuals(
    const info::EditableFurniture& furniture) const {
  const std::vector<EngineVisual> visuals =
      withInfo([this](const EngineInfo&) { return visuals_; });
  std::vector<scene::SceneEntity*> entities;
  for (size_t i = 0; i < visuals.size(); ++i) {
    const auto entity = visualEntities_.find(static_cast<int64_t>(i));
    if (!visuals[i].shape || entity == visualEntities_.end()) continue;
    const auto& shapes = furniture.shapes;
    if (std::find(shapes.begin(), shapes.end(), *visuals[i].shape) != shapes.end()) {
      entities.push_back(entity->second);
    }
  }
  return entities;
}

}  // namespace yarvel::app::world
