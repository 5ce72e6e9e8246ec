#pragma once
// The calibration tables that asset preparation consults, supplied by the robot assembly area
// (which owns grippers.json and its matching rules). Until one is installed the tables are
// empty, as for a missing calibration file.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "usd/stage.h"

namespace yarvel::engine::assets {

struct CalibrationSource {
  // Rows of the gripper and hand tables (JSON arrays of objects).
  std::function<nlohmann::json()> gripper_table;
  std::function<nlohmann::json()> hand_table;
  // The first row of `table` matching the asset path and joint names, or null.
  std::function<nlohmann::json(const nlohmann::json& table, const std::string& path,
                               const std::vector<std::string>& joint_names)>
      cal_match;
  // The gripper row for the asset and its joints, or null.
  std::function<nlohmann::json(const std::string& path,
                               const std::vector<std::string>& joint_names)>
      gripper_calibration;
  // Authors calibrated reference frames into the stage (the reference-frame module).
  std::function<void(usd::Stage& stage, const nlohmann::json& calibrated_frames)>
      prepare_usd_frames;
};

void set_calibration_source(CalibrationSource source);
const CalibrationSource& calibration_source();

// Convenience calls that answer "nothing" while no source is installed.
nlohmann::json gripper_table();
nlohmann::json hand_table();
nlohmann::json cal_match(const nlohmann::json& table, const std::string& path,
                         const std::vector<std::string>& joint_names);
nlohmann::json gripper_calibration(const std::string& path,
                                   const std::vector<std::string>& joint_names);
void prepare_usd_frames(usd::Stage& stage, const nlohmann::json& calibrated_frames);

}  // namespace yarvel::engine::assets
