// The scene controller's placing of installed catalogue items: the placement frame, the file an
// item is placed from, a placed object, and the tabletop setup applied in place.
#include <cmath>

#include "app/engine_host/engine_robot.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// Heading about z of a rotation (x, y, z, w).
float yawOf(const std::array<float, 4>& q) {
  // Only the turn about z is kept; tilt about x and y drops out. A quarter turn, (0, 0, 0.7071,
  // 0.7071), gives atan2(2 * 0.5, 1 - 2 * 0.5) = atan2(1, 0), so the result is in radians, here
  // pi/2.
  const auto [x, y, z, w] = q;
  return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

}  // namespace

// Picks the point and heading (radians) that new objects are laid out from. The first source that
// applies wins: the selected robot's rendered pose, then with no engine the first robot's spawn
// yaw at the origin, then the camera target.
std::pair<std::array<float, 3>, float> RobotScene::placementFrame() const {
  // selectedRobot_ is checked against the engine's own robot list, because the pose is read from
  // the engine by that index. An index outside it falls through to the camera target.
  if (engine_ && selectedRobot_ >= 0 &&
      selectedRobot_ < static_cast<int>(engine_->robots().size())) {
    const world::Pose at = engine_->renderRobotPose(selectedRobot_);
    return {at.position, yawOf(at.rotation)};
  }
  if (!engine_ && !robots_.empty()) {
    if (const auto robot =
            engine_host::EngineRobot::forRobot(robots_.front().robot, engineRobots(), {})) {
      return {{0, 0, 0}, robot->spawnYaw};
    }
  }
  // The camera target is in the view frame (y up).
  std::array<float, 3> point{camera_.camTarget.x(), -camera_.camTarget.z(), 0};
  if (engine_) {
    const world::EngineInfo reply = engine_->info();
    // This height holds only while the reply lacks a spawn or usable floor bounds; otherwise the
    // floor's upper bound replaces it below.
    if (reply.ground_z) point[2] = *reply.ground_z;
    const auto& scene = reply.scene;
    // The sizes are checked before any indexing: two spawn coordinates, and two corners of three
    // values each. A reply that fails one check keeps the camera point as it is.
    if (scene && scene->spawn && scene->spawn->size() >= 2 && scene->floor_bounds &&
        scene->floor_bounds->size() == 2 && (*scene->floor_bounds)[0].size() >= 3 &&
        (*scene->floor_bounds)[1].size() >= 3) {
      const std::vector<float>& low = (*scene->floor_bounds)[0];
      const std::vector<float>& high = (*scene->floor_bounds)[1];
      // A target off the floor puts the copy at the scene's spawn.
      if (point[0] < low[0] || point[0] > high[0] || point[1] < low[1] || point[1] > high[1]) {
        point[0] = (*scene->spawn)[0];
        point[1] = (*scene->spawn)[1];
      }
      // Set for a target on the floor as well as for one moved to the spawn, so the height comes
      // from the floor's high corner in both cases.
      point[2] = high[2];
    }
  }
  // This equals camYaw plus a quarter turn, wrapped to atan2's range: camYaw 0 gives atan2(1, 0) =
  // pi/2, and camYaw pi/2 gives atan2(0, -1) = pi.
  return {point, std::atan2(std::cos(camera_.camYaw), -std::sin(camera_.camYaw))};
}

QString RobotScene::catalogPlacedUSD(const catalog::HFCatalog& catalog,
                                     const catalog::InstalledItem& item) {
  // The engine offers no object file of an uploaded folder yet: every item is placed from its
  // main file.
  return catalog.mainUSDURL(item);
}

// Lays objects out in rows of three ahead of the placement frame, using the number already placed
// as the slot. The frame is read afresh on each call, so a robot that has moved takes the next
// slot with it.
bool RobotScene::placeObject(const catalog::InstalledItem& item) {
  const size_t n = engineObjects_.size();
  constexpr float kLateral[] = {0, 1, -1};
  const float side = kLateral[n % 3];
  // The division is on integers, so the row advances every third object. With n = 4, side is 1 and
  // ahead is 1 + 1.5 = 2.5; at heading 0 that lands 2.5 in front of the frame and 1 to its left,
  // with a yaw value of 100.
  const float ahead = static_cast<float>(n / 3) + 1.5F;
  const auto [p, heading] = placementFrame();
  EngineObject object{QUuid::createUuid(),
                      item.id(),
                      item.title,
                      catalogPlacedUSD(catalog(), item),
                      p[0] + ahead * std::cos(heading) - side * std::sin(heading),
                      p[1] + ahead * std::sin(heading) + side * std::cos(heading),
                      25.0F * static_cast<float>(n),
                      std::nullopt,
                      std::nullopt};
  std::vector<EngineObject> objects = engineObjects_;
  objects.push_back(std::move(object));
  setEngineObjects(std::move(objects));
  return true;
}

// Built once on first call and shared afterwards, so the returned reference stays valid for
// callers to keep.
const DroidTabletop& RobotScene::defaultTabletop() {
  static const DroidTabletop tabletop{"rirura/isaac62_frankarobotics_frankapanda",
                                      {"simready/table_metal_stainless_a03", 0, 0, 0},
                                      -0.62F,
                                      0,
                                      {{"simready/kitchenware_shaker_d01", -0.12F, 0.08F, 15},
                                       {"simready/kitchenware_bowl_b01", -0.14F, -0.2F, 0}},
                                      "salt shaker",
                                      0.048F};
  return tabletop;
}

bool RobotScene::applyDroidTabletop(const DroidTabletop& tabletop) {
  const catalog::HFCatalog& library = catalog();
  const auto arm = library.installed(tabletop.robotID);
  const auto table = library.installed(tabletop.table.id);
  // Both lookups come before the first change, so a false result leaves the scene as it was.
  if (!arm || !table) return false;
  pendingEnvironmentSourceFloorZ_.reset();
  applyEnvironmentSelection({std::nullopt, true, true, std::nullopt});
  sceneChanged_ = true;
  fixtures_ = {EngineFixture{QUuid::createUuid(), table->id(), library.mainUSDURL(*table),
                             QStringLiteral("Franka table"), tabletop.table.x, tabletop.table.y,
                             tabletop.table.yaw}};
  // Starts empty rather than from engineObjects_, so objects placed earlier are replaced, not
  // added to.
  std::vector<EngineObject> objects;
  for (const DroidTabletop::Item& entry : tabletop.objects) {
    // An object that is not installed is left off the table.
    const auto item = library.installed(entry.id);
    if (!item) continue;
    objects.push_back(EngineObject{QUuid::createUuid(), item->id(), item->title,
                                   library.mainUSDURL(*item), entry.x, entry.y, entry.yaw, 0,
                                   std::nullopt});
  }
  setEngineObjects(std::move(objects));
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  // The model name is the installed item's title. Checkpoints are matched to robots by this field,
  // so it has to agree with the title used there.
  robot.name = robot.robot = arm->title;
  robot.pose = std::vector<float>{tabletop.robotX, tabletop.robotY, 0};
  robot.assetUSD = library.mainUSDURL(*arm);
  robot.itemID = arm->id();
  robot.on = 0;
  robot.jointPos = DroidTabletop::home();
  setRobots({robot});
  // setRobots has just left a single robot, so 0 is the one valid selection.
  selectedRobot_ = 0;
  persistAddedAssets();
  return true;
}

}  // namespace yarvel::app::scene
