/*
 * Recognises the finger joints of a gripper, works out which way they close, and gives them
 * position drives, effort limits and contact pads. gripper_drives is the main path: it selects
 * joints with is_finger, separates mimic followers from the joints they follow, settles one force
 * and stiffness for the gripper, and finally calls finger_pads, which adds boxes where a finger's
 * collider needs one. The builder is the shared state and is edited in place. Directions are
 * judged from the stored body poses, so these must be up to date before the calls.
 */
#include "robots/fingers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/regex.h"
#include "core/engine_constants.h"
#include "rirura/geometry/mesh.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "support.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;
using detail::Mat3;
using detail::Vec3;
using rirura::ModelBuilder;

namespace {

// Searches anywhere in the text and ignores case, so the pattern need not cover the whole name.
bool matches_gripper_words(const std::string& text) {
  return common::regex_search(std::string("(?i)") + kGripperPattern, text);
}

int prismatic() { return int(rirura::JointType::PRISMATIC); }

// Turns the joint axis from the joint frame into the child body's frame, then into the world with
// the body's current rotation. The order matters, because the two rotations do not commute.
Vec3 world_axis(const ModelBuilder& b, int k) {
  const int d = b.joint_qd_start.at(k);
  const Vec3 axis = detail::vec(b.joint_axis.at(d));
  const Vec3 in_child = detail::quat_rotate(b.joint_X_c.at(k).q, axis);
  return detail::quat_rotate(b.body_q.at(b.joint_child.at(k)).q, in_child);
}

// In the builder's single precision, so that a travel written as 0.15 is 0.15.
bool finger_travel(const ModelBuilder& b, int j) {
  const int d = b.joint_qd_start.at(j);
  const float span = b.joint_limit_upper.at(d) - b.joint_limit_lower.at(d);
  // Keeps short strokes only: 0.04 passes, while 0.5 is more likely a slide of the arm. A span of
  // zero or less fails too.
  return span > 0.0f && span <= 0.15f;
}

const rirura::Mesh* mesh_of(const ModelBuilder& b, int si) {
  // Null when the shape has no source or its source is not a mesh, which callers use to skip
  // primitives.
  return dynamic_cast<const rirura::Mesh*>(b.shape_source.at(si).get());
}

}  // namespace

// A prismatic joint counts as a finger if its own name or its child body's name matches the
// gripper words. Otherwise the geometry has to show it: the parent body's name matches, the child
// is a leaf with a short stroke, and a similar sibling on the same parent moves the opposite way.
bool is_finger(const ModelBuilder& b, int j) {
  if (b.joint_type.at(j) != prismatic()) return false;
  const auto& labels = b.body_label;
  const int child = b.joint_child.at(j);
  std::vector<std::string> names{detail::last_segment(b.joint_label.at(j))};
  if (child >= 0 && size_t(child) < labels.size()) names.push_back(detail::last_segment(labels[child]));
  for (const auto& n : names)
    if (matches_gripper_words(n)) return true;
  const int parent = b.joint_parent.at(j);
  if (!(parent >= 0 && size_t(parent) < labels.size() &&
        matches_gripper_words(detail::last_segment(labels[parent]))))
    return false;
  // Holds the bodies that are a parent of some joint. A child in this set carries further links
  // and is not a fingertip.
  const IndexSet nonleaves(b.joint_parent.begin(), b.joint_parent.end());
  if (nonleaves.count(child)) return false;
  if (!finger_travel(b, j)) return false;
  const Vec3 direction = world_axis(b, j);
  for (int k = 0; k < b.joint_count(); ++k) {
    if (k == j || b.joint_parent[k] != parent || b.joint_type[k] != prismatic() ||
        nonleaves.count(b.joint_child[k]))
      continue;
    if (!finger_travel(b, k)) continue;
    // For unit axes, a product below -0.95 means the directions are more than about 162 degrees
    // apart, which leaves room for small modelling errors.
    if (detail::dot(direction, world_axis(b, k)) < -0.95) return true;
  }
  return false;
}

// Maps each follower's degree of freedom to that of its leader and the multiplier. Only the direct
// leader is recorded, so chains are not resolved. A negative mimic index means the joint follows
// nothing, and a missing coefficient row counts as a multiplier of 1.
MimicMap mimic_followers(const ModelBuilder& b, const IndexList& js, const IndexList& qd_idx) {
  MimicMap out;
  const auto& mimic = b.joint_mimic_joint;
  const auto& coeffs = b.joint_mimic_coeffs;
  for (size_t k = 0; k < qd_idx.size(); ++k) {
    const int j = js.at(k);
    if (j < 0 || size_t(j) >= mimic.size() || mimic[j] < 0) continue;
    const int lead = mimic[j];
    const double mult = size_t(j) < coeffs.size() ? double(coeffs[j][1]) : 1.0;
    out[qd_idx[k]] = {b.joint_qd_start.at(lead), mult};
  }
  return out;
}

// Removes the drive so that the joint moves only under outside forces and constraints. Without an
// armature argument the stored value stays.
void make_passive(ModelBuilder& b, int d, std::optional<double> armature) {
  b.joint_target_mode.at(d) = int(rirura::JointTargetMode::NONE);
  b.joint_target_ke.at(d) = 0.0f;
  b.joint_target_kd.at(d) = 0.0f;
  b.joint_effort_limit.at(d) = float(core::PASSIVE_EFFORT);
  if (armature) b.joint_armature.at(d) = float(*armature);
}

// Returns the vertices in the body's frame, or nothing if the shape is not a mesh.
std::optional<std::vector<Vec3>> finger_vertices(const ModelBuilder& b, int si) {
  const auto* mesh = mesh_of(b, si);
  if (!mesh) return std::nullopt;
  const Vec3 scale = detail::vec(b.shape_scale.at(si));
  const auto& xf = b.shape_transform.at(si);
  const Mat3 r = detail::quat_to_mat(xf.q);
  const Vec3 p = detail::vec(xf.p);
  std::vector<Vec3> out;
  out.reserve(mesh->vertices().size());
  for (const auto& v : mesh->vertices()) {
    // Scaling comes first, because the scale belongs to the mesh's own axes. After the rotation it
    // would stretch the wrong directions.
    const Vec3 s{v[0] * scale[0], v[1] * scale[1], v[2] * scale[2]};
    out.push_back(detail::add(detail::mul(r, s), p));
  }
  return out;
}

namespace {

// Compares magnitudes, and a tie goes to the lower axis: (0.5, -0.5, 0) gives 0.
int largest_component(const Vec3& v) {
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(v[i]) > std::abs(v[k])) k = i;
  return k;
}

bool has_generated_collider(const ModelBuilder& b, int body) {
  for (int si = 0; si < b.shape_count(); ++si)
    if (b.shape_body[si] == body && b.shape_label[si].find("_yarvel_collision") != std::string::npos)
      return true;
  return false;
}

// Estimates, in world coordinates, where a finger touches an object. A body with a generated
// collider uses the mean of its visible vertices near the tip. In other cases, or if no such
// vertices exist, the centre of mass has to do.
Vec3 contact_point(const ModelBuilder& b, int x, const IndexList& finger_joints) {
  const auto& q = b.body_q.at(x);
  const Mat3 r = detail::quat_to_mat(q.q);
  const Vec3 p = detail::vec(q.p);
  if (has_generated_collider(b, x)) {
    std::vector<Vec3> v;
    for (int si = 0; si < b.shape_count(); ++si) {
      if (b.shape_body[si] != x || !(b.shape_flags[si] & int(rirura::ShapeFlags::VISIBLE))) continue;
      if (auto verts = finger_vertices(b, si)) v.insert(v.end(), verts->begin(), verts->end());
    }
    if (!v.empty()) {
      auto joint = std::find_if(finger_joints.begin(), finger_joints.end(),
                                [&](int j) { return b.joint_child.at(j) == x; });
      if (joint == finger_joints.end())
        throw InvalidValue("finger body " + std::to_string(x) + " is the child of no finger joint");
      const Mat3 rj = detail::quat_to_mat(b.joint_X_c.at(*joint).q);
      // The closing axis is expressed in the body's frame, like the vertices. It is left out
      // below, so that the longer of the other two axes gives the finger's length.
      const int closing_axis =
          largest_component(detail::mul(rj, detail::vec(b.joint_axis.at(b.joint_qd_start.at(*joint)))));
      Vec3 lo{v[0]}, hi{v[0]};
      for (const auto& vert : v)
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], vert[i]), hi[i] = std::max(hi[i], vert[i]);
      int others[2], n = 0;
      for (int i = 0; i < 3; ++i)
        if (i != closing_axis) others[n++] = i;
      const int along = (hi[others[1]] - lo[others[1]]) > (hi[others[0]] - lo[others[0]]) ? others[1]
                                                                                          : others[0];
      // The tip is the end farther from the body's origin: with bounds -0.01 and 0.05 it is 0.05.
      const double tip = std::abs(hi[along]) >= std::abs(lo[along]) ? hi[along] : lo[along];
      // On a finger shorter than FINGER_PAD_LENGTH the band covers the full length, and every
      // vertex counts.
      const double band = std::min(hi[along] - lo[along], core::FINGER_PAD_LENGTH);
      Vec3 sum{0, 0, 0};
      int count = 0;
      for (const auto& vert : v)
        if (std::abs(vert[along] - tip) <= band) sum = detail::add(sum, vert), ++count;
      if (count > 0) {
        const Vec3 mean{sum[0] / count, sum[1] / count, sum[2] / count};
        return detail::add(p, detail::mul(r, mean));
      }
    }
  }
  return detail::add(p, detail::mul(r, detail::vec(b.body_com.at(x))));
}

}  // namespace

// Returns +1 if a growing coordinate moves this finger toward the mean contact point of the
// others, and -1 if it moves away. With an axis along +y and the others 0.04 further along y, the
// answer is +1. A lone finger has nothing to close against and gets -1, as does an axis at right
// angles to the others.
double finger_closing(const ModelBuilder& b, int j, const IndexList& finger_joints) {
  std::vector<int> others;
  for (int k : finger_joints)
    if (k != j) others.push_back(b.joint_child.at(k));
  if (others.empty()) return -1.0;
  const int c = b.joint_child.at(j);
  const Mat3 rb = detail::quat_to_mat(b.body_q.at(c).q);
  const Mat3 rc = detail::quat_to_mat(b.joint_X_c.at(j).q);
  const Vec3 axis = detail::mul(detail::mul(rb, rc), detail::vec(b.joint_axis.at(b.joint_qd_start.at(j))));
  Vec3 mean{0, 0, 0};
  for (int x : others) mean = detail::add(mean, contact_point(b, x, finger_joints));
  for (auto& m : mean) m /= double(others.size());
  const Vec3 toward = detail::sub(mean, contact_point(b, c, finger_joints));
  return detail::dot(axis, toward) > 0 ? 1.0 : -1.0;
}

// Only an authored, positive value counts. A missing stage, prim or attribute, or an exception
// while reading, gives an empty result, so the caller needs no error handling.
std::optional<double> usd_max_velocity(const usd::Stage* stage, const std::string& label,
                                       bool revolute) {
  std::optional<double> value;
  try {
    if (!stage) return std::nullopt;
    const usd::Prim prim = stage->get_prim_at_path(label);
    if (!prim.is_valid()) return std::nullopt;
    const usd::Attribute attr = prim.get_attribute("physxJoint:maxJointVelocity");
    if (!attr.is_valid() || !attr.has_authored_value()) return std::nullopt;
    value = attr.get<double>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value || !(*value > 0)) return std::nullopt;
  // USD states angular velocity in degrees per second and the result is in radians, so 180 becomes
  // about 3.14. Linear values pass unchanged.
  return *value * (revolute ? M_PI / 180.0 : 1.0);
}

namespace {

// A value that comes only from the schema's fallback is not reported, since it says nothing about
// this robot.
std::optional<double> authored_usd_number(const usd::Stage& stage, const std::string& path,
                                          const char* name) {
  const usd::Prim prim = stage.get_prim_at_path(path);
  if (!prim.is_valid()) return std::nullopt;
  const usd::Attribute attr = prim.get_attribute(name);
  if (!attr.is_valid() || !attr.has_authored_value()) return std::nullopt;
  return attr.get<double>();
}

// Both bounds are exclusive. Zero and values of 100000 or more are treated as no usable figure.
bool in_effort_range(double v) { return v > 0 && v < 100000.0; }

}  // namespace

// Sets up the drives of the gripper's finger joints and returns force and stiffness per driven
// joint, plus the factor by which each was scaled. js and qd_idx run in parallel. With a
// calibration row the force and the limit come from it, and without one they come from the
// imported efforts, a declared USD value or the engine constant.
GripperDrives gripper_drives(ModelBuilder& b, const IndexList& js, const IndexList& qd_idx,
                             const IndexSet& wheel_dofs, const Json* cal, const MimicMap* followers_in,
                             const usd::Stage* stage) {
  static const MimicMap kNoFollowers;
  const MimicMap& followers = followers_in ? *followers_in : kNoFollowers;
  // allf holds the finger joints that are not wheels, and fing those among them that follow no
  // other joint. Drives are given to fing, while followers are released and share in the pads.
  std::vector<std::pair<size_t, int>> allf, fing;
  if (core::GRASP_PHYSICS)
    for (size_t k = 0; k < qd_idx.size(); ++k)
      if (!wheel_dofs.count(qd_idx[k]) && is_finger(b, js.at(k))) allf.emplace_back(k, qd_idx[k]);
  for (const auto& p : allf)
    if (!followers.count(p.second)) fing.push_back(p);
  GripperDrives result;
  for (const auto& [k, d] : fing) {
    // A leader also has to supply the force of the fingers that follow it. One follower with
    // multiplier -1 gives 1 + 1 = 2, so force and gains double.
    double m = 1.0;
    for (const auto& [f, lead] : followers)
      if (lead.first == d &&
          std::any_of(allf.begin(), allf.end(), [&](const auto& p) { return p.second == f; }))
        m += std::abs(lead.second);
    result.mults[d] = m;
  }
  // Returns before anything is written, so a robot without fingers keeps its builder values.
  if (fing.empty()) return {};

  double force = core::GRIPPER_FORCE;
  {
    std::optional<double> authored;
    for (const auto& [k, d] : fing) {
      const double v = b.joint_effort_limit.at(d);
      if (in_effort_range(v)) authored = std::max(authored.value_or(v), v);
    }
    // Here the highest plausible imported effort is used, but held between GRIPPER_FORCE and
    // GRIPPER_FORCE_MAX, so a weak import cannot push the force below the engine's default.
    if (authored) force = std::min(std::max(*authored, core::GRIPPER_FORCE), core::GRIPPER_FORCE_MAX);
  }
  if (!cal && stage) {
    std::optional<double> declared;
    for (const auto& [k, d] : fing)
      for (const char* name : {"urdf:limit:effort", "drive:linear:physics:maxForce"}) {
        const auto v = authored_usd_number(*stage, b.joint_label.at(js.at(k)), name);
        // Among declared values the lowest wins, because the weakest finger bounds the grip. The
        // result replaces the estimate above and may lie below GRIPPER_FORCE.
        if (v && in_effort_range(*v)) declared = std::min(declared.value_or(*v), *v);
      }
    if (declared) force = std::min(*declared, core::GRIPPER_FORCE_MAX);
  }
  // The limit is what the drive may reach and the force what it works with. With a range [10, 40]
  // and a default of 25, the force is 25 and the limit 40. Without a range the two are equal.
  double limit = force;
  if (cal) {
    const Json& sp = detail::object_or_empty(*cal, "spec");
    const Json& df = detail::object_or_empty(*cal, "default");
    const Json range = sp.contains("force_n") ? sp.at("force_n") : Json(nullptr);
    const double x = df.contains("force_n") ? detail::to_number(df.at("force_n")) : force;
    force = clamp_spec(x, range);
    limit = (range.is_array() && !range.empty()) ? detail::to_number(range.at(1)) : force;
  }
  double ke = core::GRIPPER_KE;
  for (const auto& [k, d] : fing) ke = std::max(ke, double(b.joint_target_ke.at(d)));
  double kd0 = 0;
  if (cal) {
    double m_min = std::numeric_limits<double>::infinity();
    for (const auto& [k, d] : fing)
      m_min = std::min(m_min, double(b.body_mass.at(b.joint_child.at(js.at(k)))) +
                                  double(b.joint_armature.at(d)));
    // A mass m on a spring ke swings at sqrt(ke/m), so this is the stiffness at which frequency
    // times time step reaches ART_STABLE_WDT. If the ratio were 100 per second, 0.05 kg would
    // allow 500. The lightest finger sets the bound for the others.
    const double bound = m_min * std::pow(core::ART_STABLE_WDT / core::MJ_DT, 2);
    // Limits a high imported stiffness to the bound, but not below GRIPPER_KE.
    ke = std::min(ke, std::max(bound, core::GRIPPER_KE));
    kd0 = core::GRIPPER_KD_RATIO * ke;
    // Imported damping is accepted up to the critical value for the lightest finger.
    for (const auto& [k, d] : fing)
      kd0 = std::max(kd0, std::min(double(b.joint_target_kd.at(d)), 2.0 * std::sqrt(ke * m_min)));
  } else {
    kd0 = core::GRIPPER_KD_RATIO * ke;
    for (const auto& [k, d] : fing) kd0 = std::max(kd0, double(b.joint_target_kd.at(d)));
  }
  static const Json kEmpty = Json::object();
  const Json& drive = cal ? detail::object_or_empty(*cal, "drive") : kEmpty;
  // A stiffness in the row replaces the computed one and is not held to the bound. The row's kd is
  // read only together with its ke.
  if (const Json* dke = detail::find_value(drive, "ke")) {
    ke = detail::to_number(*dke);
    if (drive.contains("kd")) kd0 = detail::to_number(drive.at("kd"));
  }
  // Has to come before the next loop, which adds the armature to the moving mass.
  if (const Json* arm = detail::find_value(drive, "armature"))
    for (const auto& [k, d] : fing) b.joint_armature.at(d) = float(detail::to_number(*arm));
  for (const auto& [k, d] : fing) {
    const double m = double(b.body_mass.at(b.joint_child.at(js.at(k)))) + double(b.joint_armature.at(d));
    const double mu = result.mults.at(d);
    b.joint_target_mode.at(d) = int(rirura::JointTargetMode::POSITION);
    b.joint_target_ke.at(d) = float(ke * mu);
    // Damping is at least critical for this finger's own mass: ke 1000 and 0.1 kg give 2*sqrt(100)
    // = 20. The floor of 0.001 keeps a massless body from losing its damping, and the multiplier
    // scales stiffness and damping alike.
    b.joint_target_kd.at(d) = float(std::max(kd0, 2.0 * std::sqrt(ke * std::max(m, 0.001))) * mu);
    b.joint_effort_limit.at(d) = float(limit * mu);
    result.out[d] = {force * mu, ke * mu};
  }
  for (const auto& [k, d] : allf)
    if (followers.count(d)) make_passive(b, d);
  // Built from allf, so the bodies of followers get pads too, although their joints have no drive.
  FingerBodies bodies;
  for (const auto& [k, d] : allf) bodies[b.joint_child.at(js.at(k))] = js.at(k);
  finger_pads(b, bodies);
  return result;
}

void finger_pads(ModelBuilder& b, const FingerBodies& bodies) {
  // Runs first, so that the loop below also visits the boxes it adds.
  add_pad_boxes(b, bodies);
  for (int si = 0; si < b.shape_count(); ++si) {
    if (!bodies.count(b.shape_body[si]) || !(b.shape_flags[si] & int(rirura::ShapeFlags::COLLIDE_SHAPES)))
      continue;
    b.shape_material_mu_torsional[si] =
        float(std::max(double(b.shape_material_mu_torsional[si]), core::FINGER_PAD_TORSION));
    set_shape_attr(b, "mujoco:condim", si,
                   rirura::AttributeValue::number(double(core::FINGER_PAD_CONDIM), true));
  }
}

// Adds a thin invisible box to the inner face of a finger whose single mesh collider offers no
// flat contact, and returns the new shape indices. Bodies are passed over if they have no
// colliders, a box already, a generated collider or no mesh vertices. With GRIPPER_CALIBRATION on,
// several colliders also rule a body out.
std::vector<int> add_pad_boxes(ModelBuilder& b, const FingerBodies& bodies) {
  std::vector<int> added;
  IndexList finger_joints;
  for (const auto& [body, joint] : bodies) finger_joints.push_back(joint);
  for (const auto& [bi, j] : bodies) {
    std::vector<int> cols;
    for (int si = 0; si < b.shape_count(); ++si)
      if (b.shape_body[si] == bi && (b.shape_flags[si] & int(rirura::ShapeFlags::COLLIDE_SHAPES)))
        cols.push_back(si);
    if (cols.empty()) continue;
    if (std::any_of(cols.begin(), cols.end(),
                    [&](int si) { return b.shape_type[si] == int(rirura::GeoType::BOX); }))
      continue;
    if (std::any_of(cols.begin(), cols.end(), [&](int si) {
          return b.shape_label[si].find("_yarvel_collision") != std::string::npos;
        }))
      continue;
    if (core::GRIPPER_CALIBRATION && cols.size() > 1) continue;
    std::vector<Vec3> v;
    for (int si : cols)
      if (auto verts = finger_vertices(b, si)) v.insert(v.end(), verts->begin(), verts->end());
    if (v.empty()) continue;
    const Mat3 rc = detail::quat_to_mat(b.joint_X_c.at(j).q);
    const Vec3 a = detail::vec(b.joint_axis.at(b.joint_qd_start.at(j)));
    // Sign and axis together give the direction toward the opposite fingers, expressed in the
    // body's frame like the vertices.
    const double sign = finger_closing(b, j, finger_joints);
    Vec3 inward = detail::mul(rc, a);
    for (auto& c : inward) c *= sign;
    const int k = largest_component(inward);
    Vec3 d{0, 0, 0};
    // The box is aligned with the body's axes, so the direction snaps to its dominant axis: (0.1,
    // -0.99, 0) becomes (0, -1, 0).
    d[k] = inward[k] > 0 ? 1.0 : (inward[k] < 0 ? -1.0 : 0.0);
    Vec3 lo = v[0], hi = v[0];
    for (const auto& vert : v)
      for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], vert[i]), hi[i] = std::max(hi[i], vert[i]);
    const Vec3 ext = detail::sub(hi, lo);
    int others[2], n = 0;
    for (int i = 0; i < 3; ++i)
      if (i != k) others[n++] = i;
    // Of the two remaining axes the longer is the finger's length and the other its width.
    const int lng = ext[others[1]] > ext[others[0]] ? others[1] : others[0];
    const int wid = lng == others[0] ? others[1] : others[0];
    const double tip = std::abs(hi[lng]) >= std::abs(lo[lng]) ? hi[lng] : lo[lng];
    // The farthest reach of the collider in the closing direction, which is where its inner
    // surface lies.
    double inner = -std::numeric_limits<double>::infinity();
    for (const auto& vert : v) inner = std::max(inner, detail::dot(vert, d));
    const double length = ext[lng] < core::FINGER_PAD_LENGTH ? ext[lng] : core::FINGER_PAD_LENGTH;
    Vec3 c{0, 0, 0}, h{0, 0, 0};
    // Set back by half the thickness, so the pad's face is flush with the finger and does not
    // narrow the gap. If the inner surface were at 0.01 and the pad 0.004 thick, the centre would
    // be at 0.008.
    c[k] = (inner - core::FINGER_PAD_THICKNESS / 2) * d[k];
    // Moves from the tip back toward the body: a tip at 0.05 and a length of 0.02 put the centre
    // at 0.04.
    c[lng] = tip - (tip > 0 ? 1.0 : (tip < 0 ? -1.0 : 0.0)) * length / 2;
    c[wid] = (hi[wid] + lo[wid]) / 2;
    h[k] = core::FINGER_PAD_THICKNESS / 2;
    h[lng] = length / 2;
    h[wid] = ext[wid] / 2;
    if (!pad_follows_visual(b, bi, c, h, d)) continue;
    const int ref = cols.front();
    rirura::ShapeConfig cfg;
    // The pad takes its material and collision group from the first collider, so contacts behave
    // as before apart from the shape.
    cfg.mu = b.shape_material_mu[ref];
    cfg.ke = b.shape_material_ke[ref];
    cfg.kd = b.shape_material_kd[ref];
    cfg.kf = b.shape_material_kf[ref];
    cfg.collision_group = b.shape_collision_group[ref];
    cfg.is_visible = false;
    rirura::ShapeOptions options;
    options.xform = rz::transformf(rz::vec3f(float(c[0]), float(c[1]), float(c[2])), rz::quatf::identity());
    options.cfg = cfg;
    options.label = b.shape_label[ref] + "_pad";
    const int si = b.add_shape_box(bi, float(h[0]), float(h[1]), float(h[2]), options);
    // The pad must not collide with its own robot, or the jaws would push on each other when they
    // close. Shapes without a body, and those of other robots, can still touch it.
    const IndexSet robot = robot_bodies_of(b, bi);
    for (int s = 0; s < b.shape_count(); ++s)
      if (s != si && b.shape_body[s] >= 0 && robot.count(b.shape_body[s]))
        b.add_shape_collision_filter_pair(si, s);
    added.push_back(si);
  }
  return added;
}

namespace {

// Distance from p to the triangle (a, b, c) (Ericson, Real-Time Collision Detection 5.1.5).
double point_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  using detail::add;
  using detail::dot;
  using detail::sub;
  auto scale = [](const Vec3& v, double s) { return Vec3{v[0] * s, v[1] * s, v[2] * s}; };
  const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  Vec3 closest;
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  const Vec3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  const Vec3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
  // The corner and edge regions are tested before the face, so the last branch is left with points
  // that project inside the triangle. A triangle shrunk to one point ends here, as its edge
  // products are zero.
  if (d1 <= 0 && d2 <= 0) {
    closest = a;
  } else if (d3 >= 0 && d4 <= d3) {
    closest = b;
  } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    // d1 - d3 is the squared length of ab, so the quotient is the fraction along the edge. For an
    // edge of length 2 and a projection 0.5 from a, d1 is 1 and d3 is -3, which gives 0.25.
    closest = add(a, scale(ab, d1 / (d1 - d3)));
  } else if (d6 >= 0 && d5 <= d6) {
    closest = c;
  } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    closest = add(a, scale(ac, d2 / (d2 - d6)));
  } else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    closest = add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  } else {
    const double denom = 1.0 / (va + vb + vc);
    closest = add(a, add(scale(ab, vb * denom), scale(ac, vc * denom)));
  }
  const Vec3 diff = sub(p, closest);
  return std::sqrt(dot(diff, diff));
}

}  // namespace

// Checks a planned pad against what the finger looks like. Nine points on its inner face, in a
// grid of three by three, must each lie within FINGER_PAD_THICKNESS of a visible triangle. This
// turns down pads that would hang in the air beside a curved or tapered finger. The inward vector
// has to be a unit vector along one body axis.
bool pad_follows_visual(const ModelBuilder& b, int body, const Vec3& center, const Vec3& half,
                        const Vec3& inward) {
  std::vector<std::array<Vec3, 3>> triangles;
  for (int si = 0; si < b.shape_count(); ++si) {
    if (b.shape_body[si] != body || !(b.shape_flags[si] & int(rirura::ShapeFlags::VISIBLE))) continue;
    const auto vertices = finger_vertices(b, si);
    const auto* mesh = mesh_of(b, si);
    if (!vertices || !mesh) continue;
    const auto& idx = mesh->indices();
    if (idx.size() % 3) throw InvalidValue("mesh indices are not a multiple of three");
    for (size_t t = 0; t + 2 < idx.size(); t += 3)
      triangles.push_back({vertices->at(size_t(idx[t])), vertices->at(size_t(idx[t + 1])),
                           vertices->at(size_t(idx[t + 2]))});
  }
  // Without a visible mesh there is nothing to compare with, and the pad is refused.
  if (triangles.empty()) return false;
  const int axis = largest_component(inward);
  int along[2], n = 0;
  for (int i = 0; i < 3; ++i)
    if (i != axis) along[n++] = i;
  for (double a : {-1.0, 0.0, 1.0})
    for (double z : {-1.0, 0.0, 1.0}) {
      // Starts at the middle of the inner face. The two lines after it shift the point to the
      // edges, or leave it central when the factor is 0.
      Vec3 point{center[0] + inward[0] * half[axis], center[1] + inward[1] * half[axis],
                 center[2] + inward[2] * half[axis]};
      point[along[0]] += half[along[0]] * a;
      point[along[1]] += half[along[1]] * z;
      double best = std::numeric_limits<double>::infinity();
      for (const auto& t : triangles) best = std::min(best, point_triangle_distance(point, t[0], t[1], t[2]));
      if (best > core::FINGER_PAD_THICKNESS) return false;
    }
  return true;
}

// Collects the bodies joined to the given one by climbing to the root and then walking down
// through its children. A body without joints yields a set that holds only itself.
IndexSet robot_bodies_of(const ModelBuilder& b, int body) {
  std::map<int, int> parent;
  for (int j = 0; j < b.joint_count(); ++j) parent[b.joint_child[j]] = b.joint_parent[j];
  int root = body;
  IndexSet visited{root};
  // A negative parent is the world, where the climb ends, so robots that share only the world stay
  // separate. The visited set breaks out of closed loops.
  for (auto it = parent.find(root); it != parent.end() && it->second >= 0; it = parent.find(root)) {
    if (!visited.insert(it->second).second) break;
    root = it->second;
  }
  std::map<int, IndexList> kids;
  for (int j = 0; j < b.joint_count(); ++j) kids[b.joint_parent[j]].push_back(b.joint_child[j]);
  IndexSet out;
  IndexList stack{root};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    // A body can be reached by more than one joint. Skipping those already collected keeps the
    // walk finite.
    if (!out.insert(n).second) continue;
    for (int kid : kids[n]) stack.push_back(kid);
  }
  return out;
}

}  // namespace yarvel::engine::robots
