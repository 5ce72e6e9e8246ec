#pragma once
// The studio's handle on one engine built in the embedded interpreter. It writes the engine
// specification, has the engine build it, keeps the reply and the addresses of the engine's
// state arrays, reads poses and joints straight from them, steps and resets through the fast
// call and sends engine commands as JSON. It also keeps the snapshots and render history the
// view draws from, reads the telemetry rows in place, drives and pushes robots by index, and
// makes the 3D entities of the reply's visuals.
//
// Threads: step, reset, recordPeriod, takeSnapshot, driveWheels and pushBase run on the engine
// thread; prepareRender, renderRobotPose and makeBodyEntities on the main thread; the reply is
// read under the info lock and the snapshots under the snapshot lock, never across an engine call.
//
// Index:
//   creation, step, reset, control, live poses, policy host    (runtime)
//   recordPeriod, takeSnapshot, prepareRender, impacts         (snapshots and render history)
//   contacts, joint torques, per-robot telemetry              (telemetry)
//   driveWheels, pushBase, robotState, frames, owners, poses   (robots)
//   makeBodyEntities, flatMaterial                             (body entities)

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QUuid>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/policy/native_motion_run.h"
#include "app/scene/scene_entity.h"
#include "app/world/deformable_frames.h"
#include "app/world/engine_calls.h"
#include "app/world/engine_info.h"
#include "app/world/engine_spec.h"
#include "app/world/engine_telemetry.h"
#include "app/world/engine_visual.h"
#include "app/world/render_history.h"
#include "app/world/rirura_policy_host.h"
#include "app/world/simulation_observation_state.h"

namespace yarvel::app::scene {
class TextureLibrary;
struct SceneLighting;
}  // namespace yarvel::app::scene

namespace yarvel::app::world {

class RiruraEngineWorld : public RiruraPolicyHost {
 public:
  // The strongest velocity jump of a watched body since the consumer last took it.
  struct Impact {
    float dv = 0;
    int64_t body = -1;
  };

  // Builds the specification in the engine. Engine errors come through unchanged; a reply that
  // does not decode fails with DecodingError; a missing state array with MuJoCoWorld::LoadError
  // "Rirura engine: null nonempty array"; a non-finite initial state releases the engine and
  // fails with "Rirura produced non-finite initial state; the previous scene was preserved."
  RiruraEngineWorld(std::shared_ptr<EngineCalls> calls, const EngineSpec& spec);
  RiruraEngineWorld(const RiruraEngineWorld&) = delete;
  RiruraEngineWorld& operator=(const RiruraEngineWorld&) = delete;

  // ---- runtime ----
  // Steps `periods` periods; MuJoCoWorld::LoadError "Physics became non-finite. ..." before or
  // after the engine call when the state holds a NaN or an infinity.
  bool step(int64_t periods);
  // The pose a body entity is drawn at this frame: from the render poses, else live, else the
  // identity (also for bodies fixed in the world).
  Pose renderBodyPose(int64_t body) const;
  void reset();
  // Sends an engine command with this world's engine identifier; the parsed reply.
  QJsonValue control(QJsonObject command);
  bool liveStateIsFinite() const;
  Pose bodyPose(int64_t body) const;
  Pose basePosition() const;
  std::optional<std::set<int64_t>> policyContactBodies();
  // A copy of the live state under the next observation identifier; the engine keeps no
  // deformable bodies in this build, so it carries no deformable positions.
  SimulationObservationState captureObservationState();
  bool gpuPhysics();
  std::optional<std::map<QString, double>> gpuPhysicsStats() const;

  // The reply, copied under the info lock; the layout bridge may replace it with a newer reply of
  // the same engine (its telemetry and visuals are decoded first: DecodingError keeps the old).
  EngineInfo info() const;
  // The reply's robots: its list, or the one robot it describes without one.
  std::vector<info::RobotInfo> robots() const;
  void replaceInfo(EngineInfo info);
  // Asks the engine for its complete reply as it stands now ("layout_snapshot"), so the layout
  // states and entries carry the current poses, and takes a snapshot. Engine thread; throws the
  // engine's error or DecodingError.
  void refreshLayoutAssets();
  int64_t periodsStepped() const { return periodsStepped_; }
  // The engine's identifier in its registry, read under the info lock.
  int64_t engineID() const;
  double lastStepMicros = 0;

  std::vector<float> initialTargets() const override { return initialTargets_; }
  std::optional<SceneFile::Policy> policyConfig(int robot) const override;
  std::optional<Pose> scanBodyPose(int64_t body) const override;
  // Writes the targets in place, at indices below the joint-coordinate count.
  void setTargets(const std::vector<int64_t>& indices, const std::vector<float>& values) override;

  // ---- snapshots and render history ----
  void recordPeriod();
  void takeSnapshot();
  // The period of the newest recorded state, read under the snapshot lock; 0 before any.
  int64_t lastRecordedPeriod() const;
  void prepareRender(std::optional<double> at);
  Pose renderRobotPose(int robot) const;
  static Pose pose(const std::vector<float>& q, int64_t body);
  std::vector<float> renderQ() const;
  std::vector<float> latestQ() const;
  std::array<float, 7> snapBase() const;
  std::vector<float> snapJointQ() const;
  std::vector<float> snapJointQd() const;
  // The impact since the last take, and none from now on.
  std::optional<Impact> takeImpact();
  // The deformables' positions of the last two recorded periods, made from this engine's reply.
  const DeformableFrames& deformableFrames() const { return *deformableFrames_; }
  // The position in the reply's deformables (and so in the frame store's slots) of the entry the
  // engine numbers `engineIndex`; none when the reply has no such entry.
  std::optional<size_t> deformableSlot(int64_t engineIndex) const;

  // ---- telemetry ----
  std::vector<Contact> contacts(int64_t count) const;
  // The reported contact count clamped to 0 … contact_max; 0 without telemetry.
  int64_t contactCount() const;
  // The model's body count, read under the info lock.
  int64_t bodyCount() const;
  // Row `index` of the robot and object summaries as the engine wrote it; empty when the engine
  // keeps no such row.
  std::vector<float> robotSummaryRow(int64_t index) const;
  std::vector<float> objectSummaryRow(int64_t index) const;
  std::vector<float> jointTorque() const;
  // Live joint coordinate `index`, read in place; none outside the joint coordinates.
  std::optional<float> jointCoordinate(int64_t index) const;
  // Copies of the live joint coordinates and velocities.
  std::vector<float> jointQ() const;
  std::vector<float> jointQd() const;
  // The boxes a policy's height scan measures against, in their bodies' frames.
  std::vector<info::ScanCollider> scanColliders() const;
  std::optional<Telemetry::Links> links(int robot) const;
  std::vector<std::optional<std::pair<float, float>>> jointLimits(int robot) const;
  std::vector<int64_t> gripperJoints(int robot) const;
  double robotMass(int robot) const;
  std::optional<Telemetry> telemetry() const;

  // ---- robots ----
  void driveWheels(int robot, const std::array<float, 3>& command);
  void pushBase(int robot, const std::array<float, 3>& velocity);
  std::optional<EngineSpec::RobotState> robotState(
      int robot, std::optional<std::vector<float>> previousAction) const;
  std::optional<info::RobotReferenceFrame> referenceFrame(const QString& name, int robot) const;
  std::optional<int> robotOwning(int64_t body) const;
  std::map<int, policy::NativeMotionRun::Pose> physicsRobotPoses(
      const std::vector<int>& robots) const;

  // ---- body entities ----
  // One list of visual entities per body that has any, parented to `owner`; each entity carries
  // its visual's local transform and takes the body's pose. Meshes come from this world's and the
  // previous world's prepared meshes by resource key, else from the engine once per mesh index.
  // Textures follow in the background through `textures` when given.
  std::map<int64_t, std::vector<scene::SceneEntity*>> makeBodyEntities(
      const RiruraEngineWorld* reusing, QObject* owner, scene::TextureLibrary* textures);
  static scene::EntityMaterial flatMaterial(const EngineVisual& visual);
  // A scanned room's shell casts shadows unless the lighting is the plain neutral preset.
  void applyScannedShellLighting(const scene::SceneLighting& lighting);
  // The entities of a furniture item's shapes, in visual order.
  std::vector<scene::SceneEntity*> visuals(const info::EditableFurniture& furniture) const;
  const std::map<int64_t, scene::SceneEntity*>& visualEntities() const { return visualEntities_; }
  int reusedMeshCount() const { return reusedMeshCount_; }

 private:
  template <typename Body>
  auto withInfo(Body&& body) const {
    std::lock_guard lock(infoLock_);
    return body(storedInfo_);
  }
  int64_t jointCoordCount() const {
    return withInfo([](const EngineInfo& i) { return i.joint_coord_count; });
  }
  std::vector<float> copyBodyQ() const;
  std::vector<float> copy(const float* from, int64_t count) const;
  std::optional<Impact> readImpact();
  void clearImpacts();

  std::shared_ptr<EngineCalls> calls_;
  const QUuid observationIdentity_ = QUuid::createUuid();
  int64_t observationSerial_ = 0;
  mutable std::mutex infoLock_;
  EngineInfo storedInfo_;
  std::optional<Telemetry> telemetry_;
  std::vector<EngineVisual> visuals_;
  float* bodyQPtr_ = nullptr;
  float* bodyQdPtr_ = nullptr;
  float* jointQPtr_ = nullptr;
  float* jointQdPtr_ = nullptr;
  float* targetPtr_ = nullptr;
  std::vector<float> initialTargets_;
  std::unique_ptr<DeformableFrames> deformableFrames_;

  mutable std::mutex snapLock_;
  RenderHistory history_;
  std::array<float, 7> snapBase_{0, 0, 0, 0, 0, 0, 0};
  std::vector<float> snapJointQ_;
  std::vector<float> snapJointQd_;
  int64_t periodsStepped_ = 0;
  std::vector<float> renderQ_;
  std::vector<float> latestQ_;
  Impact snapImpact_;
  // Engine thread, except that commands may empty it from their caller's thread.
  std::mutex impactLock_;
  std::map<int64_t, std::array<float, 3>> impactPrev_;
  std::optional<std::vector<int64_t>> impactBodies_;
  std::optional<bool> gpuPhysics_;

  std::map<int64_t, scene::SceneEntity*> visualEntities_;
  std::map<QString, std::shared_ptr<const scene::MeshData>> preparedMeshes_;
  int reusedMeshCount_ = 0;
};

}  // namespace yarvel::app::world
