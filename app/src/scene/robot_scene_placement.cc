// Where the scene puts a newcomer (a free floor spot clear of what stands there, measured by the
// robots' drawn footprints and the engine's spawn check) and how it takes items out again,
// carrying every per-robot table over to the robots that remain.
#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "app/common/all_finite.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"
#include "app/scene/user_facing_error.h"

namespace yarvel::app::scene {
namespace {

// freeSpawnPose reduces what stands in the scene to circles on the ground, walks rings outward
// from the first one, and returns the chosen spot relative to the scene's spawn frame. Inserting,
// reordering and removing robots work on copies: mounts and index-keyed tables are renumbered
// before the new list goes in through setRobots, and the selection is then carried over.
// moveFixtures stages the engine's edits before it shifts the scene model, so a refused edit
// leaves the fixtures where they were. Mounts, `on` and the tables refer to robots and fixtures by
// vector position, so each change of order has to pass through these maps.
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kSearchRadius = 12;
constexpr float kRingStep = 0.6F;
// Stands in wherever a footprint cannot be measured, and is also the least radius assumed for a
// newcomer.
constexpr float kUnknownFootprint = 0.5F;

// A circle on the ground plane; clearance is counted from its edge, not its centre.
struct Obstacle {
  float x;
  float y;
  float r;
};

// Whether a robot of clearance `radius` can stand at (x, y): without a floor anywhere is; else
// the engine's spawn check decides, and a check that cannot answer does not forbid the spot.
bool standable(bool hasFloor, RobotScene& scene, float x, float y, float radius) {
  if (!hasFloor) return true;
  QJsonValue reply;
  try {
    reply = scene.engineControl(QJsonObject{{"op", "spawn_check"},
                                            {"x", world::coding::real32(x)},
                                            {"y", world::coding::real32(y)},
                                            {"radius", world::coding::real32(radius)}});
  } catch (const std::exception&) {
    return true;
  }
  if (!reply.isObject()) return true;
  const QJsonObject answer = reply.toObject();
  // Just an explicit false forbids the spot. A missing "floor" compares unequal to false and
  // leaves the decision to "clear".
  if (answer.value("floor") == QJsonValue(false)) return false;
  if (answer.value("clear").isBool()) return answer.value("clear").toBool();
  return true;
}

// The first `count` numbers of a JSON list, none when it holds fewer or other values.
std::optional<std::vector<float>> numbers(const QJsonValue& value, int count) {
  // A value that is no list becomes an empty one here, so the length check below also covers a
  // missing key.
  const QJsonArray list = value.toArray();
  if (list.size() < count) return std::nullopt;
  std::vector<float> out;
  for (int i = 0; i < count; ++i) {
    if (!list[i].isDouble()) return std::nullopt;
    out.push_back(static_cast<float>(list[i].toDouble()));
  }
  return out;
}

// Points every mount at its host's new index; a host the renumbering does not know becomes
// `orphan`, or keeps its number without one.
void remount(std::vector<SceneRobot>& robots, const std::map<int, int>& index,
             std::optional<int> orphan = std::nullopt) {
  for (SceneRobot& robot : robots) {
    if (!robot.attach) continue;
    // Each mount is looked up once by its old number, so in a map that swaps 1 and 2 no mount is
    // moved twice.
    const auto found = index.find(static_cast<int>(robot.attach->to));
    if (found != index.end()) {
      robot.attach->to = found->second;
    } else if (orphan) {
      robot.attach->to = *orphan;
    }
  }
}

}  // namespace

// The radius around the robot's root that covers its drawn meshes. It depends on entities being
// present: a robot without any, or without a finite root, gets kUnknownFootprint.
float RobotScene::robotFootprint(int index) const {
  if (!engine_) return kUnknownFootprint;
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  if (index < 0 || index >= static_cast<int>(robots.size())) return kUnknownFootprint;
  const world::Pose root = engine_->renderRobotPose(index);
  if (!allFinite({root.position[0], root.position[1]})) return kUnknownFootprint;
  const std::vector<int64_t>& bodies = robots[static_cast<size_t>(index)].bodies;
  // The two numbers are a half-open range, first body and one past the last; an empty or reversed
  // range has nothing to measure.
  if (bodies.size() < 2 || bodies[1] <= bodies[0]) return kUnknownFootprint;
  float reach = 0;
  for (int64_t body = bodies[0]; body < bodies[1]; ++body) {
    const auto found = engineBodies_.find(body);
    if (found == engineBodies_.end()) continue;
    for (const SceneEntity* entity : found->second) {
      const MeshData& mesh = entity->mesh();
      if (mesh.positions.empty()) continue;
      // The entities stand in the engine frame (z up), so x and y are the ground plane.
      const QMatrix4x4 toWorld = entity->meshToParent();
      const QVector3D low = mesh.boundsMin();
      const QVector3D high = mesh.boundsMax();
      float minX = std::numeric_limits<float>::infinity(), minY = minX;
      float maxX = -minX, maxY = -minX;
      // A rotation can make any corner the outermost one, so all eight are mapped. The bits of
      // `corner` pick high or low for x, y and z: 5 is high x, low y, high z.
      for (int corner = 0; corner < 8; ++corner) {
        const QVector3D p =
            toWorld.map(QVector3D(corner & 1 ? high.x() : low.x(), corner & 2 ? high.y() : low.y(),
                                  corner & 4 ? high.z() : low.z()));
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
      }
      // A NaN corner loses the comparisons in std::min and std::max, so a mesh without one usable
      // corner still has infinite limits and is skipped.
      if (!allFinite({minX, maxX, minY, maxY})) continue;
      // The distance runs from the root, not from the middle of the rectangle. With the root at
      // the origin and a rectangle from (-0.2, -0.1) to (0.3, 0.1), the reach is hypot(0.3, 0.1),
      // about 0.32.
      for (const float x : {minX, maxX}) {
        for (const float y : {minY, maxY}) {
          reach = std::max(reach, std::hypot(x - root.position[0], y - root.position[1]));
        }
      }
    }
  }
  // A reach of 0.05 or less counts as not measured: 0.04 gives 0.5. The upper limit turns 4.2 into
  // 3, which keeps one far-flung mesh from filling the search area.
  return reach > 0.05F ? std::min(reach, 3.0F) : kUnknownFootprint;
}

// A failed request is logged and becomes an empty object, so a caller that reads "objects" from it
// sees an empty list and carries on.
QJsonObject RobotScene::sceneStateDetail() {
  if (!engine_) return {};
  try {
    return engineControl(QJsonObject{{"op", "state"}}).toObject();
  } catch (const std::exception& error) {
    qCWarning(lcScene).noquote() << "[engine] no scene state: " + QString::fromUtf8(error.what());
    return {};
  }
}

// The result is x, y and a yaw of 0 in the spawn frame. Passing `radius` makes the search strict:
// fixtures, deformables and free belts count as obstacles too, and the result is empty when no
// spot keeps the gap. Without it the best spot seen is returned, so the caller gets a pose in
// either case.
std::vector<float> RobotScene::freeSpawnPose(float gap, std::optional<float> radius) {
  std::optional<world::info::SceneInfo> info;
  if (engine_) info = engine_->info().scene;
  float ox = 0, oy = 0, heading = 0;
  if (info && info->spawn && info->spawn->size() >= 3) {
    const std::vector<float>& spawn = *info->spawn;
    // One value that is not finite discards the whole spawn, leaving the origin and heading 0.
    if (allFinite({spawn[0], spawn[1], spawn[2]})) {
      ox = spawn[0];
      oy = spawn[1];
      heading = spawn[2];
    }
  }
  const bool hasFloor = info && info->has_floor.value_or(false);

  std::vector<Obstacle> obstacles;
  if (engine_) {
    const int robots = static_cast<int>(engine_->robots().size());
    for (int i = 0; i < robots; ++i) {
      const world::Pose root = engine_->renderRobotPose(i);
      if (allFinite({root.position[0], root.position[1]})) {
        obstacles.push_back({root.position[0], root.position[1], robotFootprint(i)});
      }
    }
    for (const QJsonValue entry : sceneStateDetail().value("objects").toArray()) {
      if (const auto p = numbers(entry.toObject().value("position"), 2)) {
        obstacles.push_back({(*p)[0], (*p)[1], 0.5F});
      }
    }
  }
  // An object that the engine's state also lists gets two circles. Clearance is a minimum over the
  // circles, so the extra one can just make the search stricter.
  for (const EngineObject& object : engineObjects_) obstacles.push_back({object.x, object.y, 0.5F});
  if (radius) {
    std::vector<world::info::EditableFurniture> furniture;
    if (engine_) furniture = engine_->info().editable_assets.value_or(furniture);
    for (const EngineFixture& fixture : fixtures_) {
      const QString key = layoutID("fixture:", fixture.id);
      const auto entry =
          std::find_if(furniture.begin(), furniture.end(),
                       [&](const world::info::EditableFurniture& item) { return item.id == key; });
      if (entry != furniture.end() && entry->bounds.min.size() >= 2 &&
          entry->bounds.max.size() >= 2) {
        const auto& low = entry->bounds.min;
        const auto& high = entry->bounds.max;
        // The circle around the box: its centre and half its diagonal. From (0, 0) to (1.2, 0.8)
        // that is (0.6, 0.4) with a radius of about 0.72.
        obstacles.push_back({(low[0] + high[0]) / 2, (low[1] + high[1]) / 2,
                             std::max(std::hypot(high[0] - low[0], high[1] - low[1]) / 2, 0.5F)});
      } else {
        // Without bounds from the engine, the scene model's position and a generous radius have to
        // do.
        obstacles.push_back({fixture.x, fixture.y, 1.5F});
      }
    }
    for (const SceneDeformable& deformable : deformables_) {
      if (!deformable.position || deformable.position->size() < 2) continue;
      const std::vector<float>& size = deformable.size;
      // A missing side counts as 1, so a deformable without sizes gets hypot(1, 1) / 2, about
      // 0.71.
      const float sx = size.empty() ? 1 : size[0];
      const float sy = size.size() < 2 ? 1 : size[1];
      obstacles.push_back(
          {(*deformable.position)[0], (*deformable.position)[1], std::hypot(sx, sy) / 2});
    }
    for (const world::EngineSpec::Conveyor& belt : conveyors_) {
      if (belt.robotName || belt.objectItemID) continue;
      obstacles.push_back({belt.x, belt.y, std::hypot(belt.length, belt.width) / 2});
    }
  }
  // Must run before the first obstacle becomes the anchor: a NaN centre there would make each
  // candidate NaN as well.
  std::erase_if(obstacles, [](const Obstacle& o) { return !allFinite({o.x, o.y, o.r}); });

  float largest = obstacles.empty() ? kUnknownFootprint : 0;
  for (const Obstacle& o : obstacles) largest = std::max(largest, o.r);
  // The newcomer is treated as at least as wide as the widest obstacle. Beside a fixture of radius
  // 1.5, a robot of radius 0.4 is searched for as if it had 1.5.
  const float r = std::max(radius.value_or(kUnknownFootprint), largest);
  const float ax = obstacles.empty() ? ox : obstacles.front().x;
  const float ay = obstacles.empty() ? oy : obstacles.front().y;
  const float r0 = obstacles.empty() ? 0 : obstacles.front().r;
  // Unit vectors of the spawn heading, f forward and l to the left; at heading 0 they are (1, 0)
  // and (0, 1).
  const float fx = std::cos(heading), fy = std::sin(heading);
  const float lx = -std::sin(heading), ly = std::cos(heading);

  // The fallback stands to the right of the anchor.
  float bestX = ax - lx * (gap + 2 * r), bestY = ay - ly * (gap + 2 * r);
  float bestClearance = -std::numeric_limits<float>::infinity();
  bool found = false;
  // The first ring leaves exactly `gap` between the newcomer's edge and the anchor's: with gap, r
  // and r0 all 0.5 it lies at 1.5, followed by 2.1 and 2.7. When the start is already at
  // kSearchRadius or beyond, no ring is tried and the fallback stands.
  for (float rho = gap + r + r0; rho < kSearchRadius && !found; rho += kRingStep) {
    for (int j = 0; j < 16; ++j) {
      // Sixteen directions, 22.5 degrees apart, starting at 270 degrees, which is the right of the
      // heading. They turn counterclockwise, so j = 4 is straight ahead.
      const float theta = 3 * kPi / 2 + static_cast<float>(j) * kPi / 8;
      const float x = ax + fx * rho * std::cos(theta) + lx * rho * std::sin(theta);
      const float y = ay + fy * rho * std::cos(theta) + ly * rho * std::sin(theta);
      float clearance = -std::numeric_limits<float>::infinity();
      if (standable(hasFloor, *this, x, y, r)) {
        // Without obstacles the clearance stays infinite, and the first standable spot wins.
        clearance = std::numeric_limits<float>::infinity();
        for (const Obstacle& o : obstacles) {
          clearance = std::min(clearance, std::hypot(x - o.x, y - o.y) - o.r - r);
        }
      }
      if (clearance >= gap) {
        bestX = x;
        bestY = y;
        found = true;
        break;
      }
      // A forbidden spot has a clearance of minus infinity and fails this strict comparison, so it
      // cannot replace the fallback.
      if (clearance > bestClearance) {
        bestX = x;
        bestY = y;
        bestClearance = clearance;
      }
    }
  }
  // Any spot with the wanted clearance would have ended the search.
  if (!found && radius) return {};
  // Undoes the spawn's shift and rotation. With the spawn at (1, 2) heading 90 degrees and a best
  // spot of (1, 4), dx is 0 and dy is 2, which comes out as (2, 0): two ahead of the spawn.
  const float dx = bestX - ox, dy = bestY - oy;
  return {std::cos(heading) * dx + std::sin(heading) * dy,
          std::cos(heading) * dy - std::sin(heading) * dx, 0};
}

// `index` maps old robot numbers to new ones. A new table keyed by robot number has to be added
// here, or its entries would stay with the old number and so reach another robot.
void RobotScene::renumberTables(const std::map<int, int>& index) {
  goals_ = moved(std::move(goals_), index);
  robotCommands_ = moved(std::move(robotCommands_), index);
  wheelCommand_ = moved(std::move(wheelCommand_), index);
  setManualTargets(moved(manualTargets_, index));
  remotePolicies_ = moved(std::move(remotePolicies_), index);
}

// Robots from `index` on move up by one: inserting at 1 among three gives 0→0, 1→2, 2→3. The
// newcomer joins after the remount, so its own mount must already use the new numbers.
void RobotScene::insertRobot(SceneRobot robot, int index) {
  std::map<int, int> shifted;
  for (int k = 0; k < static_cast<int>(robots_.size()); ++k) shifted[k] = k >= index ? k + 1 : k;
  std::vector<SceneRobot> robots = robots_;
  remount(robots, shifted);
  robots.insert(robots.begin() + index, std::move(robot));
  renumberTables(shifted);
  const int selected = selectedRobot_;
  setRobots(std::move(robots));
  // The selection follows its robot. The size check covers the first robot of an empty scene,
  // where adding one would point past the end.
  if (selected >= index && robots_.size() > 1) selectedRobot_ = selected + 1;
}

void RobotScene::moveRobotToEnd(int index) {
  const int last = static_cast<int>(robots_.size()) - 1;
  if (index < 0 || index >= last) return;
  std::map<int, int> order;
  // With four robots and index 1 the map is 0→0, 1→3, 2→1, 3→2, the same order that std::rotate
  // gives the vector below. The two must agree, or mounts and tables would name the wrong robots.
  for (int k = 0; k <= last; ++k) order[k] = k == index ? last : k > index ? k - 1 : k;
  std::vector<SceneRobot> robots = robots_;
  remount(robots, order);
  std::rotate(robots.begin() + index, robots.begin() + index + 1, robots.end());
  renumberTables(order);
  const int selected = selectedRobot_;
  setRobots(std::move(robots));
  if (const auto found = order.find(selected); found != order.end()) selectedRobot_ = found->second;
}

// Fixtures are handled first because their removal adds riders to the other sets. Those sets hold
// ids and not indices, so they stay valid while the lists are replaced along the way.
void RobotScene::removeItems(const std::set<QUuid>& robotIDs, const std::set<QUuid>& objectIDs,
                             const std::set<QUuid>& deformableIDs, const std::set<QUuid>& propIDs,
                             const std::set<QUuid>& fixtureIDs, bool rebuild) {
  deselectObject();
  std::set<QUuid> robotsGone = robotIDs, objectsGone = objectIDs, deformablesGone = deformableIDs;

  // What stands on a removed fixture goes with it; the others' fixture indices close up.
  std::map<int, int> fixtureIndex;
  std::vector<EngineFixture> keptFixtures;
  for (size_t f = 0; f < fixtures_.size(); ++f) {
    const int index = static_cast<int>(f);
    if (!fixtureIDs.count(fixtures_[f].id)) {
      // Maps old to new fixture positions: removing the middle one of three gives 0→0, 2→1.
      fixtureIndex[index] = static_cast<int>(keptFixtures.size());
      keptFixtures.push_back(fixtures_[f]);
      continue;
    }
    // A mounted robot goes with its host, not with the fixture its record names.
    for (const int i : robotsOn(index)) robotsGone.insert(robots_[static_cast<size_t>(i)].id);
    for (const int i : objectsOn(index))
      objectsGone.insert(engineObjects_[static_cast<size_t>(i)].id);
    for (const SceneDeformable& deformable : deformables_) {
      if (deformable.on == index) deformablesGone.insert(deformable.id);
    }
  }
  if (keptFixtures.size() < fixtures_.size()) {
    const size_t removed = fixtures_.size() - keptFixtures.size();
    fixtures_ = std::move(keptFixtures);
    persistAddedAssets();
    const auto reindex = [&](auto& on) {
      if (!on) return;
      const auto found = fixtureIndex.find(static_cast<int>(*on));
      if (found == fixtureIndex.end()) {
        // Riders of a removed fixture lose their link here and are taken out by id further down. A
        // mounted robot whose record names that fixture stays and just loses the link.
        on.reset();
      } else {
        on = found->second;
      }
    };
    std::vector<SceneRobot> robots = robots_;
    for (SceneRobot& robot : robots) reindex(robot.on);
    setRobots(std::move(robots));
    std::vector<EngineObject> objects = engineObjects_;
    for (EngineObject& object : objects) reindex(object.on);
    setEngineObjects(std::move(objects));
    for (SceneDeformable& deformable : deformables_) reindex(deformable.on);
    qCInfo(lcScene).noquote() << QString::asprintf(
        "[placement] delete fixture: %d table(s) gone, %d left", static_cast<int>(removed),
        static_cast<int>(fixtures_.size()));
    if (fixtures_.empty() && droidTable_) {
      droidTable_ = false;
      if (!isaacLabWorkspace_) defaults().setValue(QStringLiteral("YarvelDroidTable"), false);
    }
  }

  // A robot mounted on a removed robot is removed too, at any depth.
  std::set<int> gone;
  for (size_t i = 0; i < robots_.size(); ++i) {
    if (robotsGone.count(robots_[i].id)) gone.insert(static_cast<int>(i));
  }
  // Repeats until a pass adds nothing, since a rider can be listed before its host. With 0 on 1, 1
  // on 2 and 2 removed, the first pass adds 1, the second adds 0 and the third ends the loop. The
  // set can just grow, so a ring of mounts ends as well.
  for (bool grew = !gone.empty(); grew;) {
    grew = false;
    for (size_t i = 0; i < robots_.size(); ++i) {
      const auto& attach = robots_[i].attach;
      if (!gone.count(static_cast<int>(i)) && attach && gone.count(static_cast<int>(attach->to))) {
        grew = gone.insert(static_cast<int>(i)).second || grew;
      }
    }
  }
  if (!gone.empty()) {
    std::map<int, int> index;
    for (size_t i = 0; i < robots_.size(); ++i) {
      if (!gone.count(static_cast<int>(i))) {
        // The map's size before the insertion is the number of robots kept so far, hence the new
        // position: dropping 1 of four gives 0→0, 2→1, 3→2.
        index.emplace(static_cast<int>(i), static_cast<int>(index.size()));
      }
    }
    // Has to come before renumberTables, while remotePolicies_ is still keyed by the old numbers
    // in `gone`.
    for (const int robot : gone) {
      if (const auto client = remotePolicies_.find(robot); client != remotePolicies_.end()) {
        client->second->disconnectClient();
      }
    }
    renumberTables(index);
    const int selected = selectedRobot_;
    std::vector<SceneRobot> robots;
    for (size_t i = 0; i < robots_.size(); ++i) {
      if (!gone.count(static_cast<int>(i))) robots.push_back(robots_[i]);
    }
    // Riders of a removed robot are already gone too, so the 0 applies to a mount whose host
    // number matched no robot at all.
    remount(robots, index, 0);
    setRobots(std::move(robots));
    if (const auto kept = index.find(selected); kept != index.end()) {
      selectedRobot_ = kept->second;
    } else {
      selectRobot(0);
    }
  }

  if (!objectsGone.empty()) {
    std::vector<EngineObject> objects = engineObjects_;
    std::erase_if(objects, [&](const EngineObject& o) { return objectsGone.count(o.id) > 0; });
    // Ids that match no object leave the list and its setter alone.
    if (objects.size() != engineObjects_.size()) setEngineObjects(std::move(objects));
  }
  std::erase_if(deformables_,
                [&](const SceneDeformable& d) { return deformablesGone.count(d.id) > 0; });
  if (!propIDs.empty()) {
    std::vector<PlaygroundProp> props = playgroundProps_;
    std::erase_if(props, [&](const PlaygroundProp& p) { return propIDs.count(p.id) > 0; });
    if (props.size() != playgroundProps_.size()) setPlaygroundProps(std::move(props));
  }
  emit sceneModelChanged();
  // With `rebuild` false the rebuild is left to the caller, who can then combine several changes
  // into one.
  if (rebuild) rebuildEngine(true);
}

// Leaves out mounted robots, whose place comes from their host. The results are positions in
// robots_, valid until that list changes.
std::vector<int> RobotScene::robotsOn(int fixture) const {
  std::vector<int> on;
  for (size_t i = 0; i < robots_.size(); ++i) {
    if (!robots_[i].attach && robots_[i].on == fixture) on.push_back(static_cast<int>(i));
  }
  return on;
}

std::vector<int> RobotScene::objectsOn(int fixture) const {
  std::vector<int> on;
  for (size_t i = 0; i < engineObjects_.size(); ++i) {
    // An object without a fixture has an empty `on`, which equals no index.
    if (engineObjects_[i].on == fixture) on.push_back(static_cast<int>(i));
  }
  return on;
}

// Moves fixtures with their riders in two passes: first as engine edits measured from the engine's
// poses, then in the scene model measured from its own. The yaw change is in degrees, as are the
// stored yaws.
void RobotScene::moveFixtures(const std::set<QUuid>& ids, float dx, float dy, float dyawDeg) {
  if (dx == 0 && dy == 0 && dyawDeg == 0) return;
  // Comes first so that the turn starts from where the engine has the objects now.
  syncObjectPosesFromEngine();
  const float theta = dyawDeg * 3.1415926F / 180;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  std::vector<world::info::EditableFurniture> furniture;
  if (engine_) furniture = engine_->info().editable_assets.value_or(furniture);
  const auto contains = [](const std::vector<int>& list, std::optional<int64_t> index) {
    return index && std::find(list.begin(), list.end(), *index) != list.end();
  };
  // The engine's edits pivot about where it has each fixture now.
  std::map<QString, world::SceneFurnitureEdit> edits;
  for (size_t l = 0; l < fixtures_.size(); ++l) {
    if (!ids.count(fixtures_[l].id)) continue;
    const QString key = layoutID("fixture:", fixtures_[l].id);
    const auto pivot = std::find_if(furniture.begin(), furniture.end(),
                                    [&](const auto& entry) { return entry.id == key; });
    // A fixture the engine does not list gets no edit, but the second pass still moves it in the
    // scene model.
    if (pivot == furniture.end() || pivot->position.size() != 3) continue;
    const std::vector<int> objects = objectsOn(static_cast<int>(l));
    const std::vector<int> robots = robotsOn(static_cast<int>(l));
    for (const world::info::EditableFurniture& entry : furniture) {
      const bool moved = entry.id == key ||
                         (entry.scope == u"object" && contains(objects, entry.index)) ||
                         (entry.scope == u"robot" && contains(robots, entry.index));
      if (!moved || entry.position.size() < 2) continue;
      const float rx = entry.position[0] - pivot->position[0];
      const float ry = entry.position[1] - pivot->position[1];
      // An edit is a displacement: the turned offset minus the old one, plus the shift. For a
      // shift of (1, 0), a turn of 90 degrees and an offset of (0.5, 0), x gives 1 + 0 - 0.5 = 0.5
      // and y gives 0.5. The fixture itself has offset 0 and moves by the plain shift.
      edits[entry.id] = {dx + c * rx - s * ry - rx, dy + s * rx + c * ry - ry, 0, dyawDeg, 1};
    }
  }
  if (!edits.empty()) {
    try {
      stageAddedLayout(edits);
    } catch (const std::exception& error) {
      // Returning here leaves fixtures, robots and objects of the scene model unmoved.
      emit toastRequested(QStringLiteral("Couldn't prepare the station move: ") +
                          UserFacingError::message(error, QString()));
      return;
    }
  }
  std::vector<SceneRobot> robots = robots_;
  std::vector<EngineObject> objects = engineObjects_;
  for (size_t l = 0; l < fixtures_.size(); ++l) {
    EngineFixture& fixture = fixtures_[l];
    if (!ids.count(fixture.id)) continue;
    // The old centre is kept before the shift, because `turned` rotates about it and then adds the
    // shift itself.
    const float u = fixture.x;
    const float v = fixture.y;
    fixture.x += dx;
    fixture.y += dy;
    fixture.yaw += dyawDeg;
    // About the fixture's own place in the scene model.
    const auto turned = [&](float x, float y) {
      return std::pair{dx + u + c * (x - u) - s * (y - v), dy + v + s * (x - u) + c * (y - v)};
    };
    for (const int i : robotsOn(static_cast<int>(l))) {
      auto& pose = robots[static_cast<size_t>(i)].pose;
      if (!pose || pose->size() < 2) continue;
      std::tie((*pose)[0], (*pose)[1]) = turned((*pose)[0], (*pose)[1]);
      if (pose->size() > 2) (*pose)[2] += dyawDeg;
    }
    for (const int i : objectsOn(static_cast<int>(l))) {
      EngineObject& object = objects[static_cast<size_t>(i)];
      std::tie(object.x, object.y) = turned(object.x, object.y);
      object.yaw += dyawDeg;
    }
    for (SceneDeformable& deformable : deformables_) {
      if (deformable.on != static_cast<int>(l)) continue;
      if (deformable.position && deformable.position->size() >= 2) {
        auto& p = *deformable.position;
        std::tie(p[0], p[1]) = turned(p[0], p[1]);
      }
      // The yaw turns even when no position is recorded.
      deformable.yaw += dyawDeg;
    }
  }
  persistAddedAssets();
  setRobots(std::move(robots));
  setEngineObjects(std::move(objects));
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[placement] move station by (%.2f, %.2f) m, %.0f deg: rebuilt", dx, dy, dyawDeg);
  rebuildEngine(true);
}

}  // namespace yarvel::app::scene
