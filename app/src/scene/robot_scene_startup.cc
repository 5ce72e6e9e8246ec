// The scene controller's start-up: the settings it starts from, the start-up policy that decides
// whether the desktop opens on an empty floor (and then forgets the saved scene), the engine
// host's change notice and the memory warning.
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <string>

#include "app/engine_host/bundle_folder.h"
#include "app/engine_host/engine_host.h"
#include "app/engine_host/engine_thread.h"
#include "app/evaluation/bench_config.h"
#include "app/logging.h"
#include "app/scene/conveyor_store.h"
#include "app/scene/instance_policies.h"
#include "app/scene/playground_props.h"
#include "app/scene/robot_scene.h"
#include "app/scene/scene_assembly_store.h"
#include "app/scene/user_facing_error.h"
#include "app/shell/user_defaults.h"
#include "app/stand_in/build_screen.h"
#include "app/test_runner.h"

namespace yarvel::app::scene {
namespace {

// A directory of the right name doesn't count, and neither does a file this user can't read.
bool readable(const std::filesystem::path& file) {
  const QFileInfo info(QString::fromStdString(file.string()));
  return info.isFile() && info.isReadable();
}

// A saved asset's file found again, else through the catalogue entry of its item.
std::optional<QString> restoredAsset(const catalog::HFCatalog& library, const QString& path,
                                     const QString& itemID) {
  // The catalogue path is passed as a function that yields nothing when the item isn't installed.
  // What comes back may still be empty, and callers decide what that means: an object is dropped,
  // a fixture or robot keeps its old path.
  return SceneAssemblyStore::restoredAssetPath(
      path,
      [&]() -> std::optional<QString> {
        const auto item = library.installed(itemID);
        return item ? std::optional(library.mainUSDURL(*item)) : std::nullopt;
      },
      QDir::homePath());
}

}  // namespace

// The solver counts as present when its library's description is readable together with one form
// of its Python module, compiled or source. An empty folder is refused first, because joining onto
// it would give relative paths looked up in the working directory.
bool RobotScene::gpuPhysicsIn(const std::filesystem::path& resources) {
  if (resources.empty()) return false;
  const std::filesystem::path packages = resources / "app_packages";
  return readable(resources / "ruzu-metallib" / "reruz-ore-512.json") &&
         (readable(packages / "yarvel_steel.cpython-313-darwin.so") ||
          readable(packages / "yarvel_steel.py"));
}

// The files are looked up on the first call and the answer holds for the life of the process, so
// start-up settings and every later rebuildSpec agree on it.
bool RobotScene::gpuPhysicsAvailable() {
  static const bool available = gpuPhysicsIn(engine_host::bundleFolder());
  return available;
}

// openStores has to run after this. For an Isaac Lab workspace it clears the scene item read here
// without touching the settings, so in the opposite order the saved scene would come back.
void RobotScene::readStartupSettings() {
  const shell::UserDefaults& settings = defaults();
  physicsBackend_ = settings.text(QStringLiteral("YarvelPhysicsBackend")).value_or("auto");
  // A missing or non-numeric setting reads as 0 and a negative one is raised to 0, so -3 gives 0.
  // Without the GPU solver the setting is ignored.
  parallelEnvironments_ =
      gpuPhysicsAvailable()
          ? std::max(0, settings.value(QStringLiteral("YarvelParallelEnvironments")).toInt())
          : 0;
  parallelHeadless_ = settings.text(QStringLiteral("YarvelParallelDisplay")) == "headless";
  engineReady_ = engineAccess().has_value();
  showRobotCamera_ = settings.flag(QStringLiteral("YarvelRobotCamera"));
  const std::optional<QString> pip = settings.text(QStringLiteral("YarvelPiPCameras"));
  // Kept apart from the list itself: a setting with only unknown camera names is still a choice,
  // one that shows no cameras.
  pipCamerasChosen_ = pip.has_value();
  for (const QString& piece : pip.value_or(QString()).split(',', Qt::SkipEmptyParts)) {
    if (const auto kind = robotCameraKind(piece)) pipCameras_.push_back(*kind);
  }
  exteriorAim_ = robotCameraAim(settings.text(QStringLiteral("YarvelExteriorAim")).value_or(""))
                     .value_or(RobotCameraAim::left);
  exterior2Aim_ = robotCameraAim(settings.text(QStringLiteral("YarvelExterior2Aim")).value_or(""))
                      .value_or(RobotCameraAim::right);
  const auto& bench = evaluation::BenchConfig::current();
  // An override replaces both values together, so a saved item is never mixed with an override's
  // empty floor.
  if (const auto override = bench ? bench->sceneOverride() : std::nullopt) {
    sceneItemID_ = override->item;
    emptyFloor_ = override->empty;
  } else {
    sceneItemID_ = settings.text(QStringLiteral("YarvelSceneItem"));
    emptyFloor_ = settings.flag(QStringLiteral("YarvelEmptyFloor"));
  }
}

// The ordinary desktop launch returns early with its saved conveyors; an Isaac Lab workspace and a
// fresh launch fall through to the empty floor. Either way sceneEditDefaults_ is set, which
// writeEnvironment dereferences unchecked.
void RobotScene::openStores() {
  if (isaacLabWorkspace_) {
    sceneEditDefaults_ = std::make_unique<SessionSceneEditDefaults>();
  } else {
    sceneEditDefaults_ = std::make_unique<UserSceneEditDefaults>(defaults());
    playgroundProps_ = PlaygroundProps::saved(defaults());
    if (!freshDesktopLaunch_) {
      conveyors_ = ConveyorStore::load(defaults());
      return;
    }
  }
  conveyors_.clear();
  sceneItemID_.reset();
  emptyFloor_ = true;
  // Without a fresh launch, an Isaac Lab workspace empties only the members above and leaves the
  // desktop's stored scene as it was.
  if (freshDesktopLaunch_) forgetSavedScene();
}

// Clears only what is stored; openStores has already reset the members. The empty floor is written
// explicitly because, with no item and no such flag, writeEnvironment would build the playground.
void RobotScene::forgetSavedScene() {
  shell::UserDefaults& settings = defaults();
  settings.remove(QStringLiteral("YarvelSceneItem"));
  settings.setValue(QStringLiteral("YarvelEmptyFloor"), true);
  settings.setValue(QStringLiteral("YarvelDroidTable"), false);
  settings.setValue(QStringLiteral("YarvelSceneChosen"), true);
  InstancePolicies::save({}, settings);
  PlaygroundProps::saveCopies({}, settings);
  ConveyorStore::save({}, settings);
  SceneAssemblyStore::save({}, supportFolder());
}

// Each call makes a new id. rebuildSpec looks up a robot's layout state by id, so this robot
// doesn't inherit one saved for an earlier robot of the same name.
SceneRobot RobotScene::setupRobot() const {
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = setup_.robotName();
  robot.robot = setup_.robotName();
  return robot;
}

// Restores objects and fixtures first, then robots, and only then asks for the engine, since
// updateEngineHost may start a build from these members at once. Under a test runner wantsEngine_
// isn't raised here.
void RobotScene::startEngineScene() {
  if (underTestRunner()) {
    live_.setStatusText(QStringLiteral("Playground paused while tests run"));
    return;
  }
  wantsEngine_ = true;
  if (isaacLabWorkspace_) {
    updateEngineHost();
    return;
  }
  // Stays raised through the whole restore. Both exits below lower it before calling
  // persistAddedAssets, and a new exit needs the same pair.
  restoringAddedAssets_ = true;
  std::optional<SceneAssemblyStore::Saved> assembly;
  if (!freshDesktopLaunch_ && !evaluation::BenchConfig::current()) {
    assembly = SceneAssemblyStore::load(supportFolder());
  }
  if (assembly) {
    lighting_ = assembly->lighting.value_or(SceneLighting{});
    layoutAssetStates_ = assembly->states;
    // An object whose file is not found on this machine is left out; a fixture keeps its path.
    std::vector<EngineObject> objects;
    // The order is kept because resolvedConveyor finds a carrier by its place among objects of the
    // same item: with copies at 1 and 3, copy 1 is object 3.
    for (EngineObject& object : assembly->objects) {
      if (!object.primitive) {
        const auto found = restoredAsset(catalog(), object.usd, object.itemID);
        if (!found) continue;
        object.usd = *found;
      }
      objects.push_back(std::move(object));
    }
    setEngineObjects(std::move(objects));
    fixtures_ = assembly->fixtures;
    for (EngineFixture& fixture : fixtures_) {
      // A fixture can't be dropped like an object, because a robot's "on" is an index into this
      // list. Without the first fixture, an index of 1 would name what used to be the third.
      fixture.usd = restoredAsset(catalog(), fixture.usd, fixture.itemID).value_or(fixture.usd);
    }
  }
  // Carried props that are not installed have no file to place.
  for (const QString& id : initialProps_) {
    if (const auto item = catalog().installed(id)) placeObject(*item);
  }
  if (!freshDesktopLaunch_ && engineObjects_.empty() && !carriedRobots()) {
    setEngineObjects(PlaygroundProps::savedCopies(defaults()));
  }
  setRobots(launchRobots(assembly));
  // applyDroidTabletop stands last because it changes the scene, so it must run only once the
  // other conditions hold. If it returns false, the ordinary path below continues.
  if (!freshDesktopLaunch_ && !assembly && !evaluation::BenchConfig::current() && !sceneItemID_ &&
      defaults().flag(QStringLiteral("YarvelDroidTable")) &&
      applyDroidTabletop(defaultTabletop())) {
    updateEngineHost();
    restoringAddedAssets_ = false;
    persistAddedAssets();
    return;
  }
  // A robot standing on a fixture the scene no longer has stands on the floor.
  std::vector<SceneRobot> robots = robots_;
  for (SceneRobot& robot : robots) {
    // Valid indices run from 0 to the fixture count less one: with two fixtures, 1 stays and 2 is
    // reset. With none, every index is reset.
    if (robot.on && (*robot.on < 0 || *robot.on >= static_cast<int>(fixtures_.size()))) {
      robot.on.reset();
    }
  }
  setRobots(std::move(robots));
  if (assembly) {
    // A saved assembly takes the place of the tabletop, and clearing the setting too keeps a later
    // launch from applying it.
    droidTable_ = false;
    defaults().setValue(QStringLiteral("YarvelDroidTable"), false);
  }
  if (!sceneItemID_ && !robots_.empty()) restoreInteractiveProps();
  updateEngineHost();
  restoringAddedAssets_ = false;
  persistAddedAssets();
}

// A fresh launch looks at nothing saved, and carried robots come before any setting. Otherwise the
// order is the empty start, "YarvelRobot", the assembly, the saved robots and last the setup's
// robot.
std::vector<SceneRobot> RobotScene::launchRobots(
    const std::optional<SceneAssemblyStore::Saved>& assembly) const {
  std::vector<SceneRobot> robots;
  if (freshDesktopLaunch_) {
    // Until the studio has its Build screen, a fresh launch starts with the setup's robot.
    if (stand_in::freshLaunchFollowsSetup() && !askedEmpty_) robots.push_back(setupRobot());
  } else if (carriedRobots()) {
    robots = *carriedRobots();
  } else {
    // "YarvelRobot" names the launch's robot, or "none" for a scene without robots.
    const std::optional<QString> chosen = defaults().text(QStringLiteral("YarvelRobot"));
    // An assembly counts even when it has no robots, so a scene saved without them stays that way.
    // An empty list of saved robots, by contrast, falls through to the setup's robot.
    if (!startEmpty_ && !chosen && assembly) {
      robots = assembly->robots;
    } else if (startEmpty_ || chosen == QStringLiteral("none")) {
      robots = {};
    } else if (chosen) {
      robots.push_back(setupRobot());
    } else if (auto saved = InstancePolicies::savedRobots(defaults()); saved && !saved->empty()) {
      robots = std::move(*saved);
    } else {
      robots.push_back(setupRobot());
    }
  }
  // rebuildSpec would skip these robots anyway; removing them here keeps them out of the scene's
  // own list as well.
  std::erase_if(robots, [this](const SceneRobot& robot) {
    return !robot.assetUSD && !robot.projectDefinition && !engineRobot(robot.robot);
  });
  // Comes before the loop, which fills in a policy only where none is set yet.
  robots = InstancePolicies::restore(std::move(robots), defaults());
  for (SceneRobot& robot : robots) {
    if (robot.assetUSD) {
      robot.assetUSD = restoredAsset(catalog(), *robot.assetUSD, robot.itemID.value_or(QString()))
                           .value_or(*robot.assetUSD);
    } else if (!robot.policyID) {
      const auto active = checkpoints_.active(robot.robot);
      robot.policyID = active ? active->id : QStringLiteral("none");
    }
    if (robot.projectDefinition) {
      robot.projectDefinition =
          SceneAssemblyStore::restoredDefinition(*robot.projectDefinition, QDir::homePath());
    }
  }
  return robots;
}

// The choice is stored even when the solver is absent; rebuildSpec then sends "auto" instead.
// Choosing the current backend again neither stores nor rebuilds.
void RobotScene::setPhysicsBackend(const QString& backend) {
  if (backend == physicsBackend_) return;
  defaults().setValue(QStringLiteral("YarvelPhysicsBackend"), backend);
  physicsBackend_ = backend;
  emit engineStateChanged();
  if (engine_ || wantsEngine_) rebuildEngine(true);
}

// Can be called repeatedly: it signals readiness only when that changed, and starts a build only
// if an engine is wanted, none exists and none is being built. A start-up error is handled before
// those checks, so it is recorded even when no engine is wanted.
void RobotScene::updateEngineHost() {
  if (const bool ready = engineAccess().has_value(); ready != engineReady_) {
    engineReady_ = ready;
    emit engineStateChanged();
  }
  if (const auto error = engine_host::EngineHost::startupError()) {
    const QString message = QStringLiteral("Rirura failed to start: ") +
                            UserFacingError::message(*error, QString(), true);
    engineStatus_ = message;
    // A direct world keeps its own status line: its load failure says more than the engine's.
    if (wantsEngine_) live_.setStatusText(message);
    lastBuildError_ = *error;
    finishEnvironmentBuild(
        environmentRequest_ ? std::optional(environmentRequest_->id) : std::nullopt, *error);
    emit engineStateChanged();
    return;
  }
  if (!wantsEngine_ || engine_) return;
  if (engineReady_) {
    // A build already under way is the first one; a second notice must not restart it.
    if (!engineRebuilding_) rebuildEngine(true);
    return;
  }
  // Reached only while the host is neither ready nor failed, so an earlier failure message no
  // longer applies.
  engineStatus_.reset();
  live_.setStatusText(QStringLiteral("Starting Rirura…"));
  emit engineStateChanged();
}

void RobotScene::runEngineTestAid() {
  qCInfo(lcScene).noquote() << QStringLiteral("[engine] ready=%1").arg(engineReady_ ? 1 : 0);
  const std::optional<QString> names = defaults().text(QStringLiteral("YarvelAddRobots"));
  // More than one robot stops the aid. Starting from one robot, adding two names makes three, and
  // a repeated call then adds nothing.
  if (!engineReady_ || robots_.size() > 1 || !names) return;
  for (const QString& name : names->split(',', Qt::SkipEmptyParts)) {
    try {
      addRobot(name);
    } catch (const std::exception&) {
      // An aid of an automated run fails silently; the next name follows.
    }
  }
}

void RobotScene::handleMemoryWarning() {
  // This build keeps no thumbnail or URL caches.
  articulationCache().clear();
  // "no" means the release wasn't attempted, "failed" that the engine was unreachable or the call
  // threw, and "yes" that it returned normally.
  QString released = QStringLiteral("no");
  if (displayLink_ && !engineRebuilding_ && engine_) {
    released = QStringLiteral("failed");
    if (const auto access = engineAccess()) {
      const auto calls = access->calls;
      const std::string engine = std::to_string(engine_->info().engine_id);
      try {
        // The lambda holds its own copies of the call table and the id text, so it doesn't touch
        // this object from the engine's thread.
        access->thread->sync([calls, engine] { calls->callJson("release_previous", engine); });
        released = QStringLiteral("yes");
      } catch (const std::exception&) {
        // Reported as "failed" below; nothing else changes.
      }
    }
  }
  qCInfo(lcScene).noquote() << "[memory] warning: caches cleared, previous engines released: " +
                                   released;
  logEngineError(QStringLiteral("memory warning (caches cleared, previous engines released: ") +
                     released + ')',
                 QStringLiteral("-"));
}

}  // namespace yarvel::app::scene
