// The scene controller's rebuild specification: which scene data go into which field of the
// engine specification, and which layout and robot states of the running world carry over,
// moved to a new environment's floor when the environment changes.
#include <QDir>
#include <algorithm>
#include <cmath>

#include "app/catalog/catalog_robots.h"
#include "app/common/all_finite.h"
#include "app/logging.h"
#include "app/scene/portable_scene_setup.h"
#include "app/scene/robot_scene.h"
#include "app/stand_in/catalogue.h"
#include "app/stand_in/scene_editing.h"

namespace yarvel::app::scene {
namespace {

using AssetStates = PortableSceneSetup::AssetStates;
using AssetState = world::EngineSpec::AssetState;

// A state with a non-finite number is left out: the engine places that asset afresh.
AssetStates finiteAssetStates(const AssetStates& states) {
  AssetStates kept;
  for (const auto& [id, state] : states) {
    if (allFinite(state.placement) && allFinite(state.joint_q) && allFinite(state.joint_qd) &&
        (!state.scale || std::isfinite(*state.scale))) {
      kept.emplace(id, state);
    }
  }
  return kept;
}

std::optional<AssetState> stateUnder(const AssetStates& states, const QString& id) {
  const auto found = states.find(id);
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// The conveyor with the index of what carries it in the scene model, or none when that is gone.
std::optional<world::EngineSpec::Conveyor> resolvedConveyor(
    world::EngineSpec::Conveyor belt, const std::vector<SceneRobot>& robots,
    const std::vector<EngineObject>& objects) {
  if (belt.robotName) {
    const auto robot = std::find_if(robots.begin(), robots.end(),
                                    [&](const SceneRobot& r) { return r.name == *belt.robotName; });
    if (robot == robots.end()) return std::nullopt;
    belt.robot = robot - robots.begin();
  } else if (belt.objectItemID) {
    std::vector<int64_t> copies;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i].itemID == *belt.objectItemID) copies.push_back(static_cast<int64_t>(i));
    }
    if (belt.objectCopy < 0 || belt.objectCopy >= static_cast<int64_t>(copies.size())) {
      return std::nullopt;
    }
    belt.object = copies[static_cast<size_t>(belt.objectCopy)];
  }
  return belt;
}

}  // namespace

std::set<QUuid> RobotScene::freeStandingFloatingRobots() const {
  if (!engine_) return {};
  std::set<QString> floating;
  for (const auto& robot : engine_->robots()) {
    if (robot.floating) floating.insert(robot.name);
  }
  std::set<QUuid> ids;
  for (const SceneRobot& robot : robots_) {
    if (!robot.attach && floating.count(robot.name)) ids.insert(robot.id);
  }
  return ids;
}

RobotScene::SpecAssembly RobotScene::rebuildSpec(const std::vector<SceneRobot>& robots,
                                                 const PreservedStates& states,
                                                 const std::optional<std::vector<float>>& focus,
                                                 bool preserve) const {
  const std::optional<std::filesystem::path> library = libraryPath();
  SpecAssembly assembly;
  world::EngineSpec& spec = assembly.spec;
  // Saved layouts place what the engine moved, unless the scene model was replaced; a replaced
  // one keeps only each asset's size.
  const bool layoutUse = !sceneChanged_ || stagedLayoutState_;
  AssetStates layoutStates = finiteAssetStates(layoutAssetStates_);
  const auto layoutState = [&](const QString& id) -> std::optional<AssetState> {
    const auto found = stateUnder(layoutStates, id);
    if (!found || layoutUse) return found;
    if (!found->scale) return std::nullopt;
    return AssetState{{}, {}, {}, std::nullopt, std::nullopt, found->scale};
  };
  for (const EngineObject& object : engineObjects_) {
    world::EngineSpec::Object entry;
    entry.usd = object.usd;
    entry.x = object.x;
    entry.y = object.y;
    entry.yaw_deg = object.yaw;
    entry.primitive = object.primitive;
    entry.title = object.title;
    if (object.on) entry.on = *object.on;
    // A catalogue object on the floor keeps clear of the selected robot.
    if (!object.on && !object.primitive) entry.avoid = focus;
    entry.layout_id = layoutID("object:", object.id);
    entry.layout_state = layoutState(*entry.layout_id);
    spec.objects.push_back(std::move(entry));
  }
  if (!fixtures_.empty()) {
    std::vector<world::EngineSpec::Fixture> fixtures;
    for (const EngineFixture& fixture : fixtures_) {
      const QString id = layoutID("fixture:", fixture.id);
      fixtures.push_back(
          {fixture.usd, fixture.x, fixture.y, fixture.yaw, id, layoutState(id), fixture.title});
    }
    spec.fixtures = std::move(fixtures);
  }
  std::vector<world::EngineSpec::Conveyor> conveyors;
  for (const world::EngineSpec::Conveyor& belt : conveyors_) {
    if (auto resolved = resolvedConveyor(belt, robots, engineObjects_)) {
      conveyors.push_back(std::move(*resolved));
    }
  }
  if (!conveyors.empty()) spec.conveyors = std::move(conveyors);
  if (!deformables_.empty()) {
    std::vector<world::EngineSpec::Deformable> entries;
    for (const SceneDeformable& deformable : deformables_)
      entries.push_back(deformable.specEntry());
    spec.deformables = std::move(entries);
  }
  // Without the GPU solver in the bundle any other choice would fail the build.
  spec.physics_backend = gpuPhysicsAvailable() ? physicsBackend_ : QStringLiteral("auto");
  writeEnvironment(spec);

  const std::optional<float> targetFloor = pendingEnvironmentSourceFloorZ_
                                               ? PortableSceneSetup::declaredFloorZ(spec.scene_raw)
                                               : std::nullopt;
  if (targetFloor) {
    // The new environment's floor lies elsewhere: every saved state moves with it, whatever the
    // layout use.
    const float source = *pendingEnvironmentSourceFloorZ_;
    layoutStates = PortableSceneSetup::rebasedAssetStates(layoutStates, source, *targetFloor,
                                                          freeStandingFloatingRobots());
    for (world::EngineSpec::Object& entry : spec.objects) {
      entry.layout_state = stateUnder(layoutStates, *entry.layout_id);
    }
    if (spec.fixtures) {
      for (world::EngineSpec::Fixture& entry : *spec.fixtures) {
        entry.layout_state = stateUnder(layoutStates, *entry.layout_id);
      }
    }
    assembly.floorShift = *targetFloor - source;
    // Heights far apart enough to overflow move nothing, as the states do not move.
    if (spec.deformables && std::isfinite(assembly.floorShift)) {
      for (world::EngineSpec::Deformable& entry : *spec.deformables) {
        if (entry.position && entry.position->size() > 2)
          (*entry.position)[2] += assembly.floorShift;
      }
    }
  }
  // Joint states of the running engine belong to its floor: none carry over a floor change.
  assembly.statesCarryOver = preserve && !pendingEnvironmentSourceFloorZ_;

  std::vector<world::EngineSpec::RobotEntry> entries;
  for (const SceneRobot& robot : robots) {
    world::EngineSpec::RobotEntry entry;
    if (robot.projectDefinition) {
      entry.robot_raw =
          SceneAssemblyStore::restoredDefinition(*robot.projectDefinition, QDir::homePath());
    } else if (robot.assetUSD) {
      entry.robot_raw = uploadedRobotSpec(robot);
    } else {
      const auto catalogue = engineRobot(robot.robot);
      if (!catalogue) continue;  // the engine cannot build it: left out of the scene
      entry.robot = engineRobotSpec(*catalogue, checkpoints_.policy(robot), library);
    }
    entry.layout_id = layoutID("robot:", robot.id);
    if (layoutUse) entry.layout_state = stateUnder(layoutStates, *entry.layout_id);
    entry.name = robot.name;
    entry.pose = robot.pose;
    entry.attach = robot.attach;
    if (robot.on) entry.on = *robot.on;
    if (checkpointChanged_.count(robot.name) || checkpointChanged_.count(robot.robot)) {
      // A new checkpoint's policy starts from the robot's pose, not from the old one's state.
      entry.layout_state.reset();
    } else if (const auto state = states.find(robot.name);
               assembly.statesCarryOver && state != states.end() && !robot.attach) {
      entry.state = state->second;
    }
    entries.push_back(std::move(entry));
  }
  spec.robots = std::move(entries);
  assembly.checkpointChanged = checkpointChanged_;
  if (assembly.statesCarryOver && engine_) spec.reuse_engine_id = engine_->info().engine_id;
  if (manipulationCheckpoint_) {
    if (!checkpoints_.mayOpenTask(*manipulationCheckpoint_)) {
      throw RobotError("Sign in to the checkpoint’s account to run this task.");
    }
    // A task builds its own scene from the checkpoint alone.
    spec = world::EngineSpec{};
    spec.manipulation = world::EngineSpec::Manipulation{*manipulationCheckpoint_, 0};
  }
  return assembly;
}

QString RobotScene::uploadedRobotSpec(const SceneRobot& robot) const {
  if (catalog::CatalogRobots::takesCheckpoints(catalog(), robot)) {
    const auto checkpoint = checkpoints_.policy(robot);
    const auto folder = catalog::CatalogRobots::preparedFolder(catalog(), robot.robot);
    if (checkpoint && folder) {
      if (const auto prepared = stand_in::preparedRobotDefinition(*folder)) {
        return withCheckpoint(*prepared, checkpoint);
      }
      qCInfo(lcScene).noquote() << "[engine] " + robot.name + " runs without " + checkpoint->name +
                                       ": its prepared files can't be built in this studio";
    }
  }
  QJsonObject spec{{"usd", *robot.assetUSD}, {"articulated", true}};
  // An arm whose asset has no fixed base would fall over: it is held in place.
  if (!robot.attach && stand_in::robotKind(robot.itemID) == QStringLiteral("arm") &&
      articulationInfo(*robot.assetUSD, robot.robot).value("fixed_base") == QJsonValue(false)) {
    spec.insert("floating", false);
  }
  if (robot.jointPos) {
    QJsonObject positions;
    for (const auto& [joint, position] : *robot.jointPos) {
      positions.insert(joint, world::coding::real32(position));
    }
    spec.insert("joint_pos", positions);
  }
  return jsonArg(spec);
}

void RobotScene::writeEnvironment(world::EngineSpec& spec) const {
  if (projectSceneDefinition_) {
    spec.scene_raw = SceneEditing::applyingRoomEdits(
        SceneAssemblyStore::restoredDefinition(*projectSceneDefinition_, QDir::homePath()),
        sceneItemID_, *sceneEditDefaults_);
  } else if (sceneItemID_) {
    const auto item = catalog().installed(*sceneItemID_);
    if (!item) {
      throw RobotError("The selected environment isn't installed. Download it again in Build.");
    }
    const std::optional<QString> definition =
        stand_in::installedSceneDefinition(catalog().sceneFolder(*item));
    if (!definition) throw RobotError("This studio can't build catalogue environments yet.");
    spec.scene_raw =
        SceneEditing::applyingRoomEdits(*definition, sceneItemID_, *sceneEditDefaults_);
  } else if (!emptyFloor_) {
    spec.playground = true;
    std::vector<QString> names;
    for (const PlaygroundProp& prop : playgroundProps_) names.push_back(prop.name);
    spec.playground_props = std::move(names);
  }
}

}  // namespace yarvel::app::scene
