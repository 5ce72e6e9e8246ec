// Shared fixtures of the robot assembly tests: paths of the test robots and the shipped tables.
#pragma once

#include <string>

#include "robots/calibration.h"

namespace yarvel::engine::robots::testing {

inline std::string testdata(const std::string& relative) {
  return std::string(YARVEL_TESTDATA_DIR) + "/" + relative;
}

inline std::string shipped(const std::string& relative) {
  return std::string(YARVEL_SOURCE_DIR) + "/assets/" + relative;
}

// Points the calibration tables at the shipped grippers.json.
inline void use_shipped_tables() {
  set_grippers_json(shipped("grippers.json"));
  reset_cal_tables_for_testing();
}

}  // namespace yarvel::engine::robots::testing
