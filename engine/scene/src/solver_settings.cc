/*
 * Tunes joints, contacts and light bodies in a model builder for the Featherstone and MuJoCo
 * solvers. The Featherstone functions scale stiffness and damping with the inertia felt at each
 * dof, and bound robot drives and limit damping by the time step FS_DT. The MuJoCo functions
 * mostly write custom attributes, which take effect only if they are registered in the builder.
 * The damping map returned by _featherstone_robot_drives has the form _featherstone_joint_limits
 * takes as drive_kd, so bounding the drives first lets the limits use what damping is left.
 */
#include "scene/solver_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/json_helpers.h"
#include "rirura/geometry/inertia.h"
#include "scene/errors.h"
#include "scene/joint_inertia.h"
#include "scene/shape_bounds.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

using common::truthy;
using rirura::AttributeValue;
using rirura::JointTargetMode;
using rirura::JointType;

namespace {

bool is_type(const rirura::ModelBuilder& b, int j, JointType t) {
  return b.joint_type.at(size_t(j)) == static_cast<int32_t>(t);
}

}  // namespace

// The range is half open: lo = 3 and hi = 6 give 3, 4, 5, and hi at or below lo gives an empty
// list.
std::vector<int> index_range(int lo, int hi) {
  std::vector<int> out;
  for (int i = lo; i < hi; ++i) out.push_back(i);
  return out;
}

// The environment variable is read on the first successful call and kept, so later changes have no
// effect. A malformed value throws and leaves the static unset, so the next call parses it again.
int PROP_CONDIM() {
  static const int value = [] {
    const char* text = std::getenv("YARVEL_PROP_CONDIM");
    if (!text) return 4;
    try {
      size_t used = 0;
      const std::string s(text);
      const int v = std::stoi(s, &used);
      // Spaces and tabs may follow the number, but other text may not: "3 " gives 3 and "3x" is
      // refused.
      if (s.find_first_not_of(" \t", used) != std::string::npos) throw std::invalid_argument(s);
      return v;
    } catch (const std::exception&) {
      throw InvalidValue(std::string("invalid literal for int() with base 10: '") + text + "'");
    }
  }();
  return value;
}

// Returns false and creates nothing when the attribute is not registered in this builder.
bool _set_attr(rirura::ModelBuilder& b, const std::string& key, int64_t i,
               const AttributeValue& value) {
  auto it = b.custom_attributes.find(key);
  if (it == b.custom_attributes.end() || !it->second) return false;
  it->second->assign(i, value);
  return true;
}

void _set_shape_attr(rirura::ModelBuilder& b, const std::string& key, int64_t si,
                     const AttributeValue& value) {
  _set_attr(b, key, si, value);
}

// Gives nullopt for an unregistered attribute, an index without an entry and an entry holding no
// value, so callers can tell an explicit value from an absent one.
std::optional<AttributeValue> attr_value(const rirura::ModelBuilder& b, const std::string& key,
                                         int64_t i) {
  auto it = b.custom_attributes.find(key);
  if (it == b.custom_attributes.end() || !it->second) return std::nullopt;
  const auto& a = *it->second;
  // Attributes with a custom frequency keep their values in a dense array; the others are looked
  // up by index in a sparse map.
  if (a.is_custom_frequency()) {
    if (i < 0 || size_t(i) >= a.dense_values.size() || a.dense_values[size_t(i)].is_none())
      return std::nullopt;
    return a.dense_values[size_t(i)];
  }
  auto v = a.sparse_values.find(i);
  if (v == a.sparse_values.end() || v->second.is_none()) return std::nullopt;
  return v->second;
}

// Treats each limit as a spring and damper with a fixed natural frequency, so light and heavy
// parts respond alike. With inertia 0.01, a frequency of 100 and a damping ratio of 1, ke would be
// 0.01 * 100 * 100 = 100 and kd 2 * 0.01 * 100 = 2.
void _featherstone_object_limits(rirura::ModelBuilder& b, int b0) {
  const JointKids kids = _joint_kids(b);
  for (int j = 0; j < b.joint_count(); ++j) {
    // Joints whose child body is older than b0 belong to earlier content and stay as they are.
    if (b.joint_child[size_t(j)] < b0) continue;
    if (!is_type(b, j, JointType::REVOLUTE) && !is_type(b, j, JointType::PRISMATIC)) continue;
    const int d = b.joint_qd_start[size_t(j)];
    // The floor keeps a nearly massless link from getting a limit with almost no stiffness.
    const double inertia = std::max(_dof_inertia(b, j, d, kids), 1e-4);
    b.joint_limit_ke.at(size_t(d)) = float(inertia * OBJ_LIMIT_OMEGA * OBJ_LIMIT_OMEGA);
    b.joint_limit_kd.at(size_t(d)) = float(2.0 * OBJ_LIMIT_ZETA * inertia * OBJ_LIMIT_OMEGA);
  }
}

void _featherstone_object_dynamics(rirura::ModelBuilder& b, int b0, int s0, double mass,
                                   const std::optional<std::vector<int>>& shapes,
                                   const std::optional<std::vector<int>>& bodies) {
  for (int s : shapes ? *shapes : index_range(s0, b.shape_count())) {
    const int body = b.shape_body.at(size_t(s));
    // A shape on the world or on an older body has no mass of its own in this object, so the
    // object's mass stands in. The gain uses the smallest of the three values: a 0.2 kg body in a
    // 1.5 kg object uses 0.2 unless OBJ_GAIN_MASS_MAX is lower.
    const double own = body >= b0 ? double(b.body_mass.at(size_t(body))) : mass;
    const double gain = std::min({own, mass, OBJ_GAIN_MASS_MAX});
    b.shape_material_ke[size_t(s)] = float(OBJ_KE_PER_KG * gain);
    b.shape_material_kd[size_t(s)] = float(OBJ_KD_PER_KG * gain);
    b.shape_material_kf[size_t(s)] = float(OBJ_KF_PER_KG * gain);
  }
  // Light bodies are raised to the minimum mass only after the contact gains are set, so those
  // gains follow the original masses.
  for (int body : bodies ? *bodies : index_range(b0, b.body_count())) {
    const double m = b.body_mass.at(size_t(body));
    if (m >= OBJ_BODY_MASS_MIN) continue;
    // Inertia grows in the same ratio as mass, as if the density rose. A massless body has no
    // ratio; its inertia starts at zero and comes entirely from the lift below.
    const double factor = m > 0.0 ? OBJ_BODY_MASS_MIN / m : 0.0;
    double inertia[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        inertia[r][c] = double(b.body_inertia[size_t(body)].data[r][c]) * factor;
    const double smallest = std::min({inertia[0][0], inertia[1][1], inertia[2][2]});
    // Adding one amount to the whole diagonal brings its smallest entry up to the inertia of the
    // minimum mass at the minimum radius, and leaves the principal axes unchanged.
    const double lift =
        std::max(0.0, OBJ_BODY_MASS_MIN * OBJ_BODY_RADIUS_MIN * OBJ_BODY_RADIUS_MIN - smallest);
    for (int i = 0; i < 3; ++i) inertia[i][i] += lift;
    rz::mat33f out;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out.data[r][c] = float(inertia[r][c]);
    b.body_mass[size_t(body)] = float(OBJ_BODY_MASS_MIN);
    // The inverses are stored separately, so they must be renewed together with mass and inertia.
    b.body_inv_mass[size_t(body)] = float(1.0 / OBJ_BODY_MASS_MIN);
    b.body_inertia[size_t(body)] = out;
    b.body_inv_inertia[size_t(body)] = rirura::inverse_inertia(out);
  }
  // Runs last so that the limit gains are computed from the raised masses and inertias.
  _featherstone_object_limits(b, b0);
}

// Bounds the drive gains in place and returns the resulting damping by dof. kp_all and kd_all hold
// the gains of all robots one after another, in the order of robots and, within each, of its
// "qd_index".
std::map<int, double> _featherstone_robot_drives(rirura::ModelBuilder& b,
                                                 nlohmann::ordered_json& robots,
                                                 std::vector<double>& kp_all,
                                                 std::vector<double>& kd_all) {
  const JointKids kids = _joint_kids(b);
  // The limits keep the drive's frequency times the step below a constant. With a constant of 0.2
  // and a step of 0.005 the frequency may reach 40, so kp_bound is 1600 and a dof with inertia
  // 0.01 may have a kp of at most 16.
  const double kp_bound = std::pow(FS_WDT_DRIVE_MAX / FS_DT, 2);
  const double kd_bound = FS_CDT_DRIVE_MAX / FS_DT;
  std::map<int, double> damping;
  size_t offset = 0;
  for (auto& r : robots) {
    const auto& qd_index = required(r, "qd_index");
    const size_t n = qd_index.size();
    auto& ranges = r.at("ranges");
    auto bound = [&](size_t k, int j, int d) {
      // A dof with neither stiffness nor damping is not driven; its gains and its record stay
      // untouched.
      if (kp_all.at(offset + k) <= 0.0 && kd_all.at(offset + k) <= 0.0) return false;
      const double inertia = std::max(_dof_inertia(b, j, d, kids), 1e-6);
      kp_all[offset + k] = std::min(kp_all[offset + k], kp_bound * inertia);
      kd_all[offset + k] = std::min(kd_all[offset + k], kd_bound * inertia);
      auto& kp = r.at("kp");
      // Assigning past the end of a JSON array would silently extend it with nulls, so the index
      // is checked first.
      if (k >= kp.size()) throw InvalidValue("index " + std::to_string(k) + " is out of bounds");
      kp[k] = kp_all[offset + k];
      return true;
    };
    const auto jr = [&] {
      const auto& joints = required(ranges, "joints");
      return std::make_pair(joints.at(0).get<int>(), joints.at(1).get<int>());
    };
    if (truthy(ranges.value("articulated", nlohmann::ordered_json(false)))) {
      // These pointers lead into robots itself, so the bounded gains written through them reach
      // the caller's records. The "grips" array must not be resized while they are in use.
      std::map<int, nlohmann::ordered_json*> grips;
      if (ranges.contains("grips") && ranges["grips"].is_array())
        for (auto& g : ranges["grips"]) grips[required(g, "dof").get<int>()] = &g;
      std::map<int, int> joint_of;
      const auto [j0, j1] = jr();
      for (int j = j0; j < j1; ++j) joint_of[b.joint_qd_start.at(size_t(j))] = j;
      for (size_t k = 0; k < n; ++k) {
        const int d = qd_index[k].get<int>();
        // Position drives are switched to effort mode with zero gains, so the builder holds no
        // second drive beside the gains in kp_all and kd_all.
        if (b.joint_target_mode.at(size_t(d)) == static_cast<int32_t>(JointTargetMode::POSITION)) {
          b.joint_target_ke[size_t(d)] = 0.0f;
          b.joint_target_kd[size_t(d)] = 0.0f;
          b.joint_target_mode[size_t(d)] = static_cast<int32_t>(JointTargetMode::EFFORT);
        }
        auto j = joint_of.find(d);
        // Dofs that start no joint in the robot's range, and undriven ones, leave their grip
        // record unchanged.
        if (j == joint_of.end() || !bound(k, j->second, d)) continue;
        if (auto g = grips.find(d); g != grips.end()) {
          (*g->second)["ke"] = kp_all[offset + k];
          (*g->second)["kd"] = kd_all[offset + k];
        }
      }
    } else {
      // Every other robot too, imported or not: the hold gains a plain description gets would
      // otherwise diverge on a light link.
      std::map<int, int> joint_of;
      const auto [j0, j1] = jr();
      for (int j = j0; j < j1; ++j) {
        const auto& dim = b.joint_dof_dim.at(size_t(j));
        const int m = std::max(1, dim[0] + dim[1]);
        // A joint with several dofs claims them all: a start of 6 and three axes map 6, 7 and 8 to
        // the same joint.
        for (int i = 0; i < m; ++i) joint_of[b.joint_qd_start.at(size_t(j)) + i] = j;
      }
      for (size_t k = 0; k < n; ++k) {
        const int d = qd_index[k].get<int>();
        if (auto j = joint_of.find(d); j != joint_of.end()) bound(k, j->second, d);
      }
    }
    // Undriven dofs are entered too, with the damping they came with.
    for (size_t k = 0; k < n; ++k) damping[qd_index[k].get<int>()] = kd_all.at(offset + k);
    offset += n;
  }
  return damping;
}

std::vector<std::pair<int, int>> _limited_dofs(const rirura::ModelBuilder& b) {
  std::vector<std::pair<int, int>> out;
  for (int j = 0; j < b.joint_count(); ++j) {
    if (!is_type(b, j, JointType::REVOLUTE) && !is_type(b, j, JointType::PRISMATIC)) continue;
    const int d = b.joint_qd_start[size_t(j)];
    const double lo = b.joint_limit_lower.at(size_t(d)), hi = b.joint_limit_upper.at(size_t(d));
    // A bound of 1000 or more in either direction stands for no limit, so a dof limited on one
    // side only is left out as well.
    if (std::abs(lo) < 1000.0 && std::abs(hi) < 1000.0) out.push_back({j, d});
  }
  return out;
}

int _mujoco_joint_limits(rirura::ModelBuilder& b, double mj_dt, const std::set<int>& policy_dofs) {
  // Without this attribute registered the limits stay as they are and the count is 0.
  if (!b.custom_attributes.count("mujoco:solreflimit_mode")) return 0;
  int count = 0;
  for (const auto& [j, d] : _limited_dofs(b)) {
    const auto mode = attr_value(b, "mujoco:solreflimit_mode", d);
    // Dofs already in raw mode keep their settings. This function sets that mode itself, so a
    // second call changes nothing and returns 0.
    if (mode && !mode->flatten().empty() && int(mode->flatten()[0]) == LIMIT_SOLREF_RAW) continue;
    // MuJoCo reads the pair as time constant and damping ratio, here a multiple of the step with
    // critical damping: 2 steps of 0.002 would give 0.004.
    _set_attr(b, "mujoco:solreflimit", d, AttributeValue::components({LIMIT_TC_STEPS * mj_dt, 1.0}));
    // With equal first and second values the impedance is the same at any penetration depth, so
    // the width, midpoint and power that follow do not shape it.
    _set_attr(b, "mujoco:solimplimit", d,
              AttributeValue::components({LIMIT_IMPEDANCE, LIMIT_IMPEDANCE, 0.001, 0.5, 2.0}));
    _set_attr(b, "mujoco:solreflimit_mode", d, AttributeValue::number(LIMIT_SOLREF_RAW, true));
    // Only revolute dofs driven by a policy get a margin, and one that is already set is kept.
    if (policy_dofs.count(d) && is_type(b, j, JointType::REVOLUTE) &&
        !attr_value(b, "mujoco:limit_margin", d))
      _set_attr(b, "mujoco:limit_margin", d, AttributeValue::number(POLICY_LIMIT_MARGIN));
    ++count;
  }
  return count;
}

void _featherstone_joint_limits(rirura::ModelBuilder& b, const std::set<int>& fingers,
                                const std::map<int, double>& drive_kd) {
  const JointKids kids = _joint_kids(b);
  for (const auto& [j, d] : _limited_dofs(b)) {
    const double inertia = std::max(_dof_inertia(b, j, d, kids), 1e-4);
    // Finger limits take their frequency from the time step; the other dofs use the fixed object
    // frequency.
    const double omega = fingers.count(d) ? FS_LIMIT_WDT_MAX / FS_DT : OBJ_LIMIT_OMEGA;
    const double ke = inertia * omega * omega;
    double kd = 2.0 * OBJ_LIMIT_ZETA * inertia * omega;
    auto drive = drive_kd.find(d);
    // Drive and limit share one damping budget per dof. With FS_CDT_MAX 0.5, inertia 0.01 and a
    // step of 0.005 the budget is 1.0, so a drive damping of 0.7 leaves 0.3. A drive that uses it
    // all leaves zero.
    const double cap =
        std::max(0.0, FS_CDT_MAX * inertia / FS_DT - (drive == drive_kd.end() ? 0.0 : drive->second));
    kd = std::min(kd, cap);
    b.joint_limit_ke[size_t(d)] = float(ke);
    b.joint_limit_kd[size_t(d)] = float(kd);
  }
}

ObjectJointDefaults::ObjectJointDefaults(rirura::ModelBuilder& b, const std::string& solver)
    : b_(b), cfg_(b.default_joint_cfg), on_(solver == "mujoco") {}

// For MuJoCo, joints created between enter and exit get an armature of 0 by default; for other
// solvers nothing changes.
void ObjectJointDefaults::enter() {
  if (!on_) return;
  rirura::JointDofConfig::Options options;
  options.armature = 0.0f;
  b_.default_joint_cfg = rirura::JointDofConfig(options);
}

// Restores the configuration captured at construction, whatever the solver, so changes made to the
// defaults in between are lost.
void ObjectJointDefaults::exit() { b_.default_joint_cfg = cfg_; }

std::vector<FrictionRow> _object_joint_friction(rirura::ModelBuilder& b,
                                                const nlohmann::ordered_json& objects,
                                                const std::string& solver) {
  const JointKids kids = _joint_kids(b);
  std::vector<FrictionRow> rows;
  std::set<int> seen;
  for (const auto& obj : objects) {
    if (truthy(obj.value("belt", nlohmann::ordered_json()))) continue;
    const auto joints = obj.value("joints", nlohmann::ordered_json());
    if (!truthy(joints)) continue;
    if (!joints.is_array() || joints.size() != 2)
      throw InvalidValue("expected 2 values to unpack in 'joints'");
    for (int j = joints[0].get<int>(); j < joints[1].get<int>(); ++j) {
      const bool revolute = is_type(b, j, JointType::REVOLUTE);
      // Joint ranges of different objects may overlap; the set makes sure a joint is handled once
      // and yields at most one row.
      if ((!revolute && !is_type(b, j, JointType::PRISMATIC)) || !seen.insert(j).second) continue;
      const int qd = b.joint_qd_start[size_t(j)];
      const int child = b.joint_child[size_t(j)];
      const double m = b.body_mass.at(size_t(child));
      // Friction is a fraction of the child's weight, and for a revolute joint that force times a
      // lever arm. With a factor of 0.1, a 2 kg child gives 1.962; with its centre of mass 0.3
      // from the anchor the torque is 0.589.
      double tau = OBJ_JOINT_FRICTION * m * 9.81;
      if (revolute) {
        const auto& x = b.joint_X_c[size_t(j)];
        const auto& com = b.body_com.at(size_t(child));
        const double r = std::sqrt(std::pow(double(com[0]) - x.p[0], 2) +
                                   std::pow(double(com[1]) - x.p[1], 2) +
                                   std::pow(double(com[2]) - x.p[2], 2));
        // A child balanced on its axis has almost no arm, so the minimum radius keeps some
        // friction there.
        tau *= std::max(r, OBJ_BODY_RADIUS_MIN);
      }
      if (tau <= 0.0) continue;
      // Friction is only ever raised, so a larger value already on the joint stays.
      b.joint_friction.at(size_t(qd)) = float(std::max(double(b.joint_friction[size_t(qd)]), tau));
      if (solver != "featherstone") continue;
      const double inertia = std::max(_dof_inertia(b, j, qd, kids), 1e-6);
      // The damping is limited by inertia over step like the drives above, and tau goes along as
      // the row's last value.
      rows.emplace_back(b.joint_q_start[size_t(j)], qd, 0.0, FS_FRICTION_CDT * inertia / FS_DT, tau);
    }
  }
  return rows;
}

// Gives the colliding shapes of a movable prop torsional friction and returns the largest
// coefficient, or 0.0 when nothing applies.
double _mujoco_prop_contacts(rirura::ModelBuilder& b, const std::vector<int>& shapes) {
  std::vector<int> selected;
  for (int s : shapes)
    if ((b.shape_flags.at(size_t(s)) & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES)) &&
        b.shape_body[size_t(s)] >= 0)
      selected.push_back(s);
  // In MuJoCo a contact needs at least 4 dimensions to resist twisting; 3 covers sliding only.
  if (PROP_CONDIM() < 4 || selected.empty()) return 0.0;
  const auto boxes = _builder_aabbs(b, selected);
  if (boxes.empty()) return 0.0;
  Vec3 lo = boxes[0].second.first, hi = boxes[0].second.second;
  for (const auto& [s, box] : boxes) lo = lo.cwiseMin(box.first), hi = hi.cwiseMax(box.second);
  // The patch radius is half the narrower horizontal side of the combined box: 0.06 by 0.10 gives
  // 0.03, unless PROP_TORSION_R_MAX is smaller.
  const double r = std::min(0.5 * std::min(hi[0] - lo[0], hi[1] - lo[1]), PROP_TORSION_R_MAX);
  double best = 0.0;
  for (int s : selected) {
    // Spheres keep their contact settings, though they did count towards the combined box.
    if (b.shape_type[size_t(s)] == static_cast<int32_t>(rirura::GeoType::SPHERE)) continue;
    const auto condim = attr_value(b, "mujoco:condim", s);
    // An unset dimension counts as 3. It is only raised, so a higher one set earlier remains.
    const int current = condim && !condim->flatten().empty() ? int(condim->flatten()[0]) : 3;
    if (current < PROP_CONDIM())
      _set_shape_attr(b, "mujoco:condim", s, AttributeValue::number(PROP_CONDIM(), true));
    const double t = std::max(PROP_TORSION_PATCH * b.shape_material_mu[size_t(s)] * r,
                              double(b.shape_material_mu_torsional[size_t(s)]));
    b.shape_material_mu_torsional[size_t(s)] = float(t);
    best = std::max(best, t);
  }
  return best;
}

}  // namespace yarvel::engine::scene
