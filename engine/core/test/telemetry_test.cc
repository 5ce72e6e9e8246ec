// The telemetry rows of a small world: a floating robot (pelvis and two feet on hinges) and a
// box, stepped by hand so every row value is known.
#include "core/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/command_errors.h"
#include "core/engine_constants.h"
#include "core/quaternion.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/control.h"
#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/state.h"

namespace yarvel::engine::core {
namespace {

using Json = Telemetry::Json;

struct World {
  rirura::ModelBuilder b;
  rirura::Model model;
  rirura::State state;
  rirura::Control control;
  int ground = -1, left_foot_shape = -1, box_shape = -1;

  static rirura::ModelBuilder::LinkOptions link(float mass, const char* label) {
    rirura::ModelBuilder::LinkOptions o;
    o.mass = mass;
    o.label = label;
    return o;
  }

  World() {
    const int pelvis = b.add_link(link(10.0f, "pelvis"));
    std::vector<int> joints = {b.add_joint_free(pelvis)};
    b.add_shape_box(pelvis, 0.2f, 0.1f, 0.1f);
    for (const char* side : {"left_foot", "right_foot"}) {
      const int foot = b.add_link(link(1.0f, side));
      rirura::ModelBuilder::AxisJointOptions hinge;
      hinge.limit_lower = -1.0f;
      hinge.limit_upper = 1.5f;
      joints.push_back(b.add_joint_revolute(pelvis, foot, hinge));
      const int s = b.add_shape_box(foot, 0.05f, 0.05f, 0.02f);
      if (left_foot_shape < 0) left_foot_shape = s;
    }
    b.add_articulation(joints);
    const int box = b.add_body(link(2.0f, "box"));
    box_shape = b.add_shape_box(box, 0.1f, 0.1f, 0.1f);
    ground = b.add_ground_plane();
    model = b.finalize();
    state = model.state();
    control = model.control();
  }

  rz::transformf* body_q() { return state.body_q.data(); }
  rz::spatial_vectorf* body_qd() { return state.body_qd.data(); }
};

Json robot_record() {
  return Json::parse(R"({"bodies": [0, 3], "dofs": [0, 8], "floating": true,
    "links": ["pelvis", "left_foot", "right_foot"],
    "joint_names": ["Finger_1", "spring_joint"], "qd_index": [6, 7], "q_index": [7]})");
}

Json box_record() { return Json::parse(R"({"bodies": [3]})"); }

TEST(TelemetryBuffers, LookupsLayoutAndEmptyRows) {
  World w;
  Telemetry t(w.b, w.model, Json::array({robot_record()}), Json::array({box_record()}), "featherstone");
  const int nb = w.model.body_count;
  EXPECT_EQ(t.shape_body.back(), -1);
  EXPECT_EQ(t.body_root[size_t(nb)], -1);
  EXPECT_FALSE(t.is_robot[size_t(nb)]);
  EXPECT_EQ(t.grasp_groups[size_t(nb)], -1);
  EXPECT_TRUE(t.is_robot[0] && t.is_robot[2] && !t.is_robot[3]);
  ASSERT_EQ(t.robots.size(), 1u);
  EXPECT_EQ(t.robots[0].feet, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(t.robots[0].base, 0);
  EXPECT_EQ(t.robots[0].latency, -1.0);
  const Json& layout = t.layout[0];
  EXPECT_EQ(layout["links"].dump(), R"({"feet":[1,2],"hands":[],"head":-1,"base":0})");
  // Both names match the finger pattern ("ring" inside spring_joint); only one has a q index.
  EXPECT_EQ(layout["gripper_joints"], Json::array({6, 7}));
  EXPECT_EQ(layout["gripper_q"], Json::array({7}));
  EXPECT_EQ(layout["gripper_limits"][0], Json::array({-1.0, 1.5}));
  double mass = 0.0;
  for (int k = 0; k < 3; ++k) mass += w.model.body_mass.numpy()[size_t(k)];
  EXPECT_DOUBLE_EQ(layout["mass"].get<double>(), mass);
  EXPECT_EQ(t.objects, (std::vector<int64_t>{3}));
  EXPECT_EQ(t.object_geometry.at(3).size(), 1u);

  for (int r = 0; r < TEL_CONTACTS; ++r)
    for (int c = 0; c < TEL_CONTACT_W; ++c)
      ASSERT_EQ(t.contacts.data()[r * TEL_CONTACT_W + c], c == 6 ? -1.0f : 0.0f);
  EXPECT_EQ(t.contact_count.data()[0], 0);

  const Json info = t.info();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "contacts_addr", "contact_count_addr", "contact_max", "contact_width",
                      "joint_torque_addr", "joint_torque_count", "robot_summary_addr",
                      "robot_summary_width", "object_summary_addr", "object_summary_width",
                      "objects", "robots", "robot_summary_fields", "object_summary_fields"}));
  EXPECT_EQ(info["contacts_addr"].get<uint64_t>(), uint64_t(reinterpret_cast<uintptr_t>(t.contacts.data())));
  EXPECT_EQ(info["joint_torque_count"], w.model.joint_dof_count);
  EXPECT_EQ(info["objects"], 1);
  EXPECT_EQ(info["object_summary_fields"][6], "0");
}

TEST(TelemetryBuffers, AListedGripperAndJawJointsDecide) {
  World w;
  Json robot = robot_record();
  robot["gripper"] = Json::parse(R"({"joints": ["spring_joint"]})");
  Telemetry t(w.b, w.model, Json::array({robot}), Json::array(), "featherstone");
  EXPECT_EQ(t.layout[0]["gripper_joints"], Json::array({7}));
  // Without robots or objects one spare row of zeros each.
  Telemetry none(w.b, w.model, Json::array(), Json::array(), "featherstone");
  EXPECT_EQ(none.robot_summary.size(), TEL_ROBOT_W);
  EXPECT_EQ(none.object_summary.size(), TEL_OBJECT_W);
  EXPECT_TRUE(none.objects.empty());
  EXPECT_THROW(Telemetry(w.b, w.model, Json::array({Json::object()}), Json::array(), "featherstone"),
               MissingKey);
}

TEST(TelemetrySettings, CommandsLatencyRateAndSwitch) {
  World w;
  Telemetry t(w.b, w.model, Json::array({robot_record()}), Json::array(), "featherstone");
  t.contacts.data()[6] = 5.0f;
  t.contact_count.data()[0] = 1;
  EXPECT_EQ(t.set(Json::parse(R"({"op": "telemetry"})")).dump(), R"({"ok":true,"on":true})");
  EXPECT_EQ(t.contacts.data()[6], 5.0f);

  struct Case {
    const char* command;
    std::array<float, 3> cmd;
  };
  for (const Case& c : {Case{R"({"command": [0.5, 0.0, 0.2, 9.0]})", {0.5f, 0.0f, 0.2f}},
                        Case{R"({"command": [0.3]})", {0.3f, 0.3f, 0.3f}},
                        Case{R"({"command": [1, 2, 3], "robot": 5})", {0.3f, 0.3f, 0.3f}},
                        Case{R"({"command": [1, 2, 3], "robot": -1})", {0.3f, 0.3f, 0.3f}}}) {
    EXPECT_EQ(t.set(Json::parse(c.command))["ok"], true);
    EXPECT_EQ(t.robots[0].cmd, c.cmd) << c.command;
  }
  EXPECT_THROW(t.set(Json::parse(R"({"command": [0.3, 0.1]})")), InvalidRequest);
  t.set(Json::parse(R"({"latency_ms": 12.5, "policy_rate_hz": "50"})"));
  t.set(Json::parse(R"({"latency_ms": null})"));
  EXPECT_EQ(t.robots[0].latency, 12.5);
  EXPECT_EQ(t.robots[0].rate, 50.0);

  EXPECT_EQ(t.set(Json::parse(R"({"on": 0})")).dump(), R"({"ok":true,"on":false})");
  EXPECT_EQ(t.contacts.data()[6], -1.0f);
  EXPECT_EQ(t.contact_count.data()[0], 0);
}

// Writes contact i between two shapes, points in their bodies' frames, normal from a to b.
void put_contact(rirura::Contacts& ct, int i, int s0, int s1, rz::vec3f p0, rz::vec3f p1,
                 rz::vec3f normal) {
  ct.rigid_contact_shape0.data()[i] = s0;
  ct.rigid_contact_shape1.data()[i] = s1;
  ct.rigid_contact_point0.data()[i] = p0;
  ct.rigid_contact_point1.data()[i] = p1;
  ct.rigid_contact_normal.data()[i] = normal;
  ct.rigid_contact_margin0.data()[i] = 0.0f;
  ct.rigid_contact_margin1.data()[i] = 0.0f;
}

TEST(TelemetryFill, ContactRowsSummariesAndRestHeights) {
  World w;
  Telemetry t(w.b, w.model, Json::array({robot_record()}), Json::array({box_record()}),
              "featherstone", nullptr, 0.3);
  t.set(Json::parse(R"({"command": [0.1, 0.2, 0.3], "latency_ms": 8})"));
  // The pelvis at z 0.8, turned 90 degrees about z and moving along world y; feet at the ground.
  const Quat yaw = _qz(std::numbers::pi / 2);
  w.body_q()[0] = rz::transformf(rz::vec3f(0, 0, 0.8f),
                                 rz::quatf(float(yaw[0]), float(yaw[1]), float(yaw[2]), float(yaw[3])));
  w.body_qd()[0] = rz::spatial_vectorf(0, 1, 0, 0, 0, 0.5f);
  w.body_q()[1] = rz::transformf(rz::vec3f(0, 0.1f, 0.02f), rz::quatf(0, 0, 0, 1));
  w.body_qd()[1] = rz::spatial_vectorf(0.3f, 0, 0, 0, 0, 0);
  w.body_q()[3] = rz::transformf(rz::vec3f(1, 0, 0.099f), rz::quatf(0, 0, 0, 1));
  w.control.joint_f.data()[6] = 2.0f;
  w.control.joint_f.data()[7] = -3.0f;
  w.state.joint_qd.data()[6] = 1.0f;
  w.state.joint_qd.data()[7] = 1.0f;

  rirura::Contacts ct(8, 0);
  ct.rigid_contact_count.data()[0] = 2;
  // Foot (side A) on the ground (side B), 1 mm deep; normal from the foot toward the ground.
  put_contact(ct, 0, w.left_foot_shape, w.ground, rz::vec3f(0, 0, -0.021f), rz::vec3f(0, 0.1f, 0),
              rz::vec3f(0, 0, -1));
  // The ground (A) under the box (B), the box 1 mm deep.
  put_contact(ct, 1, w.ground, w.box_shape, rz::vec3f(1, 0, 0), rz::vec3f(0, 0, -0.1f),
              rz::vec3f(0, 0, 1));
  t.fill(w.state, w.control, &ct);

  EXPECT_EQ(t.contact_count.data()[0], 2);
  const float* c = t.contacts.data();
  // Owner of row 0 is the foot (a robot body): its normal is turned to point into the foot.
  EXPECT_FLOAT_EQ(c[5], 1.0f);
  EXPECT_EQ(c[7], 1.0f);
  const double ke0 = (t.ke[size_t(w.left_foot_shape)] + t.ke[size_t(w.ground)]) / 2;
  EXPECT_NEAR(c[6], 0.001 * ke0, 1e-3 * ke0 * 0.01);
  // Owner of row 1 is the box; the extracted normal already points into it.
  EXPECT_FLOAT_EQ(c[TEL_CONTACT_W + 5], 1.0f);
  EXPECT_EQ(c[TEL_CONTACT_W + 7], 3.0f);
  EXPECT_EQ(c[2 * TEL_CONTACT_W + 6], -1.0f);

  const float* r = t.robot_summary.data();
  EXPECT_NEAR(r[0], 1.0, 1e-6);  // base_vx: world y seen from the turned base
  EXPECT_NEAR(r[1], 0.0, 1e-6);
  EXPECT_NEAR(r[2], 0.5, 1e-6);
  EXPECT_NEAR(r[3], 0.5, 1e-6);  // height above the floor at 0.3
  EXPECT_NEAR(r[4], 0.0, 1e-6);
  EXPECT_EQ(r[6], 0.1f);
  EXPECT_EQ(r[9], 1.0f);   // one foot in contact
  EXPECT_EQ(r[10], 2.0f);  // of two
  EXPECT_NEAR(r[11], 0.3, 1e-6);
  EXPECT_EQ(r[12], 0.0f);
  EXPECT_NEAR(r[13], 5.0, 1e-6);
  EXPECT_EQ(r[14], 8.0f);
  EXPECT_EQ(r[15], 0.0f);

  const float* o = t.object_summary.data();
  EXPECT_NEAR(o[2], 0.099, 1e-6);
  EXPECT_EQ(o[3], 0.0f);
  // Lifted at rest: the rest height stays, so "lifted" reads the gain.
  w.body_q()[3].p[2] = 0.5f;
  t.fill(w.state, w.control, nullptr);
  EXPECT_NEAR(o[3], 0.401, 1e-5);
  // Falling fast does not lower the rest height; resting lower does.
  w.body_q()[3].p[2] = 0.05f;
  w.body_qd()[3] = rz::spatial_vectorf(0, 0, -1.0f, 0, 0, 0);
  t.fill(w.state, w.control, nullptr);
  EXPECT_NEAR(t.rest_z->at(0), -0.001, 1e-6);
  w.body_qd()[3] = rz::spatial_vectorf(0, 0, 0, 0, 0, 0);
  t.fill(w.state, w.control, nullptr);
  EXPECT_NEAR(t.rest_z->at(0), -0.05, 1e-6);
  EXPECT_EQ(o[3], 0.0f);
  // Without a contact set the extraction fails once, quietly after the first time.
  EXPECT_TRUE(t._warned);
  EXPECT_EQ(t.contact_count.data()[0], 0);
  EXPECT_EQ(r[9], 0.0f);

  // Switched off: nothing is written.
  t.set(Json::parse(R"({"on": false})"));
  w.body_q()[3].p[2] = 2.0f;
  t.fill(w.state, w.control, &ct);
  EXPECT_NEAR(o[2], 0.05, 1e-6);
}

TEST(TelemetryFill, TiltedBaseCountsAsFallen) {
  World w;
  Telemetry t(w.b, w.model, Json::array({robot_record()}), Json::array(), "featherstone");
  const Quat q = _rpy_to_quat(std::numbers::pi / 2, 0, 0);
  w.body_q()[0].q = rz::quatf(float(q[0]), float(q[1]), float(q[2]), float(q[3]));
  t.fill(w.state, w.control, nullptr);
  EXPECT_NEAR(t.robot_summary.data()[4], std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(t.robot_summary.data()[5], 0.0, 1e-6);
  EXPECT_EQ(t.robot_summary.data()[12], 1.0f);
}

}  // namespace
}  // namespace yarvel::engine::core
