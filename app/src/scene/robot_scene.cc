#include "app/scene/robot_scene.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "app/engine_host/engine_host.h"
#include "app/engine_host/engine_robot_spec.h"
#include "app/evaluation/bench_config.h"
#include "app/logging.h"
#include "app/policy/policy_loader.h"
#include "app/scene/direct_world_content.h"
#include "app/scene/playground_set.h"
#include "app/scene/prop_scene_file.h"
#include "app/scene/visual_model.h"
#include "app/shell/app_notifier.h"
#include "app/shell/user_defaults.h"
#include "app/stand_in/build_screen.h"
#include "app/stand_in/scene_editing.h"
#include "app/test_runner.h"
#include "app/world/remote_policy_drive.h"
#include "ruzu/native/replay_interface.h"

namespace yarvel::app::scene {
namespace {

// The direct world's robot visual names the nodes it binds "body_" and the MuJoCo body id.
constexpr const char* kRobotVisualPrefix = "body_";

// A fixed-base model's first coordinates are joint angles, not a base position: only a model
// whose first joint is free has a base to follow.
bool hasFloatingBase(const mjModel* model) {
  return model->njnt > 0 && model->jnt_type[0] == mjJNT_FREE && model->nq >= 2;
}

// A robot that also runs natively was moved off that world to take the props it was given.
bool hasNativeChoice(const QString& robotName) {
  const auto setups = RobotSetup::engines(robotName);
  return std::any_of(setups.begin(), setups.end(), [](const RobotSetup& setup) {
    return setup.kind == RobotSetup::Kind::riruraNative;
  });
}

}  // namespace

RobotScene::RobotScene(RobotSetup setup, QStringList initialProps, bool empty,
                       bool isaacLabWorkspace, StartupPolicy startup, Config config,
                       QObject* parent)
    : QObject(parent),
      setup_(std::move(setup)),
      initialProps_(std::move(initialProps)),
      isaacLabWorkspace_(isaacLabWorkspace),
      config_(std::move(config)),
      camera_(config_.clock),
      desktopPhysicsClock_(kMaxFrameCredit, config_.physicsClock) {
  checkpoints_ = policy::CheckpointLibrary(
      engineRobots(), config_.policies.value_or(engine_host::PolicySpec::all()), libraryPath());
  readStartupSettings();
  if (config_.logsFrameStats.value_or(logsFrameStats())) frameStats_ = FrameStats{};
  readout_ = std::make_unique<play::ReadoutModel>(defaults());
  // A scene controller after one that had robots, carried props, the test runner, a benchmark
  // or an Isaac Lab workspace make a launch other than fresh.
  bool fresh = false;
  if (!isaacLabWorkspace_) {
    fresh = startup == StartupPolicy::fresh ||
            (!evaluation::BenchConfig::current() && !underTestRunner() && !carriedRobots() &&
             initialProps_.isEmpty());
  }
  freshDesktopLaunch_ = fresh;
  askedEmpty_ = empty;
  startEmpty_ = fresh || empty;
  openStores();
  // The simulation is Z-up, the 3D view Y-up: a world point (x, y, z) shows at (x, z, -y).
  rootRotation_ = QQuaternion(0.70710677f, -0.70710677f, 0, 0);
  camera_.updateCamera();
  // The connections end with the scene: a notice after it is gone does nothing.
  shell::AppNotifier& notices = shell::AppNotifier::shared();
  connect(&notices, &shell::AppNotifier::engineHostDidChange, this, [this] {
    updateEngineHost();
    runEngineTestAid();
  });
  connect(&notices, &shell::AppNotifier::memoryWarning, this, &RobotScene::handleMemoryWarning);
  connect(&notices, &shell::AppNotifier::pythonEngineWillShutdown, this, &RobotScene::terminate);
}

RobotScene::~RobotScene() {
  stop();
  // A step still waited for ends with the scene rather than never.
  if (pausedStep_) {
    pausedStep_->interruptUnfinished(QStringLiteral("The scene stopped during stepping."));
    replyToPausedStep(*pausedStep_);
  }
}

std::vector<SceneEntity*> RobotScene::worldEntities() const {
  std::vector<SceneEntity*> list;
  for (const auto& [geom, entity] : geomEntities_) list.push_back(entity);
  for (const RiruraNode& node : riruraNodes_) list.push_back(node.entity);
  for (const auto& [body, entity] : bodyEntities_) list.push_back(entity);
  if (floor_) list.push_back(floor_);
  if (playgroundSet_) {
    list.insert(list.end(), playgroundSet_->pieces().begin(), playgroundSet_->pieces().end());
  }
  for (const ConveyorEntity* conveyor : conveyorEntities_) {
    const std::vector<SceneEntity*> parts = conveyor->parts();
    list.insert(list.end(), parts.begin(), parts.end());
  }
  for (const auto& [body, entities] : engineBodies_) {
    list.insert(list.end(), entities.begin(), entities.end());
  }
  return list;
}

QList<QObject*> RobotScene::entityObjects() const {
  QList<QObject*> list;
  for (SceneEntity* entity : worldEntities()) list.append(entity);
  if (engine_) {
    for (DeformableView* view : deformableViews_) list.append(view->entity());
  }
  if (engine_ && contactDots_) {
    for (SceneEntity* dot : contactDots_->dots()) list.append(dot);
    for (SceneEntity* bar : contactDots_->bars()) list.append(bar);
  }
  return list;
}

QString RobotScene::library() const {
  const QString folder = config_.libraryFolder.value_or(
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../RobotLibrary")));
  if (!QDir(folder).exists()) throw world::MuJoCoWorld::LoadError("RobotLibrary not in bundle");
  return QDir(folder).absolutePath();
}

std::optional<std::filesystem::path> RobotScene::libraryPath() const {
  try {
    return library().toStdString();
  } catch (const world::MuJoCoWorld::LoadError&) {
    return std::nullopt;  // bundled robots need the library; catalogue robots resolve without it
  }
}

shell::UserDefaults& RobotScene::defaults() const {
  return config_.defaults ? *config_.defaults : shell::UserDefaults::standard();
}

catalog::HFCatalog& RobotScene::catalog() const {
  return config_.catalog ? *config_.catalog : catalog::HFCatalog::shared();
}

void RobotScene::load() {
  if ((freshDesktopLaunch_ && !stand_in::freshLaunchFollowsSetup()) || isaacLabWorkspace_) {
    startEngineScene();
    return;
  }
  if (engineRobot(setup_.robotName())) {
    startEngineScene();
    return;
  }
  try {
    switch (setup_.kind) {
      case RobotSetup::Kind::engine:
        startEngineScene();
        return;
      case RobotSetup::Kind::menagerie:
        loadMenagerie();
        break;
      case RobotSetup::Kind::riruraPolicy:
        loadCompiledModel();
        break;
      case RobotSetup::Kind::riruraNative:
        loadRiruraNative();
        break;
    }
  } catch (const std::exception& error) {
    loadFailed(QString::fromUtf8(error.what()));
    return;
  }
  for (const QString& prop : initialProps_) addProp(prop);
  sync();
  std::vector<SceneEntity*> robotEntities;
  for (const auto& [geom, entity] : geomEntities_) {
    if (entity->body > 0) robotEntities.push_back(entity);
  }
  // The robot's own visual, not the props that also ride on bodies.
  for (const auto& [body, entity] : bodyEntities_) {
    if (entity->name().startsWith(QLatin1String(kRobotVisualPrefix))) {
      robotEntities.push_back(entity);
    }
  }
  frameRobots(robotEntities);
  live_.setStatusText(setup_.robotName() + QStringLiteral(" · ") + setup_.physicsReason());
  if (!initialProps_.empty() && hasNativeChoice(setup_.robotName())) {
    live_.setStatusText(
        setup_.robotName() + QStringLiteral(" · ") + setup_.label() +
        QStringLiteral(" · auto: switched from Rirura · Featherstone to support objects"));
  }
  if (policyError_) live_.setStatusText(QStringLiteral("Policy stopped: ") + *policyError_);
}

void RobotScene::loadMenagerie() {
  const QString model =
      setup_.modelFile ? *setup_.modelFile : QDir(library()).filePath(setup_.name + "/scene.xml");
  auto world = std::make_unique<world::MuJoCoWorld>(
      world::MuJoCoWorld::fromXML(QDir::toNativeSeparators(model).toStdString()));
  world->reset(setup_.keyframe.isEmpty() ? std::nullopt
                                         : std::optional(setup_.keyframe.toStdString()));
  world_ = std::move(world);
  attachRemoteDrives();
  GeomEntityOptions options;
  options.preparedRobot = setup_.kind == RobotSetup::Kind::riruraPolicy;
  for (SceneEntity* entity : buildGeomEntities(*world_, options, checker_, this)) {
    geomEntities_.emplace_back(entity->geom, entity);
  }
  emit entitiesChanged();
}

std::shared_ptr<policy::PolicyInference> RobotScene::loadSetupPolicy(const QDir& library) {
  std::shared_ptr<policy::PolicyInference> runner = policy::PolicyLoader::load(
      setup_.policy->toStdString(), library.filePath(setup_.robotFolder).toStdString(),
      policy::PolicyLoader::defaultBackend());
  policyBackend_ = QString::fromStdString(runner->backendName());
  qCInfo(lcScene).noquote() << "[policy] " + *setup_.policy + ": " + *policyBackend_;
  return runner;
}

void RobotScene::loadCompiledModel() {
  const QDir library(this->library());
  const std::filesystem::path folder = library.filePath(setup_.scene).toStdString();
  auto world = std::make_unique<world::MuJoCoWorld>(
      world::MuJoCoWorld::fromMJB((folder / "model.mjb").string()));
  if (setup_.policy) {
    std::shared_ptr<policy::PolicyInference> runner = loadSetupPolicy(library);
    try {
      auto controller =
          std::make_shared<world::LocomotionPolicyController>(runner, folder / "init.json");
      controller->reset(*world);
      world->preStep = world::LocomotionPolicyController::hook(controller);
      policy_ = std::move(controller);
      hasPolicy_ = true;
    } catch (const world::PolicyControllerError& error) {
      // A configuration that does not fit stops the policy, not the scene.
      policyError_ = QString::fromUtf8(error.what());
      qCWarning(lcScene).noquote() << "[policy] stopped:" << *policyError_;
    }
  } else {
    holdConfig_ = world::LocomotionPolicyController::Config::load(folder / "init.json");
    applyHoldPose(*world, *holdConfig_);
  }
  if (policy_) initQpos_ = policy_->config().init_qpos;
  if (holdConfig_) initQpos_ = holdConfig_->init_qpos;
  world_ = std::move(world);
  attachRemoteDrives();
  GeomEntityOptions options;
  const QString visual = library.filePath(setup_.robotFolder + QStringLiteral("/visual.usdz"));
  if (QFileInfo::exists(visual)) {
    const std::string prefix = kRobotVisualPrefix;
    const int bodies = world_->model()->nbody;
    bindNumberedNodes(loadVisualNodes(visual.toStdString(), namedWith(prefix)), prefix,
                      [bodies](int n) -> std::optional<int> {
                        if (n >= bodies) return std::nullopt;
                        return n;
                      });
    options.planesOnly = true;
  } else {
    // A robot folder without a visual model: the model's own geoms, collision geoms included,
    // show the robot.
    options.collisionGeoms = true;
  }
  loadSceneObjects(QString::fromStdString((folder / PropSceneFile::kFileName).string()),
                   library.absolutePath());
  for (SceneEntity* entity : buildGeomEntities(*world_, options, checker_, this)) {
    geomEntities_.emplace_back(entity->geom, entity);
  }
  emit entitiesChanged();
  autoWalk();
  if (initialProps_.isEmpty()) applyPropsSetting();
}

void RobotScene::loadRiruraNative() {
  const QDir library(this->library());
  rirura_ =
      std::make_unique<world::RiruraNativeWorld>(library.filePath(setup_.scene).toStdString());
  loadRiruraVisuals(library.filePath(setup_.robotFolder + QStringLiteral("/visual.usdz")));
  floor_ = makeFloorEntity(checker_, this);
  emit entitiesChanged();
  if (setup_.policy && rirura_->scene().policy) {
    std::shared_ptr<policy::PolicyInference> runner = loadSetupPolicy(library);
    riruraPolicy_ = std::make_shared<world::RiruraPolicyController>(runner, *rirura_, 0);
    hasPolicy_ = true;
  }
  loadNativePropCatalogue(library.absolutePath());
  autoWalk();
  applyPropsSetting();
}

void RobotScene::loadRiruraVisuals(const QString& robotVisual) {
  const world::SceneFile& scene = rirura_->scene();
  // A node name listed twice binds as its first entry.
  std::map<std::string, const world::SceneFile::Node*> nodes;
  for (const world::SceneFile::Node& node : scene.robot_nodes) nodes.emplace(node.node, &node);
  const auto visuals =
      loadVisualNodes(robotVisual.toStdString(),
                      [&nodes](const std::string& name) { return nodes.count(name) > 0; });
  for (const VisualNode& visual : visuals) {
    const world::SceneFile::Node& node = *nodes.at(visual.name);
    if (!rirura_->scanBodyPose(node.body) || node.p.size() < 3 || node.q.size() < 4) {
      qCWarning(lcScene).noquote() << "[rirura] node" << QString::fromStdString(node.node)
                                   << "names no body of the recording; it is not shown";
      continue;
    }
    for (const VisualNode::Part& part : visual.parts) {
      EntityMaterial material;
      material.baseColor = part.colour;
      auto* entity = new SceneEntity(QString::fromStdString(visual.name), part.mesh, QQuaternion(),
                                     material, this);
      // Picking answers the recorded body the node rides on.
      entity->body = static_cast<int>(node.body);
      riruraNodes_.push_back({node.body, node.p, node.q, entity});
    }
  }
}

void RobotScene::applyHoldPose(world::MuJoCoWorld& world,
                               const world::LocomotionPolicyController::Config& config) {
  // Hold pose: the configuration's initial state, its default joint positions as targets.
  mjModel* m = world.model();
  mjData* d = world.data();
  m->opt.timestep = config.timestep;
  mj_resetData(m, d);
  std::copy_n(config.init_qpos.begin(),
              std::min<std::size_t>(config.init_qpos.size(), static_cast<std::size_t>(m->nq)),
              d->qpos);
  world.holdTargets.assign(static_cast<std::size_t>(m->nu), 0.0);
  for (std::size_t i = 0; i < world.holdTargets.size() && i < config.default_joint_pos.size();
       ++i) {
    world.holdTargets[i] = config.default_joint_pos[i];
  }
  mj_forward(m, d);
}

void RobotScene::reset() {
  if (engine_ && engineRebuilding_) {
    // The running build carries the old state over: the reset waits for the new world.
    resetAllAfterBuild_ = true;
    return;
  }
  resetFallDetector();
  if (engine_) {
    resetEngine();
    return;
  }
  if (rirura_) {
    rirura_->reset();
    sync();
    return;
  }
  if (!world_) return;
  if (policy_) {
    resetRobot();
    return;
  }
  if (holdConfig_) {
    applyHoldPose(*world_, *holdConfig_);
  } else {
    world_->reset(setup_.keyframe.isEmpty() ? std::nullopt
                                            : std::optional(setup_.keyframe.toStdString()));
  }
  sync();
}

void RobotScene::resetRobot() {
  if (rirura_) {
    rirura_->resetRobot();
    sync();
    return;
  }
  if (policy_ && world_) {
    policy_->resetRobot(*world_);
    sync();
  }
}

void RobotScene::loadFailed(const QString& message) {
  qCWarning(lcScene).noquote() << "[engine] load failed:" << message;
  live_.setStatusText(QStringLiteral("Load failed: ") + message);
}

void RobotScene::setPlaying(bool playing) {
  // The change step runs on every assignment, also when the value is unchanged.
  const bool changed = playing != playing_;
  playing_ = playing;
  desktopPhysicsClock_.resetTimeBase();
  if (playing_) {
    if (pausedStep_)
      pausedStep_->interruptHandover(QStringLiteral("Simulation resumed during stepping."));
    if (engine_) start();
  } else {
    if (nativeMotionRun_) nativeMotionRun_->interrupt(QStringLiteral("paused"), config_.clock());
    // The clock's ticks hand over the rest of a paused step.
    if (!pausedStepOwed()) desktopPhysicsClock_.stop();
  }
  if (changed) emit playingChanged();
}

void RobotScene::start() {
  if (engineTerminating_) return;
  if (playing_ || pausedStepOwed()) {
    desktopPhysicsClock_.start([this](double seconds) { advanceDesktopPhysics(seconds); });
  }
  loopWanted_ = true;
  if (displayLink_ || !displayLinkFactory_) return;
  displayLink_ = displayLinkFactory_([this](double duration) { tick(duration); });
}

void RobotScene::setDisplayLinkFactory(DisplayLinkFactory factory) {
  displayLinkFactory_ = std::move(factory);
  if (loopWanted_ && !displayLink_) start();
}

void RobotScene::stop() {
  loopWanted_ = false;
  if (nativeMotionRun_) nativeMotionRun_->interrupt(QStringLiteral("stopped"), config_.clock());
  if (pausedStep_)
    pausedStep_->interruptHandover(QStringLiteral("The scene stopped during stepping."));
  desktopPhysicsClock_.stop();
  SceneEditing::endLinkDrag(*this);
  displayLink_.reset();
  stopRunLog();
  // The sessions end; their clients stay for the robots.
  for (auto& [robot, client] : remotePolicies_) client->disconnectClient();
}

void RobotScene::terminate() {
  engineTerminating_ = true;
  // A build still running is superseded: it releases only its own engine, never another
  // scene's through release_previous.
  ++engineBuild_;
  setPlaying(false);
  stop();
}

void RobotScene::advanceDesktopPhysics(double seconds) {
  if (!playing_ && !pausedStepOwed()) {
    desktopPhysicsClock_.stop();
    return;
  }
  // A world on the GPU is credited by the display frames.
  if (engineTerminating_ || engineRebuilding_ || !engine_ || engineGPU_) return;
  if (playing_) {
    accumulator_ = std::min(accumulator_ + seconds * timeScale_, engineCreditCap());
  } else if (!engineStepInFlight_) {
    accumulator_ = pausedStepCredit();
  }
  startEngineBatch();
}

void RobotScene::tick(double duration) {
  if (engineTerminating_) return;
  if (perf_) perf_->onRenderFrame(duration);
  if (engine_) {
    if (!playing_ && !pausedStepOwed() && !engineStepInFlight_) {
      // Paused with nothing owed or in flight, the view draws its last frames after a step and
      // then the engine and the view are left alone.
      if (stepDrawFrames_ < 1) return;
      --stepDrawFrames_;
    }
    tickEngine(duration);
    return;
  }
  if (!playing_) return;
  if (rirura_) {
    tickRirura(duration);
  } else if (world_) {
    tickMuJoCo(duration);
  }
}

void RobotScene::tickRirura(double duration) {
  using Clock = std::chrono::steady_clock;
  accumulator_ += std::min(duration, kMaxFrameCredit);
  const double dt = rirura_->scene().stepSeconds();
  const auto t0 = Clock::now();
  int steps = 0;
  double sumMicros = 0;
  while (accumulator_ >= dt && steps < kMaxReplaysPerFrame) {
    applyCommand();
    if (riruraPolicy_) riruraPolicy_->act(*rirura_);
    if (!rirura_->step()) {
      live_.setStatusText(QStringLiteral("Rirura step failed: ") +
                          QString::fromUtf8(nr_last_error()));
      setPlaying(false);
      return;
    }
    accumulator_ -= dt;
    sumMicros += rirura_->lastStepMicros;
    ++steps;
    const std::vector<float>& bodies = rirura_->bodyQ();
    updateFallDetector(bodies.size() >= 3 ? bodies[2] : 0.0F, dt);
  }
  const auto t1 = Clock::now();
  sync();
  lastFrameWork_ = {std::chrono::duration<double>(t1 - t0).count(),
                    std::chrono::duration<double>(Clock::now() - t1).count(), steps};
  frames_ += 1;
  if (frames_ % 30 == 0 && steps > 0) {
    const double mean = sumMicros / steps;
    live_.setStatusText(
        QString::asprintf("%s · %s on device · %.1f ms per %.0f ms (%.1fx realtime)",
                          qPrintable(setup_.robotName()), qPrintable(setup_.label()), mean / 1000,
                          dt * 1000, dt * 1e6 / std::max(mean, 1.0)) +
        statusTail(static_cast<size_t>(placedTotal())));
  }
}

QString RobotScene::statusTail(size_t objects) const {
  QString tail;
  if (objects > 0) tail += QStringLiteral(" · %1 objects").arg(objects);
  if (hasPolicy_) {
    tail += QString::asprintf("\ncommand (%.1f, %.1f, %.1f) · policy 50 Hz · %s",
                              drivingCommand_[0], drivingCommand_[1], drivingCommand_[2],
                              qPrintable(policyBackend_.value_or(QStringLiteral("-"))));
  }
  return tail;
}

void RobotScene::tickMuJoCo(double duration) {
  using Clock = std::chrono::steady_clock;
  accumulator_ += std::min(duration, kMaxFrameCredit);
  const auto t0 = Clock::now();
  const double timestep = world_->model()->opt.timestep;
  if (policy_) {
    // The policy follows the robot's command once the scene has settled for a second.
    policy_->command = world_->data()->time < 1.0 ? std::array<float, 3>{0, 0, 0} : drivingCommand_;
  }
  int steps = 0;
  try {
    while (accumulator_ >= timestep && steps < kMaxStepsPerFrame) {
      world_->step();
      accumulator_ -= timestep;
      ++steps;
    }
  } catch (const world::MuJoCoWorld::StepError& error) {
    qCWarning(lcScene).noquote() << "[engine] MuJoCo step failed:" << error.what();
    live_.setStatusText(QStringLiteral("MuJoCo stopped: ") + QString::fromUtf8(error.what()));
    accumulator_ = 0;
    setPlaying(false);
  }
  // Only a free-standing robot can fall; an arm's third coordinate is a joint angle.
  if (hasFloatingBase(world_->model())) {
    updateFallDetector(static_cast<float>(world_->data()->qpos[2]), steps * timestep);
  }
  const auto t1 = Clock::now();
  sync();
  const auto t2 = Clock::now();
  lastFrameWork_ = {std::chrono::duration<double>(t1 - t0).count(),
                    std::chrono::duration<double>(t2 - t1).count(), steps};
  stepNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  stepsThisWindow_ += steps;
  frames_ += 1;
  if (frames_ % 30 == 0) writeStatusLine();
}

void RobotScene::writeStatusLine() {
  const double microsPerStep =
      stepsThisWindow_ > 0 ? static_cast<double>(stepNanos_) / stepsThisWindow_ / 1000.0 : 0.0;
  const double timestep = world_->model()->opt.timestep;
  const double realtime = microsPerStep > 0 ? timestep * 1e6 / microsPerStep : 0.0;
  live_.setStatusText(QString::asprintf("%s · %s · t=%.1fs · %.0f µs/step (%.0fx realtime)",
                                        qPrintable(setup_.robotName()), qPrintable(setup_.label()),
                                        world_->data()->time, microsPerStep, realtime) +
                      statusTail(static_cast<size_t>(placedTotal())));
  stepsThisWindow_ = 0;
  stepNanos_ = 0;
}

void RobotScene::sync() {
  if (engine_) {
    syncEngine();
    return;
  }
  if (rirura_) {
    for (const RiruraNode& node : riruraNodes_) {
      const world::Pose pose = rirura_->nodePose(node.body, node.p, node.q);
      node.entity->setPose(
          QVector3D(pose.position[0], pose.position[1], pose.position[2]),
          QQuaternion(pose.rotation[3], pose.rotation[0], pose.rotation[1], pose.rotation[2]));
    }
    const std::vector<float>& q = rirura_->jointQ();
    if (camera_.follow() && q.size() >= 3) {
      camera_.followBase(QVector3D(q[0], camera_.camTargetHeight, -q[1]));
    }
    updateCamera();
    return;
  }
  if (!world_) return;
  const auto place = [](SceneEntity* entity, const world::MuJoCoWorld::GeomPose& pose) {
    entity->setPose(
        QVector3D(pose.position[0], pose.position[1], pose.position[2]),
        QQuaternion(pose.rotation[3], pose.rotation[0], pose.rotation[1], pose.rotation[2]));
  };
  for (const auto& [geom, entity] : geomEntities_) place(entity, world_->geomPose(geom));
  for (const auto& [body, entity] : bodyEntities_) place(entity, world_->bodyPose(body));
  if (camera_.follow() && hasFloatingBase(world_->model())) {
    const mjtNum* q = world_->data()->qpos;
    camera_.followBase(
        QVector3D(static_cast<float>(q[0]), camera_.camTargetHeight, -static_cast<float>(q[1])));
  }
  updateCamera();
}

void RobotScene::frameRobots(const std::vector<SceneEntity*>& entities) {
  QMatrix4x4 root;
  root.rotate(rootRotation_);
  std::optional<std::pair<QVector3D, QVector3D>> bounds;
  for (const SceneEntity* entity : entities) {
    const MeshData& mesh = entity->mesh();
    if (mesh.positions.empty()) continue;
    const QMatrix4x4 toView = root * entity->meshToParent();
    const QVector3D low = mesh.boundsMin();
    const QVector3D high = mesh.boundsMax();
    for (int corner = 0; corner < 8; ++corner) {
      const QVector3D p =
          toView.map(QVector3D(corner & 1 ? high.x() : low.x(), corner & 2 ? high.y() : low.y(),
                               corner & 4 ? high.z() : low.z()));
      if (!bounds) bounds = std::pair(p, p);
      bounds->first =
          QVector3D(std::min(bounds->first.x(), p.x()), std::min(bounds->first.y(), p.y()),
                    std::min(bounds->first.z(), p.z()));
      bounds->second =
          QVector3D(std::max(bounds->second.x(), p.x()), std::max(bounds->second.y(), p.y()),
                    std::max(bounds->second.z(), p.z()));
    }
  }
  if (!bounds) return;
  cameraFramed_ = true;
  camera_.frame(bounds->first, bounds->second);
  updateCamera();
}

void RobotScene::updateCamera() {
  camera_.updateCamera();
  emit cameraChanged();
}

void RobotScene::panCamera(float dx, float dy) {
  camera_.panCamera(dx, dy);
  emit cameraChanged();
}

SceneEntity* RobotScene::entityAt(const Ray& ray) const {
  SceneEntity* nearest = nullptr;
  float nearestDistance = std::numeric_limits<float>::max();
  QMatrix4x4 root;
  root.rotate(rootRotation_);
  for (SceneEntity* entity : worldEntities()) {
    if (!entity->enabled()) continue;
    const QMatrix4x4 toWorld = root * entity->meshToParent();
    bool invertible = false;
    const QMatrix4x4 toMesh = toWorld.inverted(&invertible);
    if (!invertible) continue;
    const auto hit =
        entity->mesh().intersect(toMesh.map(ray.origin), toMesh.mapVector(ray.direction));
    if (!hit) continue;
    const QVector3D local = toMesh.map(ray.origin) + toMesh.mapVector(ray.direction) * *hit;
    const float distance = (toWorld.map(local) - ray.origin).length();
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = entity;
    }
  }
  return nearest;
}

std::optional<int> RobotScene::body(const SceneEntity* entity) const {
  if (!entity || entity->body < 0) return std::nullopt;
  return entity->body;
}

void RobotScene::attachRemoteDrives() {
  auto previous = world_->preStep;
  world_->preStep = [this, previous](world::MuJoCoWorld& world) {
    if (previous) previous(world);
    for (auto& [index, client] : remotePolicies_) world::applyRemoteDrive(world, *client->drive());
  };
}

remote_policy::RemotePolicyClientModel* RobotScene::remotePolicy(int index) {
  auto& client = remotePolicies_[index];
  if (!client) {
    client =
        std::make_unique<remote_policy::RemotePolicyClientModel>(world::mujocoRemotePolicyHooks(
            this, [this] { return world_.get(); }, setup_.robotName().toStdString(),
            [this](std::function<void(QImage)> done) {
              if (viewImageSource_) {
                viewImageSource_(std::move(done));
              } else {
                done(QImage());
              }
            }));
  }
  return client.get();
}

remote_policy::SheetScene RobotScene::remotePolicySheetScene() {
  QPointer<RobotScene> self(this);
  remote_policy::SheetScene sheet;
  sheet.robots = [self] {
    std::vector<remote_policy::SheetScene::Robot> robots;
    if (self && self->world_) {
      const QString name = self->setup_.robotName();
      robots.push_back({self->robotID_.toString(QUuid::WithoutBraces), name, false, name});
    }
    return robots;
  };
  sheet.selectedRobot = [] { return 0; };
  sheet.engineJointNames = [self](int index) -> std::optional<std::vector<std::string>> {
    // The direct world is not the engine world: there is none to report joint names.
    (void)self;
    (void)index;
    return std::nullopt;
  };
  sheet.remotePolicy = [self](int index) -> remote_policy::RemotePolicyClientModel* {
    return self ? self->remotePolicy(index) : nullptr;
  };
  return sheet;
}

}  // namespace yarvel::app::scene
