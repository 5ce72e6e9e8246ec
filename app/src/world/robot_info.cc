/*
 * Decodes the description of a robot and its policy from JSON records, and lays out the sample
 * grid of a height scan. Each fromJson wraps its object in a Reader together with a text saying
 * where the object sits, then copies the fields out by key. Nested records are decoded by their
 * own fromJson, from RobotInfo down through PolicyInfo and ObsInfo to HeightScan. Optional fields
 * mostly stay empty, leaving the choice of a default to the code that uses them.
 */
#include "app/world/robot_info.h"

#include <cmath>

#include "app/world/record_coding.h"

namespace yarvel::app::world::info {

using coding::Reader;

// Returns points centred on the origin, in metres of the body's own heading frame;
// computeHeightScan() turns and moves them.
std::vector<std::pair<float, float>> HeightScan::grid() const {
  // Written as a negated comparison so that a NaN resolution is caught along with zero and
  // negative ones. The empty grid then fails the controller's ray count check unless rays is 0.
  if (size.empty() || !(resolution > 0)) return {};
  const auto axis = [this](float length) {
    // Both ends count, hence the extra one: 1.6 at 0.1 gives 17 values from -0.8 to 0.8. A length
    // that is no multiple falls short or overshoots at the far end; 1.0 at 0.3 gives 4 values from
    // -0.5 to 0.4.
    const auto count = static_cast<int64_t>(std::round(length / resolution)) + 1;
    std::vector<float> values;
    for (int64_t k = 0; k < count; ++k) {
      values.push_back(-length / 2.0F + static_cast<float>(k) * resolution);
    }
    return values;
  };
  const std::vector<float> xs = axis(size[0]);
  // A single size means a square.
  const std::vector<float> ys = axis(size.size() >= 2 ? size[1] : size[0]);
  std::vector<std::pair<float, float>> points;
  points.reserve(xs.size() * ys.size());
  // x runs fastest. The samples enter the observation in this order, so swapping the loops would
  // feed the policy a transposed scan. On a 1.6 by 1.0 grid at 0.1, point 18 is (-0.7, -0.4).
  for (const float y : ys) {
    for (const float x : xs) points.emplace_back(x, y);
  }
  return points;
}

HeightScan HeightScan::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  HeightScan scan;
  scan.size = read.reals32("size");
  scan.resolution = read.real32("resolution");
  scan.offset = read.real32("offset");
  scan.clip = read.real32("clip");
  // Height above the body from which the scan starts; boxes reaching higher are ignored.
  scan.ray_z = read.optReal32("ray_z").value_or(20.0F);
  scan.body = read.integer("body");
  // Kept as declared and not derived from the grid, which lets the controller notice when the two
  // disagree.
  scan.rays = read.integer("rays");
  scan.floor_z = read.optReal32("floor_z");
  return scan;
}

// Leaves absent scales and clips empty instead of filling in numbers, so "not given" stays
// distinct from a given 1 or 0.
ObsInfo ObsInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  ObsInfo obs;
  obs.layout = read.text("layout");
  obs.size = read.integer("size");
  obs.lin_vel_scale = read.optReal32("lin_vel_scale");
  obs.ang_vel_scale = read.optReal32("ang_vel_scale");
  obs.gravity_scale = read.optReal32("gravity_scale");
  obs.command_scale = read.optReals32("command_scale");
  obs.joint_pos_scale = read.optReal32("joint_pos_scale");
  obs.joint_vel_scale = read.optReal32("joint_vel_scale");
  obs.clip = read.optReal32("clip");
  obs.action_clip = read.optReal32("action_clip");
  obs.height_scan = read.optRecord<HeightScan>("height_scan");
  // Kept as plain JSON, since its content is read later by the controller and the recipe builder.
  obs.recipe = read.optObject("recipe");
  obs.command_max = read.optReals32("command_max");
  return obs;
}

// The lengths of lo and hi are not checked here; computeHeightScan() passes over a collider whose
// corners do not have three values.
ScanCollider ScanCollider::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return ScanCollider{read.integer("body"), read.reals32("lo"), read.reals32("hi")};
}

// The index maps are optional, but num_dofs, action_scale and default_joint_pos are read as plain
// values.
PolicyInfo PolicyInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  PolicyInfo policy;
  policy.num_dofs = read.integer("num_dofs");
  policy.action_scale = read.real32("action_scale");
  policy.default_joint_pos = read.reals32("default_joint_pos");
  policy.onnx = read.optText("onnx");
  policy.config = read.optText("config");
  policy.convention = read.optText("convention");
  policy.joint_names = read.optTexts("joint_names");
  policy.joint_map = read.optIntegers("joint_map");
  policy.q_index = read.optIntegers("q_index");
  policy.qd_index = read.optIntegers("qd_index");
  policy.obs = read.optRecord<ObsInfo>("obs");
  policy.base_q = read.optInteger("base_q");
  policy.base_qd = read.optInteger("base_qd");
  policy.fixed_base = read.optBoolean("fixed_base");
  return policy;
}

RobotState RobotState::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return RobotState{read.optText("restored"), read.optReals32("prev_action")};
}

RobotReferenceFrame RobotReferenceFrame::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return RobotReferenceFrame{read.text("name"), read.integer("body"), read.reals32("position"),
                             read.reals32("orientation"), read.text("source")};
}

RobotInfo::Attached RobotInfo::Attached::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Attached{read.integer("to"), read.text("link")};
}

// The values are matched to the members by position. Three floats and then two integers stand side
// by side, so a changed order would still compile and mix them up.
RobotInfo::Wheel RobotInfo::Wheel::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Wheel{read.real32("x"),        read.real32("y"),         read.real32("radius"),
               read.integer("drive_q"), read.integer("drive_qd"), read.optInteger("steer_q")};
}

RobotInfo::Placement RobotInfo::Placement::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Placement{read.optText("message"), read.optReal64("moved_m")};
}

// q_index is read as a plain list while qd_index may be absent, so users of the velocity map must
// check for it.
RobotInfo RobotInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  RobotInfo robot;
  robot.name = read.text("name");
  robot.floating = read.boolean("floating");
  robot.bodies = read.integers("bodies");
  robot.coords = read.integers("coords");
  robot.dofs = read.integers("dofs");
  robot.q_index = read.integers("q_index");
  robot.qd_index = read.optIntegers("qd_index");
  robot.joint_names = read.texts("joint_names");
  robot.links = read.texts("links");
  robot.reference_frames = read.optRecords<RobotReferenceFrame>("reference_frames");
  robot.policy = read.optRecord<PolicyInfo>("policy");
  robot.attached = read.optRecord<Attached>("attached");
  robot.note = read.optText("note");
  robot.robot_state = read.optRecord<RobotState>("robot_state");
  robot.wheels = read.optRecords<Wheel>("wheels");
  robot.articulated = read.optBoolean("articulated");
  robot.prismatic = read.optTexts("prismatic");
  robot.placement = read.optRecord<Placement>("placement");
  return robot;
}

}  // namespace yarvel::app::world::info
