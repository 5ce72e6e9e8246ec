/*
 * Turns a robot description (USD, URDF or MJCF) into joints, bodies, shapes and drive gains inside
 * a caller's ModelBuilder, and returns a JSON record of what was added. The entry point snapshots
 * the builder, runs the assembly and rolls back if it throws. The assembly imports, collapses
 * fixed joints, poses the robot, then tabulates the driven axes, finds wheels, sets up the
 * effector and gains, and publishes the result. Joint, body and shape counts taken before the
 * import mark where the asset begins, so later steps leave earlier content alone. Optional hooks
 * in one process-wide table replace or extend single steps.
 */
#include "robots/articulated.h"

#include <algorithm>
#include <cmath>

#include "core/engine_constants.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/importers/usd.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "robots/governor.h"
#include "robots/joints.h"
#include "scene/robot_entries.h"
#include "support.h"
#include "usd/prim.h"
#include "usd/stage.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;
using rirura::ModelBuilder;

// One table shared by all callers, built on first use and returned by mutable reference, so a hook
// set anywhere affects later assemblies. The hooks may be empty; code here tests each before
// calling it.
AssetSteps& asset_steps() {
  static AssetSteps steps;
  return steps;
}

std::unique_ptr<ModelBuilder> engine_builder() {
  auto b = std::make_unique<ModelBuilder>(rirura::Axis::Z);
  // Registration and the defaults below come before any import, because the builder applies its
  // defaults to joints and shapes as they are added.
  rirura::SolverMuJoCo::register_custom_attributes(*b);
  b->default_joint_cfg.armature = 0.1;
  b->default_shape_cfg.ke = 50000.0;
  b->default_shape_cfg.kd = 500.0;
  b->default_shape_cfg.mu = 0.75;
  b->rigid_gap = 0.0;
  return b;
}

// Builds three parallel lists with one row per driven axis, starting at joint j0 (a negative j0
// counts as 0). Hinges and sliders give one row; a D6 joint gives its linear plus angular axes, so
// 1 + 2 axes make three rows repeating the same joint. Fixed, free and other joint types give
// none, so row numbers are not joint numbers.
DofTables actuated(const ModelBuilder& b, int j0) {
  DofTables t;
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    const int type = b.joint_type[j];
    int count = 0;
    if (type == int(rirura::JointType::REVOLUTE) || type == int(rirura::JointType::PRISMATIC))
      count = 1;
    else if (type == int(rirura::JointType::D6))
      count = b.joint_dof_dim[j][0] + b.joint_dof_dim[j][1];
    for (int k = 0; k < count; ++k) {
      t.q_idx.push_back(b.joint_q_start[j] + k);
      t.qd_idx.push_back(b.joint_qd_start[j] + k);
      t.js.push_back(j);
    }
  }
  return t;
}

// Names each row after the last segment of its joint label, or an empty string if the joint has no
// label. Joints with several rows get a suffix: rows {4, 5, 5} become "a", "b:0", "b:1". The
// suffix is the distance from the joint's first row, so rows of one joint must be adjacent, as
// actuated() leaves them.
std::vector<std::string> dof_names(const ModelBuilder& b, const IndexList& js) {
  std::vector<std::string> out;
  for (size_t i = 0; i < js.size(); ++i) {
    const int j = js[i];
    std::string name = size_t(j) < b.joint_label.size() ? detail::last_segment(b.joint_label[j]) : "";
    const size_t first = size_t(std::find(js.begin(), js.end(), j) - js.begin());
    if (std::count(js.begin(), js.end(), j) > 1) name += ":" + std::to_string(i - first);
    out.push_back(name);
  }
  return out;
}

namespace {

enum class Format { USD, URDF, MJCF };

struct Source {
  Format format;
  std::string path;
};

// The first key holding a string wins, in the order usd, urdf, mjcf; a key with another type is
// passed over. If none qualifies, the error names "usd".
Source source_of(const Json& robot) {
  for (auto [key, format] : {std::pair{"usd", Format::USD}, std::pair{"urdf", Format::URDF},
                             std::pair{"mjcf", Format::MJCF}})
    if (robot.is_object() && robot.contains(key) && robot.at(key).is_string())
      return {format, robot.at(key).get<std::string>()};
  throw MissingKey("usd");
}

std::string default_robot_root(const usd::Stage& stage) {
  const usd::Prim prim = stage.get_default_prim();
  return prim.is_valid() ? prim.get_path().get_string() : "/";
}

// An unset floating leaves the choice of base to the importer, and parent_body -1 means the world.
struct ImportRequest {
  std::optional<rz::transformf> xform;
  std::optional<bool> floating;
  int parent_body = -1;
};

// The importer settings every assembly uses: no collapse, no self collisions.
template <class Options>
Options importer_options(const ImportRequest& request) {
  Options o;
  o.xform = request.xform;
  o.floating = request.floating;
  // Fixed joints survive the import so that the assembly can collapse them afterwards with its own
  // list of joints to keep.
  o.collapse_fixed_joints = false;
  o.enable_self_collisions = false;
  o.parent_body = request.parent_body;
  return o;
}

// The stage is dereferenced for USD and must be open by then; the other formats read from the path
// and ignore it.
void import_into(ModelBuilder& b, const Source& src, const std::shared_ptr<usd::Stage>& stage,
                 const ImportRequest& request) {
  switch (src.format) {
    case Format::USD: {
      auto o = importer_options<rirura::UsdOptions>(request);
      const auto& root = asset_steps().robot_root;
      o.root_path = root ? root(*stage) : default_robot_root(*stage);
      o.hide_collision_shapes = true;
      b.add_usd(stage, o);
      break;
    }
    case Format::URDF:
      b.add_urdf(src.path, importer_options<rirura::UrdfOptions>(request));
      break;
    case Format::MJCF:
      b.add_mjcf(src.path, importer_options<rirura::MjcfOptions>(request));
      break;
  }
}

// Three outcomes: absent gives nullopt, which later allows the wheel check to pick a floating
// base; a boolean is taken as is; a number is true unless it is 0.
std::optional<bool> floating_of(const Json& robot) {
  const Json* f = detail::find_value(robot, "floating");
  if (!f) return std::nullopt;
  return f->is_boolean() ? f->get<bool>() : detail::to_number(*f) != 0.0;
}

Json joint_pos_of(const Json& robot) {
  const Json* p = detail::find_value(robot, "joint_pos");
  return p ? *p : Json(nullptr);
}

Json int_list(const IndexSet& s) {
  Json out = Json::array();
  for (int v : s) out.push_back(v);
  return out;
}

Json int_list(const IndexList& s) {
  Json out = Json::array();
  for (int v : s) out.push_back(v);
  return out;
}

// What the effector and drive stage hands back to the assembly.
struct EffectorStage {
  // These three point into calibration data owned elsewhere. hcal is looked up only when cal is
  // null, so at most one of the two is set.
  const Json* cal = nullptr;
  const Json* hcal = nullptr;
  const Json* acal = nullptr;
  // Keyed by dof; the pair holds the effort first and the stiffness second.
  FingerMap fingers;
  IndexSet passive;
  Json grips = Json::array();
  SpeedMap speeds;
  IndexSet pad_bodies;
  Json hand_pub;
  // cal_gain_dofs is the subset of cal_dofs whose calibration row supplies its own stiffness.
  IndexList cal_dofs, cal_gain_dofs;
  // One entry per row of the DofTables, in the same order.
  std::vector<float> kp, kd;
};

// Picks one of three effector setups, then assigns gains to each driven axis. The order matters:
// fingers and passive dofs must be settled before the final loop, which would otherwise give them
// arm gains.
EffectorStage effector_and_drives(ModelBuilder& b, const std::string& path, const usd::Stage* stage,
                                  const DofTables& t, const std::vector<std::string>& names, int b0,
                                  const IndexSet& wheel_dofs, const std::map<int, double>& carried,
                                  double total) {
  EffectorStage e;
  const std::optional<std::vector<std::string>> name_list(names);
  e.cal = gripper_calibration(path, name_list);
  e.hcal = e.cal ? nullptr : hand_calibration(path, name_list);
  e.acal = arm_calibration(path, name_list);
  const MimicMap followers = (core::GRIPPER_CALIBRATION && core::GRASP_PHYSICS)
                                 ? mimic_followers(b, t.js, t.qd_idx)
                                 : MimicMap{};
  // True for any joint that is not a slider. The name must be in names, since an unknown one makes
  // at() throw; the caller below checks this first.
  auto rev = [&](const std::string& n) {
    const size_t k = size_t(std::find(names.begin(), names.end(), n) - names.begin());
    return b.joint_type.at(t.js.at(k)) != int(rirura::JointType::PRISMATIC);
  };
  e.hand_pub = nullptr;
  const Json* actuated_list = e.cal ? detail::find_value(*e.cal, "actuated") : nullptr;
  // A table row naming joints the asset lacks is not applied for them; say which.
  if (actuated_list && actuated_list->is_array()) {
    const Json* id = detail::find_value(*e.cal, "id");
    const std::string row = id && id->is_string() ? id->get<std::string>() : (id ? id->dump() : "(no id)");
    for (const auto& a : *actuated_list)
      if (!a.is_string() || std::find(names.begin(), names.end(), a.get<std::string>()) == names.end())
        yarvel::engine_log::write_line("[yarvel_engine] gripper calibration " + row + ": " + path +
                                       " has no joint " + a.dump());
  }
  // One listed joint that exists and is not a slider is enough to choose the linkage path. A
  // calibrated gripper with only sliders falls through to the general branch, since hcal is null
  // whenever cal is set.
  bool linkage = false;
  if (actuated_list && actuated_list->is_array())
    for (const auto& a : *actuated_list)
      if (a.is_string() && std::find(names.begin(), names.end(), a.get<std::string>()) != names.end() &&
          rev(a.get<std::string>())) {
        linkage = true;
        break;
      }
  if (linkage) {
    LinkageResult lr = calibrate_linkage_gripper(b, *e.cal, t.js, t.qd_idx, t.q_idx, names);
    e.fingers = std::move(lr.fingers);
    e.passive = std::move(lr.passive);
    e.grips = std::move(lr.grips);
    // Dividing by the lever turns a linear speed into a joint rate: 0.1 m/s over a lever of 0.05
    // gives 2 per second.
    const double lev = gap_lever_max(*e.cal);
    const Json& df = detail::object_or_empty(*e.cal, "default");
    const double v = df.contains("speed_m_s") ? detail::to_number(df.at("speed_m_s")) : 0.1;
    for (const auto& [d, pair] : e.fingers) e.speeds[d] = {v / lev, core::GRIPPER_ACCEL * 2.0 / lev};
    const Json& pads = detail::object_or_empty(*e.cal, "pads");
    const Json& pad_names = detail::list_or_empty(pads, "bodies");
    // The names start at body b0, so position i in the list is body b0 + i.
    const auto bnames = scene::_body_names(b, b0, b.body_count());
    for (size_t i = 0; i < bnames.size(); ++i)
      if (std::find(pad_names.begin(), pad_names.end(), Json(bnames[i])) != pad_names.end())
        e.pad_bodies.insert(b0 + int(i));
  } else if (e.hcal) {
    HandResult hr = calibrate_hand(b, *e.hcal, t.js, t.qd_idx, t.q_idx, names, b0, followers);
    e.fingers = std::move(hr.fingers);
    e.passive = std::move(hr.passive);
    e.speeds = std::move(hr.speeds);
    e.pad_bodies = std::move(hr.pad_bodies);
    e.hand_pub = std::move(hr.pub);
  } else {
    GripperDrives gd = gripper_drives(b, t.js, t.qd_idx, wheel_dofs, e.cal, &followers, stage);
    e.fingers = gd.out;
    // Rows that belong to the gripper: the driven fingers and any mimic follower whose leader is
    // one. Their child bodies all count as pads, so a follower finger gets pad treatment although
    // it has no drive of its own.
    std::vector<size_t> finger_positions;
    for (size_t k = 0; k < t.qd_idx.size(); ++k) {
      const int d = t.qd_idx[k];
      auto f = followers.find(d);
      if (e.fingers.count(d) || (f != followers.end() && e.fingers.count(f->second.first))) {
        finger_positions.push_back(k);
        e.pad_bodies.insert(b.joint_child.at(t.js[k]));
      }
    }
    if (e.cal && !e.fingers.empty()) {
      const Json& df = detail::object_or_empty(*e.cal, "default");
      // The calibrated speed is halved for each finger: 0.1 becomes 0.05, and the default of 2 *
      // GRIPPER_SPEED becomes GRIPPER_SPEED.
      const double v = (df.contains("speed_m_s") ? detail::to_number(df.at("speed_m_s"))
                                                 : 2 * core::GRIPPER_SPEED) *
                       0.5;
      for (const auto& [d, pair] : e.fingers) e.speeds[d] = {v, core::GRIPPER_ACCEL};
      IndexList fj;
      for (size_t k : finger_positions) fj.push_back(t.js[k]);
      for (size_t k = 0; k < t.qd_idx.size(); ++k) {
        const int d = t.qd_idx[k];
        if (!e.fingers.count(d)) continue;
        // The sign tells which way this joint closes, judged against all gripper joints in fj.
        // With limits 0 and 0.04, a positive sign puts the closed position at 0.04, otherwise at
        // 0.
        const double sgn = finger_closing(b, t.js[k], fj);
        const double mult = gd.mults.count(d) ? gd.mults.at(d) : 1.0;
        Json g = Json::object();
        g["coord"] = t.q_idx[k];
        g["dof"] = d;
        g["ke"] = e.fingers.at(d).second;
        g["kd"] = double(b.joint_target_kd.at(d));
        // The stored effort includes the multiplier, so it is divided out: 40 with a multiplier of
        // 2 is published as 20.
        g["force"] = e.fingers.at(d).first / mult;
        g["mult"] = mult;
        g["per_finger"] = true;
        g["dir"] = sgn;
        g["closed"] = sgn > 0 ? double(b.joint_limit_upper.at(d)) : double(b.joint_limit_lower.at(d));
        e.grips.push_back(g);
      }
    }
  }
  // Followers that no effector branch claimed are made passive here; otherwise the loop below
  // would give them a position drive that competes with their leader.
  for (const auto& [d, lead] : followers)
    if (!e.fingers.count(d) && !e.passive.count(d)) {
      make_passive(b, d);
      e.passive.insert(d);
    }
  if (e.cal && !e.pad_bodies.empty()) calibrate_pads(b, *e.cal, e.pad_bodies);
  if (e.cal)
    for (const auto& g : e.grips) hard_stop(b, int(detail::to_integer(g.at("dof"))));
  static const Json kNoRows = Json::array();
  const Json& arm_rows = e.acal ? detail::list_or_empty(*e.acal, "joints") : kNoRows;
  // The first matching case wins: passive, wheel, finger, arm row with its own stiffness, then the
  // derived default. Each path pushes exactly one kp and one kd, which keeps both lists aligned
  // with the table rows.
  for (size_t k = 0; k < t.qd_idx.size(); ++k) {
    const int d = t.qd_idx[k], j = t.js[k];
    if (e.passive.count(d)) {
      e.kp.push_back(0.0f);
      e.kd.push_back(0.0f);
      continue;
    }
    // Wheels are velocity driven: no stiffness, and damping scaled by the mass of the whole asset.
    // Steering joints are not in this set and go on to the position drive below.
    if (wheel_dofs.count(d)) {
      b.joint_target_mode.at(d) = int(rirura::JointTargetMode::VELOCITY);
      b.joint_target_ke.at(d) = 0.0f;
      b.joint_target_kd.at(d) = float(core::WHEEL_KD_PER_KG * total);
      e.kp.push_back(0.0f);
      e.kd.push_back(float(core::WHEEL_KD_PER_KG * total));
      continue;
    }
    if (e.fingers.count(d)) {
      e.kp.push_back(b.joint_target_ke.at(d));
      e.kd.push_back(b.joint_target_kd.at(d));
      continue;
    }
    const Json* row = row_for(arm_rows, names.at(k));
    if (row) {
      e.cal_dofs.push_back(d);
      // A row without "ke" still counts as calibrated and can set speed, armature, effort and
      // friction, but its gains are derived below.
      if (detail::find_value(*row, "ke")) e.cal_gain_dofs.push_back(d);
      if (const Json* v = detail::find_value(*row, "velocity"))
        e.speeds[d] = {detail::to_number(*v), core::ARM_ACCEL};
      if (detail::find_value(*row, "ke")) {
        const auto [ke, kdv] = apply_drive_row(b, d, *row);
        e.kp.push_back(float(ke));
        e.kd.push_back(float(kdv));
        continue;
      }
      // Written before the stiffness is derived, because stable_ke is handed this builder and
      // would otherwise see the old armature.
      if (const Json* arm = detail::find_value(*row, "armature"))
        b.joint_armature.at(d) = float(detail::to_number(*arm));
    }
    // Stiffness grows with the mass the joint carries, taking 1 kg if its child body has no entry,
    // and is clamped to the ART_KE range.
    auto it = carried.find(b.joint_child.at(j));
    const double fl = std::min(std::max(core::ART_KE_PER_KG * (it == carried.end() ? 1.0 : it->second),
                                        core::ART_KE_MIN),
                               core::ART_KE_MAX);
    // The asset's own stiffness is kept when higher, but the stable limit has the last word. With
    // a derived 800, an asset value of 2000 and a limit of 1500, the result is 1500; a limit under
    // ART_KE_MIN wins too.
    const double ke = std::min(std::max(fl, double(b.joint_target_ke.at(d))), stable_ke(b, j, d));
    b.joint_target_mode.at(d) = int(rirura::JointTargetMode::POSITION);
    b.joint_target_ke.at(d) = float(ke);
    b.joint_target_kd.at(d) = float(ke * core::ART_KD_RATIO);
    // Only rows without "ke" get here; the others were handled by apply_drive_row and have already
    // continued.
    if (row) {
      if (const Json* v = detail::find_value(*row, "effort")) b.joint_effort_limit.at(d) = float(detail::to_number(*v));
      if (const Json* v = detail::find_value(*row, "friction"))
        if (b.joint_friction.size() > size_t(d)) b.joint_friction.at(d) = float(detail::to_number(*v));
    }
    e.kp.push_back(float(ke));
    e.kd.push_back(float(ke * core::ART_KD_RATIO));
  }
  return e;
}

// The indices in keep are those from before the collapse. Joints may be renumbered by it, so
// tables of joint or dof indices must be built afterwards.
void collapse_keeping(ModelBuilder& b, std::set<int64_t> keep) {
  rirura::CollapseOptions options;
  options.joints_to_keep_indices = std::move(keep);
  b.collapse_fixed_joints(options);
}

}  // namespace

namespace {

// The builder as it was, custom attribute values included (their records are shared with the
// builder's copies, so their values are kept apart).
class BuilderSnapshot {
 public:
  explicit BuilderSnapshot(const ModelBuilder& b) : copy_(b) {
    for (const auto& [key, attribute] : b.custom_attributes)
      values_.push_back({attribute, attribute->sparse_values, attribute->dense_values});
  }
  // Assigning the copy first brings back the original set of attribute records; the saved values
  // are then written through the shared pointers. The values are moved out, so a snapshot can be
  // restored only once.
  void restore(ModelBuilder& b) {
    b = copy_;
    for (auto& v : values_) {
      v.attribute->sparse_values = std::move(v.sparse);
      v.attribute->dense_values = std::move(v.dense);
    }
  }

 private:
  struct Values {
    std::shared_ptr<rirura::CustomAttribute> attribute;
    std::map<int64_t, rirura::AttributeValue> sparse;
    std::vector<rirura::AttributeValue> dense;
  };
  ModelBuilder copy_;
  std::vector<Values> values_;
};

// Declared ahead because add_articulated calls it before its definition.
AssemblyResult assemble(ModelBuilder& b, const Json& robot, const std::optional<Attach>& attach);

}  // namespace

// Either the whole asset is added or the builder returns to its earlier state and the original
// exception goes on to the caller. The price is a full copy of the builder on each call,
// successful or not.
AssemblyResult add_articulated(ModelBuilder& b, const Json& robot, const std::optional<Attach>& attach) {
  const Source src = source_of(robot);  // a missing file refuses before anything is copied
  (void)src;
  // A failed assembly leaves nothing of the asset in the builder.
  BuilderSnapshot before(b);
  try {
    return assemble(b, robot, attach);
  } catch (...) {
    before.restore(b);
    throw;
  }
}

namespace {

// Runs the steps in a fixed order: import and collapse, pose, collider and mass hooks, index
// tables, wheels, drives, governor, published record. Standalone robots are built in their own
// builder and then merged; attached ones are imported straight into b under the given body.
AssemblyResult assemble(ModelBuilder& b, const Json& robot, const std::optional<Attach>& attach) {
  const Source src = source_of(robot);
  // Taken before the import, so these are the first indices the asset will occupy.
  const int j0 = b.joint_count(), s0 = b.shape_count(), b0 = b.body_count();
  const int q0 = b.joint_coord_count, qd0 = b.joint_dof_count;
  std::shared_ptr<usd::Stage> stage;
  if (src.format == Format::USD) {
    const auto& open = asset_steps().open_simready;
    stage = open ? open(src.path) : usd::Stage::open(src.path);
  }
  // An attached asset is held by its parent body, so any "floating" setting in the description is
  // ignored.
  const std::optional<bool> requested_floating = attach ? std::optional<bool>(false) : floating_of(robot);
  const Json joint_pos = joint_pos_of(robot);

  if (!attach) {
    // Starts from a fresh builder each time, so it can run twice without leaving parts of the
    // first attempt behind.
    auto import_base = [&](std::optional<bool> is_floating) {
      const auto& make = asset_steps().builder;
      std::unique_ptr<ModelBuilder> asset = make ? make() : engine_builder();
      import_into(*asset, src, stage, {std::nullopt, is_floating, -1});
      std::set<int64_t> keep;
      // Joints to the world are kept even when fixed, so a fixed base still has its root joint
      // after the collapse.
      for (int j = 0; j < asset->joint_count(); ++j)
        if (asset->joint_parent[j] == -1) keep.insert(j);
      collapse_keeping(*asset, keep);
      return asset;
    };
    std::unique_ptr<ModelBuilder> sub = import_base(requested_floating);
    // If the description does not say whether the base floats and the first import gave a non-free
    // root with wheels, the asset is imported again as floating. An explicit false is respected.
    // The joint count is tested first because joint_type[0] needs at least one joint.
    if (!requested_floating && sub->joint_count() != 0 &&
        sub->joint_type[0] != int(rirura::JointType::FREE) && !wheels(*sub, 0, 0, 0, 0).empty())
      sub = import_base(true);
    clamp_into_limits(*sub, 0);
    set_joint_pos(*sub, 0, joint_pos);
    // Measured after the pose is set, since the pose moves the shapes. The robot is shifted so its
    // lowest collision point lies at height 0: a lowest point of -0.12 raises it by 0.12, and 0.05
    // lowers it by 0.05.
    const double z = lowest_collision_z(*sub);
    b.add_builder(*sub, rz::transformf(rz::vec3f(0.0f, 0.0f, float(-z)), rz::quatf::identity()));
  } else {
    import_into(b, src, stage, {attach->xform, false, attach->body});
    std::set<int64_t> keep;
    // Joints that were there before are all kept, even fixed ones. Collapsing any of them would
    // shift the numbering and make j0, b0 and indices held for earlier assets wrong.
    for (int j = 0; j < j0; ++j) keep.insert(j);
    for (int j = j0; j < b.joint_count(); ++j)
      if (b.joint_parent[j] == -1) keep.insert(j);
    collapse_keeping(b, keep);
    clamp_into_limits(b, j0);
    set_joint_pos(b, j0, joint_pos);
  }

  // Past this point joint j0 exists, which the floating test below relies on.
  if (b.joint_count() == j0) throw InvalidValue("the asset has no joints");
  if (const auto& hull = asset_steps().hull_robot_colliders) hull(b, s0);
  preserve_locked_ranges(b, j0);
  // Massless bodies are filled before the masses are summed, because wheel damping and arm
  // stiffness are derived from those sums.
  if (const auto& fill = asset_steps().fill_massless) fill(b, b0);
  const DofTables t = actuated(b, j0);
  const std::vector<Wheel> wheel_list = wheels(b, j0, b0, s0, b0);
  IndexSet wheel_dofs;
  for (const auto& w : wheel_list) wheel_dofs.insert(b.joint_qd_start.at(w.joint));
  const auto carried = subtree_mass(b, b0, b.body_count());
  double total = 0;
  for (int i = b0; i < b.body_count(); ++i) total += b.body_mass[i];
  const std::vector<std::string> names = dof_names(b, t.js);
  EffectorStage e = effector_and_drives(b, src.path, stage.get(), t, names, b0, wheel_dofs, carried, total);

  // Read from the actual first joint rather than from the request, since the importer or the wheel
  // check may have decided it.
  const bool floating = b.joint_type.at(j0) == int(rirura::JointType::FREE);
  if (floating) {
    if (const auto& colliders = asset_steps().robot_object_colliders) colliders(b, b0, s0);
    if (const auto& soften = asset_steps().light_robot_contacts) {
      std::vector<int> shapes;
      for (int s = s0; s < b.shape_count(); ++s) shapes.push_back(s);
      soften(b, b0, shapes);
    }
  }
  const auto& base = b.body_q.at(b0).p;
  Json wl = Json::array();
  for (const auto& w : wheel_list) {
    const auto& p = b.body_q.at(w.body).p;
    Json entry = Json::object();
    // Offsets are taken from the asset's first body along world axes, without undoing its
    // rotation: a wheel at x 1.3 with the base at 1.0 gives 0.3.
    entry["x"] = double(p[0]) - double(base[0]);
    entry["y"] = double(p[1]) - double(base[1]);
    entry["radius"] = w.radius;
    entry["drive_q"] = b.joint_q_start.at(w.joint);
    entry["drive_qd"] = b.joint_qd_start.at(w.joint);
    // Null marks a wheel that has no steering joint.
    entry["steer_q"] = w.steer ? Json(b.joint_q_start.at(*w.steer)) : Json(nullptr);
    wl.push_back(entry);
  }
  // Wheels, their steering joints and passive dofs are handed to the governor as dofs to skip.
  IndexSet skip = wheel_dofs;
  skip.insert(e.passive.begin(), e.passive.end());
  for (const auto& w : wheel_list)
    if (w.steer) skip.insert(b.joint_qd_start.at(*w.steer));
  const auto governor = governor_entries(b, stage.get(), t.q_idx, t.qd_idx, t.js, skip, e.fingers, 0, &e.speeds);

  Json r = Json::object();
  // These ranges are half open: [3, 10] means joints 3 to 9.
  r["joints"] = Json::array({j0, b.joint_count()});
  r["bodies"] = Json::array({b0, b.body_count()});
  r["shapes"] = Json::array({s0, b.shape_count()});
  r["coords"] = Json::array({q0, b.joint_coord_count});
  r["dofs"] = Json::array({qd0, b.joint_dof_count});
  r["dof_names"] = Json(dof_names(b, t.js));
  r["wheels"] = wl;
  r["articulated"] = true;
  r["governor"] = Json(governor);
  Json fingers = Json::array();
  for (const auto& [d, pair] : e.fingers) fingers.push_back(d);
  r["fingers"] = fingers;
  r["passive"] = int_list(e.passive);
  r["grips"] = e.grips;
  if (e.cal) {
    r["gripper"] = gripper_info(*e.cal, e.grips, names, t.q_idx, b);
  } else {
    // The fallback description takes the governor rows as plain vectors of doubles, hence the
    // copy.
    std::vector<std::vector<double>> gov(governor.begin(), governor.end());
    r["gripper"] = uncalibrated_gripper_info(b, e.fingers, t.js, t.q_idx, t.qd_idx, names, &gov);
  }
  r["gripper_cal"] = e.cal ? *e.cal : Json(nullptr);
  r["pad_bodies"] = int_list(e.pad_bodies);
  r["hand"] = e.hand_pub;
  r["hand_cal"] = e.hcal ? *e.hcal : Json(nullptr);
  if (e.acal) {
    // Only these three fields of the arm calibration are published, each null if absent, while the
    // gripper and hand calibrations are copied whole.
    Json arm = Json::object();
    arm["id"] = e.acal->contains("id") ? e.acal->at("id") : Json(nullptr);
    arm["name"] = e.acal->contains("name") ? e.acal->at("name") : Json(nullptr);
    arm["gravcomp"] = e.acal->contains("gravcomp") ? e.acal->at("gravcomp") : Json(nullptr);
    r["arm_cal"] = arm;
  } else {
    r["arm_cal"] = nullptr;
  }
  r["cal_dofs"] = int_list(e.cal_dofs);
  r["cal_gain_dofs"] = int_list(e.cal_gain_dofs);

  AssemblyResult out;
  // Counts driven axes only. A free base with six hinges gives 6 here, while the "dofs" range
  // spans 12 because it includes the base.
  out.dof_count = int(t.q_idx.size());
  out.kp = std::move(e.kp);
  out.kd = std::move(e.kd);
  out.q_idx = t.q_idx;
  out.qd_idx = t.qd_idx;
  out.floating = floating;
  out.ranges = std::move(r);
  return out;
}

}  // namespace

}  // namespace yarvel::engine::robots
