#pragma once
// An engine stand-in for scene tests: it builds one floating box-shaped body per robot of the
// specification (robot i starts at y = 0.6 i), owns the state arrays in this process, answers with
// replies that carry their addresses as the engine's build reply does, and moves every body
// 1 cm along x per period, with telemetry rows the test fills; each object of the specification
// is one more body (a 20 cm cube), placed where the specification puts it, and each robot and
// object with a layout id reports its built pose as its layout state; a robot built with a saved
// state that carries a previous action reports it restored with that action. Builds of refused
// robot names, or of a task whose checkpoint path is refused, fail with a scene-load record.
// "release" drops one build, "release_previous" every other one; a released engine's steps fail as
// the engine's registry does.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/world/engine_calls.h"

namespace yarvel::app::test {

class StandInEngine : public world::EngineCalls {
 public:
  std::string callJson(const std::string& function, const std::string& argument) override;
  void step(int64_t periods, int64_t engine) override;
  // Puts every body back where the build placed it.
  void reset(int64_t engine) override;
  QByteArray meshData(int64_t, int64_t) override { return {}; }

  // The calls made so far whose text ("function argument") starts with `prefix`.
  std::vector<std::string> callsNamed(const std::string& prefix);
  // The engine commands sent so far whose "op" is `op`.
  std::vector<std::string> commands(const std::string& op);
  // The specification of the last build asked for.
  QJsonObject lastSpec();
  // A robot name or a task's checkpoint path.
  void refuse(const QString& robotOrTask);
  // Builds that mount `robot` on another fail; unmounted it builds.
  void refuseMounted(const QString& robot);
  // Builds from now on reply with this scene record, and their robots' boxes are `halfWidth`
  // metres to each side of the root (0.1 by default).
  void setScene(const QJsonObject& scene);
  void setBoxHalfWidth(float halfWidth);
  // The reply to every "spawn_check" from now on ({"ok": true} by default).
  void setSpawnCheck(const QJsonObject& reply);
  // Builds from now on reply with this solver ("Rirura MuJoCo" by default: the engine's choice
  // for a scene with contacts, as the playground is).
  void setSolver(const QString& solver);
  // Builds from now on report this note on the robot of this name.
  void setNote(const QString& robot, const QString& note);
  // While held, a build waits on the engine thread (its "load_spec" call already recorded).
  void holdBuilds(bool hold);
  // While held, a step waits on the engine thread; `stepHeld` tells that one is waiting.
  void holdSteps(bool hold);
  bool stepHeld();
  // Builds from now on reply with this physics back end record.
  void setBackend(const QJsonObject& backend);
  // The reply to "articulation_info" for the asset at `path` (null for any other).
  void setArticulation(const QString& path, const QJsonObject& info);
  // Every step from now on raises as a diverging solver does.
  void failSteps();
  // Every reset from now on raises.
  void failResets();
  // Builds from now on stand their robots 0.4 m up under a walking policy.
  void standWithPolicy();
  // Builds from now on give each robot its one body as foot and hand, gripper joints when
  // `grips`, and, when `onDevice`, the joints and walking policy of `walkByModel`.
  void setLimbs(bool grips, bool onDevice);
  // Builds from now on give each robot twelve driven joints after its free base and, when its
  // entry names a policy, a walking policy whose model file is `model` (48 observations, 12
  // actions fit).
  void walkByModel(const std::string& model);
  static constexpr int kWalkingJoints = 12;
  // Builds from now on name the walking joints "j0" … "j11", report `limits` as their ranges (one
  // entry per joint: [lower, upper], or empty for none) and list `prismatic` as sliding joints.
  void nameJoints(const std::vector<std::vector<float>>& limits, const QStringList& prismatic);
  // Sets joint coordinate `index` of the latest build.
  void setJointCoordinate(size_t index, float value);
  // The latest build's joint-target array.
  std::vector<float> jointTargets();
  // Builds from now on give every robot one steered wheel of radius 0.1 m, 0.2 m to the left of
  // its root, driven through its last joint velocity and steered through its last coordinate;
  // `outside` moves both indices to one past the model's arrays (each array's spare element).
  void withWheels(bool outside = false);
  // The latest build's joint velocity-target array.
  std::vector<float> jointVelocityTargets();
  // From the next step on every robot lies 5 cm above the floor.
  void topple();
  // The next step speeds every robot up by `dv` m/s along x.
  void jolt(float dv);
  // Builds from now on carry one object after the robots (its one body follows theirs).
  void withObject();
  // Builds from now on carry a green 1 m square cloth of four vertices lying at z = 0 (index 0),
  // which rises 1 cm per period up to 0.5 m, and a tray the engine gives no positions (engine index
  // 1).
  void withCloth();
  // Builds from now on carry a playground of radius 2 m with one box obstacle, or none.
  void withPlayground(bool playground);
  // Builds from now on report this ground height.
  void groundAt(float z);
  // Writes the latest build's contact table (rows of 8: point, normal, force, owner) and its
  // reported count (by default the number of rows), and whether its object is in a grasp.
  void setContacts(const std::vector<std::array<float, 8>>& rows,
                   std::optional<int32_t> reported = std::nullopt);
  void setGrasped(bool grasped);
  // Builds from now on list their fixtures (a 1 m square at their place) and placed objects (each
  // with its one shape, the visual of its body) as editable layout entries.
  void withEditableLayout();
  // "object_at" from now on answers that objects are fixed (movable by default).
  void setObjectsMovable(bool movable);
  // Builds from now on run this manipulation task; "set_target" answers it with the target moved.
  void setManipulation(const QJsonObject& manipulation);

 private:
  struct Build {
    std::vector<float> bodyQ, bodyQd, jointQ, jointQd, targetQ, targetQd;
    std::vector<float> startBodyQ, startJointQ;
    std::vector<float> contacts, jointTorque, robotSummary, objectSummary;
    std::vector<float> cloth;
    int32_t contactCount = 0;
    int robots = 0;
    int coords = 7;  // joint coordinates per robot
    QStringList names;
    // The build's reply, and the body each layout id reports.
    QJsonObject reply;
    std::vector<std::pair<QString, int>> layoutBodies;
  };
  // Each layout id's state: where its body stands now.
  static QJsonObject layoutStates(const Build& build);
  // Answers "state" from the build's body poses, "layout_snapshot" with the build's reply and
  // the bodies' current layout states, "layout_preview_states" with each edited id's current
  // placement shifted by the edit's dx and dy, and moves bodies on "set_robot_pose" and
  // "set_object_pose"; every other command answers {"ok": true}.
  std::string control(const std::string& argument);
  Build& latest();
  // Drops `engine` alone (`only`), or every build but `engine`.
  void release(bool only, int64_t engine);
  std::mutex lock_;
  // Wakes held builds and steps.
  std::condition_variable released_;
  bool holding_ = false;
  bool holdingSteps_ = false;
  bool stepWaiting_ = false;
  // Builds kept alive by engine identifier, as the engine's registry keeps them.
  std::map<int64_t, std::unique_ptr<Build>> builds_;
  std::vector<std::string> calls_;
  QJsonObject lastSpec_;
  int64_t nextID_ = 1;
  std::set<QString> refused_;
  std::set<QString> refusedMounted_;
  QJsonObject scene_;
  float halfWidth_ = 0.1F;
  QJsonObject spawnCheck_{{"ok", true}};
  std::map<QString, QJsonObject> articulations_;
  QJsonObject backend_;
  QString solver_ = QStringLiteral("Rirura MuJoCo");
  std::map<QString, QString> notes_;
  bool failSteps_ = false;
  bool failResets_ = false;
  bool policy_ = false;
  bool limbs_ = false;
  bool grips_ = false;
  bool onDevice_ = false;
  std::optional<std::pair<std::vector<std::vector<float>>, QStringList>> namedJoints_;
  std::string model_ = YARVEL_TESTDATA_DIR "/onnx/go1_policy.onnx";
  bool toppled_ = false;
  float jolt_ = 0;
  std::optional<bool> wheels_;  // set: wheeled robots; true: with indices outside the arrays
  bool object_ = false;
  bool cloth_ = false;
  bool playground_ = false;
  std::optional<float> ground_;
  QJsonObject manipulation_;
  bool objectsMovable_ = true;
  bool editableLayout_ = false;
};

}  // namespace yarvel::app::test
