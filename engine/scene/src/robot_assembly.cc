/*
 * Adds one robot to the model builder and works out the gains and policy record that drive it.
 * _add_robot takes one of four routes (articulated, imported, USD or MJCF), sets the start pose
 * for the last two, then calls _bind_policy and clears the builder's own drives. _bind_policy must
 * run before that clearing, as it reads the file's gains from the builder. The calls into other
 * libraries go through service tables, which engine_asset_services and default_robot_services
 * fill. Counts taken before the import mark where the robot's share of the builder begins.
 */
#include "scene/robot_assembly.h"

#include <filesystem>
#include <sstream>

#include "assets/robot_colliders.h"
#include "assets/robot_import.h"
#include "assets/robot_metadata.h"
#include "assets/stage_preparation.h"
#include "assets/stage_queries.h"
#include "common/json_helpers.h"
#include "core/engine_constants.h"
#include "core/robot_policy.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/usd.h"
#include "robots/articulated.h"
#include "scene/errors.h"
#include "scene/policy_config.h"
#include "scene/policy_layout.h"
#include "scene/policy_obs.h"
#include "spec_values.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

using common::truthy;
using rirura::JointType;

namespace {

std::string last_component(const std::string& s) {
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Two names a and b come out as ['a', 'b'], an empty list as [].
std::string quoted_list(const Json& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + text_of(names[i]) + "'";
  return out + "]";
}

// Moves what a description added from `b0`, `j0` and `s0` on down by `dz`: its bodies, its joints
// from the world and the shapes it puts on the world.
void lower_added(rirura::ModelBuilder& b, int b0, int j0, int s0, float dz) {
  for (int body = b0; body < b.body_count(); ++body) b.body_q[size_t(body)].p[2] -= dz;
  // Joints and shapes that hang on a body are left out: their transforms are relative to it, so
  // lowering them as well would count dz twice.
  for (int j = j0; j < b.joint_count(); ++j)
    if (b.joint_parent[size_t(j)] < 0) b.joint_X_p[size_t(j)].p[2] -= dz;
  for (int s = s0; s < b.shape_count(); ++s)
    if (b.shape_body[size_t(s)] < 0) b.shape_transform[size_t(s)].p[2] -= dz;
}

std::vector<float> as_floats(const Json& v) {
  std::vector<float> out;
  for (const Json& x : v) out.push_back(float(number(x, "gain")));
  return out;
}

}  // namespace

// Starts from the default table and replaces the three entries that call the assets library.
AssetServices engine_asset_services() {
  AssetServices a = default_asset_services();
  a.open_simready = [](const std::string& path, bool robot) {
    return assets::open_simready(path, robot);
  };
  a.world_bound = [](const usd::Prim& prim) {
    return assets::world_bound(prim).compute_aligned_range();
  };
  a.floor_offset = [](const usd::Stage& stage) { return assets::floor_offset(stage); };
  return a;
}

RobotServices default_robot_services() {
  RobotServices s;
  s.add_articulated = [](rirura::ModelBuilder& b, const Json& robot, const AttachTarget* attach) {
    std::optional<robots::Attach> at;
    if (attach) at = robots::Attach{attach->body, attach->xform};
    RobotAssembly out;
    // Only the base part is assigned; what RobotAssembly adds to it keeps its default values.
    static_cast<robots::AssemblyResult&>(out) = robots::add_articulated(b, robot, at);
    return out;
  };
  s.import_imported = [](rirura::ModelBuilder& b, Json& robot, const AttachTarget* attach) {
    // The importer takes the plain nlohmann type, so the record crosses over as text. It works on
    // a copy, and its changes to the record are lost unless they are carried back by hand.
    nlohmann::json record = nlohmann::json::parse(robot.dump());
    std::optional<assets::Attachment> at;
    // This struct takes the transform first and the body second, the reverse of robots::Attach
    // above.
    if (attach) at = assets::Attachment{attach->xform, attach->body};
    const assets::ImportSummary r = assets::import_imported(b, record, at);
    // The one key carried back: it tells _bind_policy not to try the policy again.
    if (record.contains("_policy_off"))
      robot["_policy_off"] = Json::parse(record["_policy_off"].dump());
    Json out;
    out["q_index"] = r.q_index;
    out["qd_index"] = r.qd_index;
    out["joints"] = r.joints;
    out["floating"] = r.floating;
    out["shapes"] = {r.shapes.first, r.shapes.second};
    out["bodies"] = {r.bodies.first, r.bodies.second};
    return out;
  };
  s.robot_root = assets::robot_root;
  s.mjcf_keyframe = [](const std::string& path, const Json& name) {
    // A null name is passed on as no name, not as an empty one.
    return assets::mjcf_keyframe(
        path, name.is_null() ? std::nullopt : std::optional<std::string>(text_of(name)));
  };
  s.hull_robot_colliders = assets::hull_robot_colliders;
  s.robot_object_colliders = assets::robot_object_colliders;
  s.light_robot_contacts = assets::light_robot_contacts;
  s.actuated = robots::actuated;
  s.dof_names = robots::dof_names;
  s.load_config = [](const std::string& path) { return _load_config(path); };
  s.policy_convention = [](const Json& cfg, const Json& onnx, const std::string& convention) {
    return policy_convention(cfg, onnx, convention);
  };
  s.policy_layout = [](const Json& cfg, const std::string& convention,
                       const std::vector<std::string>& names, const Json& overrides) {
    return policy_layout(cfg, convention, names, overrides);
  };
  s.policy_obs = [](const Json& cfg, int num_dofs, const rirura::ModelBuilder& b, int b0) {
    return _policy_obs(cfg, num_dofs, b, b0);
  };
  return s;
}

// Takes gains from the first source that applies: a working policy, the imported metadata, or the
// file's own drives with the hold gains as fallback. dofs fixes the order of the returned gains.
// Start positions, armature and effort limits go straight into the builder, while kp and kd are
// only returned.
PolicyBinding _bind_policy(rirura::ModelBuilder& b, Json& robot, const Json& meta,
                           const ActuatedDofs& dofs, bool floating, int b0, int c0, int d0,
                           const RobotServices& services) {
  const size_t n = dofs.q_idx.size();
  std::optional<Json> policy;
  // A reason recorded earlier, for instance by the importer, keeps the policy off without loading
  // its config.
  if (!(robot.contains("_policy_off") && truthy(robot["_policy_off"])))
    policy = core::_robot_policy(robot);
  Json cfg, lay;
  std::string conv;
  if (policy) {
    try {
      cfg = services.load_config(text_of(required(*policy, "config")));
      if (!services.policy_convention || !services.policy_layout)
        throw InvalidValue("policy layouts are not available in this engine build");
      conv = services.policy_convention(cfg, policy->value("onnx", Json()),
                                        text_of(policy->value("convention", Json("auto"))));
      const std::vector<std::string> names = services.dof_names(b, dofs.js);
      lay = services.policy_layout(cfg, conv, names, policy->value("overrides", Json()));
      // A policy that drives a joint this robot lacks can't run, so it is refused as a whole.
      // Robot joints the policy doesn't drive are no obstacle.
      if (lay.contains("missing") && truthy(lay["missing"])) {
        const Json onnx = policy->value("onnx", Json());
        const std::string file = last_component(text_of(truthy(onnx) ? onnx : (*policy)["config"]));
        throw InvalidValue(file + " drives joint(s) " + quoted_list(lay["missing"]) +
                           " this robot doesn't have");
      }
    } catch (const InvalidValue& e) {
      // A bad policy doesn't stop the build: the reason, cut to 200 bytes, stays in the robot
      // record and the robot goes on with the gains it would have without a policy. Other
      // exception types pass through.
      robot["_policy_off"] = std::string(e.what()).substr(0, 200);
      policy.reset();
    }
  }
  PolicyBinding out;
  const double hold_kp = number_or(robot, "hold_kp", core::HOLD_KP);
  const double hold_kd = number_or(robot, "hold_kd", core::HOLD_KD);
  if (policy) {
    // Copies of the gains the import left in the builder, the second choice after the policy's
    // own.
    std::vector<double> ke0(n), kd0(n);
    for (size_t k = 0; k < n; ++k)
      ke0[k] = b.joint_target_ke[size_t(dofs.qd_idx[k])],
      kd0[k] = b.joint_target_kd[size_t(dofs.qd_idx[k])];
    // An entry that is null or beyond the end of the list means the policy sets nothing for that
    // joint.
    const auto at = [&](const char* key, size_t k) -> std::optional<double> {
      const Json& list = required(lay, key);
      if (k >= list.size() || list[k].is_null()) return std::nullopt;
      return number(list[k], key);
    };
    // Written before the policy record is built, because default_joint_pos is read back from
    // joint_q; a joint without a pose thus reports the position the import gave it.
    for (size_t k = 0; k < n; ++k)
      if (auto p = at("pose", k)) b.joint_q[size_t(dofs.q_idx[k])] = float(*p);
    for (size_t k = 0; k < n; ++k) {
      const auto kp = at("kp", k), kd = at("kd", k);
      // Only a null falls through, so a 0 from the policy stays 0. A null with a file stiffness of
      // 80 gives 80, and a null with 0 gives hold_kp.
      out.kp.push_back(float(kp ? *kp : ke0[k] != 0.0 ? ke0[k] : hold_kp));
      out.kd.push_back(float(kd ? *kd : kd0[k] != 0.0 ? kd0[k] : hold_kd));
      // Without a value from the policy, the armature and effort limit from the import stay in
      // place.
      if (auto arm = at("armature", k)) b.joint_armature[size_t(dofs.qd_idx[k])] = float(*arm);
      if (auto eff = at("effort", k)) b.joint_effort_limit[size_t(dofs.qd_idx[k])] = float(*eff);
    }
    Json rec;
    const Json& map = required(lay, "joint_map");
    rec["num_dofs"] = required(lay, "num_dofs");
    rec["action_scale"] = required(lay, "action_scale");
    Json pose = Json::array(), qi = Json::array(), qdi = Json::array();
    // Turns robot order into policy order: joint_map [2, 0] with q_idx [7, 8, 9] gives q_index [9,
    // 7]. The missing test above has already refused a layout with unmatched joints, and at()
    // throws on an index out of range before the unchecked reads that follow.
    for (const Json& j : map) {
      const size_t k = size_t(integer(j, "joint_map"));
      pose.push_back(double(b.joint_q.at(size_t(dofs.q_idx.at(k)))));
      qi.push_back(dofs.q_idx[k]);
      qdi.push_back(dofs.qd_idx[k]);
    }
    rec["default_joint_pos"] = pose;
    rec["onnx"] = policy->value("onnx", Json());
    rec["config"] = (*policy)["config"];
    rec["convention"] = conv;
    rec["joint_names"] = required(lay, "names");
    rec["joint_map"] = map;
    rec["q_index"] = qi;
    rec["qd_index"] = qdi;
    // Where the robot's coordinates and dofs begin in the builder, which is not 0 for a robot
    // added after others.
    rec["base_q"] = c0;
    rec["base_qd"] = d0;
    rec["fixed_base"] = !floating;
    // Scans the builder's bodies from b0 to the end, so it relies on this robot being the last one
    // added.
    rec["obs"] = services.policy_obs
                     ? services.policy_obs(cfg, int(integer(rec["num_dofs"], "num_dofs")), b, b0)
                     : Json();
    out.policy = rec;
    return out;
  }
  // Imported robots bring their gains as lists in the metadata; default_joint_pos and the hold
  // gains don't apply to them.
  if (!meta.is_null()) {
    out.kp = as_floats(required(meta, "joint_kp"));
    out.kd = as_floats(required(meta, "joint_kd"));
    return out;
  }
  if (robot.contains("default_joint_pos") && !robot["default_joint_pos"].is_null()) {
    const Json& pos = robot["default_joint_pos"];
    // A list of the wrong length is refused before any position is written.
    if (pos.size() != n)
      throw Inconsistent("default_joint_pos has " + std::to_string(pos.size()) + " values, robot " +
                         std::to_string(n) + " dofs");
    for (size_t i = 0; i < n; ++i)
      b.joint_q[size_t(dofs.q_idx[i])] = float(number(pos[i], "default_joint_pos"));
  }
  for (size_t k = 0; k < n; ++k) {
    const double ke = b.joint_target_ke[size_t(dofs.qd_idx[k])],
                 kd = b.joint_target_kd[size_t(dofs.qd_idx[k])];
    // A file's stiffness holds only with its own damping (an MJCF position actuator brings none):
    // beside the hold damping it overshoots at the engine's period.
    out.kp.push_back(float(ke > 0.0 && kd > 0.0 ? ke : hold_kp));
    // Damping stands on its own: a file with stiffness 0 and damping 5 gives hold_kp with 5, while
    // stiffness 200 with damping 0 gives both hold gains.
    out.kd.push_back(float(kd > 0.0 ? kd : hold_kd));
  }
  return out;
}

// The robot record may be changed, as a disabled policy leaves its reason there. Without an attach
// target the robot stands free at its spawn height; with one, the import hangs it on the target's
// body and it gets no lift.
RobotAssembly _add_robot(rirura::ModelBuilder& b, Json& robot, const AttachTarget* attach,
                         const AssetServices& assets, const RobotServices& services) {
  // An articulated robot is complete when its service returns, so nothing below touches it,
  // including the clearing of the drives.
  if (robot.contains("articulated") && truthy(robot["articulated"]))
    return services.add_articulated(b, robot, attach);
  // These counts are the lower ends of the ranges reported at the end and must be read before the
  // import adds anything.
  const int j0 = b.joint_count(), s0 = b.shape_count(), b0 = b.body_count();
  const int c0 = b.joint_coord_count, d0 = b.joint_dof_count;
  const Json meta = robot.value("imported_meta", Json());
  // A mounted robot runs no policy of its own; the caller's record keeps its keys.
  Json copy;
  Json* record = &robot;
  if (attach && core::_robot_policy(robot)) {
    copy = robot;
    // Nulling the policy keys in the copy leaves the other settings, such as hold_kp, at work.
    // From here on r is the copy, so what is written to it doesn't reach the caller.
    copy["policy"] = copy["policy_yaml"] = copy["policy_onnx"] = nullptr;
    record = &copy;
  }
  Json& r = *record;
  ActuatedDofs dofs;
  bool floating = false;
  // The importer reports its own joint indices, so the spawn height, collider and start pose steps
  // of the other branch are skipped.
  if (!meta.is_null()) {
    const Json result = services.import_imported(b, r, attach);
    for (const Json& v : required(result, "q_index"))
      dofs.q_idx.push_back(int(integer(v, "q_index")));
    for (const Json& v : required(result, "qd_index"))
      dofs.qd_idx.push_back(int(integer(v, "qd_index")));
    for (const Json& v : required(result, "joints")) dofs.js.push_back(int(integer(v, "joints")));
    floating = truthy(required(result, "floating"));
  } else {
    const bool has_policy = core::_robot_policy(r).has_value();
    float lift = 0.0f;  // the spawn height the import puts a free-standing robot at
    if (r.contains("usd") && truthy(r["usd"])) {
      const StagePtr stage = assets.open_simready(text_of(r["usd"]), true);
      rirura::UsdOptions o;
      o.root_path = services.robot_root(*stage);
      lift = float(number_or(r, "spawn_z", 0.8));
      o.xform = attach ? attach->xform
                       : rz::transformf(rz::vec3f(0.0f, 0.0f, lift), rz::quatf::identity());
      o.collapse_fixed_joints = false;
      o.enable_self_collisions = false;
      o.joint_ordering = "dfs";
      o.hide_collision_shapes = true;
      if (attach) o.parent_body = attach->body, o.floating = false;
      b.add_usd(stage, o);
    } else {
      const std::string mjcf = text_of(required(r, "mjcf"));
      const auto kf = services.mjcf_keyframe(mjcf, r.value("keyframe", Json()));
      const bool has_kf = kf && !kf->empty();
      // The lift is the third keyframe value if there is one, else spawn_z, else 0.5. Whether that
      // value is really a height is settled after the import, once the first joint's type is
      // known.
      lift = float(has_kf && kf->size() > 2 ? (*kf)[2] : number_or(r, "spawn_z", 0.5));
      rirura::MjcfOptions o;
      o.xform = attach ? attach->xform
                       : rz::transformf(rz::vec3f(0.0f, 0.0f, lift), rz::quatf::identity());
      o.enable_self_collisions = false;
      if (attach) o.parent_body = attach->body, o.floating = false;
      b.add_mjcf(mjcf, o);
      // Only a free base's keyframe holds its height; the third value of a fixed base's keyframe
      // is a joint's, so such a robot stays where its file puts it.
      if (!attach && has_kf &&
          (j0 >= b.joint_count() ||
           b.joint_type[size_t(j0)] != static_cast<int32_t>(JointType::FREE))) {
        lower_added(b, b0, j0, s0, lift);
        // Everything has been taken back down, world shapes included, so a lift left in place
        // would lower those shapes a second time below.
        lift = 0.0f;
      }
      if (!attach && has_kf) {
        // The free-base layout; nothing is written outside the robot's own coordinates.
        const int c1 = b.joint_coord_count;
        // A free joint has 6 dofs but 7 coordinates, so a robot with 18 dofs has 12 beyond its
        // base, and their coordinates start at c0 + 7.
        const int m = b.joint_dof_count - d0 - 6;
        // A keyframe shorter than the robot leaves the remaining coordinates as imported, and a
        // longer one is cut at the robot's end.
        auto put = [&](int c, size_t k) {
          if (c < c1 && k < kf->size()) b.joint_q[size_t(c)] = float((*kf)[k]);
        };
        if (b.joint_type.at(size_t(j0)) == static_cast<int32_t>(JointType::FREE)) {
          for (int i = 0; i < 3; ++i) put(c0 + i, size_t(i));
          // MuJoCo stores the quaternion with w first, the builder with w last, so value 3 goes to
          // the fourth place.
          put(c0 + 3, 4), put(c0 + 4, 5), put(c0 + 5, 6), put(c0 + 6, 3);
          for (int i = 0; i < m; ++i) put(c0 + 7 + i, size_t(7 + i));
        }
      }
    }
    // The lift places the robot, not the world: shapes the description puts on the world (its own
    // floor, which MuJoCo takes as an endless plane) stay where the file has them.
    if (!attach) lower_added(b, b.body_count(), b.joint_count(), s0, lift);
    // Given s0, so that it starts from this robot's shapes and not from those of robots added
    // before.
    services.hull_robot_colliders(b, s0);
    dofs = services.actuated(b, j0);
    // Joint j0 decides whether the robot floats, so it has to exist before its type is read.
    if (j0 >= b.joint_count()) throw InvalidValue("the robot description adds no joint");
    floating = b.joint_type[size_t(j0)] == static_cast<int32_t>(JointType::FREE);
    if (floating) {
      // Three cases: a number in stand_z sets the height, an explicit null keeps the imported
      // position, and no key at all gives 0.42 if the robot has a policy. When a height is set, x
      // and y go to 0 as well, replacing what a keyframe wrote.
      std::optional<double> z;
      if (r.contains("stand_z")) {
        if (!r["stand_z"].is_null()) z = number(r["stand_z"], "stand_z");
      } else if (has_policy) {
        z = 0.42;
      }
      if (z)
        b.joint_q[size_t(c0)] = 0.0f, b.joint_q[size_t(c0 + 1)] = 0.0f,
        b.joint_q[size_t(c0 + 2)] = float(*z);
      const bool has_quat = r.contains("spawn_quat") && !r["spawn_quat"].is_null();
      // A policy robot without spawn_quat is turned too. The default is in x, y, z, w order, a
      // quarter turn about z; an orientation from the keyframe is overwritten here.
      if (has_quat || has_policy) {
        const Json q =
            has_quat && truthy(r["spawn_quat"]) ? r["spawn_quat"] : Json{0.0, 0.0, 0.7071, 0.7071};
        if (q.size() != 4) throw InvalidValue("spawn_quat needs exactly 4 values");
        for (int i = 0; i < 4; ++i)
          b.joint_q[size_t(c0 + 3 + i)] = float(number(q[size_t(i)], "spawn_quat"));
      }
    }
  }
  // This has to come after the start pose, since the policy record reads joint_q, and before the
  // drives are cleared below, since it reads their gains.
  const PolicyBinding bound = _bind_policy(b, r, meta, dofs, floating, b0, c0, d0, services);
  const std::vector<int> colliders = services.robot_object_colliders(b, b0, s0);
  if (!meta.is_null()) services.light_robot_contacts(b, b0, colliders);
  // The actuated joints switch to effort control with zero drive gains, so the builder's own drive
  // doesn't act on top of the torques. The gains live on in out.kp and out.kd.
  for (int d : dofs.qd_idx) {
    b.joint_target_ke[size_t(d)] = 0.0f;
    b.joint_target_kd[size_t(d)] = 0.0f;
    b.joint_target_mode[size_t(d)] = static_cast<int32_t>(rirura::JointTargetMode::EFFORT);
  }
  RobotAssembly out;
  out.dof_count = int(dofs.q_idx.size());
  out.kp = bound.kp;
  out.kd = bound.kd;
  out.policy = bound.policy;
  out.q_idx = dofs.q_idx;
  out.qd_idx = dofs.qd_idx;
  out.floating = floating;
  // The ranges are half-open: joints [3, 16] stands for joints 3 to 15. Their upper ends are the
  // present counts, so they must be read before anything else is added.
  out.ranges["joints"] = {j0, b.joint_count()};
  out.ranges["bodies"] = {b0, b.body_count()};
  out.ranges["shapes"] = {s0, b.shape_count()};
  out.ranges["coords"] = {c0, b.joint_coord_count};
  out.ranges["dofs"] = {d0, b.joint_dof_count};
  out.ranges["dof_names"] = services.dof_names(b, dofs.js);
  return out;
}

}  // namespace yarvel::engine::scene
