/*
 * Checks how set_grip applies a force and speed request to the JSON records of robots and grips
 * and to the joint governor. Rig holds all three, and set_grip changes them in place, so the tests
 * look both at the reply and at the Rig afterwards. A request passes through the choice of robot,
 * the clamp into that robot's calibrated range and the write-back. Requests for robots that do not
 * qualify must end in InvalidRequest.
 */
#include "core/grip_setting.h"

#include <gtest/gtest.h>

#include "core/command_errors.h"

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;

Json gripper_robot(const std::string& name, Json spec) {
  return {{"name", name},
          {"ranges",
           {{"gripper", {{"name", "Gripper " + name}, {"force_n", 70.0}, {"speed_m_s", 0.05}}},
            {"gripper_cal", {{"name", name}, {"spec", spec}}}}}};
}

// Robot 0 a calibrated gripper with ranges, robot 1 one without a spec, robot 2 none at all;
// robot 0's grip drives coordinate 3 per finger, robot 1's coordinate 5.
struct Rig {
  Json robots = {gripper_robot("a", {{"force_n", {20, 140}}, {"speed_m_s", {0.01, 0.1}}}),
                 gripper_robot("b", Json::object()),
                 {{"name", "arm"}, {"ranges", Json::object()}}};
  Json grips = {{{"robot", 0}, {"coord", 3}, {"per_finger", true}, {"force", 70.0}},
                {{"robot", 1}, {"coord", 5}, {"per_finger", true}, {"force", 70.0}}};
  // Six coordinates, so that index 5, which robot 1's grip drives, exists.
  std::vector<float> q = std::vector<float>(6, 0.0f);
  robots::JointGovernor governor{{{3, 3, 0.05, 1.0, 0.0, -1, 1.0, 0.0, 1.0, -1},
                                  {5, 5, 0.05, 1.0, 0.0, -1, 1.0, 0.0, 1.0, -1}},
                                 q, q};
};

TEST(GripSetting, ClampsIntoTheCalibrationAndSaysSo) {
  Rig rig;
  // The request names no robot, and the checks below show robot 0 being set. Force 500 is cut to
  // the upper bound 140, and speed 0.001 is raised to the lower bound 0.01.
  const Json out = set_grip({{"op", "set_grip"}, {"force", 500}, {"speed", 0.001}}, rig.robots, rig.grips,
                            &rig.governor);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["notes"], (Json{"force 500 N is outside the Gripper a's [20, 140] N: 140 N",
                                "speed 0.001 m/s is outside the Gripper a's [0.01, 0.1] m/s: 0.01 m/s"}));
  EXPECT_EQ(out["gripper"]["force_n"], 140.0);
  EXPECT_EQ(out["gripper"]["speed_m_s"], 0.01);
  EXPECT_EQ(rig.robots[0]["ranges"]["gripper"], out["gripper"]);
  EXPECT_EQ(rig.grips[0]["force"], 140.0);
  EXPECT_EQ(rig.grips[1]["force"], 70.0) << "another robot's grip is untouched";
  // The clamped gap speed of 0.01 m/s is shared by two moving fingers, so each coordinate gets
  // 0.01 / 2 = 0.005.
  EXPECT_DOUBLE_EQ(rig.governor.vmax[0], 0.005) << "per finger: half the gap speed";
  EXPECT_DOUBLE_EQ(rig.governor.vmax[1], 0.05);
  ASSERT_EQ(rig.governor.grips.size(), 2u);
  EXPECT_EQ(rig.governor.grips[0]["force"], 140.0);
}

TEST(GripSetting, ValuesInsideTheRangeOrWithoutOneAreAppliedSilently) {
  Rig rig;
  // The bounds belong to the range: 140 is exactly the upper limit and produces no note.
  EXPECT_EQ(set_grip({{"force", 140}}, rig.robots, rig.grips, &rig.governor)["notes"], Json::array());
  // Robot 1.9 is truncated to 1, whose spec is empty, so even extreme values go through unclamped.
  // A null governor is accepted.
  const Json out = set_grip({{"robot", 1.9}, {"force", 1e-05}, {"speed", 3}}, rig.robots, rig.grips, nullptr);
  EXPECT_EQ(out["notes"], Json::array());
  EXPECT_EQ(out["gripper"]["force_n"], 1e-05);
  EXPECT_EQ(out["gripper"]["speed_m_s"], 3.0);
  // Neither value: the record comes back unchanged and the governor still gets the grips.
  rig.governor.grips = Json::array();
  const Json same = set_grip({{"robot", 1}}, rig.robots, rig.grips, &rig.governor);
  EXPECT_EQ(same["gripper"], rig.robots[1]["ranges"]["gripper"]);
  EXPECT_EQ(rig.governor.grips.size(), 2u);
}

TEST(GripSetting, RefusesRobotsThatAreNotCalibratedGrippers) {
  Rig rig;
  const struct {
    Json request;
    std::string message;
  } cases[] = {
      {{{"robot", 3}}, "no robot 3"},
      {{{"robot", -1}}, "no robot -1"},
      {{{"robot", 2}, {"force", 10}}, "arm is not a calibrated gripper"},
  };
  for (const auto& c : cases) {
    try {
      set_grip(c.request, rig.robots, rig.grips, &rig.governor);
      ADD_FAILURE() << c.request;
    } catch (const InvalidRequest& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The refused request must not have left a gripper record behind on the arm.
  EXPECT_EQ(rig.robots[2]["ranges"], Json::object());
}

}  // namespace
}  // namespace yarvel::engine::core
