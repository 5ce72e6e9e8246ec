/*
 * Brings one prepared robot asset, in USD, MJCF or URDF form, into a rirura::ModelBuilder and
 * reports which joints, shapes and bodies it gained. import_imported settles height, base type and
 * format from the robot's JSON, then loads into a fresh builder that is merged at the spawn
 * height, or straight into the target when the robot hangs on an existing body. Counts taken
 * before loading mark where the new entries start, and the later passes and the summary work from
 * those marks. A second part reads the robots list from a JSON path that has to be set first.
 */
#include "assets/robot_import.h"

#include <filesystem>
#include <fstream>

#include "robots/articulated.h"
#include "assets/errors.h"
#include "assets/robot_colliders.h"
#include "assets/robot_metadata.h"
#include "robots/fingers.h"
#include "robots/joints.h"
#include "assets/stage_preparation.h"
#include "assets/stage_queries.h"
#include "common/json_helpers.h"
#include "import/usd_checks.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/importers/usd.h"
#include "rirura/sim/warnings.h"

namespace yarvel::engine::assets {

namespace {

const nlohmann::json& key(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object() || !obj.contains(name)) throw MissingKey(name);
  return obj.at(name);
}

// A format that is missing, empty or not a string counts as usd.
std::string format_of(const nlohmann::json& meta) {
  const nlohmann::json f = meta.is_object() && meta.contains("format") ? meta["format"] : nlohmann::json();
  return common::truthy(f) && f.is_string() ? f.get<std::string>() : std::string("usd");
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// With into set, sub is a scratch builder that is filled and then merged at xf_whole; with into
// null, sub is the destination and xf_whole has no effect.
void import_xml(rirura::ModelBuilder& sub, const std::string& fmt, const std::string& path,
                const std::optional<rz::transformf>& xf, std::optional<bool> floating,
                std::optional<int> parent_body, rirura::ModelBuilder* into,
                const std::optional<rz::transformf>& xf_whole) {
  // Collapsing is requested only for a base known to float; an unset floating counts as false here
  // but is still passed on as unset.
  const bool collapse = floating.value_or(false);
  {
    const rirura::SuppressedWarnings quiet;
    if (fmt == "mjcf") {
      rirura::MjcfOptions o;
      o.xform = xf;
      o.floating = floating;
      o.collapse_fixed_joints = collapse;
      o.enable_self_collisions = false;
      if (parent_body) o.parent_body = *parent_body;
      sub.add_mjcf(path, o);
    } else {
      rirura::UrdfOptions o;
      o.xform = xf;
      o.floating = floating;
      o.collapse_fixed_joints = collapse;
      o.enable_self_collisions = false;
      o.joint_ordering = "dfs";
      if (parent_body) o.parent_body = *parent_body;
      sub.add_urdf(path, o);
    }
  }
  if (into) into->add_builder(sub, xf_whole);
}

ImportSummary import_imported(rirura::ModelBuilder& b, nlohmann::json& robot,
                              const std::optional<Attachment>& attach, bool is_mac) {
  const nlohmann::json& meta = key(robot, "imported_meta");
  const std::string folder = key(robot, "imported_folder").get<std::string>();
  const std::string path = (std::filesystem::path(folder) / key(meta, "prepared").get<std::string>()).string();
  double spawn_z = common::get_or<double>(meta, "spawn_z", 0.0);
  // A spawn_z on the robot entry beats the one in its metadata; null counts as absent.
  if (robot.contains("spawn_z") && !robot["spawn_z"].is_null()) spawn_z = robot["spawn_z"].get<double>();
  std::optional<bool> floating;
  if (meta.contains("floating") && meta["floating"].is_boolean()) floating = meta["floating"].get<bool>();
  const std::string fmt = format_of(meta);
  const std::string reason = common::text_or_empty(meta, "floating_reason");
  // With these two reasons the base type comes from the file itself, so floating is left unset for
  // the USD importer.
  if (fmt == "usd" && (reason == "fixed to the world in the file" || reason == "free joint in the file"))
    floating.reset();
  rz::transformf xf(rz::vec3f(0.0f, 0.0f, float(spawn_z)), rz::quatf::identity());
  const int j0 = b.joint_count(), s0 = b.shape_count(), b0 = b.body_count();
  std::optional<int> parent_body;
  // An attached robot takes its place from the mount and its base is fixed whatever the metadata
  // says, so this must follow the floating logic above.
  if (attach) {
    xf = attach->xform;
    floating = false;
    parent_body = attach->body;
  }
  if (fmt == "usd") {
    usd::Stage::Ptr stage = import::open_usd_checked(path, is_mac);
    drop_missing_arcs(*stage);
    activate_robot_physics(stage);
    stage = prepare_stage(stage);
    rirura::UsdOptions o;
    o.root_path = robot_root(*stage);
    o.floating = floating;
    o.collapse_fixed_joints = true;
    o.enable_self_collisions = false;
    o.joint_ordering = "dfs";
    o.hide_collision_shapes = true;
    if (!attach) {
      auto sub = robots::engine_builder();
      sub->add_usd(stage, o);
      b.add_builder(*sub, xf);
    } else {
      // The attachment's body is an index into b, so the robot has to be added to b itself and not
      // to a separate builder.
      o.xform = xf;
      o.parent_body = attach->body;
      b.add_usd(stage, o);
    }
  } else if (!attach) {
    auto sub = robots::engine_builder();
    import_xml(*sub, fmt, path, std::nullopt, floating, parent_body, &b, xf);
  } else {
    import_xml(b, fmt, path, xf, floating, parent_body, nullptr, xf);
  }
  if (b.joint_count() == j0) throw InvalidAsset("the " + upper(fmt) + " has no robot (no bodies or joints)");

  drop_static_robot_shapes(b, s0);
  hull_robot_colliders(b, s0);
  robots::preserve_locked_ranges(b, j0);
  fill_massless(b, b0);
  std::vector<int> shapes;
  for (int s = s0; s < b.shape_count(); ++s) shapes.push_back(s);
  light_robot_contacts(b, b0, shapes);
  const robots::DofTables axes = robots::actuated(b, j0);

  // The robot's own pose wins whenever the key is present, so a null there also rules out the
  // metadata's pose.
  const nlohmann::json pose = robot.contains("default_joint_pos")
                                  ? robot["default_joint_pos"]
                                  : (meta.contains("default_joint_pos") ? meta["default_joint_pos"] : nlohmann::json());
  if (!pose.is_null()) {
    // A pose is applied whole or not at all: 7 saved values on a robot with 9 actuated coordinates
    // move no joint and leave a note under _policy_off.
    if (pose.size() == axes.q_idx.size()) {
      for (size_t i = 0; i < pose.size(); ++i) b.joint_q.at(size_t(axes.q_idx[i])) = pose[i].get<float>();
    } else {
      robot["_policy_off"] = "its saved pose / policy is for " + std::to_string(pose.size()) +
                             " joints, this robot has " + std::to_string(axes.q_idx.size());
    }
  }
  ImportSummary out;
  // The joint count check above guarantees that j0 exists; a free first joint means a floating
  // base.
  out.floating = b.joint_type.at(size_t(j0)) == rirura::to_int(rirura::JointType::FREE);
  out.q_index = axes.q_idx;
  out.qd_index = axes.qd_idx;
  out.joints = axes.js;
  out.shapes = {s0, b.shape_count()};
  out.bodies = {b0, b.body_count()};
  return out;
}

namespace {
std::string& robots_json_setting() {
  static std::string path;
  return path;
}
}  // namespace

void set_robots_json_path(std::string path) { robots_json_setting() = std::move(path); }
std::string robots_json_path() { return robots_json_setting(); }

nlohmann::json robots() {
  std::ifstream in(robots_json_path());
  if (!in) throw FileSystemError("[Errno 2] No such file or directory: '" + robots_json_path() + "'");
  const nlohmann::json doc = nlohmann::json::parse(in);
  nlohmann::json out = nlohmann::json::object();
  // Entries are keyed by id, and a repeated id keeps the last entry.
  for (const auto& entry : key(doc, "robots")) out[key(entry, "id").get<std::string>()] = entry;
  return out;
}

}  // namespace yarvel::engine::assets
