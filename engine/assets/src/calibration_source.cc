#include "assets/calibration_source.h"

namespace yarvel::engine::assets {

namespace {
CalibrationSource& installed() {
  static CalibrationSource source;
  return source;
}
}  // namespace

void set_calibration_source(CalibrationSource source) { installed() = std::move(source); }
const CalibrationSource& calibration_source() { return installed(); }

nlohmann::json gripper_table() {
  const auto& s = installed();
  return s.gripper_table ? s.gripper_table() : nlohmann::json::array();
}
nlohmann::json hand_table() {
  const auto& s = installed();
  return s.hand_table ? s.hand_table() : nlohmann::json::array();
}
nlohmann::json cal_match(const nlohmann::json& table, const std::string& path,
                         const std::vector<std::string>& joint_names) {
  const auto& s = installed();
  return s.cal_match ? s.cal_match(table, path, joint_names) : nlohmann::json();
}
nlohmann::json gripper_calibration(const std::string& path,
                                   const std::vector<std::string>& joint_names) {
  const auto& s = installed();
  return s.gripper_calibration ? s.gripper_calibration(path, joint_names) : nlohmann::json();
}
void prepare_usd_frames(usd::Stage& stage, const nlohmann::json& calibrated_frames) {
  const auto& s = installed();
  if (s.prepare_usd_frames) s.prepare_usd_frames(stage, calibrated_frames);
}

}  // namespace yarvel::engine::assets
