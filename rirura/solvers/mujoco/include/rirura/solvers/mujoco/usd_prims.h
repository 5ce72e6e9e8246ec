// MuJoCo content of a USD stage as the importer meets it: prims of the MuJoCo schema
// ("MjcActuator", "MjcTendon") recognised as rows of the MuJoCo custom frequencies, fixed
// tendons expanded into joint rows and spatial tendons into wrap rows, and the USD value
// transformers that compute the actuator and tendon attributes a prim has no single attribute
// for (labels, targets, transmission types, ranges, addresses into the row tables).
//
// Every function reads its inputs and returns new values; none changes the prim, the context or
// a builder. The builder a transformer reads is the context's (the builder being filled).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace usd {
class Prim;
}

namespace rirura::mujoco {

using Row = std::map<std::string, AttributeValue>;

// Prim filters: the prim's type name is exactly "MjcActuator" / "MjcTendon".
bool is_mjc_actuator_prim(const usd::Prim& prim, const ImportContext& context);
bool is_mjc_tendon_prim(const usd::Prim& prim, const ImportContext& context);
// "mjc:type" lower-cased: "fixed" 0, "spatial" or no value 1, anything else -1.
int32_t mjc_tendon_type(const usd::Prim& prim);

// A fixed tendon's (joint index, coefficient) entries from "mjc:path", "mjc:path:indices" and
// "mjc:path:coef"; an index out of range or a path the builder has no joint for is skipped with
// a warning. Not a fixed tendon: none. Throws rz::InvalidValue for a value that is no number.
std::vector<std::pair<int64_t, double>> parse_mjc_fixed_tendon_joint_entries(
    const usd::Prim& prim, const ModelBuilder& builder);
// One "mujoco:tendon_joint" row per entry; none without a builder in the context.
std::vector<Row> expand_mjc_tendon_joint_rows(const usd::Prim& prim, const ImportContext& context);
// A spatial tendon's wrap rows (sites, spheres and cylinders, a pulley where the segment number
// rises), checked against the shapes the import made ("result" "path_shape_map"). Throws
// rz::InvalidValue naming the first fault; rz::KeyError without a builder or a result.
std::vector<Row> parse_mjc_spatial_tendon_wrap_rows(const usd::Prim& prim,
                                                    const ImportContext& context);
// The same rows; a faulty tendon gives none after the warning "Skipping spatial MjcTendon …".
std::vector<Row> expand_mjc_tendon_wrap_rows(const usd::Prim& prim, const ImportContext& context);

// The single target of the actuator prim's "mjc:target"; rz::InvalidValue for none or several.
std::string resolve_actuator_target_path(const usd::Prim& prim);
// The registered texts of a builder's attribute, in row order (none when it is not declared).
std::vector<std::string> get_registered_string_values(const ModelBuilder& builder,
                                                      const std::string& key);
struct ActuatorTarget {
  int32_t trntype = -1;  // TrnType::JOINT, TENDON, SITE or -1 for no match
  int64_t index = -1;
  std::string path;
};
// The target matched against the builder's joint DOF labels, then tendon labels, then sites.
ActuatorTarget resolve_actuator_target(const usd::Prim& prim, const ModelBuilder* builder);
// A control range inherited from the first DOF of the driven joint, scaled about its centre by
// "mjc:inheritRange"; none whenever a piece is missing.
std::optional<std::pair<double, double>> resolve_inheritrange_as_ctrlrange(
    const usd::Prim& prim, const ImportContext& context);
// (":min", ":max") of a range when either is authored (an unauthored side reads its fallback,
// 0 without one).
std::optional<std::pair<double, double>> get_usd_range_if_authored(const usd::Prim& prim,
                                                                   const std::string& range);

// The USD transformers that make the values of wildcard ("*") and range attributes.
ValueTransformer usd_transformer(AttributeValue (*fn)(const AttributeValue&, const ImportContext&),
                                 const char* repr);
ValueTransformer make_usd_range_transformer(const std::string& range_attr_name);
ValueTransformer make_usd_has_range_transformer(const std::string& range_attr_name);
ValueTransformer make_usd_limited_transformer(const std::string& limited_attr_name,
                                              const std::string& range_attr_name);
AttributeValue parse_solref_mode_usd(const AttributeValue& value, const ImportContext& context);
AttributeValue parse_solreflimit_mode_usd(const AttributeValue& value,
                                          const ImportContext& context);
AttributeValue parse_joint_angle_usd(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_joint_dof_label(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_prim_name(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_actuator_target_label(const AttributeValue& value,
                                             const ImportContext& context);
AttributeValue resolve_actuator_transmission_type(const AttributeValue& value,
                                                  const ImportContext& context);
AttributeValue transform_ctrlrange(const AttributeValue& value, const ImportContext& context);
AttributeValue transform_has_ctrlrange(const AttributeValue& value, const ImportContext& context);
AttributeValue transform_ctrllimited(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_tendon_joint_adr(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_tendon_joint_num(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_tendon_wrap_adr(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_tendon_wrap_num(const AttributeValue& value, const ImportContext& context);
AttributeValue resolve_tendon_type(const AttributeValue& value, const ImportContext& context);

// The factor that turns the scene's authored joint angles ("mjc:compiler:angle" on the physics
// scene prim, degrees unless "radian") into radians.
double mjc_angle_scale(const usd::Prim* physics_scene_prim);

}  // namespace rirura::mujoco
