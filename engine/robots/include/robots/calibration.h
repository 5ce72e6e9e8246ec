// The shipped calibration tables of grippers, arms and hands ("grippers.json"), the lookup of an
// asset's row, and the operations that apply a row to a ModelBuilder: linkage grippers, pads,
// hard stops, drive rows, poses and hands, with the public gripper and hand records.
//
// Rows are read, never modified; every builder write is by index. Nothing here catches an error:
// a malformed row fails with the error of the conversion that meets it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace yarvel::engine::robots {

// ---- tables ----

// The path of "grippers.json" (set once by the module beside which the file ships).
void set_grippers_json(const std::string& path);
const std::string& grippers_json();
// {"grippers": [...], "arms": [...], "hands": [...]}, loaded on first use and kept for the
// process; a missing, unreadable or malformed file gives three empty tables, silently.
const Json& cal_tables();
const Json& gripper_table();
const Json& arm_table();
const Json& hand_table();
// Forgets the cached tables (tests point the path elsewhere first).
void reset_cal_tables_for_testing();

// The first row of `table` whose "match" fits the asset (file patterns on the lower-cased base
// name, exact joint names, whole-name joint patterns), or nullptr.
const Json* cal_match(const Json& table, const std::optional<std::string>& path,
                      const std::optional<std::vector<std::string>>& joint_names);
const Json* gripper_calibration(const std::optional<std::string>& path,
                                const std::optional<std::vector<std::string>>& joint_names);
const Json* arm_calibration(const std::optional<std::string>& path,
                            const std::optional<std::vector<std::string>>& joint_names);
const Json* hand_calibration(const std::optional<std::string>& path,
                             const std::optional<std::vector<std::string>>& joint_names);

// Shell-style wildcard match of the whole text, case-sensitive.
bool wildcard_match(const std::string& pattern, const std::string& text);

// ---- lookup and public records ----

// The first per-joint row of `rows` (a list or null) whose "re" matches all of `name`.
const Json* row_for(const Json& rows, const std::string& name);
Json gripper_public(const Json& cal, std::optional<double> force = std::nullopt,
                    std::optional<double> speed = std::nullopt);
// The public record completed with joint names, closed and open positions of the grips when the
// row names no actuated joints.
Json gripper_info(const Json& cal, const Json& grips, const std::vector<std::string>& names,
                  const IndexList& q_idx, const rirura::ModelBuilder& b);

// ---- uncalibrated grippers ----

// `v` clamped into the range pair `rng` (null or empty: unchanged).
double clamp_spec(double v, const Json& rng);
// The record of a gripper described from its joints, or null when no finger row exists.
// `governor` rows: element 1 the DOF, element 2 its speed limit.
Json uncalibrated_gripper_info(const rirura::ModelBuilder& b, const FingerMap& fingers,
                               const IndexList& js, const IndexList& q_idx,
                               const IndexList& qd_idx, const std::vector<std::string>& names,
                               const std::vector<std::vector<double>>* governor = nullptr);

// ---- gap lever ----

double gap_lever(const Json& cal, std::optional<double> q = std::nullopt);
double gap_lever_max(const Json& cal);

// ---- linkage grippers and the operations hands share ----

struct LinkageResult {
  FingerMap fingers;
  IndexSet passive;
  Json grips = Json::array();
};
LinkageResult calibrate_linkage_gripper(rirura::ModelBuilder& b, const Json& cal,
                                        const IndexList& js, const IndexList& qd_idx,
                                        const IndexList& q_idx,
                                        const std::vector<std::string>& names);
// Writes the row's "pads" settings on the colliding shapes of `bodies`; returns those shapes.
std::vector<int> calibrate_pads(rirura::ModelBuilder& b, const Json& cal, const IndexSet& bodies);
void hard_stop(rirura::ModelBuilder& b, int d);
// Stores one per-entity value of a registered custom attribute; false when `key` is unknown.
bool set_shape_attr(rirura::ModelBuilder& b, const std::string& key, int si,
                    const rirura::AttributeValue& value);
std::pair<double, double> apply_drive_row(rirura::ModelBuilder& b, int d, const Json& row);
std::optional<double> pose_value(const Json& spec, const std::string& name, double lo, double hi);

// ---- hands ----

struct HandResult {
  FingerMap fingers;
  IndexSet passive;
  SpeedMap speeds;
  IndexSet pad_bodies;
  Json pub;
};
HandResult calibrate_hand(rirura::ModelBuilder& b, const Json& hcal, const IndexList& js,
                          const IndexList& qd_idx, const IndexList& q_idx,
                          const std::vector<std::string>& names, int b0,
                          const MimicMap& followers);
Json hand_public(const Json& hcal, const std::vector<std::string>* act_names = nullptr,
                 const std::vector<std::string>* pas_names = nullptr,
                 const Json* opened = nullptr, const Json* closed = nullptr,
                 const std::vector<double>* efforts = nullptr);

}  // namespace yarvel::engine::robots
