// The scene controller's engine rebuild: the entry, the task that builds the scene model in a new
// engine off the main thread and adopts it or recovers from its failure, the roll-back of a
// failed add, and the busy flag with the resets queued while it is up.
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "app/common/main_thread.h"
#include "app/engine_host/engine_host.h"
#include "app/engine_host/engine_robot.h"
#include "app/engine_host/engine_thread.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"
#include "app/scene/user_facing_error.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

namespace info = world::info;

// Builds log text such as ["Arm", "Dog"]; an empty list gives [].
QString quotedNames(const std::vector<SceneRobot>& robots) {
  QStringList names;
  for (const SceneRobot& robot : robots) names.append('"' + robot.name + '"');
  return '[' + names.join(QStringLiteral(", ")) + ']';
}

}  // namespace

// Copies everything the build needs into RebuildInputs on the main thread, raises the busy flag
// and queues runRebuild. Without engine access it returns before the flag goes up, so a caller can
// look at engineRebuilding_ right after the call to learn whether a build is under way. Each call
// that gets past the access check takes a new build number.
void RobotScene::rebuildEngine(bool preservingState) {
  if (engineTerminating_) return;
  const auto access = engineAccess();
  if (!access) {
    if (const auto error = engine_host::EngineHost::startupError()) {
      lastBuildError_ = *error;
      engineStatus_ =
          QStringLiteral("Rirura couldn't start: ") + UserFacingError::message(*error, {}, false);
      // An environment request that is waiting would otherwise get no answer, since no task will
      // run to call finishRebuild for it.
      finishEnvironmentBuild(
          environmentRequest_ ? std::optional(environmentRequest_->id) : std::nullopt, *error);
      emit engineStateChanged();
      return;
    }
    // No access and no startup error: the call ends without a status, a signal or a new build
    // number.
    updateEngineHost();
    return;
  }
  // A replaced scene model starts afresh; an edited one continues from the running engine.
  const bool preserve = preservingState && !sceneChanged_ && engine_;
  // Objects the physics moved keep their places.
  if (preserve) syncObjectPosesFromEngine();
  invalidateRemotePoliciesForSceneChange();
  // The inputs are copies, so an edit made while the build runs does not change what is being
  // built. rollBackFailedAdd later compares the copied robots with robots_ to notice such an edit.
  RebuildInputs inputs;
  inputs.build = ++engineBuild_;
  inputs.preserve = preserve;
  inputs.access = *access;
  if (environmentRequest_) inputs.environmentRequest = environmentRequest_->id;
  inputs.robots = robots_;
  inputs.objects = engineObjects_;
  inputs.playgroundProps = playgroundProps_.size();
  if (preserve) {
    // The states have to be read now, while engine_ is still the running world they describe.
    // Without preserve they stay empty.
    inputs.states = preservedStates(*access);
    // Where the selected robot stands, for new objects to keep clear of.
    if (selectedRobot_ >= 0 && selectedRobot_ < static_cast<int>(engine_->robots().size())) {
      const world::Pose at = engine_->renderRobotPose(selectedRobot_);
      // A robot whose simulation gave NaN or infinite coordinates yields no focus, so those
      // numbers don't get into the placement of new objects.
      if (std::isfinite(at.position[0]) && std::isfinite(at.position[1])) {
        inputs.focus = std::vector<float>{at.position[0], at.position[1], 0.6F};
      }
    }
  }
  // The flag goes up before the task is queued, which also starts the build clock and interrupts a
  // paused step or a native motion run.
  setEngineRebuilding(true);
  hideDeletedObjectVisuals();
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[engine] rebuild: %d robots, %d objects, %d playground props",
      static_cast<int>(inputs.robots.size()), static_cast<int>(inputs.objects.size()),
      static_cast<int>(inputs.playgroundProps));
  // Queued rather than called directly, so rebuildEngine returns before the task can finish.
  // restoreSceneSnapshot relies on this: it connects to engineBuildFinished only after the call.
  // Qt drops the queued call if the scene is destroyed first.
  QMetaObject::invokeMethod(
      this, [this, inputs] { runRebuild(inputs); }, Qt::QueuedConnection);
}

// Runs the main-thread half of a build: check the robots, complete the objects, load the library,
// assemble the specification, then hand over to buildWorld. Each early exit past the cancellation
// check goes through finishRebuild or engineBuildFailed, which bring the busy flag down.
void RobotScene::runRebuild(const RebuildInputs& inputs) {
  if (rebuildCancelled(inputs)) return;
  // What a waiting environment request hears if the task stops before a result.
  lastBuildError_ = QStringLiteral("the scene build stopped");
  // Both helpers have already called finishRebuild when they return false, so a second call here
  // would announce the end of the build twice.
  if (!downloadRobots(inputs) || !completeObjects(inputs)) return;
  engineStatus_ = QStringLiteral("Rirura is building the scene…");
  emit engineStateChanged();
  qCInfo(lcScene).noquote() << "[engine] building";
  try {
    // The result is dropped; the call is made so that a library that fails to load ends the build
    // before a specification is assembled.
    library();
  } catch (const std::exception& error) {
    engineStatus_ = UserFacingError::message(error, {});
    // engineStatus_ holds the wording for the user, while lastBuildError_ holds the failure text
    // that finishRebuild passes to the environment request.
    lastBuildError_ = UserFacingError::failureText(error);
    finishRebuild(inputs);
    return;
  }
  // Declared outside the try block so the handler can still pass assembly.spec on. If rebuildSpec
  // throws, nothing was assigned and the specification is the default one.
  SpecAssembly assembly;
  try {
    assembly = rebuildSpec(inputs.robots, inputs.states, inputs.focus, inputs.preserve);
    // The model is in the specification now; an edit from here on belongs to the next build.
    sceneChanged_ = false;
  } catch (const std::exception& error) {
    engineBuildFailed(UserFacingError::failureText(error), inputs, assembly.spec);
    return;
  }
  buildWorld(inputs, assembly);
}

// Checks each robot kind once, so two robots of the same kind cost one lookup. Robots that bring
// their own asset or project definition need no catalogue entry and are skipped. The first kind
// that can't be had ends the build.
bool RobotScene::downloadRobots(const RebuildInputs& inputs) {
  std::set<QString> names;
  for (const SceneRobot& robot : inputs.robots) {
    if (!robot.assetUSD && !robot.projectDefinition) names.insert(robot.robot);
  }
  for (const QString& name : names) {
    if (ensureRobotDownloaded(name)) continue;
    // value_or returns a copy, which matters because the roll-back resets engineStatus_ before it
    // uses the reason. If nothing can be rolled back, the status set by ensureRobotDownloaded
    // stays.
    rollBackFailedAdd(inputs.robots, engineStatus_.value_or(QStringLiteral("download failed")));
    finishRebuild(inputs);
    return false;
  }
  return true;
}

// Returns true when the build may go on with this robot. On false it has set engineStatus_ to the
// reason, which downloadRobots then uses for the roll-back message.
bool RobotScene::ensureRobotDownloaded(const QString& robot) {
  const auto found = engine_host::EngineRobot::forRobot(robot, engineRobots(), {});
  if (!found) {
    engineStatus_ = robot + QStringLiteral(" can't be built by Rirura on the phone yet");
    emit engineStateChanged();
    return false;
  }
  // A robot without a catalogue item ships with the studio.
  if (!found->catalogName || catalog().installed("rirura/" + *found->catalogName)) return true;
  // The catalogue's store lists no robots yet, so one that is not installed cannot be had.
  engineStatus_ = robot + QStringLiteral(" is not in the store");
  emit engineStateChanged();
  return false;
}

// Brings the catalogue items behind the placed objects up to date before the build, each item once
// however many objects use it.
bool RobotScene::completeObjects(const RebuildInputs& inputs) {
  std::set<QString> items;
  for (const EngineObject& object : inputs.objects) items.insert(object.itemID);
  for (const QString& id : items) {
    const auto item = catalog().installed(id);
    // An item that is not installed is passed over here and does not fail the build.
    if (!item) continue;
    try {
      catalog().ensureComplete(*item);
    } catch (const std::exception& error) {
      engineStatus_ = QStringLiteral("Couldn't update ") + item->title + QStringLiteral(": ") +
                      UserFacingError::message(error, {});
      lastBuildError_ = UserFacingError::failureText(error);
      finishRebuild(inputs);
      return false;
    }
  }
  return true;
}

// Builds the world on the engine thread and returns to the main thread with either a world or a
// failure text, never both. Scene members are touched only in the main-thread part.
void RobotScene::buildWorld(const RebuildInputs& inputs, const SpecAssembly& assembly) {
  // The scene can be destroyed while the engine thread is building. The pointer is tested on the
  // main thread before the captured this is used.
  QPointer<RobotScene> self(this);
  auto calls = inputs.access.calls;
  const bool queued = inputs.access.thread->enqueue([self, calls, assembly, inputs, this] {
    std::shared_ptr<world::RiruraEngineWorld> world;
    std::optional<QString> failure;
    try {
      // The exception is turned into text here, because the outcome has to travel to the main
      // thread as plain data.
      world = std::make_shared<world::RiruraEngineWorld>(calls, assembly.spec);
    } catch (const std::exception& error) {
      failure = UserFacingError::failureText(error);
    }
    onMainThread([self, world, failure, assembly, inputs, this] {
      if (!self) return;
      if (rebuildCancelled(inputs)) {
        // Superseded by a newer rebuild: the scene never sees this world.
        if (world) releaseEngine("release", world->info().engine_id);
        return;
      }
      if (failure) {
        engineBuildFailed(*failure, inputs, assembly.spec);
      } else {
        adoptEngine(world, inputs, assembly);
      }
    });
  });
  // A refused task will not report back, so the failure is handled here. Otherwise the busy flag
  // would stay up.
  if (!queued) {
    engineBuildFailed(QStringLiteral("The simulation engine is shutting down."), inputs,
                      assembly.spec);
  }
}

// Queues the release and returns at once without reporting the outcome. The engine is named by its
// id as the JSON argument, so id 7 is sent as "7". Without engine access nothing is sent.
void RobotScene::releaseEngine(const char* function, int64_t engine) {
  const auto access = engineAccess();
  if (!access) return;
  auto calls = access->calls;
  // The task runs after this function has returned, so it keeps its own copy of the name instead
  // of the caller's pointer.
  const std::string name = function;
  access->thread->enqueue([calls, name, engine] {
    try {
      calls->callJson(name, std::to_string(engine));
    } catch (const std::exception&) {
      // A release that fails leaves the engine to the next release_previous.
    }
  });
}

// Called for a world that was built but not adopted. With engine 3 running and build 4 rejected,
// release_previous is sent with 3, the one to keep; with no running engine, release is sent with 4
// itself.
void RobotScene::releaseRejected(int64_t rejected) {
  // Keeping the running engine releases every other one, the rejected build among them.
  if (engine_) {
    releaseEngine("release_previous", engine_->info().engine_id);
  } else {
    releaseEngine("release", rejected);
  }
}

// Tells whether the engine came up with a solver whose name contains "featherstone", in any letter
// case, while the scene holds something that needs contact physics: placed objects, shown
// playground props or a robot with its own asset or definition. A scene of catalogue robots alone
// is accepted with that solver, but one placed object is enough to reject it.
bool RobotScene::contactPhysicsLost(const world::EngineInfo& reply, const RebuildInputs& inputs,
                                    const world::EngineSpec& spec) {
  if (!reply.solver.toLower().contains(QLatin1String("featherstone"))) return false;
  // An unset playground flag counts as off, so a non-empty prop list alone does not matter.
  const bool props = spec.playground.value_or(false) && inputs.playgroundProps > 0;
  const bool uploaded =
      std::any_of(inputs.robots.begin(), inputs.robots.end(),
                  [](const SceneRobot& r) { return r.assetUSD || r.projectDefinition; });
  return !inputs.objects.empty() || props || uploaded;
}

// Switches the scene to the new world. Everything that can reject the world comes first, so the
// record of the last good build is still intact when reject runs. After enterEngineMode succeeds,
// the bookkeeping moves to the new engine, the busy flag comes down and the older engines are
// released.
void RobotScene::adoptEngine(std::shared_ptr<world::RiruraEngineWorld> world,
                             const RebuildInputs& inputs, const SpecAssembly& assembly) {
  const world::EngineSpec& spec = assembly.spec;
  const world::EngineInfo reply = world->info();
  // The new world goes back to the engine before the failure is told.
  const auto reject = [&](const QString& failure) {
    releaseRejected(reply.engine_id);
    engineBuildFailed(failure, inputs, spec);
  };
  if (contactPhysicsLost(reply, inputs, spec)) {
    reject(
        QStringLiteral("The new model couldn't load with compatible contact physics. "
                       "The existing scene was kept; no fallback solver was started."));
    return;
  }
  try {
    // If this throws, lastBuiltSceneSpec_ and builtRobots_ still describe the previous build,
    // which is what the roll-back in engineBuildFailed works from.
    enterEngineMode(world);
  } catch (const std::exception& error) {
    reject(UserFacingError::failureText(error));
    return;
  }
  lastBuiltSceneSpec_ = spec;
  // The hidden visuals belong to the old engine's objects, which the new world no longer has.
  hiddenDeletedObjectVisuals_.clear();
  completeEnvironmentFloorChange(assembly.floorShift);
  // Restored or staged layouts apply to this build only; later ones start from the engine's.
  stagedLayoutState_ = false;
  rememberLayoutState(world);
  logPhysicsBackend(reply);
  // The GPU statistics window starts over with the new engine's counters.
  gpuPerf_.reset();
  physicsEngineName_ = physicsSummary(reply);
  qCInfo(lcScene).noquote() << "[engine] physics: " + physicsEngineName_.value_or("?");
  physicsBackendNote_ =
      reply.physics_backend ? reply.physics_backend->fallback : std::optional<QString>();
  updateFrameRate();
  // This is the list rollBackFailedAdd returns to. It comes from the inputs, not from robots_,
  // which may have been edited since the build began.
  builtRobots_ = inputs.robots;
  // Needs engine_ to be the new world already, since the command goes through engineControl.
  reapplyWorldGravity();
  manipulation_ = reply.manipulation;
  // Also runs the resets queued during the build, so it has to follow the adoption for them to
  // reach the new world.
  setEngineRebuilding(false);
  // Sent only now that the scene has moved to the new world; the id names the engine to keep.
  releaseEngine("release_previous", reply.engine_id);
  engineStatus_.reset();
  // finishRebuild passes this value on as the outcome, so it must be empty by then to mean
  // success.
  lastBuildError_.reset();
  showBuildNotes(reply, inputs, spec);
  // Names that changed after the assembly wait for the next build.
  for (const QString& name : assembly.checkpointChanged) checkpointChanged_.erase(name);
  qCInfo(lcScene).noquote() << QString::asprintf("[engine] running: %.2f s build, %.2f s capture",
                                                 reply.timing.build_s, reply.timing.capture_s);
  finishRebuild(inputs);
}

// Logs one line about the backend, and only if it is the one named below or a backend was
// explicitly requested. A fallback reason replaces the figures: with no fallback, 8 iterations and
// 4 steps give ", 8 iterations, 4 steps per period", and a missing figure is logged as 0.
void RobotScene::logPhysicsBackend(const world::EngineInfo& reply) {
  if (!reply.physics_backend) return;
  const info::Backend& backend = *reply.physics_backend;
  if (backend.name != QLatin1String("dirud-udezi") && !backend.requested) return;
  const QString tail =
      backend.fallback ? QStringLiteral(" fallback: ") + *backend.fallback
                       : QString::asprintf(", %d iterations, %d steps per period",
                                           static_cast<int>(backend.iterations.value_or(0)),
                                           static_cast<int>(backend.steps_per_period.value_or(0)));
  qCInfo(lcScene).noquote() << QStringLiteral("[dirud-udezi] scene: %1 on %2 (%3)%4")
                                   .arg(reply.solver, backend.device.value_or("cpu"),
                                        backend.gpu.value_or(backend.name), tail);
}

// Turns the engine's remarks on the new build into buildNotice_. The set shownNotes_ remembers
// robot name plus note, so a rebuild with the same remark does not bring the notice back.
void RobotScene::showBuildNotes(const world::EngineInfo& reply, const RebuildInputs& inputs,
                                const world::EngineSpec& spec) {
  // Each note is shown once; a later one overwrites the notice.
  const auto worldRobots = reply.robotList();
  for (size_t i = 0; i < worldRobots.size(); ++i) {
    const info::RobotInfo& built = worldRobots[i];
    // Engine robots are matched to the requested ones by position. Past the end of the request,
    // the engine's own name is used.
    const QString display = i < inputs.robots.size() ? inputs.robots[i].name : built.name;
    // The insert comes last in the condition, so a note is remembered only if it is really shown.
    // For a robot Rex, "walking policy off: no match" becomes "Rex was added but won't walk: no
    // match. Pick a policy made for this robot in Build."
    if (built.note && built.note->startsWith(QLatin1String("walking policy off")) &&
        shownNotes_.insert(built.name + *built.note).second) {
      buildNotice_ = display + QStringLiteral(" was added but won't walk: ") +
                     QString(*built.note).remove(QStringLiteral("walking policy off: ")) +
                     QStringLiteral(". Pick a policy made for this robot in Build.");
    }
    if (built.placement && built.placement->message &&
        shownNotes_.insert(built.name + *built.placement->message).second) {
      buildNotice_ = display + ' ' + *built.placement->message;
    }
  }
  // The error is ignored if the specification asked for no deformables, as nothing in the scene
  // would then be missing.
  if (reply.deformables_error && spec.deformables && !spec.deformables->empty() &&
      shownNotes_.insert(*reply.deformables_error).second) {
    buildNotice_ = QStringLiteral("Cloth and sand are off in this scene: ") +
                   UserFacingError::message(*reply.deformables_error, {}, false);
  }
}

// Handles a failed build in one of three ways: build again without the manipulation task, roll
// back the robot that was added, or keep the scene model and show the failure. The engine that was
// running, if any, stays in use meanwhile.
void RobotScene::engineBuildFailed(const QString& failure, const RebuildInputs& inputs,
                                   const world::EngineSpec& spec) {
  if (rebuildCancelled(inputs)) return;
  qCWarning(lcScene).noquote() << "[engine] build failed:" << failure;
  QString context = QStringLiteral("?");
  try {
    context = QString::fromUtf8(world::EngineSpec::engineJSON(spec));
  } catch (const std::exception&) {
    // A specification that cannot be written is logged as "?".
  }
  const QString message = UserFacingError::message(failure, context, true);
  // Lowered before the recovery, so that a rebuild started below raises the flag anew and times
  // its own build.
  setEngineRebuilding(false);
  lastBuildError_ = failure;
  // Clearing the checkpoint also limits the retry: if the build without the task fails too, this
  // branch is not taken again.
  if (manipulationCheckpoint_) {
    // The task may be what broke the build: the scene is built again without it.
    manipulationCheckpoint_.reset();
    manipulation_.reset();
    lastAddError_ = QStringLiteral("The task couldn't start: ") + message;
    rebuildEngine(true);
  } else if (!rollBackFailedAdd(inputs.robots, message)) {
    engineStatus_ = QStringLiteral("Rirura couldn't build the scene: ") + message;
    // The old engine still draws robots that the scene no longer lists, because the build that
    // would have dropped them failed.
    hideRemovedRobots();
  }
  finishRebuild(inputs);
}

// Common end of a build, good or bad: it answers the environment request, lowers the flag and
// tells the listeners. Lowering the flag a second time does nothing, so callers may already have
// done it.
void RobotScene::finishRebuild(const RebuildInputs& inputs) {
  // A roll-back or a build without the task that rebuilds superseded this task: the newer one
  // ends the build.
  if (rebuildCancelled(inputs)) return;
  finishEnvironmentBuild(inputs.environmentRequest, lastBuildError_);
  setEngineRebuilding(false);
  // Matters after a failed build, where the old engine stays and its objects come back into view.
  // After an adoption the map is already empty.
  showHiddenDeletedObjectVisuals();
  emit engineStateChanged();
  // Sent last, because listeners such as restoreSceneSnapshot read the error fields and start
  // sending engine commands as soon as it arrives.
  emit engineBuildFinished();
}

// Undoes the edit that made the build fail and returns true if it found one to undo. A robot whose
// automatic mount is new or changed is placed beside its target and built again; otherwise a robot
// with a new id is dropped by going back to the last built list. With A and B built and A, B, C
// requested, the scene returns to A and B.
bool RobotScene::rollBackFailedAdd(const std::vector<SceneRobot>& requested,
                                   const QString& reason) {
  // Without a running engine there is no good scene to return to, and if the robots were edited
  // during the build a roll-back would throw that edit away.
  if (!engine_ || requested != robots_) return false;
  for (size_t i = 0; i < requested.size(); ++i) {
    const SceneRobot& robot = requested[i];
    if (!robot.autoMounted || !robot.attach) continue;
    const auto before = std::find_if(builtRobots_.begin(), builtRobots_.end(),
                                     [&](const SceneRobot& r) { return r.id == robot.id; });
    // This mount was already part of the last good build, so it is not what changed.
    if (before != builtRobots_.end() && before->attach == robot.attach) continue;
    placeBesideFailedMount(i, reason);
    return true;
  }
  std::set<QUuid> built;
  for (const SceneRobot& robot : builtRobots_) built.insert(robot.id);
  const auto added = std::find_if(requested.begin(), requested.end(),
                                  [&](const SceneRobot& r) { return !built.count(r.id); });
  // The robots were only removed or altered, so there is no add to undo and the caller has to
  // report the failure.
  if (added == requested.end()) return false;
  const QString robot = added->robot;
  qCInfo(lcScene).noquote() << "[engine] rolling back robots to " + quotedNames(builtRobots_);
  setRobots(builtRobots_);
  // The flag is still up when the call comes from downloadRobots; after engineBuildFailed this
  // does nothing.
  setEngineRebuilding(false);
  engineStatus_.reset();
  const int count = static_cast<int>(robots_.size());
  // Keeps the selection inside the shorter list: with index 2 selected and two robots left, robot
  // 1 is selected.
  selectRobot(count > 0 ? std::min(selectedRobot_, count - 1) : 0);
  lastAddError_ = QStringLiteral("Couldn't add ") + robot + QStringLiteral(": ") + reason;
  emit engineStateChanged();
  return true;
}

// Turns a failed mount into a free-standing robot and starts another build. The caller has checked
// that the requested list equals robots_, so the index is valid here, and that the robot has an
// attachment.
void RobotScene::placeBesideFailedMount(size_t index, const QString& reason) {
  // A copy, since setRobots replaces the list below while the name and attachment are still
  // needed.
  const SceneRobot robot = robots_[index];
  qCInfo(lcScene).noquote() << "[engine] mounting " + robot.name + " failed (" + reason +
                                   "): placing it beside the arm";
  // The attachment names its target by index in the robot list. An index outside the list gives
  // the general wording instead of a name.
  const int64_t to = robot.attach->to;
  const QString target = to >= 0 && to < static_cast<int64_t>(robots_.size())
                             ? robots_[static_cast<size_t>(to)].name
                             : QStringLiteral("the arm");
  // Each change is its own write of the list, as an edit by hand would be.
  const auto change = [&](const std::function<void(SceneRobot&)>& edit) {
    std::vector<SceneRobot> robots = robots_;
    edit(robots[index]);
    setRobots(std::move(robots));
  };
  change([](SceneRobot& r) { r.attach.reset(); });
  // With this cleared, a second failure is not treated as a failed mount again. If the robot is
  // new, rollBackFailedAdd then drops it from the scene.
  change([](SceneRobot& r) { r.autoMounted = false; });
  std::vector<float> spot = freeSpawnPose(0, 1.0F);
  change([&](SceneRobot& r) {
    // No clear spot within reach: the engine places it.
    r.pose = spot.empty() ? std::nullopt : std::optional(std::move(spot));
  });
  lastPlacementNote_.reset();
  buildNotice_ = robot.name + QStringLiteral(" couldn't be mounted on ") + target +
                 QStringLiteral(", so it was placed beside it");
  // This newer build supersedes the failed one, whose finishRebuild then returns without
  // announcing an end.
  rebuildEngine(true);
}

// Disables the drawn bodies of engine robots whose names are no longer in the scene. The two body
// numbers are a half-open range: 4 and 9 cover bodies 4 to 8. Entries without a range, or with an
// empty one, are skipped.
void RobotScene::hideRemovedRobots() {
  if (!engine_) return;
  std::set<QString> names;
  for (const SceneRobot& robot : robots_) names.insert(robot.name);
  for (const auto& entry : engine_->robots()) {
    if (names.count(entry.name) || entry.bodies.size() < 2 ||
        entry.bodies[1] < entry.bodies[0] + 1) {
      continue;
    }
    for (int64_t body = entry.bodies[0]; body < entry.bodies[1]; ++body) {
      if (const auto found = engineBodies_.find(body); found != engineBodies_.end()) {
        for (SceneEntity* entity : found->second) entity->setEnabled(false);
      }
    }
  }
}

// Makes deleted objects vanish at once instead of when the new world arrives. It first brings back
// the visuals of objects that are in the scene again, for example after an undo, then hides those
// of editable objects the scene no longer has.
void RobotScene::hideDeletedObjectVisuals() {
  if (!engine_) return;
  std::set<QString> present;
  // The ids are put in the layout form because that is what the engine's editable entries are
  // compared with below.
  for (const EngineObject& object : engineObjects_) present.insert(layoutID("object:", object.id));
  for (const QString& id : present) {
    const auto hidden = hiddenDeletedObjectVisuals_.find(id);
    if (hidden == hiddenDeletedObjectVisuals_.end()) continue;
    for (const QPointer<SceneEntity>& entity : hidden->second) {
      if (entity) entity->setEnabled(true);
    }
    hiddenDeletedObjectVisuals_.erase(hidden);
  }
  const auto editable = engine_->info().editable_assets;
  if (!editable) return;
  for (const world::info::EditableFurniture& entry : *editable) {
    if (entry.scope != QLatin1String("object") || present.count(entry.id) ||
        hiddenDeletedObjectVisuals_.count(entry.id)) {
      continue;
    }
    std::vector<QPointer<SceneEntity>> shown;
    for (SceneEntity* entity : engine_->visuals(entry)) {
      // Entities that were already off are not recorded, so showing the object again does not
      // switch them on.
      if (!entity->enabled()) continue;
      entity->setEnabled(false);
      shown.emplace_back(entity);
    }
    hiddenDeletedObjectVisuals_.emplace(entry.id, std::move(shown));
  }
}

void RobotScene::showHiddenDeletedObjectVisuals() {
  // An entity of a world that has gone since is not shown again.
  for (const auto& [id, entities] : hiddenDeletedObjectVisuals_) {
    for (const QPointer<SceneEntity>& entity : entities) {
      if (entity) entity->setEnabled(true);
    }
  }
  hiddenDeletedObjectVisuals_.clear();
}

// Acts only when the value changes, so the clock, the interruptions and the queued resets happen
// once per build even though several paths lower the flag.
void RobotScene::setEngineRebuilding(bool rebuilding) {
  if (rebuilding == engineRebuilding_) return;
  engineRebuilding_ = rebuilding;
  if (rebuilding) {
    if (pausedStep_) {
      pausedStep_->interruptUnfinished(QStringLiteral("The simulation scene is rebuilding."));
    }
    if (nativeMotionRun_) {
      nativeMotionRun_->interrupt(QStringLiteral("unavailable"), config_.clock());
    }
    // A build started at 100 and ended at 112 on this clock is stored as 12. Failed builds are
    // stored too, as this depends only on the flag coming down.
    buildStartedAt_ = config_.clock();
  } else if (buildStartedAt_) {
    // The next build's wait is judged by this one.
    defaults().setValue(QStringLiteral("YarvelLastBuildSeconds"),
                        config_.clock() - *buildStartedAt_);
    buildStartedAt_.reset();
  }
  // The member is already false here, so the resets run with the scene no longer marked as busy.
  if (!rebuilding) applyQueuedResets();
  emit engineStateChanged();
}

void RobotScene::applyQueuedResets() {
  // Both requests are taken out before any reset runs, so a request queued meanwhile is kept for
  // the next time and none is applied twice.
  const bool all = std::exchange(resetAllAfterBuild_, false);
  const std::set<QUuid> ids = std::exchange(resetIDsAfterBuild_, {});
  if (!all && ids.empty()) return;
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[reset] applying queued request: all=%d, instances=%d", all ? 1 : 0,
      static_cast<int>(ids.size()));
  if (all) {
    reset();
    return;
  }
  // The requests hold ids because indices may shift during a build. An id whose robot has gone
  // matches nothing and is dropped.
  for (size_t i = 0; i < robots_.size(); ++i) {
    if (!ids.count(robots_[i].id)) continue;
    // Caught per robot, so one failed reset does not keep the others from running.
    try {
      resetRobot(static_cast<int>(i));
    } catch (const std::exception& error) {
      live_.setStatusText(QStringLiteral("Rirura reset failed: ") +
                          UserFacingError::message(error, QString()));
    }
  }
}

}  // namespace yarvel::app::scene
