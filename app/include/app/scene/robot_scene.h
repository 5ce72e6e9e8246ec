#pragma once
// The scene controller: one per open scene. Chooses and loads its world, runs the frame loop
// (display-link tick, desktop physics clock, time credit), mirrors the world into the 3D
// entities each frame and owns the view camera. Main thread only.

#include <QImage>
#include <QList>
#include <QObject>
#include <QQuaternion>
#include <QStringList>
#include <QUuid>
#include <QVector3D>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/remote_policy/remote_policy_client_model.h"
#include "app/remote_policy/remote_policy_sheet_model.h"
#include "app/scene/checker_texture.h"
#include "app/scene/desktop_physics_clock.h"
#include "app/scene/display_link.h"
#include "app/scene/robot_setup.h"
#include "app/scene/scene_entity.h"
#include "app/scene/scene_lighting.h"
#include "app/scene/scene_live.h"
#include "app/scene/view_camera.h"
#include "app/world/locomotion_policy_controller.h"
#include "app/world/mujoco_world.h"
#include "app/world/remote_policy_drive.h"
#include "app/world/rirura_native_world.h"

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

struct Ray {
  QVector3D origin;
  QVector3D direction;
};

struct RobotSceneConfig {
  FrameClock clock = monotonicClock();
  // The robot library; by default the "RobotLibrary" folder of the bundle.
  std::optional<QString> libraryFolder;
  // The settings the scene reads (auto-walk); by default the studio's.
  const shell::UserDefaults* defaults = nullptr;
};

class RobotScene : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
  Q_PROPERTY(yarvel::app::scene::SceneLive* live READ live CONSTANT)
  Q_PROPERTY(QList<QObject*> entities READ entityObjects NOTIFY entitiesChanged)
  Q_PROPERTY(QQuaternion rootRotation READ rootRotation CONSTANT)
  Q_PROPERTY(QVector3D cameraPosition READ cameraPosition NOTIFY cameraChanged)
  Q_PROPERTY(QQuaternion cameraRotation READ cameraRotation NOTIFY cameraChanged)
  Q_PROPERTY(float cameraFieldOfView READ cameraFieldOfView NOTIFY cameraChanged)

 public:
  enum class StartupPolicy { automatic, fresh };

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
  // The will-terminate step: pauses, stops, and keeps the loop from starting again.
  void terminate();

  bool playing() const { return playing_; }
  void setPlaying(bool playing);
  SceneLive* live() { return &live_; }
  const RobotSetup& setup() const { return setup_; }
  bool freshDesktopLaunch() const { return freshDesktopLaunch_; }
  bool wantsEngine() const { return wantsEngine_; }
  world::MuJoCoWorld* world() { return world_.get(); }
  // The native-replay world of a recorded scene, stepped on this thread by the frame loop.
  world::RiruraNativeWorld* rirura() { return rirura_.get(); }
  // The remote policy client of robot `index`, made on first use; its drive is read before every
  // physics step of the direct world.
  remote_policy::RemotePolicyClientModel* remotePolicy(int index);
  Q_INVOKABLE QObject* remotePolicyClient(int index) { return remotePolicy(index); }
  // The scene's robots as the connect sheet reads them: the world's one robot while it has one.
  remote_policy::SheetScene remotePolicySheetScene();
  // The robot's display name, which is also the key of its kind.
  QString robotName() const { return setup_.robotName(); }
  // Renders the scene's view (without the window's overlays) for a remote policy's camera.
  void setViewImageSource(world::CameraView source) { viewImageSource_ = std::move(source); }
  // The walking policy of a compiled-model scene, when its setup names one.
  world::LocomotionPolicyController* policy() { return policy_.get(); }
  const std::optional<QString>& policyBackend() const { return policyBackend_; }
  // The driving command of the scene's robot, handed to its walking policy before every frame.
  void setDrivingCommand(const std::array<float, 3>& command) { drivingCommand_ = command; }
  const std::array<float, 3>& drivingCommand() const { return drivingCommand_; }
  // Puts the walking robot back at its initial pose, leaving the rest of the scene.
  void resetRobot();
  // The scene's reset: the walking robot back, else the hold pose or the model's keyframe.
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

  // The frame loop takes its display link from the view that shows the scene.
  // A scene started before it had one gets its display link as soon as the view gives it.
  void setDisplayLinkFactory(DisplayLinkFactory factory);
  bool frameLoopRunning() const { return displayLink_ != nullptr; }
  DesktopPhysicsClock& desktopPhysicsClock() { return desktopPhysicsClock_; }

  double accumulator() const { return accumulator_; }
  // Time spent in the last frame's stepping and pose mirroring, for the frame benchmark.
  struct FrameWork {
    double steppingSeconds = 0;
    double poseSyncSeconds = 0;
    int steps = 0;
  };
  const FrameWork& lastFrameWork() const { return lastFrameWork_; }

  static constexpr int kMaxStepsPerFrame = 100;
  static constexpr int kMaxReplaysPerFrame = 4;
  static constexpr double kMaxFrameCredit = 0.05;

 signals:
  void playingChanged();
  void entitiesChanged();
  void cameraChanged();

 private:
  void startEngineScene();
  void updateEngineHost();
  void loadMenagerie();
  void loadCompiledModel();
  void loadRiruraNative();
  void loadFailed(const QString& message);
  static void applyHoldPose(world::MuJoCoWorld& world,
                            const world::LocomotionPolicyController::Config& config);
  void tickMuJoCo(double duration);
  void tickRirura(double duration);
  void advanceDesktopPhysics(double seconds);
  QString library() const;
  void writeStatusLine();

  RobotSetup setup_;
  QStringList initialProps_;
  bool isaacLabWorkspace_;
  bool freshDesktopLaunch_ = false;
  bool startEmpty_ = false;
  Config config_;

  SceneLive live_;
  bool playing_ = true;
  bool wantsEngine_ = false;
  bool engineTerminating_ = false;

  std::unique_ptr<world::MuJoCoWorld> world_;
  std::unique_ptr<world::RiruraNativeWorld> rirura_;
  // The native-replay world's floor; its robot's visual model has no loader in this build.
  SceneEntity* floor_ = nullptr;
  std::map<int, std::unique_ptr<remote_policy::RemotePolicyClientModel>> remotePolicies_;
  world::CameraView viewImageSource_;
  QUuid robotID_ = QUuid::createUuid();
  // Runs the world's own pre-step, then applies every remote policy drive.
  void attachRemoteDrives();
  std::shared_ptr<world::LocomotionPolicyController> policy_;
  std::optional<QString> policyBackend_;
  std::optional<QString> policyError_;
  std::optional<world::LocomotionPolicyController::Config> holdConfig_;
  std::array<float, 3> drivingCommand_{0, 0, 0};
  std::vector<std::pair<int, SceneEntity*>> geomEntities_;
  CheckerTexture* checker_ = nullptr;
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
