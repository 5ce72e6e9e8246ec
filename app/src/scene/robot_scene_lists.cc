// The scene model's lists and what every assignment to them does: saving what the scene holds,
// carrying the robots to later scene controllers, conveyors following their hosts and a pending
// conveyor adopting the next item added.
#include <QStandardPaths>
#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "app/evaluation/bench_config.h"
#include "app/scene/conveyor_store.h"
#include "app/scene/instance_policies.h"
#include "app/scene/playground_props.h"
#include "app/scene/robot_scene.h"
#include "app/scene/scene_assembly_store.h"

namespace yarvel::app::scene {
namespace {

// Outlives any one scene controller. It is empty until a persisting scene first assigns its
// robots; after that it may hold an empty list, which is not the same as no value.
std::optional<std::vector<SceneRobot>>& carried() {
  static std::optional<std::vector<SceneRobot>> robots;
  return robots;
}

ConveyorStore::ObjectPairs objectPairs(const std::vector<EngineObject>& objects) {
  ConveyorStore::ObjectPairs pairs;
  for (const EngineObject& object : objects) pairs.emplace_back(object.itemID, object.id);
  return pairs;
}

// The first item of `now` whose id `before` does not hold.
template <typename Item>
const Item* firstNew(const std::vector<Item>& before, const std::vector<Item>& now) {
  // Compares by id, so a reordered or shortened list yields null. The result points into `now` and
  // is good only while that vector is unchanged.
  std::set<QUuid> known;
  for (const Item& item : before) known.insert(item.id);
  const auto found =
      std::find_if(now.begin(), now.end(), [&](const Item& item) { return !known.count(item.id); });
  return found == now.end() ? nullptr : &*found;
}

}  // namespace

const std::optional<std::vector<SceneRobot>>& RobotScene::carriedRobots() { return carried(); }

QString RobotScene::supportFolder() const {
  return config_.supportFolder.value_or(
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

// The old list is kept just long enough to tell which robot is new. Saving comes before a pending
// conveyor is adopted, and listeners hear of the change last, when the lists agree.
void RobotScene::setRobots(std::vector<SceneRobot> robots) {
  const std::vector<SceneRobot> previous = std::exchange(robots_, std::move(robots));
  // Selecting index 2 and then assigning one robot selects 0. An empty list also gives 0, so
  // readers must still check the selection against the size.
  if (selectedRobot_ >= static_cast<int>(robots_.size())) {
    selectedRobot_ = std::max(0, static_cast<int>(robots_.size()) - 1);
  }
  if (persistsScene()) {
    carried() = robots_;
    InstancePolicies::save(robots_, defaults());
    persistAddedAssets();
  }
  // One pending request takes a single robot, the first new one, even if several were added,
  // because adopting it clears the pending flag.
  if (pendingConveyor_) {
    if (const SceneRobot* added = firstNew(previous, robots_)) {
      adoptConveyor(added->name, added->name, std::nullopt, true);
    }
  }
  emit sceneModelChanged();
}

void RobotScene::setEngineObjects(std::vector<EngineObject> objects) {
  const std::vector<EngineObject> previous = std::exchange(engineObjects_, std::move(objects));
  // A belt names its object by item id and copy number, and a copy number can shift when the list
  // changes. The object ids of the old and new lists let the store follow the same object across
  // the change, and belts are saved only if one was altered.
  const auto remapped = ConveyorStore::remappingObjects(conveyors_, objectPairs(previous),
                                                        objectPairs(engineObjects_));
  if (remapped != conveyors_) {
    conveyors_ = remapped;
    if (!isaacLabWorkspace_) ConveyorStore::save(conveyors_, defaults());
  }
  if (persistsScene()) {
    PlaygroundProps::saveCopies(engineObjects_, defaults());
    persistAddedAssets();
  }
  if (pendingConveyor_) {
    if (const EngineObject* added = firstNew(previous, engineObjects_)) {
      // Copy numbers start at 0, and the new object is taken as the last copy of its item: with
      // two already placed, the count is 3 and the belt gets copy 2.
      const auto copies =
          std::count_if(engineObjects_.begin(), engineObjects_.end(),
                        [&](const EngineObject& o) { return o.itemID == added->itemID; });
      adoptConveyor(added->title, std::nullopt,
                    std::pair(added->itemID, static_cast<int>(copies) - 1), true);
    }
  }
  emit sceneModelChanged();
}

void RobotScene::setPlaygroundProps(std::vector<PlaygroundProp> props) {
  playgroundProps_ = std::move(props);
  if (persistsScene()) PlaygroundProps::save(playgroundProps_, defaults());
  emit sceneModelChanged();
}

// The sum starts from the number of engine objects, then adds each asset's placed count.
int RobotScene::placedTotal() const {
  return std::accumulate(assets_.begin(), assets_.end(), static_cast<int>(engineObjects_.size()),
                         [](int sum, const PropAsset& asset) { return sum + asset.placed; });
}

void RobotScene::setPendingConveyor(bool pending) {
  if (pending == pendingConveyor_) return;
  pendingConveyor_ = pending;
  emit pendingConveyorChanged();
}

void RobotScene::adoptConveyor(const QString& title, const std::optional<QString>& robot,
                               const std::optional<std::pair<QString, int>>& object, bool manual) {
  // Cleared before the duplicate check, so adding an item that already carries a belt still uses
  // up the pending request, though without a toast.
  if (manual) setPendingConveyor(false);
  // A robot name, when given, decides alone and the object is ignored. With neither given, no belt
  // matches and a belt without a host is added.
  const bool taken = std::any_of(conveyors_.begin(), conveyors_.end(), [&](const auto& belt) {
    if (robot) return belt.robotName == robot;
    return object && belt.objectItemID == object->first && belt.objectCopy == object->second;
  });
  if (taken) return;
  world::EngineSpec::Conveyor belt;
  belt.id = QUuid::createUuid();
  belt.length = 2.0F;
  belt.width = 0.5F;
  belt.height = 0.8F;
  belt.speed = 0.3F;
  belt.on = true;
  belt.title = title;
  belt.turn_deg = 0.0F;
  belt.robotName = robot;
  if (object) {
    belt.objectItemID = object->first;
    belt.objectCopy = object->second;
  }
  std::vector<world::EngineSpec::Conveyor> conveyors = conveyors_;
  conveyors.push_back(belt);
  // Only the deduplicated list is stored and saved, so callers should not expect the new belt to
  // be at the end.
  conveyors_ = ConveyorStore::dedupe(conveyors);
  if (!isaacLabWorkspace_) ConveyorStore::save(conveyors_, defaults());
  if (manual) {
    emit toastRequested(
        title + QStringLiteral(" runs as a conveyor belt · tap it in the Scene list to switch it"));
  }
}

// The robot and object setters both end here, so a restore that calls them must have
// restoringAddedAssets_ set, or a half-filled scene would replace the saved one. Each save writes
// the whole assembly, not only the list that changed.
void RobotScene::persistAddedAssets() {
  if (!wantsEngine_ || restoringAddedAssets_ || evaluation::BenchConfig::current() ||
      isaacLabWorkspace_) {
    return;
  }
  SceneAssemblyStore::save({engineObjects_, fixtures_, robots_, layoutAssetStates_, lighting_},
                           supportFolder());
}

}  // namespace yarvel::app::scene
