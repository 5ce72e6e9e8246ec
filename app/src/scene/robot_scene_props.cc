// The prop tray of the two interpreter-free worlds: the catalogue from the prop scene file or the
// native scene description, and placing the next free instance of an asset in front of the robot
// with its visual parts on the instance's bodies.
#include <QDir>
#include <QFile>
#include <cmath>
#include <numbers>

#include "app/scene/prop_scene_file.h"
#include "app/scene/robot_scene.h"
#include "app/scene/user_facing_error.h"

namespace yarvel::app::scene {
namespace {

// A tray entry shows how many copies of an asset are placed out of those the world holds, and
// adding a prop claims a free instance and moves it into place. The MuJoCo path writes the pose
// into qpos and binds visual nodes to bodies by number; the rirura path asks the native world to
// place the instance and binds nodes by name. Both share propSpot for the position, propTemplate
// for cached visuals and propEntities for the drawn parts. A catalogue has to be loaded first,
// since both look the asset up in assets_.
std::optional<QImage> thumbnail(const QString& library, const QString& path) {
  QImage image(QDir(library).filePath(path));
  return image.isNull() ? std::nullopt : std::optional(image);
}

// The tray of an asset list: nothing placed yet, each total counted over `instances`.
template <typename A, typename I>
std::vector<PropAsset> catalogue(const std::vector<A>& assets, const std::vector<I>& instances,
                                 const QString& library) {
  std::vector<PropAsset> tray;
  for (const A& a : assets) {
    int total = 0;
    // The comparison adds 1 or 0, so an asset without instances stays in the tray with a total of
    // 0.
    for (const I& instance : instances) total += instance.asset == a.asset;
    tray.push_back({a.asset, a.name, thumbnail(library, a.thumbnail), a.usdz, 0, total});
  }
  return tray;
}

// Throws when the file cannot be opened. loadSceneObjects lets that through to its caller, while
// loadNativePropCatalogue swallows it.
PropSceneFile readPropScene(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(file.toStdString() + ": " + in.errorString().toStdString());
  }
  return PropSceneFile::decode(in.readAll());
}

}  // namespace

void RobotScene::loadSceneObjects(const QString& file, const QString& library) {
  if (!QFile::exists(file)) return;
  const PropSceneFile scene = readPropScene(file);
  // Cleared after the file has been read, so a failed read leaves the old instances and tray in
  // place. Each new entry starts unplaced and without parts; addProp makes those on first use.
  instances_.clear();
  for (const PropSceneFile::Instance& i : scene.instances) {
    instances_.push_back({i.asset,
                          std::vector<int>(i.bodies.begin(), i.bodies.end()),
                          static_cast<int>(i.root),
                          static_cast<int>(i.qposadr),
                          static_cast<int>(i.dofstart),
                          static_cast<int>(i.dofcount),
                          false,
                          {}});
  }
  assets_ = catalogue(scene.assets, scene.instances, library);
  emit assetsChanged();
}

void RobotScene::loadNativePropCatalogue(const QString& library) {
  const world::SceneFile& scene = rirura_->scene();
  // Without assets of its own the native scene borrows the tray of the robot's object setup. That
  // path fills assets_ but not the per-instance tables below.
  if (!scene.assets || scene.assets->empty()) {
    const auto setup = RobotSetup::objectSetup(setup_.robotName());
    if (!setup) return;
    try {
      const PropSceneFile file = readPropScene(
          QDir(QDir(library).filePath(setup->scene)).filePath(PropSceneFile::kFileName));
      assets_ = catalogue(file.assets, file.instances, library);
      emit assetsChanged();
    } catch (const std::exception&) {
      // The fallback tray is a convenience: without it the tray stays as it was.
    }
    return;
  }
  if (!scene.instances) return;
  // The native description holds its texts as std::string; the tray reads them as QString.
  struct Asset {
    QString asset, name, usdz, thumbnail;
  };
  // catalogue reads these members by name, so both local structs have to keep the names it uses.
  struct Instance {
    QString asset;
  };
  std::vector<Asset> assets;
  for (const auto& a : *scene.assets) {
    assets.push_back({QString::fromStdString(a.asset), QString::fromStdString(a.name),
                      QString::fromStdString(a.usdz), QString::fromStdString(a.thumbnail)});
  }
  std::vector<Instance> instances;
  for (const auto& i : *scene.instances) instances.push_back({QString::fromStdString(i.asset)});
  assets_ = catalogue(assets, instances, library);
  // Both tables run parallel to the scene's instances; addRiruraProp indexes them with the same
  // number and needs them sized here.
  riruraPlaced_.assign(scene.instances->size(), false);
  riruraInstanceEntities_.assign(scene.instances->size(), {});
  emit assetsChanged();
}

RobotScene::PropSpot RobotScene::propSpot(const QString& name, int copy, double x, double y,
                                          double yaw) {
  const bool shelf = name.contains(QLatin1String("shelf"));
  const double d = shelf ? 3.2 : 1.5;
  // Copies take turns at the centre, 0.9 to the left and 0.9 to the right. For a robot at the
  // origin with yaw 0, copy 1 of an ordinary prop lands at (1.5, 0.9) turned by 0.4 rad, and copy
  // 3 is back at (1.5, 0), turned by 1.2.
  const double lateral = std::array{0.0, 0.9, -0.9}[static_cast<size_t>(copy % 3)];
  return {x + d * std::cos(yaw) - lateral * std::sin(yaw),
          y + d * std::sin(yaw) + lateral * std::cos(yaw),
          yaw + (shelf ? std::numbers::pi / 2 : 0.4 * copy)};
}

// Loads an asset's nodes once and keeps them by id. `wanted` counts just on that first load; later
// calls get the stored nodes whatever filter they pass. A load that throws stores nothing, so the
// next call tries again.
const std::vector<VisualNode>& RobotScene::propTemplate(
    const PropAsset& asset, const std::function<bool(const std::string&)>& wanted) {
  if (const auto found = propTemplates_.find(asset.id); found != propTemplates_.end()) {
    return found->second;
  }
  const QString file = QDir(library()).filePath(asset.usdz);
  auto nodes = loadVisualNodes(file.toStdString(), wanted);
  return propTemplates_.emplace(asset.id, std::move(nodes)).first->second;
}

// Asks `bind` once per node, in order, and makes one entity per part of each accepted node.
// Callers rely on that order to build lists that line up with the result.
std::vector<SceneEntity*> RobotScene::propEntities(
    const std::vector<VisualNode>& nodes, const std::function<bool(const VisualNode&)>& bind) {
  std::vector<SceneEntity*> made;
  for (const VisualNode& node : nodes) {
    if (!bind(node)) continue;
    for (const VisualNode::Part& part : node.parts) {
      EntityMaterial material;
      material.baseColor = part.colour;
      made.push_back(new SceneEntity(QString::fromStdString(node.name), part.mesh, QQuaternion(),
                                     material, this));
    }
  }
  return made;
}

std::function<bool(const std::string&)> RobotScene::namedWith(const std::string& prefix) {
  // The prefix is captured by value, so the returned test can outlive the argument. Searching
  // backwards from position 0 can match just at the start of the name.
  return [prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; };
}

// The text after the prefix must be a whole number: "part_2" asks `body` for 2, while "part_2a" is
// left out. Names must be at least as long as the prefix, since substr throws on shorter ones.
std::vector<std::pair<int, SceneEntity*>> RobotScene::bindNumberedNodes(
    const std::vector<VisualNode>& nodes, const std::string& prefix,
    const std::function<std::optional<int>(int)>& body) {
  std::vector<std::pair<int, SceneEntity*>> bound;
  std::vector<int> bodies;
  const std::vector<SceneEntity*> made = propEntities(nodes, [&](const VisualNode& node) {
    bool ok = false;
    const int n = QString::fromStdString(node.name.substr(prefix.size())).toInt(&ok);
    const std::optional<int> b = ok && n >= 0 ? body(n) : std::nullopt;
    if (!b) return false;
    // One entry per part and not per node, so bodies[k] belongs to made[k]: a node with two parts
    // on body 7 adds 7 twice.
    bodies.insert(bodies.end(), node.parts.size(), *b);
    return true;
  });
  for (size_t k = 0; k < made.size(); ++k) {
    made[k]->body = bodies[k];
    bound.emplace_back(bodies[k], made[k]);
    bodyEntities_.emplace_back(bodies[k], made[k]);
  }
  return bound;
}

void RobotScene::propLoadFailed(const PropAsset& asset, const std::exception& error) {
  live_.setStatusText(QStringLiteral("Could not load ") + asset.name + QStringLiteral(": ") +
                      UserFacingError::message(error, QString()));
}

// Does nothing for a name the tray does not know or when its copies are all placed.
void RobotScene::addProp(const QString& name) {
  if (rirura_) {
    addRiruraProp(*rirura_, name);
    return;
  }
  if (!world_) return;
  const auto instance = std::find_if(instances_.begin(), instances_.end(),
                                     [&](const auto& i) { return i.asset == name && !i.placed; });
  const auto asset = std::find_if(assets_.begin(), assets_.end(),
                                  [&](const PropAsset& a) { return a.id == name; });
  if (instance == instances_.end() || asset == assets_.end()) return;
  mjModel* m = world_->model();
  mjData* d = world_->data();
  if (m->nq < 7) return;  // no floating base to stand the prop in front of
  // A free joint holds x, y, z and then the quaternion as w, x, y, z, so base[3] is w and base[6]
  // is z.
  const mjtNum* base = d->qpos;
  const double yaw = std::atan2(2 * (base[3] * base[6] + base[4] * base[5]),
                                1 - 2 * (base[5] * base[5] + base[6] * base[6]));
  const PropSpot spot = propSpot(name, asset->placed, base[0], base[1], yaw);
  const int a = instance->qposadr;
  // Back to the initial values first. The range includes a + dofcount because a free joint has
  // seven positions for six velocities: with a = 7 and dofcount = 6 it covers 7 to 13.
  for (int k = a; k <= a + instance->dofcount && k < m->nq; ++k) {
    if (static_cast<size_t>(k) < initQpos_.size()) d->qpos[k] = initQpos_[static_cast<size_t>(k)];
  }
  if (a + 6 < m->nq) {
    // Index a + 2 is left out on purpose of the pose: the height stays at its initial value. The
    // rotation is about z alone, so a yaw of 0.4 gives w of about 0.980 and z of about 0.199.
    d->qpos[a] = spot.x;
    d->qpos[a + 1] = spot.y;
    d->qpos[a + 3] = std::cos(spot.yaw / 2);
    d->qpos[a + 4] = 0;
    d->qpos[a + 5] = 0;
    d->qpos[a + 6] = std::sin(spot.yaw / 2);
  }
  for (int k = instance->dofstart; k < instance->dofstart + instance->dofcount && k < m->nv; ++k) {
    d->qvel[k] = 0;
  }
  // Recomputes the body poses from the new qpos without advancing time, so they are current before
  // sync runs.
  mj_forward(m, d);
  if (instance->parts.empty()) {
    try {
      const std::vector<int>& bodies = instance->bodies;
      static const std::string prefix = "part_";
      const auto& nodes = propTemplate(*asset, namedWith(prefix));
      for (const auto& [body, part] :
           bindNumberedNodes(nodes, prefix, [&](int n) -> std::optional<int> {
             if (static_cast<size_t>(n) >= bodies.size()) return std::nullopt;
             return bodies[static_cast<size_t>(n)];
           })) {
        instance->parts.push_back(part);
      }
    } catch (const std::exception& error) {
      // The prop still counts as placed below; it just has no drawn parts.
      propLoadFailed(*asset, error);
    }
  }
  for (SceneEntity* part : instance->parts) part->setEnabled(true);
  instance->placed = true;
  ++asset->placed;
  emit assetsChanged();
  emit entitiesChanged();
  sync();
}

void RobotScene::addRiruraProp(world::RiruraNativeWorld& world, const QString& name) {
  const auto& instances = world.scene().instances;
  // A native world without instances has nothing to place, so it publishes a switch request with
  // the prop's name instead.
  if (!instances || instances->empty()) {
    switchRequest_ = QStringList{name};
    emit switchRequestChanged();
    return;
  }
  const auto asset = std::find_if(assets_.begin(), assets_.end(),
                                  [&](const PropAsset& a) { return a.id == name; });
  if (asset == assets_.end()) return;
  size_t j = 0;
  // Stops at the first free instance of the asset. `at` throws if riruraPlaced_ is shorter than
  // the instance list.
  while (j < instances->size() &&
         ((*instances)[j].asset != name.toStdString() || riruraPlaced_.at(j))) {
    ++j;
  }
  const std::vector<float>& q = world.jointQ();
  if (j == instances->size() || q.size() < 3) return;
  const PropSpot spot = propSpot(name, asset->placed, q[0], q[1], world.baseYaw());
  world.place(j, static_cast<float>(spot.x), static_cast<float>(spot.y),
              static_cast<float>(spot.yaw));
  if (riruraInstanceEntities_[j].empty()) {
    try {
      std::map<std::string, const world::SceneFile::Node*> nodes;
      for (const world::SceneFile::Node& node : (*instances)[j].parts) {
        nodes.emplace(node.node, &node);
      }
      // Filled in the order propEntities makes its parts, so bound[k] describes entity k in the
      // loop below.
      std::vector<const world::SceneFile::Node*> bound;
      const auto& visuals =
          propTemplate(*asset, [&](const std::string& name) { return nodes.count(name) > 0; });
      riruraInstanceEntities_[j] = propEntities(visuals, [&](const VisualNode& visual) {
        const auto found = nodes.find(visual.name);
        if (found == nodes.end()) return false;
        bound.insert(bound.end(), visual.parts.size(), found->second);
        return true;
      });
      for (size_t k = 0; k < bound.size(); ++k) {
        riruraInstanceEntities_[j][k]->body = static_cast<int>(bound[k]->body);
        riruraNodes_.push_back(
            {bound[k]->body, bound[k]->p, bound[k]->q, riruraInstanceEntities_[j][k]});
      }
    } catch (const std::exception& error) {
      propLoadFailed(*asset, error);
    }
  }
  for (SceneEntity* part : riruraInstanceEntities_[j]) part->setEnabled(true);
  riruraPlaced_[j] = true;
  ++asset->placed;
  emit assetsChanged();
  emit entitiesChanged();
  sync();
}

void RobotScene::applyPropsSetting() {
  const QString props = defaults().text(QStringLiteral("YarvelProps")).value_or(QString());
  // Names are taken in order and not trimmed, and a repeated name places a further copy.
  for (const QString& name : props.split(',', Qt::SkipEmptyParts)) {
    addProp(name);
  }
}

}  // namespace yarvel::app::scene
