#pragma once
// The scene controller: one per open scene. Chooses and loads its world, runs the frame loop
// (display-link tick, desktop physics clock, time credit), mirrors the world into the 3D
// entities each frame and owns the view camera. Main thread only.

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuaternion>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <QVector3D>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/catalog/hf_catalog.h"
#include "app/common/cancel_token.h"
#include "app/engine_host/engine_robot_spec.h"
#include "app/play/perf_monitor.h"
#include "app/play/readout_model.h"
#include "app/policy/checkpoint.h"
#include "app/policy/checkpoint_library.h"
#include "app/policy/native_motion_run.h"
#include "app/remote_policy/remote_policy_client_model.h"
#include "app/remote_policy/remote_policy_sheet_model.h"
#include "app/room_scans/run_log.h"
#include "app/scene/checker_texture.h"
#include "app/scene/contact_dot_pool.h"
#include "app/scene/conveyor_entity.h"
#include "app/scene/deformable_renderer.h"
#include "app/scene/desktop_physics_clock.h"
#include "app/scene/display_link.h"
#include "app/scene/droid_tabletop.h"
#include "app/scene/engine_batch.h"
#include "app/scene/environment_request.h"
#include "app/scene/frame_stats.h"
#include "app/scene/gpu_watchdog.h"
#include "app/scene/joint_jog.h"
#include "app/scene/paused_step_request.h"
#include "app/scene/policy_camera_key.h"
#include "app/scene/prop_asset.h"
#include "app/scene/robot_camera_aim.h"
#include "app/scene/robot_setup.h"
#include "app/scene/scene_assembly_store.h"
#include "app/scene/scene_deformable.h"
#include "app/scene/scene_edit_defaults.h"
#include "app/scene/scene_entity.h"
#include "app/scene/scene_goal.h"
#include "app/scene/scene_items.h"
#include "app/scene/scene_lighting.h"
#include "app/scene/scene_live.h"
#include "app/scene/scene_robot.h"
#include "app/scene/scene_snapshot.h"
#include "app/scene/selected_object.h"
#include "app/scene/telemetry_frame.h"
#include "app/scene/view_camera.h"
#include "app/scene/visual_model.h"
#include "app/world/locomotion_policy_controller.h"
#include "app/world/mujoco_world.h"
#include "app/world/remote_policy_drive.h"
#include "app/world/rirura_engine_world.h"
#include "app/world/rirura_native_world.h"
#include "app/world/rirura_policy_controller.h"

namespace yarvel::app::shell {
class UserDefaults;
}
namespace yarvel::app::engine_host {
class EngineThread;
}

namespace yarvel::app::scene {

struct Ray {
  QVector3D origin;
  QVector3D direction;
};

// How a scene reaches the engine: its calls and the thread they run on.
struct EngineAccess {
  std::shared_ptr<world::EngineCalls> calls;
  engine_host::EngineThread* thread = nullptr;
};

struct RobotSceneConfig {
  FrameClock clock = monotonicClock();
  // The time source of the desktop physics clock, which credits an engine world on the CPU.
  FrameClock physicsClock = monotonicClock();
  // The robot library; by default the "RobotLibrary" folder of the bundle.
  std::optional<QString> libraryFolder;
  // The settings the scene reads (auto-walk) and writes (the environment choice); by default
  // the studio's.
  shell::UserDefaults* defaults = nullptr;
  // The engine, once it can take calls; by default the engine host's bridge.
  std::function<std::optional<EngineAccess>()> engineAccess;
  // The robots the engine builds; by default the bundle's catalogue.
  std::optional<std::vector<engine_host::EngineRobotSpec>> engineRobots;
  // The trained policies of those robots; by default the bundle's catalogue.
  std::optional<std::vector<engine_host::PolicySpec>> policies;
  // Where the scene assembly is kept; by default the user's application data folder.
  std::optional<QString> supportFolder;
  // Where run logs are written; by default the runs folder in the user's documents.
  std::optional<QString> runsFolder;
  // Whether the scene keeps frame statistics; by default as the launch arguments say.
  std::optional<bool> logsFrameStats;
  // The installed library items; by default the studio's library.
  catalog::HFCatalog* catalog = nullptr;
  // What notices a main thread blocked under GPU physics; by default the process's one.
  GPUWatchdog* watchdog = nullptr;
};

// The scene controller's error; its text is the sentence shown to the user.
class RobotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlaygroundSet;

class RobotScene : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
  Q_PROPERTY(yarvel::app::scene::SceneLive* live READ live CONSTANT)
  Q_PROPERTY(QList<QObject*> entities READ entityObjects NOTIFY entitiesChanged)
  Q_PROPERTY(QQuaternion rootRotation READ rootRotation CONSTANT)
  Q_PROPERTY(QVector3D cameraPosition READ cameraPosition NOTIFY cameraChanged)
  Q_PROPERTY(QQuaternion cameraRotation READ cameraRotation NOTIFY cameraChanged)
  Q_PROPERTY(float cameraFieldOfView READ cameraFieldOfView NOTIFY cameraChanged)
  Q_PROPERTY(QString engineStatus READ engineStatusText NOTIFY engineStateChanged)
  Q_PROPERTY(QString lastAddError READ lastAddErrorText NOTIFY engineStateChanged)
  Q_PROPERTY(bool showReadout READ showReadout WRITE setShowReadout NOTIFY showReadoutChanged)
  Q_PROPERTY(yarvel::app::play::ReadoutModel* readout READ readout CONSTANT)
  Q_PROPERTY(bool runLogging READ runLogging NOTIFY runLogChanged)
  Q_PROPERTY(QString runLogFinished READ runLogFinishedText NOTIFY runLogChanged)
  Q_PROPERTY(bool engineReady READ engineReady NOTIFY engineStateChanged)
  Q_PROPERTY(QVariant buildStartedAt READ buildStartedAtValue NOTIFY engineStateChanged)
  Q_PROPERTY(QString buildNotice READ buildNoticeText NOTIFY engineStateChanged)
  Q_PROPERTY(
      QString physicsBackend READ physicsBackend WRITE setPhysicsBackend NOTIFY engineStateChanged)
  Q_PROPERTY(QString physicsEngineName READ physicsEngineNameText NOTIFY engineStateChanged)
  Q_PROPERTY(QString physicsBackendNote READ physicsBackendNoteText NOTIFY engineStateChanged)
  Q_PROPERTY(int parallelEnvironments READ parallelEnvironments CONSTANT)
  Q_PROPERTY(ParallelDisplay parallelDisplay READ parallelDisplay CONSTANT)
  Q_PROPERTY(bool showRobotCamera READ showRobotCamera CONSTANT)
  Q_PROPERTY(bool pipCamerasChosen READ pipCamerasChosen CONSTANT)
  Q_PROPERTY(QString sceneItemID READ sceneItemIDText NOTIFY sceneModelChanged)
  Q_PROPERTY(bool emptyFloor READ emptyFloor NOTIFY sceneModelChanged)

 public:
  enum class StartupPolicy { automatic, fresh };
  enum class ParallelDisplay { visible, headless };
  Q_ENUM(ParallelDisplay)

  using Config = RobotSceneConfig;

  RobotScene(RobotSetup setup, QStringList initialProps, bool empty, bool isaacLabWorkspace,
             StartupPolicy startup, Config config = {}, QObject* parent = nullptr);
  ~RobotScene() override;

  // Chooses the world and loads its first content; failures end in the status line.
  void load();
  void start();
  void stop();
  // The frame loop's per-frame entry, with the display frame's duration in seconds.
  void tick(double duration);
  // Mirrors the active world into the 3D entities and places the camera.
  void sync();
  // The scene's end, on the engine's shutdown or when its play screen is replaced: pauses,
  // stops, keeps the loop from starting again, starts no more builds and drops those running.
  void terminate();

  bool playing() const { return playing_; }
  void setPlaying(bool playing);
  // Steps the paused engine world by `periods` periods and replies, on this thread, once they are
  // done, the stepping was interrupted, 50 s have passed or `cancel` was cancelled:
  // {"ok", "requested_periods", "stepped_periods", "error" when interrupted, "in_flight_periods"
  // when periods were handed over but not finished}. A scene that cannot step replies at once
  // with "ok" false and why; a scene that ends first replies as it ends.
  void stepPaused(int periods, std::function<void(QJsonObject)> reply,
                  common::CancelToken cancel = {});
  // The paused step being waited for, and the frames the paused view still draws after it.
  const std::shared_ptr<PausedStepRequest>& pausedStep() const { return pausedStep_; }
  int stepDrawFrames() const { return stepDrawFrames_; }
  // The scene's scripted motion run, which the engine batches of its engine carry out; a new run
  // replaces the previous one.
  const std::shared_ptr<policy::NativeMotionRun>& nativeMotionRun() const {
    return nativeMotionRun_;
  }
  void setNativeMotionRun(std::shared_ptr<policy::NativeMotionRun> run) {
    nativeMotionRun_ = std::move(run);
  }
  SceneLive* live() { return &live_; }
  const RobotSetup& setup() const { return setup_; }
  bool freshDesktopLaunch() const { return freshDesktopLaunch_; }
  bool startEmpty() const { return startEmpty_; }
  bool wantsEngine() const { return wantsEngine_; }
  // Where room layout edits are kept: the user defaults, or in memory for an Isaac Lab workspace.
  SceneEditDefaults& sceneEditDefaults() const { return *sceneEditDefaults_; }
  world::MuJoCoWorld* world() { return world_.get(); }
  // The native-replay world of a recorded scene, stepped on this thread by the frame loop.
  world::RiruraNativeWorld* rirura() { return rirura_.get(); }
  // The remote policy client of robot `index`, made on first use; its drive is read before every
  // physics step of the direct world.
  remote_policy::RemotePolicyClientModel* remotePolicy(int index);
  Q_INVOKABLE QObject* remotePolicyClient(int index) { return remotePolicy(index); }
  // What robot `index`'s remote client drives it with while it is not idle: the policy its server
  // announced, else the relay's pairing code or the server's address; none without a client.
  std::optional<QString> remotePolicyName(int index) const;
  // The scene's robots as the connect sheet reads them: the world's one robot while it has one.
  remote_policy::SheetScene remotePolicySheetScene();
  // The robot's display name, which is also the key of its kind.
  QString robotName() const { return setup_.robotName(); }
  // Renders the scene's view (without the window's overlays) for a remote policy's camera.
  void setViewImageSource(world::CameraView source) { viewImageSource_ = std::move(source); }
  // The walking policy of a compiled-model scene, when its setup names one.
  world::LocomotionPolicyController* policy() { return policy_.get(); }
  const std::optional<QString>& policyBackend() const { return policyBackend_; }
  // Whether the selected robot walks under a policy.
  bool hasPolicy() const { return hasPolicy_; }
  // The walking policy of a recorded scene, when its setup names one and the recording has one.
  world::RiruraPolicyController* riruraPolicy() { return riruraPolicy_.get(); }
  // The driving command of the selected robot, handed to its walking policy before every frame or
  // batch; each robot keeps its own while another is selected.
  void setDrivingCommand(const std::array<float, 3>& command);
  const std::array<float, 3>& drivingCommand() const { return drivingCommand_; }
  // The drive command of every robot that was given one, by robot index.
  const std::map<int, std::array<float, 3>>& robotCommands() const { return robotCommands_; }
  // Stores robot `robot`'s drive command, shown as the driving command when it is the selected
  // robot; `resume` also plays the scene. A goal of the robot that a scripted run drives ends as
  // "stopped", and so does a scripted run's ownership of the robot's command.
  void setCommand(const std::array<float, 3>& command, int robot, bool resume);
  // The thumbstick and keys: the selected robot's goal ends, then it takes the command.
  void setJoystickCommand(const std::array<float, 3>& command);
  // Hands the drive commands to the policies before each batch and on resets: robot 0's to the
  // recorded scene's, each engine robot's to its own (zero for the first simulated second),
  // after the goals were steered and velocity-command remote clients were sampled.
  void applyCommand();
  // The token of the scripted run that owns each robot's command, by robot id.
  const std::map<QUuid, QUuid>& commandOwners() const { return commandOwners_; }
  void setCommandOwners(std::map<QUuid, QUuid> owners) { commandOwners_ = std::move(owners); }
  // Ends the ownership of robot `robot`'s command (of every robot's with none); an index outside
  // the robots ends nothing.
  void cancelOwnedCommands(std::optional<int> robot);
  // When run `token` owns robot `robot`'s command: its entry is released as "stopped", the
  // ownership ends and the robot's command becomes zero.
  void stopOwnedCommand(const QUuid& robot, const QUuid& token);
  // The drive command last applied to each wheeled robot's wheels: it slews towards the robot's
  // command at 0.5 per simulated second, from zero during the first second after a reset.
  const std::map<int, std::array<float, 3>>& wheelCommand() const { return wheelCommand_; }
  // The joint targets held by hand, per robot; the engine batches read them every period, and a
  // robot that has any is not walked by its policy.
  const ManualTargets& manualTargets() const { return manualTargets_; }
  void setManualTargets(ManualTargets targets);
  // Holds the named joints of engine robot `robot` at these targets; the names the robot has no
  // joint of, or whose target is no finite number, are left out and returned. Throws RobotError "no
  // such robot" when the engine world has no such robot.
  QStringList setJointTargets(int robot, const std::map<QString, float>& targets);
  // Lets go of robot `robot`'s joints: its on-device policy, reset on the engine thread (waited
  // for), walks it again.
  void releaseJoints(int robot);
  // Steps joint `joint` of the selected robot (id `robot`) by 5°, or 5 mm for a sliding joint,
  // in `direction`, within the joint's limits, holds it there and plays the scene. Throws
  // RobotError "Select the robot in the main simulation to move its joints." when the robot is not
  // the selected engine robot or the joint cannot be read, and "<joint> is at its limit. Try the
  // other direction." when the step would not move it.
  JointJog jogJoint(const QUuid& robot, const QString& joint, float direction);
  // The push button: a shove of 1 m/s along x to the selected engine robot when it may be pushed,
  // else to the one robot of the native-replay world, else 0.8 m/s to the direct world's free base;
  // the scene plays. Otherwise nothing.
  Q_INVOKABLE void push();
  // Queues a base push of engine robot `robot` on the engine thread and plays the scene. Throws
  // RobotError without an engine world, for a robot it does not have or a velocity that is not
  // finite; then nothing is pushed.
  void push(int robot, const std::array<float, 3>& velocity);
  // The push button is enabled: the selected engine robot has a free base.
  bool canPushSelectedRobot() const;
  // The selected robot is one the running engine built, and no rebuild is under way.
  bool hasSelectedEngineRobot() const;
  // Engine robot `index` is handled as an articulated prop: a free base and no policy.
  bool isArticulatedProp(int index) const;
  // The jogged coordinate as it stands now; none once the jog no longer applies (another robot
  // selected, a rebuild under way or done since).
  std::optional<float> jogPosition(const JointJog& jog) const;
  // Puts the walking robot back at its initial pose, leaving the rest of the scene.
  void resetRobot();
  // The scene's reset: the walking robot back, else the hold pose or the model's keyframe; on the
  // engine world, queued while a build runs and applied when it ends.
  Q_INVOKABLE void reset();
  const std::vector<std::pair<int, SceneEntity*>>& geomEntities() const { return geomEntities_; }
  QList<QObject*> entityObjects() const;
  QQuaternion rootRotation() const { return rootRotation_; }

  const SceneLighting& lighting() const { return lighting_; }
  ViewCamera& camera() { return camera_; }
  QVector3D cameraPosition() const { return camera_.position(); }
  QQuaternion cameraRotation() const { return camera_.rotation(); }
  float cameraFieldOfView() const { return camera_.fieldOfView(); }
  void updateCamera();
  void panCamera(float dx, float dy);

  // The nearest enabled entity a ray (in the view's world frame) meets, if any.
  SceneEntity* entityAt(const Ray& ray) const;
  // The simulation body an entity rides on, if any.
  std::optional<int> body(const SceneEntity* entity) const;

  // ---- object selection ----
  const std::optional<SelectedObject>& selectedObject() const { return selectedObject_; }
  // Selects the engine object whose body a tap ray (view world frame) meets first, as the engine
  // names it; a body of a robot, or nothing, ends the selection. True when the tap was used: an
  // object selected (or already selected), or one fixed in place, which is only told in a toast.
  bool selectObject(const Ray& ray);
  void deselectObject();
  // The playground props are in the engine's scene: no scene item, no empty floor, no task.
  bool playgroundShown() const;
  // The playground prop an engine object index stands for, while the playground is shown.
  std::optional<int> playgroundProp(int64_t index) const;
  // The engine object's title, else the playground prop's name.
  std::optional<QString> objectTitle(int64_t index) const;

  // The frame loop takes its display link from the view that shows the scene.
  // A scene started before it had one gets its display link as soon as the view gives it.
  void setDisplayLinkFactory(DisplayLinkFactory factory);
  bool frameLoopRunning() const { return displayLink_ != nullptr; }
  DesktopPhysicsClock& desktopPhysicsClock() { return desktopPhysicsClock_; }

  double accumulator() const { return accumulator_; }
  // Time spent in the last frame's stepping and pose mirroring, for the frame benchmark; on the
  // engine world the stepping is the engine thread's work of the batches that finished.
  struct FrameWork {
    double steppingSeconds = 0;
    double poseSyncSeconds = 0;
    int steps = 0;
  };
  const FrameWork& lastFrameWork() const { return lastFrameWork_; }

  static constexpr int kMaxStepsPerFrame = 100;
  static constexpr int kMaxReplaysPerFrame = 4;
  static constexpr double kMaxFrameCredit = 0.05;
  // Periods one engine batch steps at most, and the credit a frame may owe in periods (twice as
  // many under GPU pacing).
  static constexpr int kMaxBatchPeriods = 4;
  // Whether GPU physics is credited by the wall clock rather than by display frames: the
  // "YarvelGPUPacing" setting, true when it is absent; read once per process.
  static bool gpuPacing(const shell::UserDefaults& defaults);

  // ---- start-up settings ----
  // "auto" or the physics back end the user chose.
  const QString& physicsBackend() const { return physicsBackend_; }
  // Stores a new back end and, when the scene runs or wants the engine, rebuilds keeping state.
  void setPhysicsBackend(const QString& backend);
  int parallelEnvironments() const { return parallelEnvironments_; }
  ParallelDisplay parallelDisplay() const {
    return parallelHeadless_ ? ParallelDisplay::headless : ParallelDisplay::visible;
  }
  bool showRobotCamera() const { return showRobotCamera_; }
  // Whether the picture-in-picture cameras were ever chosen, and which, in their order.
  bool pipCamerasChosen() const { return pipCamerasChosen_; }
  const std::vector<RobotCameraKind>& pipCameras() const { return pipCameras_; }
  RobotCameraAim exteriorAim() const { return exteriorAim_; }
  RobotCameraAim exterior2Aim() const { return exterior2Aim_; }
  // The view's performance checkpoint, once the scene is loaded: with "YarvelPerfLog" set a
  // monitor measures the next 20 s of frames after a 3 s warm-up and its report carries the
  // scene's figures; a robot with a policy drives by "YarvelPerfCommand" ("1,0,0") meanwhile.
  void attachPerf();
  // Whether the launch arguments hold "-YarvelFrameStats"; read once per process.
  static bool logsFrameStats();
  // Present only while the scene keeps frame statistics.
  const std::optional<FrameStats>& frameStats() const { return frameStats_; }
  // Whether the GPU solver ships with the bundle; found out once per process.
  static bool gpuPhysicsAvailable();
  // Whether `resources` holds the GPU solver's shader index and its module.
  static bool gpuPhysicsIn(const std::filesystem::path& resources);
  // Empties the caches and, while the frame loop runs a settled engine, releases the engines
  // kept for previous builds.
  void handleMemoryWarning();

  // ---- engine world ----
  const std::vector<SceneRobot>& robots() const { return robots_; }
  // Replaces the robot list whole and runs its change step once: while the scene runs on the
  // engine (and is no Isaac Lab workspace) the robots are carried, their policy choices and the
  // scene assembly saved; a pending conveyor adopts the first new robot.
  void setRobots(std::vector<SceneRobot> robots);
  // The latest robot list of any scene controller of this process.
  static const std::optional<std::vector<SceneRobot>>& carriedRobots();
  const std::vector<SceneRobot>& builtRobots() const { return builtRobots_; }
  // The specification of the last adopted build.
  const std::optional<world::EngineSpec>& lastBuiltSceneSpec() const { return lastBuiltSceneSpec_; }
  // Robot names (scene or catalogue names) whose checkpoint changed since the last build: the
  // next build starts them from their pose, without layout or carried state.
  const std::set<QString>& checkpointChanged() const { return checkpointChanged_; }
  void noteCheckpointChanged(const QString& robotName) { checkpointChanged_.insert(robotName); }
  // Restarts the robots at `instances` (invalid indices are skipped) with the checkpoint, or with
  // no policy without one: their goals, held joints and commands are dropped and the scene
  // rebuilds keeping its state; a checkpoint also plays the scene. A downloaded checkpoint the
  // signed-in account may not use, or no valid index, changes nothing.
  void setCheckpoint(const std::optional<policy::Checkpoint>& checkpoint,
                     const std::vector<int>& instances);
  // Makes the checkpoint the active one of model `robot` (by default the checkpoint's model, else
  // the selected robot's) and restarts that model's catalogue and uploaded robots with it.
  void setCheckpoint(const std::optional<policy::Checkpoint>& checkpoint,
                     const std::optional<QString>& robot);
  // The checkpoint the selected robot runs, when it takes catalogue checkpoints.
  const std::optional<policy::Checkpoint>& activeCheckpoint() const { return activeCheckpoint_; }
  void refreshActiveCheckpoint();
  // After the account owning downloaded checkpoints changed: a manipulation task checkpoint the
  // account may not open ends its task, else robots running an account's download restart.
  void updateCheckpointAccount();
  // The visuals of deleted objects hidden while the rebuild runs, by layout id.
  const std::map<QString, std::vector<QPointer<SceneEntity>>>& hiddenDeletedObjectVisuals() const {
    return hiddenDeletedObjectVisuals_;
  }
  // Whether the engine host has its bridge, as of its last change notice.
  bool engineReady() const { return engineReady_; }
  world::RiruraEngineWorld* engine() { return engine_.get(); }
  bool engineRebuilding() const { return engineRebuilding_; }
  // When the running build started, in seconds of the scene's clock; none while none runs.
  const std::optional<double>& buildStartedAt() const { return buildStartedAt_; }
  QVariant buildStartedAtValue() const {
    return buildStartedAt_ ? QVariant(*buildStartedAt_) : QVariant();
  }
  const std::optional<QString>& engineStatus() const { return engineStatus_; }
  QString engineStatusText() const { return engineStatus_.value_or(QString()); }
  const std::optional<QString>& lastBuildError() const { return lastBuildError_; }
  const std::optional<QString>& lastAddError() const { return lastAddError_; }
  QString lastAddErrorText() const { return lastAddError_.value_or(QString()); }
  const std::optional<QString>& buildNotice() const { return buildNotice_; }
  QString buildNoticeText() const { return buildNotice_.value_or(QString()); }
  const std::optional<QString>& physicsEngineName() const { return physicsEngineName_; }
  QString physicsEngineNameText() const { return physicsEngineName_.value_or(QString()); }
  // The adopted world's note on falling back from the back end it was asked for.
  const std::optional<QString>& physicsBackendNote() const { return physicsBackendNote_; }
  QString physicsBackendNoteText() const { return physicsBackendNote_.value_or(QString()); }
  int selectedRobot() const { return selectedRobot_; }
  // The entities of the engine world's bodies.
  const std::map<int64_t, std::vector<SceneEntity*>>& engineBodies() const { return engineBodies_; }
  // The on-device policy controllers of the engine world's robots, by robot index; stepped on the
  // engine thread inside the batches.
  using EnginePolicies = std::map<int, std::shared_ptr<world::RiruraPolicyController>>;
  const EnginePolicies& enginePolicies() const { return enginePolicies_; }
  // The GPU's period cost is high: on above 17 ms a period, off at 13.5 ms or less.
  bool gpuBusy() const { return gpuBusy_; }
  // Whether engine robot `index` takes drive commands: it has wheels, or a floating base that its
  // on-device policy walks.
  bool isMobile(int index) const;

  // ---- scene model ----
  const std::vector<EngineObject>& engineObjects() const { return engineObjects_; }
  // Replaces the object list whole and runs its change step once: object-bound conveyors follow
  // their hosts (stored when they change), the playground copies and the scene assembly are
  // saved on the engine, and a pending conveyor adopts the first new object.
  void setEngineObjects(std::vector<EngineObject> objects);
  const std::vector<EngineFixture>& fixtures() const { return fixtures_; }
  const std::vector<PlaygroundProp>& playgroundProps() const { return playgroundProps_; }
  // Replaces the props whole; on the engine they are stored.
  void setPlaygroundProps(std::vector<PlaygroundProp> props);
  // The prop tray of the direct and native-replay worlds.
  const std::vector<PropAsset>& assets() const { return assets_; }
  // The tray from a compiled model's prop scene file (`library` is the robot library folder); a
  // missing file changes nothing, an unreadable one throws and changes nothing.
  void loadSceneObjects(const QString& file, const QString& library);
  // Places the next free instance of prop asset `name` in front of the robot, with its visual.
  void addProp(const QString& name);
  // The props a native-replay scene without instances was asked for: the view switches scenes.
  const std::optional<QStringList>& switchRequest() const { return switchRequest_; }
  // The tray's placed instances and the placed objects.
  int placedTotal() const;
  // Armed, the next robot or object added becomes a conveyor.
  bool pendingConveyor() const { return pendingConveyor_; }
  void setPendingConveyor(bool pending);
  // Makes the robot named `robot`, or the object (item id, copy index), run as a new conveyor
  // titled `title`, unless one already refers to it; `manual` first disarms the pending conveyor.
  void adoptConveyor(const QString& title, const std::optional<QString>& robot,
                     const std::optional<std::pair<QString, int>>& object, bool manual);
  // Stores the added objects, fixtures, robots, layout states and lighting as the scene assembly
  // for the next launch; not for a scene off the engine, a benchmark or an Isaac Lab workspace.
  void persistAddedAssets();
  const std::vector<world::EngineSpec::Conveyor>& conveyors() const { return conveyors_; }
  // The 3D model of a free-standing belt, owned by `owner`; a bound belt's is a bare entity (its
  // host is drawn as itself).
  static ConveyorEntity* conveyorEntity(const world::EngineSpec::Conveyor& conveyor,
                                        QObject* owner = nullptr);
  // Redraws the chevrons of a belt's model for its length, height, speed and state.
  static void styleConveyor(ConveyorEntity& entity, const world::EngineSpec::Conveyor& conveyor);
  // The belts' models of the engine world, one per conveyor, made at each entry into it.
  const std::vector<ConveyorEntity*>& conveyorEntities() const { return conveyorEntities_; }
  const std::vector<SceneDeformable>& deformables() const { return deformables_; }
  const std::map<QString, world::EngineSpec::AssetState>& layoutAssetStates() const {
    return layoutAssetStates_;
  }
  bool stagedLayoutState() const { return stagedLayoutState_; }
  // After a build: the layout states the running engine reports become the stored ones (and are
  // saved with the scene); a world that is not the running engine changes nothing.
  void rememberLayoutState(const std::shared_ptr<world::RiruraEngineWorld>& world);
  // The running engine's current placements of the placed assets become the stored layout
  // states; nothing while staged states wait for a build. A failure is only logged.
  void syncObjectPosesFromEngine();
  // Stages, for the next build, the layout states the engine previews for these edits (by layout
  // id), over the stored ones; without an engine nothing. Throws the engine's error or
  // DecodingError, and then nothing changes.
  void stageAddedLayout(const std::map<QString, world::SceneFurnitureEdit>& edits);
  // ---- environment ----
  // Starts a change of environment: the target is applied at once and built by a rebuild that
  // keeps the layout states, moved to the new environment's floor.
  void requestEnvironment(const EnvironmentSelection& target, const QString& title, bool persist);
  void applyEnvironmentSelection(const EnvironmentSelection& selection);
  EnvironmentSelection environmentSelection() const;
  const std::optional<EnvironmentRequest>& environmentRequest() const {
    return environmentRequest_;
  }
  const std::optional<QString>& environmentLoadError() const { return environmentLoadError_; }
  // The end of a build started while request `id` was pending (none: an ordinary build);
  // `failure`: the build's failure text, none when it was adopted.
  void finishEnvironmentBuild(const std::optional<QUuid>& id,
                              const std::optional<QString>& failure);
  // The environment the running engine was last built with.
  const std::optional<EnvironmentSelection>& loadedEnvironment() const {
    return loadedEnvironment_;
  }
  // The last failed request, kept for a retry.
  const std::optional<EnvironmentRequest>& failedEnvironmentRequest() const {
    return failedEnvironmentRequest_;
  }
  // The floor height of the environment being left while a change is built.
  const std::optional<float>& pendingEnvironmentSourceFloorZ() const {
    return pendingEnvironmentSourceFloorZ_;
  }
  // After a build adopted with the floor shift its specification applied: the scene's
  // deformables move by it too, and no floor height is pending any more.
  void completeEnvironmentFloorChange(float shift);
  // The floor height of the running engine's scene; 0 without one.
  float portableSetupFloorZ() const;
  const std::optional<QString>& sceneItemID() const { return sceneItemID_; }
  QString sceneItemIDText() const { return sceneItemID_.value_or(QString()); }
  bool emptyFloor() const { return emptyFloor_; }
  bool droidTable() const { return droidTable_; }
  const std::optional<QString>& projectSceneDefinition() const { return projectSceneDefinition_; }
  const std::optional<QString>& manipulationCheckpoint() const { return manipulationCheckpoint_; }
  // The checkpoints the scene's catalogue robots run.
  policy::CheckpointLibrary& checkpoints() { return checkpoints_; }
  // The running manipulation task as the adopted build and the last command reported it.
  const std::optional<world::ManipulationInfo>& manipulation() const { return manipulation_; }
  bool isManipulation() const;
  // The task takes a position target ("uniform_pose" commands).
  bool manipulationTargetIsPosition() const;
  // Sends a manipulation command to the engine and keeps the task state it answers with; the
  // reply's `manipulation` record. Throws RobotError without a running task, and engine errors.
  QJsonObject manipulationControl(const QJsonObject& arguments);
  // Moves the task's target to where a tap ray (view world frame) meets the ground; false when the
  // task takes no position or the ray does not come down onto the ground. Throws engine errors.
  bool placeManipulationTarget(const Ray& ray);
  // The scene model was edited since the last rebuild wrote its specification.
  bool sceneChanged() const { return sceneChanged_; }
  double timeScale() const { return timeScale_; }
  const std::optional<std::array<float, 3>>& worldGravity() const { return worldGravity_; }
  void setWorldGravity(std::optional<std::array<float, 3>> gravity) { worldGravity_ = gravity; }
  // Navigation goals by robot index.
  const std::map<int, SceneGoal>& goals() const { return goals_; }
  void setGoal(int robot, SceneGoal goal) { goals_[robot] = std::move(goal); }
  // Removes robot `robot`'s goal, releasing a scripted run's entry for it as "stopped", and stops
  // the robot; nothing without a goal.
  void cancelGoal(int robot);
  void setLighting(const SceneLighting& lighting);
  // An index outside the robots (none left) selects robot 0.
  void selectRobot(int index);

  // The whole scene model now; while an engine runs and no rebuild is under way, with the
  // engine's poses of the free-standing robots ([x, y, yaw in degrees]) and of the objects it
  // carries ([x, y]).
  SceneSnapshot sceneSnapshot();
  // Writes a snapshot into the scene model without rebuilding (the caller rebuilds); an error
  // sentence when the snapshot cannot be applied, and then nothing has changed.
  std::optional<QString> applySceneSnapshot(const SceneSnapshot& snapshot);
  // Applies a snapshot, rebuilds without carrying state over and moves the new engine's robots
  // and objects to the snapshot's poses; `done` gets none, or the sentence of what failed.
  void restoreSceneSnapshot(const SceneSnapshot& snapshot,
                            std::function<void(std::optional<QString>)> done);
  // Sends the scene's custom gravity to a freshly built engine; never fails.
  void reapplyWorldGravity();
  // Sends one command to the live engine on the engine thread, refreshes the drawn state and
  // returns the reply.
  QJsonValue engineControl(const QJsonObject& command);

  // ---- telemetry, contact dots and falls ----
  // The engine's telemetry after a finished batch; also the contacts the dots are drawn from.
  // A row for the run log, and the readout configured for the selected robot.
  void ingestTelemetry(const world::RiruraEngineWorld& world);
  const TelemetryFrame& telemetryFrame() const { return telemetryFrame_; }
  play::ReadoutModel* readout() const { return readout_.get(); }
  // Starts logging the selected engine robot, unless a log runs or there is no such robot.
  void startRunLog();
  // Ends the log and publishes its file; none when no log runs.
  std::optional<QString> stopRunLog();
  bool runLogging() const { return runLog_ != nullptr; }
  const room_scans::RunLogWriter* runLog() const { return runLog_.get(); }
  const std::optional<QString>& runLogFinished() const { return runLogFinished_; }
  QString runLogFinishedText() const { return runLogFinished_.value_or(QString()); }
  // The readout switch: it always reads false, and turning it on stores false.
  bool showReadout() const { return showReadout_; }
  void setShowReadout(bool show);
  bool contactDotsVisible() const;
  // The lens command: the camera's lens mode, following unless the mode is orbit, and the frame
  // synced at once (the contact lens shows the contact dots).
  void setLens(LensMode lens);
  const std::optional<LensTarget>& lensTarget() const { return camera_.lensTarget; }
  // Fixes what the contact lens frames (none: automatic) and syncs the frame.
  void setLensTarget(std::optional<LensTarget> target);
  // Locks the contact lens onto a body of the selected robot (turning the lens and following on),
  // or with none releases the lock; a body of another robot changes nothing.
  void lockLens(std::optional<int64_t> body);
  // The fixed target, else the one chosen for the selected engine robot: its hands when it grips
  // (or the scene is a manipulation setup), its feet when a policy drives it, else its head; none
  // without an engine world or a selected engine robot.
  std::optional<LensTarget> effectiveLensTarget() const;
  // The contact lens's framing of the selected robot's lens target (also moving the camera target
  // there), or none.
  std::optional<ContactFraming> contactCamera();
  // The selected robot's contacts of the last frame, with those on objects it grasps.
  std::vector<TelemetryContact> selectedContacts(const world::RiruraEngineWorld& world) const;
  // Places the dots of the selected robot's contacts at the poses being drawn.
  void syncContactDots(const world::RiruraEngineWorld& world);
  // Made when the scene first enters the engine world.
  const ContactDotPool* contactDots() const { return contactDots_.get(); }
  // Single-robot fall detection of the worlds that step in the studio, by base height.
  void updateFallDetector(float baseHeight, double dt);
  // Marks engine robots that lie below half their standing height for more than half a second.
  void updateFallDetectors(const world::RiruraEngineWorld& world, double dt);
  void resetFallDetector();
  // The fallen banner's action: the fallen robots back to their start, else the whole scene.
  Q_INVOKABLE void resetFallenRobots();
  // Puts one engine robot back to its start state; throws the engine's error. While a build
  // runs the reset is queued for the robot and applied when the build ends.
  void resetRobot(int robot);
  // The fall tap's strength for a deceleration in m/s².
  static float fallHapticIntensity(float accel);
  // The impact tap's strength for a deceleration in m/s²: 0.3 up to 25, growing to 1 at 180.
  static float impactHapticIntensity(float accel);

  // ---- placement and removal ----
  // A free floor spot for a newcomer of footprint `radius` wanting `gap` metres of clearance:
  // [x, y, 0] in the scene's spawn frame. Without a radius it always answers (at worst beside
  // the first robot); with one it answers empty when no such spot lies within 12 m.
  std::vector<float> freeSpawnPose(float gap, std::optional<float> radius);
  // The horizontal radius (metres) of engine robot `index` around its drawn root; 0.5 when it
  // cannot be measured, at most 3.
  float robotFootprint(int index) const;
  // The engine's report of the scene (its "state" reply); empty without an engine or when the
  // engine cannot answer.
  QJsonObject sceneStateDetail();
  // Takes the given robots (with every robot mounted on them), objects, deformables, playground
  // props and fixtures (with what stands on them) out of the scene model; the per-robot tables
  // follow the remaining robots' new indices. Rebuilds when asked.
  void removeItems(const std::set<QUuid>& robots, const std::set<QUuid>& objects,
                   const std::set<QUuid>& deformables, const std::set<QUuid>& props,
                   const std::set<QUuid>& fixtures, bool rebuild);
  // The free-standing robots (not mounted) and the objects that stand on fixture `fixture`.
  std::vector<int> robotsOn(int fixture) const;
  std::vector<int> objectsOn(int fixture) const;
  // Moves the stations of these fixtures by (dx, dy) metres and turns each about its fixture by
  // `dyawDeg` degrees: what stands on them goes along, the engine's previews of the moved layout
  // are staged and the scene rebuilds. Staging that fails is told in a toast and moves nothing.
  void moveFixtures(const std::set<QUuid>& fixtures, float dx, float dy, float dyawDeg);
  // Inserts a robot at `index` (0 … count); the per-robot tables, mounts and selection of the
  // robots after it move up by one.
  void insertRobot(SceneRobot robot, int index);
  // Moves robot `index` to the end of the list, renumbering the tables, mounts and selection of
  // the robots behind it; the last robot stays where it is.
  void moveRobotToEnd(int index);
  // A per-robot table under a renumbering (old index → new index); removed robots' entries go.
  template <typename Value>
  static std::map<int, Value> moved(std::map<int, Value> table, const std::map<int, int>& index) {
    std::map<int, Value> out;
    for (auto& [old, value] : table) {
      if (const auto found = index.find(old); found != index.end()) {
        out.emplace(found->second, std::move(value));
      }
    }
    return out;
  }
  const std::optional<QString>& lastPlacementNote() const { return lastPlacementNote_; }

  // Adds a catalogue robot and rebuilds; the robot's name in the scene.
  QString addRobot(const QString& robot, std::optional<std::vector<float>> pose = std::nullopt);
  // Ends every remote policy session still running or starting (the robots and joint mapping
  // it was bound to may be gone): its robot stops and holds its current pose, and the notice
  // says so.
  void invalidateRemotePoliciesForSceneChange();
  // Builds the scene model in a new engine and adopts it when it builds: returns at once, the
  // build runs as a task of the main thread that a newer rebuild supersedes.
  void rebuildEngine(bool preservingState);
  // Whether catalogue robot `robot` can be built now (it ships with the studio or is installed);
  // when not, `engineStatus` says why.
  bool ensureRobotDownloaded(const QString& robot);
  // Undoes what broke a failed build: an automatic mount that had not built before is replaced
  // by a place on the floor beside it (and the scene rebuilds), else the robots added since the
  // last good build are taken back. False when there is nothing to undo.
  bool rollBackFailedAdd(const std::vector<SceneRobot>& requested, const QString& reason);
  // Robot states of the live engine by robot name, for a rebuild that keeps them.
  using PreservedStates = std::map<QString, world::EngineSpec::RobotState>;
  // Read on the engine thread, between periods; a state with a non-finite number is left out.
  PreservedStates preservedStates(const EngineAccess& access) const;
  // What the assembly of a rebuild's specification made: the specification, the height the
  // floor moved by (0 unless an environment change rebased the layout states) and whether the
  // running engine's robot states carry over.
  struct SpecAssembly {
    world::EngineSpec spec;
    float floorShift = 0;
    bool statesCarryOver = false;
    // The robots whose checkpoint changed, as read for this specification.
    std::set<QString> checkpointChanged;
  };
  // The engine specification of the scene model; `states`: what a robot without a mount
  // continues from, by its name; `focus`: [x, y, radius] that new floor objects keep clear of;
  // `preserve`: the rebuild keeps the running engine's state. Throws RobotError when the chosen
  // environment is not installed.
  SpecAssembly rebuildSpec(const std::vector<SceneRobot>& robots,
                           const PreservedStates& states = {},
                           const std::optional<std::vector<float>>& focus = {},
                           bool preserve = false) const;
  // The robots not mounted on another whose same-named robot in the running engine has a free
  // base; none without an engine.
  std::set<QUuid> freeStandingFloatingRobots() const;
  // The engine specification entry of a catalogue robot, walked by the checkpoint's policy; with
  // no checkpoint the robot runs with no policy, whatever its description names.
  static world::EngineSpec::Robot engineRobotSpec(
      const engine_host::EngineRobotSpec& robot,
      const std::optional<policy::Checkpoint>& checkpoint,
      const std::optional<std::filesystem::path>& library);
  // A robot specification text with the checkpoint's policy files in it, or with none when there
  // is no checkpoint; a text that is not a JSON object comes back unchanged.
  static QString withCheckpoint(const QString& spec,
                                const std::optional<policy::Checkpoint>& checkpoint);
  // The engine's articulation information of an asset ("role", "fixed_base", …), kept per file
  // until the file changes; an "error" entry when the engine cannot read it.
  QJsonObject articulationInfo(const QString& path, const std::optional<QString>& title) const;
  // Restored robots that are articulated props (an asset's "interactive_prop" role, no policy,
  // nothing mounted on them, on no conveyor) become placed objects again.
  void restoreInteractiveProps();
  // Replaces the robots, objects and fixtures with the tabletop's arm at its table and the
  // objects of it that are installed; false, changing nothing, when the arm or the table is not.
  bool applyDroidTabletop(const DroidTabletop& tabletop);
  // The tabletop a saved scene starts with when nothing else was restored.
  static const DroidTabletop& defaultTabletop();
  // Appends an installed item as a placed object in the next place of rows of three ahead of the
  // placement frame, each turned 25° more than the one before.
  bool placeObject(const catalog::InstalledItem& item);
  // Where the next placed copy goes: the selected robot's place and heading in the engine frame
  // (z up), else the first robot's spawn, else the camera target on the floor.
  std::pair<std::array<float, 3>, float> placementFrame() const;
  // The file an installed item is placed from.
  static QString catalogPlacedUSD(const catalog::HFCatalog& catalog,
                                  const catalog::InstalledItem& item);
  // One line naming the physics a build reply runs.
  static QString physicsSummary(const world::EngineInfo& reply);
  // The seconds a scene build is expected to take: the last build's, else the last load's but at
  // least 3.
  static double lastBuildSeconds(const shell::UserDefaults& defaults);
  // What robot `robot` of `world` senses of itself, for a remote policy: from `state` when given,
  // else from the world's latest snapshot. Values outside the arrays read as 0; a fixed base
  // reports the resting base.
  static remote_policy::RemotePolicyMessage::Proprio proprio(
      const world::RiruraEngineWorld& world, int robot,
      const std::optional<world::SimulationObservationState>& state);

  // The raw failure text and its context appended to the engine error log; never fails.
  static void logEngineError(const QString& failure, const QString& context);
  // The line of a long error text that best says what went wrong, at most 140 characters.
  static QString shortReason(const QString& text);
  // The JSON text of one engine call argument.
  static QString jsonArg(const QJsonObject& arguments);

 signals:
  void playingChanged();
  // The scene model's lists, environment or lighting changed.
  void sceneModelChanged();
  void entitiesChanged();
  void cameraChanged();
  void engineStateChanged();
  void pendingConveyorChanged();
  // A short message for the play screen's toast line.
  void toastRequested(const QString& text);
  void showReadoutChanged();
  void runLogChanged();
  // A rebuild ended: adopted, rolled back or failed.
  void engineBuildFinished();
  void assetsChanged();
  void switchRequestChanged();
  void selectedObjectChanged();

 private:
  void startEngineScene();
  // The selected robot's model name; none without robots.
  std::optional<QString> selectedModel() const;
  // Whether the installed catalogue robot of model `title` came from an upload.
  bool isUploadedCatalogueRobot(const QString& title) const;
  // Stores the environment choice (scene item, empty floor, droid table) for the next launch.
  void saveEnvironmentChoice();
  // The native-replay world's tray: its own assets and instances, else the robot's prop setup.
  void loadNativePropCatalogue(const QString& library);
  void addRiruraProp(world::RiruraNativeWorld& world, const QString& name);
  // The visual nodes of prop asset `asset` that `wanted` names, loaded once per scene controller.
  const std::vector<VisualNode>& propTemplate(
      const PropAsset& asset, const std::function<bool(const std::string&)>& wanted);
  // One entity per part of the wanted nodes; `bind` gives each node's body, or none to leave it.
  std::vector<SceneEntity*> propEntities(const std::vector<VisualNode>& nodes,
                                         const std::function<bool(const VisualNode&)>& bind);
  void propLoadFailed(const PropAsset& asset, const std::exception& error);
  static std::function<bool(const std::string&)> namedWith(const std::string& prefix);
  // Binds the nodes named `prefix` followed by a decimal number n to the body `body` gives for n
  // (none leaves the node out): one entity per part, each riding on its body in the direct world.
  std::vector<std::pair<int, SceneEntity*>> bindNumberedNodes(
      const std::vector<VisualNode>& nodes, const std::string& prefix,
      const std::function<std::optional<int>(int)>& body);
  // The placement spot of the c-th copy of an asset: d ahead of the base, a lateral offset to
  // its left, and the turn about the vertical axis.
  struct PropSpot {
    double x, y, yaw;
  };
  static PropSpot propSpot(const QString& name, int copy, double x, double y, double yaw);
  void applyPropsSetting();
  void updateEngineHost();
  // Articulation information by asset path, with the file stamp it was read at; emptied on a
  // memory warning.
  static std::map<QString, std::pair<QString, QJsonObject>>& articulationCache();
  // The launch-setting aids of automated runs: robots named in "YarvelAddRobots" are added
  // while the scene has at most one.
  void runEngineTestAid();
  void readStartupSettings();
  // The playground props and conveyors from their stores; a fresh launch or an Isaac Lab
  // workspace starts on an empty floor instead, and a fresh launch forgets the saved scene.
  void openStores();
  void forgetSavedScene();
  // A robot made from the launch setup.
  SceneRobot setupRobot() const;
  // The robots the engine scene starts with: carried over, restored, saved or the setup's.
  std::vector<SceneRobot> launchRobots(
      const std::optional<SceneAssemblyStore::Saved>& assembly) const;
  std::optional<EngineAccess> engineAccess() const;
  const std::vector<engine_host::EngineRobotSpec>& engineRobots() const;
  // The engine robot a robot model name stands for, as the catalogue and the setups name it.
  std::optional<engine_host::EngineRobotSpec> engineRobot(const QString& name) const;
  // The environment of the specification: the project's scene definition, else the chosen
  // catalogue scene (throws RobotError when it is not installed), else the playground unless the
  // floor is empty; room edits applied to a definition.
  void writeEnvironment(world::EngineSpec& spec) const;
  // The robot description of an uploaded robot: its catalogue robot's prepared files with the
  // checkpoint it runs, else its asset with its start pose.
  QString uploadedRobotSpec(const SceneRobot& robot) const;
  // What a rebuild task works from, captured when it is started.
  struct RebuildInputs {
    uint64_t build = 0;
    std::optional<QUuid> environmentRequest;
    std::vector<SceneRobot> robots;
    std::vector<EngineObject> objects;
    size_t playgroundProps = 0;
    std::optional<std::vector<float>> focus;
    bool preserve = false;
    PreservedStates states;
    EngineAccess access;
  };
  // A newer rebuild, or the scene's end, superseded the task.
  bool rebuildCancelled(const RebuildInputs& inputs) const { return inputs.build != engineBuild_; }
  // The task up to the world build: downloads, completeness, the specification.
  void runRebuild(const RebuildInputs& inputs);
  // False when a robot cannot be had; the failed add is rolled back and the task has ended.
  bool downloadRobots(const RebuildInputs& inputs);
  // False when an installed object's files cannot be completed; the task has ended.
  bool completeObjects(const RebuildInputs& inputs);
  // Builds the world on the engine thread and hands it back to the task on this one.
  void buildWorld(const RebuildInputs& inputs, const SpecAssembly& assembly);
  void adoptEngine(std::shared_ptr<world::RiruraEngineWorld> world, const RebuildInputs& inputs,
                   const SpecAssembly& assembly);
  // The failure tail: says why, then restores what the failure left or rolls the add back.
  void engineBuildFailed(const QString& failure, const RebuildInputs& inputs,
                         const world::EngineSpec& spec);
  // The task's last step: the environment request is told and the busy flag falls.
  void finishRebuild(const RebuildInputs& inputs);
  // A contact solver the objects or uploaded robots cannot run on.
  static bool contactPhysicsLost(const world::EngineInfo& reply, const RebuildInputs& inputs,
                                 const world::EngineSpec& spec);
  static void logPhysicsBackend(const world::EngineInfo& reply);
  void showBuildNotes(const world::EngineInfo& reply, const RebuildInputs& inputs,
                      const world::EngineSpec& spec);
  void enterEngineMode(std::shared_ptr<world::RiruraEngineWorld> world);
  // The one writer of `engine_`: another world (or none) ends the remote policy sessions.
  void setEngine(std::shared_ptr<world::RiruraEngineWorld> world);
  // One controller per reply robot with a policy model, unless it is mounted on another robot;
  // the runner's or the controller's error as it comes. `backend`: the last runner's back end.
  EnginePolicies makeEnginePolicies(const world::RiruraEngineWorld& world,
                                    std::optional<QString>& backend) const;
  // Steers each engine robot with an active goal towards it, ending goals reached, timed out
  // after 60 s or of robots that cannot drive.
  void steerGoals();
  // Stores and shows a command, with nothing else ended.
  void storeCommand(const std::array<float, 3>& command, int robot);
  // The engine world's floor box, made once and moved to each build's ground.
  void placeEngineFloor(const world::EngineInfo& reply);
  // A new arena for a reply with a playground (true: it replaces the floor box); none without.
  bool placePlaygroundSet(const world::EngineInfo& reply);
  // The conveyors' models replace those of the previous engine world.
  void placeConveyors();
  // One renderer per reply deformable with positions, children of `parent`, each drawn once from
  // the frame store; an entry that cannot be drawn is logged and left out.
  static std::vector<DeformableView*> makeDeformableViews(const world::RiruraEngineWorld& world,
                                                          QObject* parent);
  // The engine world's deformable views replace the previous world's.
  void placeDeformableViews();
  // Redraws each deformable view whose frame store slot changed or whose blend moved.
  void syncDeformables();
  void releaseEngine(const char* function, int64_t engine);
  void releaseRejected(int64_t rejected);
  void hideRemovedRobots();
  // While a rebuild runs, the old engine's visuals of objects no longer in the scene model are
  // hidden; an object that is back is shown again.
  void hideDeletedObjectVisuals();
  void showHiddenDeletedObjectVisuals();
  // Carries every per-robot table over to a renumbering of the robots (old index → new index).
  void renumberTables(const std::map<int, int>& index);
  // Unmounts robot `index`, whose automatic mount broke the build, puts it on a free floor spot
  // and rebuilds.
  void placeBesideFailedMount(size_t index, const QString& reason);
  void setEngineRebuilding(bool rebuilding);
  // The resets asked for while the last build ran: the whole scene, else the queued robots.
  void applyQueuedResets();
  // The engine world's reset, run on the engine thread while the scene waits; a failure ends in
  // the status line.
  void resetEngine();
  void tickEngine(double duration);
  // The seconds of wall time a tick credits to GPU physics (under pacing, the time since the last
  // credit; without a display frame, as after a batch, nothing else), at most 0.05.
  double engineCredit(std::optional<double> duration);
  // The most credit the engine world may owe: four periods, eight under GPU pacing on the GPU.
  double engineCreditCap() const;
  // The performance report's entries of the loaded world, and of the selected engine robot's
  // heading (now and as captured after 3 s) and policy.
  QJsonObject perfSceneEntries() const;
  void addPerfHeading(QJsonObject& entries) const;
  // A measured run's checkpoint: the library's checkpoint with that id becomes the selected
  // robot model's and runs on its robots; an unknown id changes nothing.
  void activatePerfCheckpoint(const std::optional<QString>& id);
  // Once a measured run is past 3 s of simulation, the selected robot's heading at that moment.
  void capturePerfHeading();
  // The selected engine robot's tracked body (the last of its bodies) into the frame statistics.
  void recordFrameStats();
  // Once per engine frame at display time `at`: a five-second window of GPU physics statistics,
  // two log lines per window, and whether the GPU's period cost counts as busy.
  void logGPUPerf(double at);
  // Asks the display link for the platform's default frame-rate range again when it asks for
  // another, and logs the change.
  void updateFrameRate();
  // A finished GPU batch's timing into the window's batch statistics.
  void recordGPUBatch(const EngineBatch::Result& result, double enqueuedAt);
  void startEngineBatch();
  // Moves each wheeled engine robot's wheel command one batch of `periods` towards its target;
  // the batch's wheel commands.
  std::map<int, std::array<float, 3>> slewWheelCommands(int periods, double period);
  // What a failed batch leaves: no drive commands, wheel commands or goals.
  void clearDriveState();
  // A batch of `engine` handed back: its paused step counts its periods, and when `engine` is
  // still the scene's its results apply.
  void engineStepDone(const world::RiruraEngineWorld& engine, int periods, double work,
                      const std::optional<QString>& failure,
                      const std::shared_ptr<PausedStepRequest>& request);
  // A paused step has periods left to hand over.
  bool pausedStepOwed() const { return pausedStep_ && pausedStep_->handingOver(); }
  // The credit a paused step owes the engine: its periods left to hand over, at most a batch,
  // a hair above whole periods so that the batch takes them all.
  double pausedStepCredit() const;
  // Polls `request` until it has ended, then replies and forgets it.
  void awaitPausedStep(std::shared_ptr<PausedStepRequest> request, double startedAt,
                       common::CancelToken cancel);
  // Gives the paused step's waiter its reply; it is waiting no longer.
  void replyToPausedStep(const PausedStepRequest& request);
  void syncEngine();
  // The recorded period the view draws while playing: two behind the newest known, moving
  // smoothly between them; none while paused.
  std::optional<double> engineDisplayPeriod() const;
  // The engine world's per-frame camera step by lens: follow and top bring the camera target to
  // the selected robot's base; the contact lens gives its framing.
  std::optional<ContactFraming> engineCameraStep();
  void playFallHaptic();
  // A tap for a hard impact, at most one every 0.12 s.
  void playImpactHaptic(float accel);
  // Whether this scene saves what it holds: on the engine, and not for an Isaac Lab workspace.
  bool persistsScene() const { return wantsEngine_ && !isaacLabWorkspace_; }
  QString supportFolder() const;
  // The engine's poses of the scene's free-standing robots and of its placed objects, by id.
  void readEnginePoses(SceneSnapshot& snapshot);
  // What a finished rebuild failed with, in the user's words; none when it was adopted.
  std::optional<QString> buildFailureText() const;
  void moveToSnapshotPoses(const SceneSnapshot& snapshot);
  // The entities that show the active world (not the contact overlay).
  std::vector<SceneEntity*> worldEntities() const;
  // Fits the camera to the bounds of the entities that show robots.
  void frameRobots(const std::vector<SceneEntity*>& entities);
  // The camera on a new engine world: it follows the selected robot (unless "YarvelCameraFree"),
  // framed to the robots' bounds the first time.
  void aimEngineCamera(const std::vector<world::info::RobotInfo>& replyRobots);
  void loadMenagerie();
  void loadCompiledModel();
  void loadRiruraNative();
  // With "YarvelAutoWalk" set, the selected robot is asked to walk forward and the scene plays.
  void autoWalk();
  // The runner of the setup's policy from the robot's folder, its back end recorded and logged.
  std::shared_ptr<policy::PolicyInference> loadSetupPolicy(const QDir& library);
  void loadRiruraVisuals(const QString& robotVisual);
  void loadFailed(const QString& message);
  static void applyHoldPose(world::MuJoCoWorld& world,
                            const world::LocomotionPolicyController::Config& config);
  void tickMuJoCo(double duration);
  void tickRirura(double duration);
  // The status line's tail: the objects placed, then the command the selected robot's policy
  // follows.
  QString statusTail(size_t objects) const;
  void advanceDesktopPhysics(double seconds);
  QString library() const;
  // The library folder, or none when the bundle has none.
  std::optional<std::filesystem::path> libraryPath() const;
  shell::UserDefaults& defaults() const;
  catalog::HFCatalog& catalog() const;
  GPUWatchdog& watchdog() const;
  void writeStatusLine();

  RobotSetup setup_;
  QStringList initialProps_;
  bool isaacLabWorkspace_;
  bool freshDesktopLaunch_ = false;
  bool startEmpty_ = false;
  bool askedEmpty_ = false;  // the `empty` argument
  QString physicsBackend_;
  int parallelEnvironments_ = 0;
  bool parallelHeadless_ = false;
  bool engineReady_ = false;
  bool showRobotCamera_ = false;
  bool pipCamerasChosen_ = false;
  std::vector<RobotCameraKind> pipCameras_;
  RobotCameraAim exteriorAim_ = RobotCameraAim::left;
  RobotCameraAim exterior2Aim_ = RobotCameraAim::right;
  Config config_;
  policy::CheckpointLibrary checkpoints_;
  std::unique_ptr<SceneEditDefaults> sceneEditDefaults_;

  SceneLive live_;
  bool playing_ = true;
  bool wantsEngine_ = false;
  bool engineTerminating_ = false;

  std::unique_ptr<world::MuJoCoWorld> world_;
  std::unique_ptr<world::RiruraNativeWorld> rirura_;
  // The floor of the native-replay and engine worlds.
  SceneEntity* floor_ = nullptr;
  PlaygroundSet* playgroundSet_ = nullptr;

  std::vector<SceneRobot> robots_;
  std::vector<SceneRobot> builtRobots_;
  std::optional<world::EngineSpec> lastBuiltSceneSpec_;
  std::set<QString> checkpointChanged_;
  std::optional<policy::Checkpoint> activeCheckpoint_;
  std::map<QString, std::vector<QPointer<SceneEntity>>> hiddenDeletedObjectVisuals_;
  std::vector<EngineObject> engineObjects_;
  std::vector<EngineFixture> fixtures_;
  std::vector<PlaygroundProp> playgroundProps_;
  std::vector<PropAsset> assets_;
  std::vector<PropInstance> instances_;
  std::map<QString, std::vector<VisualNode>> propTemplates_;
  std::vector<bool> riruraPlaced_;
  std::vector<std::vector<SceneEntity*>> riruraInstanceEntities_;
  std::optional<QStringList> switchRequest_;
  // The direct world's visual parts that ride on MuJoCo bodies (prop parts).
  std::vector<std::pair<int, SceneEntity*>> bodyEntities_;
  // The direct world's initial coordinates, where a placed prop takes its height from.
  std::vector<double> initQpos_;
  bool pendingConveyor_ = false;
  std::vector<world::EngineSpec::Conveyor> conveyors_;
  std::vector<SceneDeformable> deformables_;
  std::map<QString, world::EngineSpec::AssetState> layoutAssetStates_;
  bool stagedLayoutState_ = false;
  // While the saved scene is restored, the lists' change steps store no assembly.
  bool restoringAddedAssets_ = false;
  std::optional<QString> sceneItemID_;
  bool emptyFloor_ = false;
  bool droidTable_ = false;
  std::optional<QString> projectSceneDefinition_;
  std::optional<EnvironmentRequest> environmentRequest_;
  std::optional<QString> environmentLoadError_;
  std::optional<EnvironmentRequest> failedEnvironmentRequest_;
  std::optional<EnvironmentSelection> loadedEnvironment_;
  std::optional<float> pendingEnvironmentSourceFloorZ_;
  std::optional<QString> manipulationCheckpoint_;
  std::optional<world::ManipulationInfo> manipulation_;
  bool sceneChanged_ = false;
  double timeScale_ = 1;
  std::optional<std::array<float, 3>> worldGravity_;
  std::map<int, SceneGoal> goals_;
  std::map<QUuid, QUuid> commandOwners_;
  int selectedRobot_ = 0;
  std::optional<SelectedObject> selectedObject_;
  std::shared_ptr<world::RiruraEngineWorld> engine_;
  std::map<int64_t, std::vector<SceneEntity*>> engineBodies_;
  std::vector<ConveyorEntity*> conveyorEntities_;
  std::vector<DeformableView*> deformableViews_;
  std::vector<double> deformableStamps_;  // per view, the blend and record it was last drawn at
  EnginePolicies enginePolicies_;
  // Counts rebuilds: a build whose number is no longer current was superseded.
  uint64_t engineBuild_ = 0;
  bool engineRebuilding_ = false;
  bool resetAllAfterBuild_ = false;
  std::set<QUuid> resetIDsAfterBuild_;
  std::optional<double> buildStartedAt_;
  std::optional<QString> engineStatus_;
  std::optional<QString> lastBuildError_;
  std::optional<QString> lastAddError_;
  std::optional<QString> buildNotice_;
  std::optional<QString> lastPlacementNote_;
  std::optional<QString> physicsEngineName_;
  std::optional<QString> physicsBackendNote_;
  std::set<QString> shownNotes_;
  bool engineStepInFlight_ = false;
  std::shared_ptr<PausedStepRequest> pausedStep_;
  std::function<void(QJsonObject)> pausedStepReply_;
  int stepDrawFrames_ = 0;
  std::shared_ptr<policy::NativeMotionRun> nativeMotionRun_;
  // The adopted engine runs its physics on the GPU; its credit comes from the display frames.
  bool engineGPU_ = false;
  std::optional<double> engineCreditTime_;
  // GPU batch timing since the last GPU log window, in seconds.
  struct GPUBatches {
    int batches = 0;
    int64_t periods = 0;
    double steps = 0;    // inside the engine's step calls
    double appWork = 0;  // the rest of the batch jobs
    double queue = 0;    // enqueue to job start
    double hop = 0;      // job end to the main thread
    double idle = 0;     // completion to the next batch start
    int64_t extra = 0;   // periods added on the engine thread
  } gpuBatches_;
  std::optional<double> gpuBatchDone_;
  // The GPU log window: its start and last frame time, frame intervals, and the engine's
  // cumulative counters at its start.
  struct GPUPerfWindow {
    double t0 = 0;
    double last = 0;
    int frames = 0;
    double frameSum = 0;
    double frameMax = 0;
    double periods = 0;
    double ms = 0;
    double stepMs = 0;
  };
  std::optional<GPUPerfWindow> gpuPerf_;
  std::optional<FrameStats> frameStats_;
  std::unique_ptr<play::PerfMonitor> perf_;
  std::optional<float> perfYaw0_;
  bool gpuBusy_ = false;
  int64_t enginePeriods_ = 0;
  // The adopted reply's period and solver, read once rather than copying the reply every frame.
  double enginePeriod_ = 0;
  QString engineSolver_;
  // Engine-thread work of the batches that finished since the last frame.
  double batchWorkSeconds_ = 0;
  int batchPeriods_ = 0;
  int inFlightPeriods_ = 0;
  double simTime_ = 0;
  struct EngineWindow {
    double work = 0;
    int64_t steps = 0;
    int lastReport = 0;
  } engineWindow_;
  bool cameraFramed_ = false;
  struct RiruraNode {
    int64_t body;
    std::vector<float> p;
    std::vector<float> q;
    SceneEntity* entity;
  };
  std::vector<RiruraNode> riruraNodes_;
  TelemetryFrame telemetryFrame_;
  std::unique_ptr<play::ReadoutModel> readout_;
  std::unique_ptr<room_scans::RunLogWriter> runLog_;
  std::optional<QString> runLogFinished_;
  // The log's robot gone, renamed or built anew with another structure ends its log.
  void appendRunLogRow(const std::vector<world::info::RobotInfo>& engineRobots);
  void configureReadout(const world::RiruraEngineWorld& world, size_t engineRobots);
  bool showReadout_ = false;
  std::unique_ptr<ContactDotPool> contactDots_;
  // Simulated seconds since the fall detectors were reset; they wait out the first second.
  double simClock_ = 0;
  std::optional<float> nominalHeight_;
  std::optional<double> lowSince_;
  // The last hard impact's deceleration and the fall-clock time it happened.
  struct Impact {
    float accel = 0;
    double at = 0;
  } lastImpact_;
  struct FallWatch {
    float standingHeight = 0;
    std::optional<double> lowSince;
  };
  std::map<int, FallWatch> fallByRobot_;
  std::map<int, std::unique_ptr<remote_policy::RemotePolicyClientModel>> remotePolicies_;
  world::CameraView viewImageSource_;
  QUuid robotID_ = QUuid::createUuid();
  // Runs the world's own pre-step, then applies every remote policy drive.
  void attachRemoteDrives();
  std::shared_ptr<world::LocomotionPolicyController> policy_;
  std::shared_ptr<world::RiruraPolicyController> riruraPolicy_;
  bool hasPolicy_ = false;
  std::optional<QString> policyBackend_;
  std::optional<QString> policyError_;
  std::optional<world::LocomotionPolicyController::Config> holdConfig_;
  std::array<float, 3> drivingCommand_{0, 0, 0};
  std::map<int, std::array<float, 3>> robotCommands_;
  std::map<int, std::array<float, 3>> wheelCommand_;
  ManualTargets manualTargets_;
  // The engine thread's copy of `manualTargets_`, replaced whole whenever they change.
  std::shared_ptr<LiveValue<ManualTargets>> liveManualTargets_ =
      std::make_shared<LiveValue<ManualTargets>>();
  std::vector<std::pair<int, SceneEntity*>> geomEntities_;
  // One image for every floor, so the view makes one texture of it.
  const QImage checker_ = checkerTexture();
  QQuaternion rootRotation_;

  ViewCamera camera_;
  SceneLighting lighting_;

  DisplayLinkFactory displayLinkFactory_;
  std::unique_ptr<DisplayLink> displayLink_;
  bool loopWanted_ = false;
  DesktopPhysicsClock desktopPhysicsClock_;
  double accumulator_ = 0;
  int frames_ = 0;
  int stepsThisWindow_ = 0;
  uint64_t stepNanos_ = 0;
  FrameWork lastFrameWork_;
};

}  // namespace yarvel::app::scene
