/*
 * Runs a robot's policy for one control period at a time: joint state goes in, an observation
 * vector is built, the runner turns it into actions, and these become joint targets in the world.
 * The constructor compares the scene's policy settings with the runner and refuses a mismatch,
 * because the later steps write at fixed offsets without checking again. An observation is either
 * filled here, from a fixed layout, or built by the terms of a recipe. Both paths share obs_,
 * action_, prev_ and targets_, and prev_ carries one period's action into the next observation
 * until reset() clears it.
 */
#include "app/world/rirura_policy_controller.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQuaternion>
#include <QVector3D>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "app/world/mujoco_world.h"
#include "app/world/rirura_engine_world.h"
#include "app/world/rirura_native_world.h"

namespace yarvel::app::world {
namespace {

// Throws the world's own load error, so a controller that is refused never comes into being half
// set up.
[[noreturn]] void refuse(const QString& message) {
  throw MuJoCoWorld::LoadError(message.toStdString());
}

QString number(int64_t value) { return QString::number(value); }

// A value the policy description points at; an index outside the array reads 0.
float at(const std::vector<float>& values, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(values.size()) ? values[static_cast<size_t>(i)] : 0.0F;
}

// The limit is symmetric: with 5, a 7.2 becomes 5 and a -9 becomes -5. Without a limit the values
// pass unchanged.
void clampAll(std::vector<float>& values, const std::optional<float>& limit) {
  if (!limit) return;
  for (float& v : values) v = std::max(-*limit, std::min(*limit, v));
}

}  // namespace

// The two locomotion layouts are filled by act() itself; isaaclab_terms goes through the caller's
// recipe builder and actRecipe().
const std::set<QString>& RiruraPolicyController::layouts() {
  static const std::set<QString> names{"rirura_locomotion", "rirura_locomotion_heightscan",
                                       "isaaclab_terms"};
  return names;
}

// Works out the sizes the settings imply, compares them with the runner, then checks the index
// maps, and sizes the buffers last. A policy without observation settings is taken as the plain
// locomotion layout.
RiruraPolicyController::RiruraPolicyController(std::shared_ptr<policy::PolicyInference> runner,
                                               const RiruraPolicyHost& world, int robot,
                                               const IsaacLabTermBuilder& recipeTerms)
    : runner_(std::move(runner)) {
  const std::optional<SceneFile::Policy> found = world.policyConfig(robot);
  if (!found) refuse("scene has no policy");
  policy_ = *found;
  const int64_t n = policy_.num_dofs;
  // Linear velocity, angular velocity, gravity and command take 3 values each, then each joint
  // adds a position, a velocity and its previous action. Twelve joints give 3 * 12 + 12 = 48.
  int64_t expected = 3 * n + 12;
  int64_t actions = n;
  std::optional<info::HeightScan> scan;
  if (const auto& settings = policy_.obs) {
    if (!layouts().count(settings->layout)) {
      refuse("unsupported observation layout " + settings->layout);
    }
    commandMax_ = settings->command_max;
    if (settings->layout == "rirura_locomotion_heightscan") {
      if (!settings->height_scan) {
        refuse("rough-terrain policy without height scan settings (update the engine)");
      }
      scan = settings->height_scan;
      // The samples follow the joint blocks, so 187 rays on a 12-joint robot make 48 + 187 = 235
      // inputs.
      expected += scan->rays;
    } else if (settings->layout == "isaaclab_terms") {
      if (!settings->recipe) refuse("isaaclab_terms policy without its recipe");
      const int64_t joints = settings->recipe->value("joint_order").toArray().size();
      // The joint ids that the recipe's actions return are later used as positions in qIndex_, so
      // both sides must count the same joints.
      if (joints != n) {
        refuse("recipe has " + number(joints) + " joints, the policy drives " + number(n));
      }
      const QJsonObject& recipe = *settings->recipe;
      if (!recipeTerms) {
        refuse(
            QStringLiteral("Isaac Lab recipe: this studio has no Isaac Lab observation builder"));
      }
      // A scan is optional for a recipe; the builder is told 0 rays when there is none.
      scan = settings->height_scan;
      try {
        const IsaacLabTerms terms =
            recipeTerms(recipe, policy_.default_joint_pos, scan ? scan->rays : 0);
        recipeObs_ = terms.observation;
        recipeActions_ = terms.actions;
      } catch (const std::exception& error) {
        // Whatever the builder throws is turned into the same load error as the other refusals,
        // with its text kept.
        refuse("Isaac Lab recipe: " + QString::fromUtf8(error.what()));
      }
      // The recipe's terms decide both sizes from here on, so the action count may differ from the
      // number of joints.
      expected = recipeObs_->size();
      actions = recipeActions_->dim();
      // A positive control_hz wins over the simulation step. Otherwise a sim_dt of 0.005 with a
      // decimation of 4 gives 0.02 s, the same period as 50 Hz.
      const double hz = recipe.value("control_hz").toDouble();
      if (hz > 0) {
        recipeDt_ = static_cast<float>(1 / hz);
      } else if (recipe.value("sim_dt").isDouble() && recipe.value("decimation").isDouble()) {
        recipeDt_ = static_cast<float>(recipe.value("sim_dt").toDouble() *
                                       recipe.value("decimation").toDouble());
      }
    }
    // A plain locomotion layout never scans, whatever settings it carries.
  }
  // Without settings there is no declared size, so the runner is compared with the computed one
  // alone.
  const int64_t declared = policy_.obs ? policy_.obs->size : expected;
  if (runner_->obsSize() != declared || runner_->obsSize() != expected ||
      runner_->actionSize() != actions) {
    refuse("policy I/O (" + number(runner_->obsSize()) + " -> " + number(runner_->actionSize()) +
           ") does not match the robot (" + number(expected) + " -> " + number(actions) + ")");
  }
  heightScan_ = scan;
  if (heightScan_) {
    // The grid depends on the settings alone, so it is laid out once and reused each period. Its
    // point count must equal rays, since act() copies one sample per point into the space reserved
    // for them in obs_.
    scanGrid_ = heightScan_->grid();
    const auto points = static_cast<int64_t>(scanGrid_.size());
    if (points != heightScan_->rays) {
      refuse("height scan grid has " + number(points) + " rays, the policy expects " +
             number(heightScan_->rays));
    }
  }
  // The default maps assume a free base in front of the joints: 3 position and 4 quaternion values
  // in q, but 6 velocities in qd. Joint 0 is then q[7] and qd[6].
  if (policy_.q_index) {
    qIndex_ = *policy_.q_index;
  } else {
    for (int64_t i = 0; i < n; ++i) qIndex_.push_back(7 + i);
  }
  if (policy_.qd_index) {
    qdIndex_ = *policy_.qd_index;
  } else {
    for (int64_t i = 0; i < n; ++i) qdIndex_.push_back(6 + i);
  }
  // A negative joint count would become a huge size_t in the cast, hence the floor at 0.
  const auto count = static_cast<size_t>(std::max<int64_t>(n, 0));
  // act() reads these three arrays with one shared joint index, so they must be equally long.
  if (qIndex_.size() != count || qdIndex_.size() != count ||
      policy_.default_joint_pos.size() != count) {
    refuse("policy joint map does not match its " + number(n) + " joints");
  }
  // A scale that is not given counts as 1, while a missing clip stays empty and means no clipping.
  if (const auto& settings = policy_.obs) {
    obsScale_.linVel = settings->lin_vel_scale.value_or(1);
    obsScale_.angVel = settings->ang_vel_scale.value_or(1);
    obsScale_.gravity = settings->gravity_scale.value_or(1);
    obsScale_.command = settings->command_scale.value_or(std::vector<float>{1, 1, 1});
    obsScale_.jointPos = settings->joint_pos_scale.value_or(1);
    obsScale_.jointVel = settings->joint_vel_scale.value_or(1);
    obsClip_ = settings->clip;
    actionClip_ = settings->action_clip;
  }
  // These lengths must not change afterwards: the runner is handed obs_ and action_ as spans. The
  // zeros in prev_ stand for "no action yet" in the first observation.
  obs_.assign(static_cast<size_t>(runner_->obsSize()), 0);
  action_.assign(static_cast<size_t>(actions), 0);
  prev_.assign(static_cast<size_t>(actions), 0);
  // Indexed by joint coordinate, not by policy joint. Starting from the world's own targets gives
  // a joint the recipe leaves out a sensible value when publishTargets() sends the whole map.
  targets_ = world.initialTargets();
}

// Limits a copy and leaves the command member as the caller set it. Limits of {1, 0.5, 1} turn
// {1.4, -0.8, 0.2} into {1, -0.5, 0.2}; a list that does not hold three limits is ignored.
std::array<float, 3> RiruraPolicyController::effectiveCommand() const {
  if (!commandMax_ || commandMax_->size() != 3) return command;
  std::array<float, 3> clamped = command;
  for (size_t k = 0; k < 3; ++k) {
    const float limit = (*commandMax_)[k];
    clamped[k] = std::max(-limit, std::min(limit, clamped[k]));
  }
  return clamped;
}

// Contacts are passed as a function, so the world is asked for them only if a recipe uses them.
void RiruraPolicyController::act(RiruraEngineWorld& world) {
  act({world.jointQ(), world.jointQd(), world.scanColliders(),
       [&world] { return world.policyContactBodies(); }},
      world);
}

// Passes no colliders and no contact function: a height scan then measures against the floor
// height alone, and contactingBodies is not filled in.
void RiruraPolicyController::act(RiruraNativeWorld& world) {
  act({world.jointQ(), world.jointQd(), {}, {}}, world);
}

// Fills the fixed layout in the order the constructor counted it, runs the policy and converts its
// actions to targets around the default pose.
void RiruraPolicyController::act(const RobotState& state, RiruraPolicyHost& world) {
  if (recipeObs_) {
    actRecipe(state, world);
    return;
  }
  const std::vector<float>& q = state.q;
  const std::vector<float>& qd = state.qd;
  const int64_t b = policy_.base_q.value_or(0);
  const int64_t c = policy_.base_qd.value_or(0);
  const auto n = static_cast<int64_t>(qIndex_.size());
  QQuaternion toBase;
  QVector3D linear, angular;
  // A fixed base keeps the identity rotation and zero velocities, so its gravity entry is (0, 0,
  // -1) before scaling.
  if (!policy_.fixed_base.value_or(false)) {
    // The state stores the quaternion as x, y, z, w after the three position values, but
    // QQuaternion takes the scalar first.
    const QQuaternion base(at(q, b + 6), at(q, b + 3), at(q, b + 4), at(q, b + 5));
    // The conjugate of a unit quaternion is its inverse, so this turns world vectors into the base
    // frame. An all-zero rotation cannot be normalized and leaves the identity in place.
    if (!base.isNull()) toBase = base.normalized().conjugated();
    linear = QVector3D(at(qd, c), at(qd, c + 1), at(qd, c + 2));
    angular = QVector3D(at(qd, c + 3), at(qd, c + 4), at(qd, c + 5));
  }
  const auto put = [this](size_t offset, const QVector3D& v, float scale) {
    for (int k = 0; k < 3; ++k) obs_[offset + static_cast<size_t>(k)] = v[k] * scale;
  };
  put(0, toBase.rotatedVector(linear), obsScale_.linVel);
  put(3, toBase.rotatedVector(angular), obsScale_.angVel);
  // Tells the policy how the base is tilted: rolled by +90 degrees about x, it reads (0, -1, 0).
  put(6, toBase.rotatedVector(QVector3D(0, 0, -1)), obsScale_.gravity);
  const std::array<float, 3> command = effectiveCommand();
  // If fewer than three command scales are given, the missing ones read 0 and silence that part of
  // the command.
  for (size_t k = 0; k < 3; ++k)
    obs_[9 + k] = command[k] * at(obsScale_.command, static_cast<int64_t>(k));
  // Three blocks of n values, not interleaved by joint: with 12 joints, positions fill 12 to 23,
  // velocities 24 to 35 and previous actions 36 to 47. Positions are offsets from the default
  // pose.
  for (int64_t i = 0; i < n; ++i) {
    const auto j = static_cast<size_t>(i);
    obs_[static_cast<size_t>(12 + i)] =
        (at(q, qIndex_[j]) - policy_.default_joint_pos[j]) * obsScale_.jointPos;
    obs_[static_cast<size_t>(12 + n + i)] = at(qd, qdIndex_[j]) * obsScale_.jointVel;
    obs_[static_cast<size_t>(12 + 2 * n + i)] = prev_[j];
  }
  if (heightScan_) {
    scan(state, world);
    std::copy(lastScan_.begin(), lastScan_.end(), obs_.begin() + 12 + 3 * n);
  }
  // Comes after the scan and the previous actions are in place, so the clip covers them too.
  clampAll(obs_, obsClip_);

  callRunner();
  // Clipped before both uses below, so the next observation reports the action that was really
  // applied.
  clampAll(action_, actionClip_);
  for (int64_t i = 0; i < n; ++i) {
    const auto j = static_cast<size_t>(i);
    const int64_t index = qIndex_[j];
    if (index >= 0 && index < static_cast<int64_t>(targets_.size())) {
      // An action is an offset from the default pose: with a default of 0.8, a scale of 0.25 and
      // an action of -1.2 the target is 0.5.
      targets_[static_cast<size_t>(index)] =
          policy_.default_joint_pos[j] + policy_.action_scale * action_[j];
    }
  }
  publishTargets(world);
  prev_ = action_;
}

// The recipe counterpart of the fixed layout. A period that cannot be observed returns before the
// runner is called, so no targets are published and prev_ and the step count stay as they were.
void RiruraPolicyController::actRecipe(const RobotState& state, RiruraPolicyHost& world) {
  if (!recipeActions_) return;
  const IsaacLabState robot = recipeState(state, world);
  std::vector<float> observed;
  try {
    observed = recipeObs_->observe(robot, prev_);
  } catch (const std::exception&) {
    return;  // a term the state cannot give skips the period
  }
  // The runner expects exactly the length fixed at construction, so an observation of another
  // length also skips the period.
  if (observed.size() != obs_.size()) return;
  obs_ = std::move(observed);
  callRunner();
  // prev_ later receives this clipped raw action, not the processed targets.
  action_ = recipeActions_->clipRaw(std::move(action_));
  const IsaacLabActions::Targets processed = recipeActions_->process(action_, robot.jointPos);
  for (size_t k = 0; k < processed.ids.size() && k < processed.targets.size(); ++k) {
    // Two lookups lead to the target: the recipe's joint id picks an entry of qIndex_, which gives
    // the coordinate. With the default map, id 3 lands on coordinate 10.
    const int64_t joint = processed.ids[k];
    if (joint < 0 || joint >= static_cast<int64_t>(qIndex_.size())) continue;
    const int64_t index = qIndex_[static_cast<size_t>(joint)];
    if (index >= 0 && index < static_cast<int64_t>(targets_.size())) {
      targets_[static_cast<size_t>(index)] = processed.targets[k];
    }
  }
  publishTargets(world);
  prev_ = action_;
  ++recipeSteps_;
}

// Gathers what the recipe's terms may read. Unlike the fixed layout, it hands over base velocities
// as the state gives them, without turning them into the base frame.
IsaacLabState RiruraPolicyController::recipeState(const RobotState& state,
                                                  const RiruraPolicyHost& world) {
  const std::vector<float>& q = state.q;
  const std::vector<float>& qd = state.qd;
  IsaacLabState robot;
  if (!policy_.fixed_base.value_or(false)) {
    const int64_t b = policy_.base_q.value_or(0);
    const int64_t c = policy_.base_qd.value_or(0);
    robot.rootPos = {at(q, b), at(q, b + 1), at(q, b + 2)};
    const QQuaternion base =
        QQuaternion(at(q, b + 6), at(q, b + 3), at(q, b + 4), at(q, b + 5)).normalized();
    if (!base.isNull()) robot.rootQuat = {base.x(), base.y(), base.z(), base.scalar()};
    robot.rootLinVelW = {at(qd, c), at(qd, c + 1), at(qd, c + 2)};
    robot.rootAngVelW = {at(qd, c + 3), at(qd, c + 4), at(qd, c + 5)};
  }
  for (size_t i = 0; i < qIndex_.size(); ++i) {
    robot.jointPos.push_back(at(q, qIndex_[i]));
    robot.jointVel.push_back(at(qd, qdIndex_[i]));
  }
  robot.command = effectiveCommand();
  // Time counts completed periods rather than wall time: 100 steps of 0.02 s read as 2 s.
  robot.timeS = recipeDt_ * static_cast<float>(recipeSteps_);
  // Holds the world by reference, so the returned state must not be kept beyond the current act()
  // call.
  robot.bodyPosition = [&world](int64_t body) -> std::optional<std::array<float, 3>> {
    const std::optional<Pose> pose = world.scanBodyPose(body);
    if (!pose) return std::nullopt;
    return pose->position;
  };
  const std::vector<QString> terms = recipeObs_->termNames();
  if (state.contacts && std::find(terms.begin(), terms.end(), "foot_contact") != terms.end()) {
    robot.contactingBodies = state.contacts();
  }
  if (heightScan_) {
    scan(state, world);
    robot.heightScan = lastScan_;
    robot.floorZ = heightScan_->floor_z.value_or(0);
  }
  return robot;
}

// Uses the pose of the body named in the settings and falls back to the base coordinates in q when
// the world has none for it. The result stays in lastScan_ for both observation paths.
void RiruraPolicyController::scan(const RobotState& state, const RiruraPolicyHost& world) {
  const std::vector<float>& q = state.q;
  Pose body;
  if (const auto pose = world.scanBodyPose(heightScan_->body)) {
    body = *pose;
  } else {
    const int64_t b = policy_.base_q.value_or(0);
    body.position = {at(q, b), at(q, b + 1), at(q, b + 2)};
    body.rotation = {at(q, b + 3), at(q, b + 4), at(q, b + 5), at(q, b + 6)};
  }
  lastScan_ = computeHeightScan(*heightScan_, scanGrid_, body, state.colliders,
                                [&world](int64_t index) { return world.scanBodyPose(index); });
}

// The time is recorded even when the runner throws, so lastPolicyMicros covers failed periods as
// well.
void RiruraPolicyController::callRunner() {
  const auto started = std::chrono::steady_clock::now();
  try {
    runner_->act(std::span<const float>(obs_), std::span<float>(action_));
  } catch (const std::exception&) {
    // This period keeps the actions the runner left.
  }
  lastPolicyMicros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
}

// Sends one value per entry of qIndex_, in the same order. A coordinate outside targets_ is sent
// as 0.
void RiruraPolicyController::publishTargets(RiruraPolicyHost& world) const {
  std::vector<float> values;
  values.reserve(qIndex_.size());
  for (const int64_t index : qIndex_) values.push_back(at(targets_, index));
  world.setTargets(qIndex_, values);
}

// Drops what one period hands to the next: previous action, targets, observation history and
// recipe time. The command is left alone.
void RiruraPolicyController::reset(const RiruraPolicyHost& world) {
  prev_.assign(action_.size(), 0);
  targets_ = world.initialTargets();
  if (recipeObs_) recipeObs_->clearHistory();
  recipeSteps_ = 0;
}

// Gives one sample per grid point: body height minus the highest surface below that point, minus
// the offset, within the clip. No rays are cast; each collider is reduced to an upright box in
// world axes and only its top counts.
std::vector<float> RiruraPolicyController::computeHeightScan(
    const info::HeightScan& settings, const std::vector<std::pair<float, float>>& grid,
    const Pose& body, const std::vector<info::ScanCollider>& colliders,
    const std::function<std::optional<Pose>(int64_t)>& pose) {
  const auto& [x, y, z, w] = body.rotation;
  // Takes the yaw alone, so the grid turns with the body but stays level when it pitches or rolls.
  const float heading = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  const float s = std::sin(heading), c = std::cos(heading);
  const float px = body.position[0], py = body.position[1], pz = body.position[2];
  struct Box {
    float lo[3], hi[3];
  };
  std::vector<Box> boxes;
  for (const info::ScanCollider& collider : colliders) {
    if (collider.lo.size() != 3 || collider.hi.size() != 3 || collider.body < 0) continue;
    const std::optional<Pose> at = pose(collider.body);
    if (!at) continue;
    const auto& r = at->rotation;
    const QQuaternion rotation(r[3], r[0], r[1], r[2]);
    const QVector3D origin(at->position[0], at->position[1], at->position[2]);
    Box box{};
    // Starts inside out, so the first corner sets both bounds.
    std::fill(std::begin(box.lo), std::end(box.lo), std::numeric_limits<float>::infinity());
    std::fill(std::begin(box.hi), std::end(box.hi), -std::numeric_limits<float>::infinity());
    // The bits of corner choose low or high per axis: corner 5 is high x, low y, high z. The box
    // around the rotated corners can be larger than the collider; a 1 m square turned by 45
    // degrees covers about 1.41 m.
    for (int corner = 0; corner < 8; ++corner) {
      const QVector3D p =
          rotation.rotatedVector(QVector3D(corner & 1 ? collider.hi[0] : collider.lo[0],
                                           corner & 2 ? collider.hi[1] : collider.lo[1],
                                           corner & 4 ? collider.hi[2] : collider.lo[2])) +
          origin;
      for (int k = 0; k < 3; ++k) {
        box.lo[k] = std::min(box.lo[k], p[k]);
        box.hi[k] = std::max(box.hi[k], p[k]);
      }
    }
    // A box reaching above the scan start would hide the ground from every ray.
    if (box.hi[2] <= pz + settings.ray_z) boxes.push_back(box);
  }
  // With no floor given, a point over no box lies so deep that its sample ends at +clip.
  const float floor = settings.floor_z.value_or(-1.0e9F);
  std::vector<float> samples;
  samples.reserve(grid.size());
  for (const auto& [gx, gy] : grid) {
    // Turns the grid point by the heading and moves it to the body: at 90 degrees, (1, 0) lands 1
    // m along world y.
    const float X = px + c * gx - s * gy;
    const float Y = py + s * gx + c * gy;
    float top = floor;
    for (const Box& box : boxes) {
      if (X >= box.lo[0] && X <= box.hi[0] && Y >= box.lo[1] && Y <= box.hi[1]) {
        top = std::max(top, box.hi[2]);
      }
    }
    // With the body at 0.6 and an offset of 0.5, bare floor at 0 gives 0.1 and a box top at 0.2
    // gives -0.1.
    samples.push_back(
        std::max(-settings.clip, std::min(settings.clip, pz - top - settings.offset)));
  }
  return samples;
}

}  // namespace yarvel::app::world
