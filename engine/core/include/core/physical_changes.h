// Which physical parameters of a running engine differ from the calibrated values the build
// started from: a snapshot taken at the end of the build, and a report of lines for people and
// agents naming the robots whose parameters changed.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rirura/sim/model.h"

struct mjModel_;

namespace yarvel::engine::core {

// Physical-model arrays of the snapshot and the kind of element their first axis indexes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> CAL_MODEL{{
    {"joint_target_ke", "dofs"},
    {"joint_target_kd", "dofs"},
    {"joint_effort_limit", "dofs"},
    {"joint_armature", "dofs"},
    {"joint_velocity_limit", "dofs"},
    {"body_mass", "bodies"},
    {"body_inertia", "bodies"},
    {"shape_material_mu", "shapes"},
    {"shape_material_ke", "shapes"},
    {"shape_material_kd", "shapes"},
    {"shape_material_mu_torsional", "shapes"},
}};
// MuJoCo model fields of the snapshot ("eq_active0" is newer than MuJoCo 2.2.2 and so absent).
inline constexpr std::array<std::string_view, 14> CAL_MJ{
    "geom_friction", "geom_solimp",  "geom_solref", "geom_margin", "geom_priority",
    "actuator_gainprm", "actuator_biasprm", "actuator_forcerange", "dof_armature", "dof_damping",
    "body_mass", "eq_solref", "eq_solimp", "eq_active0"};

// A host copy of an array: its shape (first axis first) and its values widened to double.
struct HostArray {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

// `calibrated`: "model.<name>" and "mj_model.<name>" keys in CAL_MODEL then CAL_MJ order.
using CalibratedParams = std::vector<std::pair<std::string, HostArray>>;

// `mj_model` may be null (no MuJoCo solver).
CalibratedParams calibrated_params(const rirura::Model& model, const mjModel_* mj_model);

// The report: one line per changed parameter and the closing note; empty when nothing differs.
std::vector<std::string> physical_changes(const CalibratedParams& calibrated,
                                          const rirura::Model& model, const mjModel_* mj_model,
                                          const nlohmann::ordered_json& robots);

}  // namespace yarvel::engine::core
