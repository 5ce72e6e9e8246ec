// The scene controller's engine branch: catalogue robots and their specification entries, the
// layout states, entering engine mode, and the frame loop's engine batches with their results
// and status line.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/common/all_finite.h"
#include "app/common/haptics.h"
#include "app/common/main_thread.h"
#include "app/engine_host/engine_host.h"
#include "app/engine_host/engine_robot.h"
#include "app/engine_host/engine_thread.h"
#include "app/engine_host/python_engine.h"
#include "app/logging.h"
#include "app/policy/onnx_policy_runner.h"
#include "app/scene/direct_world_content.h"
#include "app/scene/robot_scene.h"
#include "app/scene/texture_library.h"
#include "app/scene/user_facing_error.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

using engine_host::EngineRobotSpec;
namespace info = world::info;

using AssetStates = std::map<QString, world::EngineSpec::AssetState>;

QString pathText(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

}  // namespace

// An accessor in config_ takes precedence over the shared bridge. With neither, the result is
// empty, and the callers here read that as "engine not ready": addRobot() throws, while the others
// return without touching the engine.
std::optional<EngineAccess> RobotScene::engineAccess() const {
  if (config_.engineAccess) return config_.engineAccess();
  const auto bridge = engine_host::EngineHost::bridge();
  if (!bridge) return std::nullopt;
  return EngineAccess{world::EngineCalls::over(bridge), &bridge->py().thread()};
}

const std::vector<EngineRobotSpec>& RobotScene::engineRobots() const {
  return config_.engineRobots ? *config_.engineRobots : EngineRobotSpec::all();
}

std::optional<EngineRobotSpec> RobotScene::engineRobot(const QString& name) const {
  // The scene builds no uploaded robot folders, so only catalogue robots resolve.
  const auto robot = engine_host::EngineRobot::forRobot(name, engineRobots(), {});
  return robot ? robot->robotSpec : std::nullopt;
}

// Both checks throw before anything changes, so a refused robot leaves the scene as it was. The
// returned name is the unique one given to this copy, which can differ from the catalogue name
// passed in.
QString RobotScene::addRobot(const QString& robot, std::optional<std::vector<float>> pose) {
  if (!wantsEngine_ || !engineAccess()) throw RobotError("Rirura isn't ready yet");
  const auto spec = engineRobot(robot);
  if (!spec) throw RobotError((robot + " can't be built by Rirura on the phone").toStdString());
  // Names stay unique in the scene: a second copy is "<name> 2", and so on.
  QString name = spec->name;
  auto taken = [this](const QString& candidate) {
    return std::any_of(robots_.begin(), robots_.end(),
                       [&](const SceneRobot& r) { return r.name == candidate; });
  };
  // With "X" and "X 2" already present, n = 2 gives "X 2", which is taken, and n = 3 gives "X 3",
  // which ends the loop. Each number is appended to the catalogue name, not to the last candidate,
  // so suffixes don't pile up.
  for (int n = 2; taken(name); ++n) name = spec->name + ' ' + QString::number(n);
  SceneRobot added;
  added.id = QUuid::createUuid();
  added.name = name;
  added.robot = spec->name;
  added.pose = std::move(pose);
  std::vector<SceneRobot> robots = robots_;
  robots.push_back(added);
  setRobots(std::move(robots));
  // The first robot becomes the selection before the rebuild is asked for. Later additions leave
  // the user's selection alone.
  if (robots_.size() == 1) selectedRobot_ = 0;
  rebuildEngine(true);
  return name;
}

world::EngineSpec::Robot RobotScene::engineRobotSpec(
    const EngineRobotSpec& robot, const std::optional<policy::Checkpoint>& checkpoint,
    const std::optional<std::filesystem::path>& library) {
  std::optional<world::EngineSpec::Policy> policy;
  if (checkpoint) {
    policy = world::EngineSpec::Policy{pathText(checkpoint->onnx), pathText(checkpoint->config),
                                       checkpoint->convention};
  }
  world::EngineSpec::Robot entry = robot.robot(robot.localFolder(library), policy);
  // Without a checkpoint all three policy fields are cleared, so whatever robot() filled in for
  // itself is dropped and the entry describes a robot with no policy.
  if (!checkpoint) {
    entry.policy_yaml.reset();
    entry.policy_onnx.reset();
    entry.policy.reset();
  }
  return entry;
}

// Edits an entry that is already JSON text, giving it the same policy fields that
// engineRobotSpec() sets on a typed entry. Text that doesn't parse to an object comes back
// unchanged, and the other keys are kept.
QString RobotScene::withCheckpoint(const QString& spec,
                                   const std::optional<policy::Checkpoint>& checkpoint) {
  const QJsonDocument document = QJsonDocument::fromJson(spec.toUtf8());
  if (!document.isObject()) return spec;
  QJsonObject robot = document.object();
  if (checkpoint) {
    const QString onnx = pathText(checkpoint->onnx);
    const QString config = pathText(checkpoint->config);
    // The two paths are stored twice, as flat keys and inside the "policy" object. Both forms are
    // written and removed together so that they can't name different checkpoints.
    robot["policy_onnx"] = onnx;
    robot["policy_yaml"] = config;
    robot["policy"] =
        QJsonObject{{"onnx", onnx}, {"config", config}, {"convention", checkpoint->convention}};
  } else {
    robot.remove(QStringLiteral("policy_onnx"));
    robot.remove(QStringLiteral("policy_yaml"));
    robot.remove(QStringLiteral("policy"));
  }
  return jsonArg(robot);
}

// Reads each robot's joint state and last policy action on the engine thread while the caller
// waits. engine_ must be set. The result is keyed by robot name rather than index, so a state can
// still be matched to its robot when the order changes.
RobotScene::PreservedStates RobotScene::preservedStates(const EngineAccess& access) const {
  const std::shared_ptr<world::RiruraEngineWorld> world = engine_;
  const EnginePolicies policies = enginePolicies_;
  try {
    return access.thread->sync([world, policies] {
      PreservedStates states;
      const auto robots = world->robots();
      for (size_t i = 0; i < robots.size(); ++i) {
        std::optional<std::vector<float>> previous;
        if (const auto found = policies.find(static_cast<int>(i)); found != policies.end()) {
          previous = found->second->prev();
        }
        auto state = world->robotState(static_cast<int>(i), previous);
        // A robot whose state holds a NaN or an infinity is left out, so a simulation that has
        // blown up isn't carried into the next build. A missing previous action is checked as an
        // empty list.
        if (state && allFinite(state->joint_q) && allFinite(state->joint_qd) &&
            allFinite(state->prev_action.value_or(std::vector<float>{}))) {
          states[robots[i].name] = std::move(*state);
        }
      }
      return states;
    });
  } catch (const engine_host::EngineThreadError&) {
    return {};  // shutting down: the rebuild that follows is refused too
  }
}

// A world that is no longer the current one is ignored, so a late answer from a replaced engine
// can't overwrite the current layout. Otherwise the stored states are replaced as a whole,
// becoming empty if the engine reports none, and then persisted.
void RobotScene::rememberLayoutState(const std::shared_ptr<world::RiruraEngineWorld>& world) {
  if (!world || world != engine_) return;
  layoutAssetStates_ = world->info().layout_states.value_or(AssetStates{});
  persistAddedAssets();
}

void RobotScene::syncObjectPosesFromEngine() {
  // While a staged layout is waiting, the engine still holds the earlier poses, and reading them
  // back would overwrite the staged ones.
  if (stagedLayoutState_ || !engine_) return;
  const auto access = engineAccess();
  if (!access) return;
  const std::shared_ptr<world::RiruraEngineWorld> engine = engine_;
  // A failed refresh is logged and ends here, leaving the states stored earlier in place.
  try {
    access->thread->sync([engine] { engine->refreshLayoutAssets(); });
  } catch (const std::exception& error) {
    qCWarning(lcScene).noquote() << "[layout] couldn't capture instance poses: " +
                                        QString::fromUtf8(error.what());
    return;
  }
  rememberLayoutState(engine);
}

// Asks the running engine what states the edited furniture would have and stores them without
// rebuilding. Exceptions from the engine call or the decoding reach the caller.
void RobotScene::stageAddedLayout(const std::map<QString, world::SceneFurnitureEdit>& edits) {
  if (!engine_) return;
  const auto access = engineAccess();
  if (!access) return;
  QJsonObject arguments;
  for (const auto& [id, edit] : edits) arguments[id] = edit.arguments();
  const std::shared_ptr<world::RiruraEngineWorld> engine = engine_;
  // Capturing by reference works because sync() hands back the lambda's result, so these locals
  // outlive the call.
  const QJsonValue reply = access->thread->sync([&] {
    return engine->control(
        QJsonObject{{"op", "layout_preview_states"}, {"furniture_edits", arguments}});
  });
  const QJsonObject states = reply.toObject();
  // Everything is decoded into a separate map first. If one entry throws, layoutAssetStates_ and
  // the staged flag are still untouched.
  AssetStates decoded;
  for (auto state = states.begin(); state != states.end(); ++state) {
    decoded[state.key()] = world::EngineSpec::AssetState::fromJson(
        state.value().toObject(), QStringLiteral("layout preview ") + state.key());
  }
  // A staged state replaces the stored one of the same asset.
  for (auto& [id, state] : decoded) layoutAssetStates_[id] = std::move(state);
  stagedLayoutState_ = true;
}

// Builds one controller for each robot that has an ONNX policy and isn't mounted on another, keyed
// by the robot's index in this world. Robots without one have no entry, so lookups must use find()
// or count(). backend ends up naming the last runner made, and is left alone if there is none.
RobotScene::EnginePolicies RobotScene::makeEnginePolicies(const world::RiruraEngineWorld& world,
                                                          std::optional<QString>& backend) const {
  EnginePolicies policies;
  const std::vector<info::RobotInfo> robots = world.robots();
  for (size_t i = 0; i < robots.size(); ++i) {
    if (!robots[i].policy || !robots[i].policy->onnx) continue;
    // A robot mounted on another is carried, not walked.
    if (i < robots_.size() && robots_[i].attach) continue;
    auto runner = std::make_shared<policy::OnnxPolicyRunner>(
        robots[i].policy->onnx->toStdString(), policy::OnnxPolicyRunner::ExecutionProvider::cpu,
        std::nullopt, std::nullopt);
    backend = QString::fromStdString(runner->backendName());
    policies[static_cast<int>(i)] =
        std::make_shared<world::RiruraPolicyController>(runner, world, static_cast<int>(i));
  }
  return policies;
}

// Tells whether the robot can be driven around. Wheels are enough by themselves; a robot without
// wheels needs a floating base and a policy that is free to act. An index out of range gives
// false.
bool RobotScene::isMobile(int index) const {
  if (!engine_) return false;
  const std::vector<info::RobotInfo> robots = engine_->robots();
  if (index < 0 || index >= static_cast<int>(robots.size())) return false;
  const info::RobotInfo& robot = robots[static_cast<size_t>(index)];
  if (robot.wheels && !robot.wheels->empty()) return true;
  // A policy walks only a robot that is neither held by hand nor driven joint by joint remotely.
  const auto held = manualTargets_.find(index);
  const auto remote = remotePolicies_.find(index);
  return robot.floating && enginePolicies_.count(index) > 0 &&
         (held == manualTargets_.end() || held->second.empty()) &&
         (remote == remotePolicies_.end() || !remote->second->isDrivingJoints());
}

// Replaces the current engine with a newly built world and rebinds what depends on it: entities,
// policies, floor, timing, selection and camera. The order matters, because the steps before
// setEngine() need the old engine and those after it read engine_ as the new one.
void RobotScene::enterEngineMode(std::shared_ptr<world::RiruraEngineWorld> world) {
  std::vector<QString> previousNames;
  if (engine_) {
    for (const auto& robot : engine_->robots()) previousNames.push_back(robot.name);
  }
  std::optional<QString> backend;
  // Loading a policy can throw. Doing it first, into a local, leaves the old engine and its
  // controllers in use if that happens.
  EnginePolicies policies = makeEnginePolicies(*world, backend);
  // This call is given the old engine, so it has to come before setEngine(nullptr) drops the
  // scene's hold on it.
  auto bodies = world->makeBodyEntities(engine_.get(), this, &TextureLibrary::shared());
  // The old entities are deleted once control returns to the event loop, which lets code further
  // up the stack finish with them.
  for (auto& [body, entities] : engineBodies_) {
    for (SceneEntity* entity : entities) entity->deleteLater();
  }
  engineBodies_ = std::move(bodies);
  // The old world goes before the new one comes: sessions bound to it end without a hold.
  setEngine(nullptr);
  setEngine(std::move(world));
  if (!contactDots_) contactDots_ = std::make_unique<ContactDotPool>(this);
  telemetryFrame_ = TelemetryFrame::read(*engine_, simTime_);
  const world::EngineInfo reply = engine_->info();
  placeEngineFloor(reply);
  placeConveyors();
  placeDeformableViews();
  enginePolicies_ = std::move(policies);
  policyBackend_ = backend;
  // A rebuilt robot's policy continues from the action it took before the rebuild.
  const std::vector<info::RobotInfo> replyRobots = engine_->robots();
  for (auto& [robot, controller] : enginePolicies_) {
    // The keys came from this same world's robot list, so the index is in range.
    const auto& state = replyRobots[static_cast<size_t>(robot)].robot_state;
    // The sizes must match: a robot rebuilt with a policy of a different action length starts from
    // that controller's own initial action instead.
    if (state && state->prev_action && state->prev_action->size() == controller->action().size()) {
      controller->setPrev(*state->prev_action);
    }
  }
  enginePeriod_ = reply.period_dt;
  engineSolver_ = reply.solver;
  engineGPU_ = engine_->gpuPhysics();
  // Timing starts afresh, so the time spent building isn't credited as simulation time and the new
  // engine doesn't begin by catching up. enginePeriods_ counts periods of this engine alone.
  engineCreditTime_.reset();
  gpuBatchDone_.reset();
  enginePeriods_ = 0;
  accumulator_ = 0;
  std::vector<QString> names;
  for (const auto& robot : replyRobots) names.push_back(robot.name);
  // Manual targets are keyed by robot index, so after a change in the list they could apply to a
  // different robot. When the names and their order are the same, a rebuild keeps the targets,
  // goals and fall states.
  if (names != previousNames) {
    setManualTargets({});
    goals_.clear();
    fallByRobot_.clear();
    live_.setFallenRobots({});
    live_.setFallen(false);
  }
  if (selectedRobot_ >= static_cast<int>(replyRobots.size())) selectedRobot_ = 0;
  hasPolicy_ = isMobile(selectedRobot_);
  refreshActiveCheckpoint();
  // A robot the engine restored keeps standing where it stood, so its watch goes on.
  const bool restored = selectedRobot_ >= 0 &&
                        selectedRobot_ < static_cast<int>(replyRobots.size()) &&
                        replyRobots[static_cast<size_t>(selectedRobot_)].robot_state &&
                        replyRobots[static_cast<size_t>(selectedRobot_)].robot_state->restored;
  if (!restored) resetFallDetector();
  camera_.lensTarget.reset();
  engineWindow_ = {0, 0, frames_};
  if (isMobile(selectedRobot_) && defaults().flag(QStringLiteral("YarvelAutoWalk"))) {
    setDrivingCommand({1, 0, 0});
  }
  // The entities get their poses before aimEngineCamera() passes them on to be framed.
  syncEngine();
  aimEngineCamera(replyRobots);
  emit entitiesChanged();
}

void RobotScene::aimEngineCamera(const std::vector<info::RobotInfo>& replyRobots) {
  if (selectedRobot_ >= 0 && selectedRobot_ < static_cast<int>(replyRobots.size())) {
    camera_.setFollow(true);
    // The first view shows the robots whole, however tall; later builds keep the user's zoom.
    if (!cameraFramed_) {
      std::vector<SceneEntity*> robotEntities;
      for (const auto& robot : replyRobots) {
        // bodies holds a first index and an end index that is not included: {3, 7} covers bodies 3
        // to 6. Bodies without entities are skipped.
        if (robot.bodies.size() < 2) continue;
        for (int64_t body = robot.bodies[0]; body < robot.bodies[1]; ++body) {
          if (const auto found = engineBodies_.find(body); found != engineBodies_.end()) {
            robotEntities.insert(robotEntities.end(), found->second.begin(), found->second.end());
          }
        }
      }
      frameRobots(robotEntities);
    }
  }
  // Checked last so that the free-camera setting overrides the follow mode switched on above.
  if (defaults().flag(QStringLiteral("YarvelCameraFree"))) camera_.setFollow(false);
}

// When placePlaygroundSet() reports that it has handled the scene, no plain floor is placed.
// Otherwise the existing floor entity is moved, and one is made only if there is none yet.
void RobotScene::placeEngineFloor(const world::EngineInfo& reply) {
  if (placePlaygroundSet(reply)) return;
  // The floor's top lies at the ground height, centred under the scene's spawn point.
  const std::vector<float> spawn =
      reply.scene && reply.scene->spawn ? *reply.scene->spawn : std::vector<float>{};
  const QVector3D top(spawn.size() > 0 ? spawn[0] : 0, spawn.size() > 1 ? spawn[1] : 0,
                      reply.ground_z.value_or(0));
  if (floor_) {
    placeFloor(*floor_, top);
  } else {
    floor_ = makeFloorEntity(checker_, this, top);
  }
}

// Builds the one-line description of what simulates the scene. A solver "Rirura X" without GPU
// physics and with two cloths gives "X (CPU) + VBD cloth x2 (GPU)".
QString RobotScene::physicsSummary(const world::EngineInfo& reply) {
  QString solver = reply.solver;
  solver.remove(QStringLiteral("Rirura "));
  // A solver name that already mentions the GPU gets no suffix, which avoids saying it twice.
  if (!solver.contains(QLatin1String("GPU"))) {
    const bool gpu = reply.physics_backend && reply.physics_backend->name == "dirud-udezi";
    solver += gpu ? QStringLiteral(" (GPU)") : QStringLiteral(" (CPU)");
  }
  QStringList parts{solver};
  std::map<QString, int> counts;
  for (const auto& deformable :
       reply.deformables.value_or(std::vector<world::info::Deformable>{})) {
    // A deformable whose positions address is zero isn't counted.
    if (deformable.positions_addr != 0) counts[deformable.kind] += 1;
  }
  // The list fixes the order of the parts. A kind that isn't named here is left out of the
  // summary.
  for (const auto& [kind, label] :
       {std::pair{"cloth", "VBD cloth"}, std::pair{"soft", "VBD soft body"},
        std::pair{"sand", "MPM sand"}}) {
    const int count = counts[QString::fromLatin1(kind)];
    if (count == 0) continue;
    QString part = QString::fromLatin1(label);
    if (count > 1) part += QStringLiteral(" x") + QString::number(count);
    parts.append(part + QStringLiteral(" (GPU)"));
  }
  return parts.join(QStringLiteral(" + "));
}

// A recorded build time is used as it is, even a short one. Without one the last load time stands
// in, but not below 3 seconds: a load of 1.2 gives 3, a load of 8 gives 8, and nothing stored
// gives 3.
double RobotScene::lastBuildSeconds(const shell::UserDefaults& defaults) {
  const double build = defaults.value(QStringLiteral("YarvelLastBuildSeconds")).toDouble();
  if (build > 0) return build;
  return std::max(defaults.value(QStringLiteral("YarvelLastLoadSeconds")).toDouble(), 3.0);
}

// Collects one robot's joint values and base motion for a remote policy, from the given
// observation or, without one, from the world's snapshot. A robot index outside the world's list
// throws through at().
remote_policy::RemotePolicyMessage::Proprio RobotScene::proprio(
    const world::RiruraEngineWorld& world, int robot,
    const std::optional<world::SimulationObservationState>& state) {
  const info::RobotInfo entry = world.robots().at(static_cast<size_t>(robot));
  const std::vector<float> q = state ? state->jointQ : world.snapJointQ();
  const std::vector<float> qd = state ? state->jointQd : world.snapJointQd();
  // An index outside the array reads as 0, so a short state still gives an output with one value
  // per joint.
  const auto at = [](const std::vector<float>& values, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(values.size()) ? values[static_cast<size_t>(i)]
                                                             : 0.0F;
  };
  // Where this robot's values begin in the arrays shared by all robots: c for coordinates, d for
  // degrees of freedom.
  const int64_t c = entry.coords.size() >= 2 ? entry.coords[0] : 0;
  const int64_t d = entry.dofs.size() >= 2 ? entry.dofs[0] : 0;
  remote_policy::RemotePolicyMessage::Proprio out;
  for (const int64_t i : entry.q_index) out.q.push_back(at(q, i));
  // Without explicit velocity indices they are derived from the coordinate indices. For a floating
  // robot with c = 19 and d = 18, coordinate 26 maps to 26 - 19 + 18 - 1 = 24, the first velocity
  // after the six of the base.
  if (entry.qd_index) {
    for (const int64_t i : *entry.qd_index) out.qd.push_back(at(qd, i));
  } else {
    // A free joint has one coordinate more than it has degrees of freedom.
    for (const int64_t i : entry.q_index)
      out.qd.push_back(at(qd, i - c + d - (entry.floating ? 1 : 0)));
  }
  const int64_t coords = entry.coords.size() >= 2 ? entry.coords[1] - c : 0;
  const int64_t dofs = entry.dofs.size() >= 2 ? entry.dofs[1] - d : 0;
  // A free base needs seven coordinates and six velocities, and the reads below are unchecked. A
  // fixed robot, or a state too short to hold them, is reported as upright and at rest at the
  // origin.
  if (!entry.floating || coords < 7 || dofs < 6 || c + 7 > static_cast<int64_t>(q.size()) ||
      d + 6 > static_cast<int64_t>(qd.size())) {
    out.base_pos = {0, 0, 0};
    out.base_quat = {0, 0, 0, 1};
    out.base_lin_vel = {0, 0, 0};
    out.base_ang_vel = {0, 0, 0};
    out.gravity_body = {0, 0, -1};
    return out;
  }
  const auto base = q.begin() + c;
  out.base_pos = {base[0], base[1], base[2]};
  // The engine stores the quaternion as x, y, z, w after the three position values, while
  // QQuaternion takes the scalar first; hence base[6] leads.
  QQuaternion rotation(base[6], base[3], base[4], base[5]);
  // An all-zero quaternion has no direction to normalize, so it is read as no rotation.
  rotation = rotation.isNull() ? QQuaternion() : rotation.normalized();
  out.base_quat = {rotation.x(), rotation.y(), rotation.z(), rotation.scalar()};
  // World frame into the base frame.
  const QQuaternion toBase = rotation.inverted();
  const auto inBase = [&](float x, float y, float z) {
    const QVector3D v = toBase.rotatedVector(QVector3D(x, y, z));
    return std::vector<float>{v.x(), v.y(), v.z()};
  };
  const auto v = qd.begin() + d;
  out.base_lin_vel = inBase(v[0], v[1], v[2]);
  out.base_ang_vel = inBase(v[3], v[4], v[5]);
  // The direction of gravity as seen from the base: (0, 0, -1) when upright, and (0, -1, 0) after
  // a roll of 90 degrees about x.
  out.gravity_body = inBase(0, 0, -1);
  return out;
}

void RobotScene::resetEngine() {
  const auto access = engineAccess();
  if (!access) return;
  const std::shared_ptr<world::RiruraEngineWorld> engine = engine_;
  const EnginePolicies policies = enginePolicies_;
  try {
    // All of this runs as one job on the engine thread, so no batch can step between resetting the
    // world and resetting the controllers. The controllers come second because they are given the
    // reset world.
    access->thread->sync([engine, policies] {
      engine->reset();
      for (const auto& [robot, controller] : policies) controller->reset(*engine);
      // The reset state is recorded for the view, which otherwise shows the last period stepped.
      engine->takeSnapshot();
    });
  } catch (const std::exception& error) {
    live_.setStatusText(QStringLiteral("Rirura reset failed: ") +
                        UserFacingError::message(error, QString()));
    return;
  }
  syncEngine();
}

// One display frame: give the engine time to simulate, start a batch if enough has built up, then
// draw the newest recorded state. The batch runs on the engine thread, and this frame doesn't wait
// for it.
void RobotScene::tickEngine(double duration) {
  // During a rebuild the old engine is still drawn, but no new steps are asked for.
  if (engineRebuilding_) {
    syncEngine();
    return;
  }
  capturePerfHeading();
  if (engineGPU_) {
    if (playing_) {
      // The cap keeps a slow stretch from building up a backlog that the engine would then have to
      // race through.
      accumulator_ =
          std::min(engineCreditCap(), accumulator_ + engineCredit(duration) * timeScale_);
    } else if (!engineStepInFlight_) {
      // The credit owed for paused steps is assigned, not added, and only between batches, so one
      // request isn't counted again on every frame.
      accumulator_ = pausedStepCredit();
    }
    startEngineBatch();
  }
  const auto t0 = std::chrono::steady_clock::now();
  syncEngine();
  // The batch figures are those gathered by engineStepDone() since the last frame. They are
  // cleared below so that each batch is reported once.
  lastFrameWork_ = {batchWorkSeconds_,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                    batchPeriods_};
  batchWorkSeconds_ = 0;
  batchPeriods_ = 0;
  frames_ += 1;
  if (engineGPU_ && !watchdog().armed()) watchdog().arm();
  logGPUPerf(config_.clock());
  recordFrameStats();
}

GPUWatchdog& RobotScene::watchdog() const {
  return config_.watchdog ? *config_.watchdog : GPUWatchdog::shared();
}

bool RobotScene::gpuPacing(const shell::UserDefaults& defaults) {
  // The static is set on the first call and kept for the life of the process, so a later change of
  // the setting has no effect until restart. Unset means on.
  static const bool pacing = [&] {
    const QVariant stored = defaults.value(QStringLiteral("YarvelGPUPacing"));
    return stored.isValid() ? stored.toBool() : true;
  }();
  return pacing;
}

// Returns the real time to be simulated. With GPU pacing it is the clock time since the previous
// call, whether that came from a frame or from a finished batch, so the two callers share elapsed
// time without counting it twice. The first call falls back on duration.
double RobotScene::engineCredit(std::optional<double> duration) {
  double credit = duration.value_or(0);
  if (engineGPU_ && gpuPacing(defaults())) {
    const double now = config_.clock();
    if (engineCreditTime_) credit = std::max(0.0, now - *engineCreditTime_);
    engineCreditTime_ = now;
  }
  return std::min(credit, kMaxFrameCredit);
}

// The limit in seconds of simulation time. GPU pacing allows two full batches, enough for one
// batch and the extra periods it may add.
double RobotScene::engineCreditCap() const {
  const int periods = engineGPU_ && gpuPacing(defaults()) ? 2 * kMaxBatchPeriods : kMaxBatchPeriods;
  return periods * enginePeriod_;
}

// Turns saved-up credit into one batch on the engine thread. At most one is in flight, and
// everything it needs is copied into the batch here, so the engine thread doesn't read the scene's
// members while it runs.
void RobotScene::startEngineBatch() {
  if (engineTerminating_ || engineStepInFlight_ || !engine_) return;
  const double period = enginePeriod_;
  if (period <= 0 || accumulator_ < period) return;
  const auto access = engineAccess();
  if (!access) return;
  // With 0.05 s of credit and a period of 0.02 s, n is 2 and 0.01 s stays for later. Credit beyond
  // the batch limit stays as well.
  const int n = std::min(static_cast<int>(accumulator_ / period), kMaxBatchPeriods);
  accumulator_ -= n * period;
  std::shared_ptr<PausedStepRequest> request;
  if (!playing_) {
    if (pausedStep_) {
      request = pausedStep_;
      // The engine's last recorded period is noted before the batch runs, so that finishBatch()
      // can compare it with the one recorded afterwards.
      request->submitted += n;
      request->batch = PausedStepRequest::Batch{engine_->lastRecordedPeriod(), n};
    }
    // A paused step leaves no credit behind.
    if (!pausedStepOwed()) accumulator_ = 0;
  }
  applyCommand();
  EngineBatch batch;
  batch.engine = engine_;
  batch.periods = n;
  batch.period = period;
  batch.simTime = simTime_;
  batch.simClock = simClock_;
  batch.policies = enginePolicies_;
  batch.manualTargets = liveManualTargets_;
  // A run of another engine is not driven.
  if (nativeMotionRun_ && nativeMotionRun_->engineID() == engine_->engineID()) {
    batch.motionRun = nativeMotionRun_;
    batch.uptime = config_.clock;
  }
  batch.dispatch = QUuid::createUuid();
  if (batch.motionRun) batch.motionRun->setDispatch(batch.dispatch);
  // The commands are copied after applyCommand(), so the batch starts from the current ones.
  for (const auto& [robot, controller] : enginePolicies_) {
    batch.commandsAtStart[robot] = controller->command;
  }
  for (const auto& [robot, client] : remotePolicies_) {
    if (client->isDrivingJoints()) batch.jointDrives[robot] = client->drive();
  }
  // The wheel commands in force are copied before slewWheelCommands() works out those for this
  // batch.
  batch.carriedWheels = wheelCommand_;
  batch.wheels = slewWheelCommands(n, period);
  if (engineGPU_) {
    batch.clock = config_.clock;
    batch.watchdog = &watchdog();
    batch.enqueuedAt = config_.clock();
    // The time since the last GPU batch ended counts as idle. exchange() empties the mark so that
    // the same gap isn't added twice.
    if (gpuBatchDone_) gpuBatches_.idle += batch.enqueuedAt - *std::exchange(gpuBatchDone_, {});
  }
  // Lets the running batch add periods by itself from time that passes meanwhile. It gets its own
  // copy of the credit figures for this, and what it spends is settled on the main thread when it
  // returns.
  if (engineGPU_ && gpuPacing(defaults()) && playing_) {
    batch.extra = kMaxBatchPeriods;
    batch.accumulatorAfter = accumulator_;
    batch.timeScale = timeScale_;
    batch.creditCap = engineCreditCap();
  }
  engineStepInFlight_ = true;
  inFlightPeriods_ = n;
  // The scene may be gone by the time the batch ends, so the main-thread part tests self before it
  // touches a member. The batch holds its own share of the engine, which keeps the world alive
  // through a rebuild.
  QPointer<RobotScene> self(this);
  access->thread->enqueue([self, batch, request, this] {
    const EngineBatch::Result result = batch.run();
    onMainThread([self, engine = batch.engine, ran = batch.motionRun != nullptr,
                  enqueuedAt = batch.enqueuedAt, request, result, this] {
      if (!self) return;
      // After a rebuild the credit and wheel commands belong to the new engine, so an old batch
      // must not change them. engineStepDone() is still called for it, to release the in-flight
      // flag.
      if (!engineTerminating_ && engine == engine_) {
        // The batch's values replace the wheel commands the run drove.
        if (ran) {
          for (const auto& [robot, value] : result.appliedWheels) wheelCommand_[robot] = value;
        }
        // The periods the engine thread added were paid from credit the frames gave meanwhile.
        accumulator_ = std::max(0.0, accumulator_ - enginePeriod_ * result.extra);
        if (engineGPU_) recordGPUBatch(result, enqueuedAt);
      }
      engineStepDone(*engine, result.periods, result.work, result.failure, request);
    });
  });
}

void RobotScene::engineStepDone(const world::RiruraEngineWorld& engine, int periods, double work,
                                const std::optional<QString>& failure,
                                const std::shared_ptr<PausedStepRequest>& request) {
  // These three lines come before the early return because a batch of a replaced engine must also
  // finish its paused-step request and allow the next batch to start.
  if (request) request->finishBatch(engine.lastRecordedPeriod(), failure);
  engineStepInFlight_ = false;
  inFlightPeriods_ = 0;
  if (engineTerminating_ || &engine != engine_.get()) return;
  const double period = enginePeriod_;
  enginePeriods_ += periods;
  // Time advances before the failure is looked at, so the periods reported with a failed batch
  // still count.
  simTime_ += period * periods;
  // work is in microseconds; the frame figures are in seconds.
  batchWorkSeconds_ += work / 1e6;
  if (perf_) perf_->recordSimWork(work);
  batchPeriods_ += periods;
  // A failure stops playback and drops driving, motion run and credit, so the same failing step
  // isn't retried on every frame.
  if (failure) {
    live_.setStatusText(QStringLiteral("Rirura step failed: ") +
                        UserFacingError::message(*failure, QString(), true));
    if (pausedStep_) pausedStep_->interruptUnfinished(live_.statusText());
    clearDriveState();
    if (nativeMotionRun_) {
      nativeMotionRun_->interrupt(QStringLiteral("unavailable"), config_.clock());
    }
    accumulator_ = 0;
    setPlaying(false);
    return;
  }
  ingestTelemetry(*engine_);
  // The impact is taken even when it is then ignored, and periods > 0 guards the division below. A
  // dv of 1.2 over two periods of 0.02 s gives 30, which passes the threshold of 25. Impacts in
  // the first second of simClock_ don't count.
  if (const auto impact = engine_->takeImpact(); impact && periods > 0) {
    const float accel = impact->dv / static_cast<float>(period * periods);
    if (accel >= 25 && simClock_ > 1) {
      lastImpact_ = {accel, simClock_};
      playImpactHaptic(accel);
    }
  }
  updateFallDetectors(*engine_, period * periods);
  engineWindow_.work += work;
  engineWindow_.steps += periods;
  // The status text is refreshed after at least 30 frames, from the mean over the whole window.
  // For 60000 µs of work in 12 periods of 20 ms, m is 5000, shown as 5.0 ms per 20 ms (4.0x
  // realtime).
  if (frames_ - engineWindow_.lastReport >= 30 && engineWindow_.steps >= 1) {
    const double m = engineWindow_.work / static_cast<double>(engineWindow_.steps);
    engineWindow_ = {0, 0, frames_};
    const QString name = selectedRobot_ < static_cast<int>(robots_.size())
                             ? robots_[static_cast<size_t>(selectedRobot_)].name
                             : QStringLiteral("No robot");
    // A controller that does not walk its robot still names its back end.
    const QString jointPolicy =
        !hasPolicy_ && enginePolicies_.count(selectedRobot_) && policyBackend_
            ? QStringLiteral("\nJoint policy · ") + *policyBackend_
            : QString();
    live_.setStatusText(
        QString::asprintf("%s · real Rirura on device (%s) · %.1f ms per %.0f ms (%.1fx realtime)",
                          qPrintable(name), qPrintable(engineSolver_), m / 1000, period * 1000,
                          period * 1e6 / std::max(m, 1.0)) +
        statusTail(engineObjects_.size()) + jointPolicy);
  }
  // Under GPU pacing the next batch starts at once rather than with the next display frame.
  if (engineGPU_ && gpuPacing(defaults()) && playing_) {
    // With no duration to offer, the credit comes from the clock. The new batch can start because
    // engineStepInFlight_ was cleared above, and if the credit falls short of a period the next
    // frame tries again.
    accumulator_ =
        std::min(engineCreditCap(), accumulator_ + engineCredit(std::nullopt) * timeScale_);
    startEngineBatch();
  }
}

std::optional<ContactFraming> RobotScene::engineCameraStep() {
  const int r = selectedRobot_;
  if (r < 0 || r >= static_cast<int>(engine_->robots().size())) return std::nullopt;
  const world::Pose base = engine_->renderRobotPose(r);
  // The engine's z axis points up and the view's y axis does, so (x, y) becomes (x, height, -y).
  // The height is the camera's own, so a robot bobbing as it walks doesn't shake the view.
  const QVector3D seen(base.position[0], camera_.camTargetHeight, -base.position[1]);
  switch (camera_.lens) {
    case LensMode::follow:
      if (camera_.follow()) camera_.followBase(seen);
      break;
    case LensMode::contact:
      return contactCamera();
    case LensMode::orbit:
      break;
    case LensMode::top:
      // The top lens keeps the base under it without smoothing.
      camera_.camTarget = seen;
      camera_.followTarget = seen;
      break;
  }
  return std::nullopt;
}

std::optional<double> RobotScene::engineDisplayPeriod() const {
  const double period = enginePeriod_;
  if (!playing_ || period <= 0) return std::nullopt;
  // The view runs two periods behind the simulation, between recorded states. With 10 periods done
  // and 0.05 s of credit at 0.02 s each it shows 10 + 2.5 - 2 = 10.5. Starting a batch of two
  // gives 10 + 2 + 0.5 - 2, again 10.5, so the motion doesn't jump.
  return static_cast<double>(enginePeriods_ + inFlightPeriods_) + accumulator_ / period - 2;
}

void RobotScene::syncEngine() {
  if (!engine_) return;
  // Must come first: it picks the moment to show, and the body and camera poses read below depend
  // on it. While paused there is no display period to pass.
  engine_->prepareRender(engineDisplayPeriod());
  for (const auto& [body, entities] : engineBodies_) {
    const world::Pose pose = engine_->renderBodyPose(body);
    const QVector3D position(pose.position[0], pose.position[1], pose.position[2]);
    const QQuaternion rotation(pose.rotation[3], pose.rotation[0], pose.rotation[1],
                               pose.rotation[2]);
    for (SceneEntity* entity : entities) entity->setPose(position, rotation);
  }
  camera_.updateCamera(engineCameraStep());
  emit cameraChanged();
  syncContactDots(*engine_);
  syncDeformables();
}

}  // namespace yarvel::app::scene
