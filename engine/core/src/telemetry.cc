/*
 * Keeps fixed arrays of contacts, joint torques, robot summaries and object summaries, and
 * refreshes them from the simulation state. The constructor sizes the arrays and works out which
 * bodies are feet, hands, grippers or objects; info publishes addresses and layout; set takes the
 * switch and the commanded values; fill rewrites the arrays in place. Contacts come from MuJoCo or
 * are rebuilt from a contact set, and both routes yield the same ContactRows. Within fill the
 * order matters: contacts and torques are written first because the summaries read them.
 */
#include "core/telemetry.h"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "common/regex.h"
#include "core/command_errors.h"
#include "core/engine_constants.h"
#include "core/quaternion.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/control.h"
#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/state.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "robots/fingers.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

using Json = Telemetry::Json;
using common::python_float;
using common::python_int;
using common::truthy;

// Returns a reference into the record, so the record must outlive the result. A value that is not
// an object and a missing key raise different errors.
const Json& required(const Json& record, const char* key) {
  if (!record.is_object()) throw WrongArgument(std::string("a record with '") + key + "' was expected");
  auto it = record.find(key);
  if (it == record.end()) throw MissingKey(key);
  return *it;
}

// A record's list under `key`; empty when missing or not set.
Json list_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && truthy(*it) ? *it : Json::array();
}

// The first two entries of a [first, end) pair.
std::pair<int, int> range_of(const Json& record, const char* key) {
  // Entries after the second are ignored, but fewer than two are an error.
  const Json& pair = required(record, key);
  if (!pair.is_array() || pair.size() < 2)
    throw InvalidRequest(std::string("'") + key + "' must hold two indices");
  return {int(python_int(pair[0])), int(python_int(pair[1]))};
}

// The telemetry array allocator: zeros on DEV, at least one element.
template <class T>
rz::array<T> telemetry_array(int64_t n) {
  // The minimum of one element gives even an empty scene a real buffer behind the address that
  // info reports.
  return rz::zeros<T>({std::max<int64_t>(n, 1)}, &rz::get_device(DEV));
}

// The order is the column order that fill writes, row[0] to row[15]; moving a name without moving
// its column would mislabel the data for readers of info.
const char* const kRobotFields[TEL_ROBOT_W] = {
    "base_vx", "base_vy", "base_wz",           "height", "roll",       "pitch",
    "cmd_vx",  "cmd_vy",  "cmd_wz",            "n_feet_in_contact", "n_feet", "slip_speed",
    "fallen",  "energy_rate", "remote_latency_ms", "policy_rate_hz"};
// The last two columns are spare: fill leaves them at their initial zero.
const char* const kObjectFields[TEL_OBJECT_W] = {"x", "y", "z", "lifted", "in_grasp", "speed",
                                                 "0", "0"};

// Column 6 of every contact row marks it empty.
void mark_rows_empty(float* rows, int from) {
  // The column is otherwise a force of at least 0, so -1 cannot be confused with a real contact.
  // Rows before from are left alone.
  for (int r = from; r < TEL_CONTACTS; ++r) rows[r * TEL_CONTACT_W + 6] = -1.0f;
}

using Vec3 = std::array<double, 3>;

// The matrix is stored row by row, so this takes a vector from body axes to world axes.
Vec3 rotate(const Mat3f& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// For a rotation the transpose is the inverse, so this takes a world vector into body axes.
Vec3 rotate_transposed(const Mat3f& m, const Vec3& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

Mat3f rotation_of(const rz::transformf& t) { return _quat_to_mat(t.q.x, t.q.y, t.q.z, t.q.w); }

}  // namespace

// Keeps pointers to the builder, model and solver, so they must outlive this object. The lookup
// tables built here are not refreshed later; a changed model needs a new Telemetry.
Telemetry::Telemetry(const rirura::ModelBuilder& builder_, const rirura::Model& model_,
                     const Json& robot_records, const Json& object_records,
                     const std::string& solver_name, const rirura::SolverMuJoCo* mj_solver,
                     double floor_z_)
    : builder(&builder_), model(&model_), mj(mj_solver), mujoco(solver_name == "mujoco") {
  const int nb = model_.body_count;
  const int nd = model_.joint_dof_count;
  const int64_t R = robot_records.is_array() ? int64_t(robot_records.size()) : 0;
  const int64_t O = object_records.is_array() ? int64_t(object_records.size()) : 0;

  contacts = telemetry_array<float>(TEL_CONTACTS * TEL_CONTACT_W);
  contact_count = telemetry_array<int32_t>(1);
  joint_torque = telemetry_array<float>(nd);
  robot_summary = telemetry_array<float>(std::max<int64_t>(R, 1) * TEL_ROBOT_W);
  object_summary = telemetry_array<float>(std::max<int64_t>(O, 1) * TEL_OBJECT_W);
  mark_rows_empty(contacts.data(), 0);
  floor_z = floor_z_;

  // One extra entry of -1 stands for the world. A missing shape or body can then be sent to the
  // last slot instead of needing its own branch; body_root, is_robot and grasp_groups get the same
  // extra slot.
  shape_body.assign(builder_.shape_body.begin(), builder_.shape_body.end());
  shape_body.push_back(-1);
  body_root.resize(size_t(nb) + 1);
  // A body is its own root unless an object claims it. The next loop points all bodies of an
  // object at its first one, so with bodies [4, 5, 6] a contact on 6 is reported under 4.
  for (int b = 0; b < nb; ++b) body_root[size_t(b)] = b;
  body_root[size_t(nb)] = -1;
  is_robot.assign(size_t(nb) + 1, false);
  grasp_groups.assign(size_t(nb) + 1, -1);

  for (int64_t k = 0; k < O; ++k) {
    const Json bodies = list_or_empty(object_records[size_t(k)], "bodies");
    if (bodies.empty()) continue;
    const int64_t root = python_int(bodies[0]);
    for (const Json& item : bodies) {
      const int64_t x = python_int(item);
      if (0 <= x && x < nb) body_root[size_t(x)] = root;
    }
  }

  // A body that never appears as a joint's parent is the end of a chain, which helps to identify
  // feet and hands.
  const std::set<int> parents(builder_.joint_parent.begin(), builder_.joint_parent.end());
  const std::vector<float> mass = model_.body_mass.numpy();
  const std::vector<float> lo = model_.joint_limit_lower.numpy();
  const std::vector<float> hi = model_.joint_limit_upper.numpy();
  for (int64_t i = 0; i < R; ++i) {
    const Json& r = robot_records[size_t(i)];
    const auto [b0, b1] = range_of(r, "bodies");
    const auto [d0, d1] = range_of(r, "dofs");
    for (int b = std::max(b0, 0); b < std::min(b1, nb); ++b) is_robot[size_t(b)] = true;

    std::vector<std::string> names;
    for (const Json& n : list_or_empty(r, "links")) names.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    std::set<int> leaves;
    // Leaves are stored relative to the robot's first body because the link names are numbered
    // that way too; shift later adds b0 back.
    for (int k = b0; k < b1; ++k)
      if (!parents.count(k)) leaves.insert(k - b0);
    const LinkGroups groups = _link_groups(names, leaves);
    auto shift = [b0](const std::vector<int>& v) {
      std::vector<int64_t> out;
      for (int x : v) out.push_back(int64_t(x) + b0);
      return out;
    };
    const std::vector<int64_t> feet = shift(groups.feet);
    std::vector<int64_t> hands = shift(groups.hands);
    // A negative group index means not found and must stay -1; adding b0 to it would point at some
    // other body.
    const int64_t head = groups.head >= 0 ? groups.head + b0 : -1;
    const int64_t base = groups.base >= 0 ? groups.base + b0 : -1;

    const Json jn = list_or_empty(r, "joint_names");
    const Json qdi = list_or_empty(r, "qd_index");
    const Json qi = list_or_empty(r, "q_index");

    std::vector<int> jaws;
    std::set<int64_t> jaw_dofs;
    for (int j = 0; j < builder_.joint_count(); ++j) {
      const int child = builder_.joint_child[size_t(j)];
      // Finger joints are searched for across the whole builder, so the child range check keeps
      // another robot's fingers out.
      if (robots::is_finger(builder_, j) && b0 <= child && child < b1) {
        jaws.push_back(j);
        jaw_dofs.insert(builder_.joint_qd_start[size_t(j)]);
      }
    }
    // Grasp bodies are the listed ones plus the finger bodies. They are marked with the robot's
    // index, which lets the grasp test tell the robots apart.
    std::set<int64_t> grasp;
    for (const Json& g : list_or_empty(r, "grasp_bodies")) grasp.insert(python_int(g));
    for (int j : jaws) grasp.insert(builder_.joint_child[size_t(j)]);
    for (int64_t bi : grasp)
      if (b0 <= bi && bi < b1) grasp_groups[size_t(bi)] = i;
    // Finger bodies may already be in the hand group; sorting first is what lets unique remove all
    // duplicates.
    for (int j : jaws) hands.push_back(builder_.joint_child[size_t(j)]);
    std::sort(hands.begin(), hands.end());
    hands.erase(std::unique(hands.begin(), hands.end()), hands.end());

    const Json gripper = r.contains("gripper") ? r["gripper"] : Json();
    // An explicit, non-empty joint list from the gripper record overrides detection; null here
    // means that names and finger dofs decide.
    const Json listed =
        gripper.is_object() && gripper.contains("joints") && gripper["joints"].is_array() &&
                !gripper["joints"].empty()
            ? gripper["joints"]
            : Json();
    // Holds positions in the parallel name and index lists, not dof numbers. With qd_index [6, 7,
    // 8], a match on the third name stores 2, and the dof is looked up later as 8.
    std::vector<size_t> grip;
    for (size_t k = 0; k < jn.size() && k < qdi.size(); ++k) {
      if (!listed.is_null()) {
        if (std::find(listed.begin(), listed.end(), jn[k]) != listed.end()) grip.push_back(k);
      } else {
        if (!jn[k].is_string()) throw WrongArgument("expected string or bytes-like object");
        if (common::regex_search(_GRIPPER_RE, jn[k].get<std::string>()) ||
            jaw_dofs.count(python_int(qdi[k])))
          grip.push_back(k);
      }
    }

    auto limits = [&](int64_t d) {
      return Json::array({double(lo.at(size_t(d))), double(hi.at(size_t(d)))});
    };
    Json links = Json::object();
    links["feet"] = feet;
    links["hands"] = hands;
    links["head"] = head;
    links["base"] = base;
    Json rec = Json::object();
    rec["links"] = links;
    rec["gripper_joints"] = Json::array();
    rec["gripper_q"] = Json::array();
    rec["gripper_limits"] = Json::array();
    for (size_t k : grip) {
      rec["gripper_joints"].push_back(python_int(qdi[k]));
      // q_index may be shorter than the name list, in which case gripper_q ends up shorter than
      // gripper_joints.
      if (k < qi.size()) rec["gripper_q"].push_back(python_int(qi[k]));
      rec["gripper_limits"].push_back(limits(python_int(qdi[k])));
    }
    rec["joint_limits"] = Json::array();
    // Follows the order of qd_index, so entry k belongs to joint name k, not to dof k.
    for (const Json& d : qdi) rec["joint_limits"].push_back(limits(python_int(d)));
    double m = 0.0;
    for (int b = b0; b < b1; ++b) m += double(mass.at(size_t(b)));
    rec["mass"] = m;
    layout.push_back(std::move(rec));

    TelemetryRobot t;
    t.b0 = b0;
    // Without a recognised base link the first body stands in, since fill needs some body to
    // measure; the published layout still shows -1.
    t.base = int(base >= 0 ? base : b0);
    t.d0 = d0;
    t.d1 = d1;
    t.floating = r.contains("floating") && truthy(r["floating"]);
    t.feet = feet;
    t.n_feet = int(feet.size());
    robots.push_back(std::move(t));
  }

  for (int64_t k = 0; k < O; ++k) {
    // Stricter than the first object loop: an object without bodies raises an error here, because
    // its summary row needs a root body.
    const Json& bodies = required(object_records[size_t(k)], "bodies");
    if (!bodies.is_array() || bodies.empty()) throw MissingKey("0");
    const int64_t root = python_int(bodies[0]);
    objects.push_back(root);
    std::vector<int> list;
    for (const Json& b : bodies) list.push_back(int(python_int(b)));
    // Collected once per object so that fill only has to transform it to find the lowest point.
    object_geometry[root] = _telemetry_geometry(builder_, list);
  }

  if (mujoco && mj_solver != nullptr) {
    const auto& conv = mj_solver->conversion();
    geom_shape.assign(conv.mjc_geom_to_rirura_shape.begin(), conv.mjc_geom_to_rirura_shape.end());
    const auto& dof_map = conv.mjc_dof_to_rirura_dof;
    // Solver dofs with no counterpart have a negative entry and are skipped. The two lists stay
    // parallel: torque at mj_dofs[k] goes to nt_dofs[k].
    for (size_t d = 0; d < dof_map.size(); ++d)
      if (dof_map[d] >= 0) {
        mj_dofs.push_back(int64_t(d));
        nt_dofs.push_back(dof_map[d]);
      }
    pyramidal = mj_solver->mj_model()->opt.cone == mjCONE_PYRAMIDAL;
  } else {
    // Stiffness, damping and centres of mass are needed only to rebuild forces in _fs_contacts;
    // the MuJoCo route reads its forces from the solver.
    ke = model_.shape_material_ke.numpy();
    kd = model_.shape_material_kd.numpy();
    for (const rz::vec3f& c : model_.body_com.numpy()) com.push_back({c[0], c[1], c[2]});
  }
}

// Addresses are handed out as plain integers, so they are valid only while this object and its
// arrays live. Widths, counts and field names go along, which lets a reader find its way without
// fixed offsets.
Json Telemetry::info() const {
  auto addr = [](const rz::array_base& a) { return uint64_t(reinterpret_cast<uintptr_t>(a.ptr())); };
  Json out = Json::object();
  out["contacts_addr"] = addr(contacts);
  out["contact_count_addr"] = addr(contact_count);
  out["contact_max"] = TEL_CONTACTS;
  out["contact_width"] = TEL_CONTACT_W;
  out["joint_torque_addr"] = addr(joint_torque);
  out["joint_torque_count"] = model->joint_dof_count;
  out["robot_summary_addr"] = addr(robot_summary);
  out["robot_summary_width"] = TEL_ROBOT_W;
  out["object_summary_addr"] = addr(object_summary);
  out["object_summary_width"] = TEL_OBJECT_W;
  out["objects"] = objects.size();
  out["robots"] = layout;
  out["robot_summary_fields"] = Json(std::vector<std::string>(std::begin(kRobotFields), std::end(kRobotFields)));
  out["object_summary_fields"] = Json(std::vector<std::string>(std::begin(kObjectFields), std::end(kObjectFields)));
  return out;
}

// Each setting is optional and missing or null ones keep their value. A robot index outside the
// list changes nothing, yet the reply is still ok.
Json Telemetry::set(const Json& a) {
  if (a.is_object() && a.contains("on")) {
    on = truthy(a["on"]);
    if (!on) {
      // fill returns at once while off, so the last contacts would otherwise stay visible as if
      // they were current. The summaries keep their last values.
      contact_count.data()[0] = 0;
      mark_rows_empty(contacts.data(), 0);
    }
  }
  const int64_t i = a.is_object() && a.contains("robot") ? python_int(a["robot"]) : 0;
  if (!robots.empty() && 0 <= i && i < int64_t(robots.size())) {
    TelemetryRobot& r = robots[size_t(i)];
    if (a.contains("command") && !a["command"].is_null()) {
      const Json& c = a["command"];
      if (!c.is_array()) throw WrongArgument("'command' must be a list of numbers");
      std::vector<double> v;
      for (const Json& x : c) v.push_back(python_float(x));
      // A single number is spread over all three components: [0.5] becomes (0.5, 0.5, 0.5). Two
      // numbers are refused, and values after the third are ignored.
      if (v.size() == 1) v.assign(3, v[0]);
      if (v.size() < 3)
        throw InvalidRequest("could not broadcast input array from shape (" +
                             std::to_string(v.size()) + ",) into shape (3,)");
      // Written only after the whole list has been converted, so a bad entry leaves the previous
      // command intact.
      for (int k = 0; k < 3; ++k) r.cmd[size_t(k)] = float(v[size_t(k)]);
    }
    if (a.contains("latency_ms") && !a["latency_ms"].is_null()) r.latency = python_float(a["latency_ms"]);
    if (a.contains("policy_rate_hz") && !a["policy_rate_hz"].is_null())
      r.rate = python_float(a["policy_rate_hz"]);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["on"] = on;
  return out;
}

// Reads the first world only and keeps at most TEL_CONTACTS contacts. Throws when there is no
// solver data, which fill catches; no contacts gives an empty optional.
std::optional<ContactRows> Telemetry::_mj_contacts() const {
  if (mj == nullptr || mj->world_data_count() == 0)
    throw CommandError("the telemetry has no MuJoCo data");
  const mjData* d = mj->mj_data(0);
  const int n = std::min(TEL_CONTACTS, d->ncon);
  if (n <= 0) return std::nullopt;
  auto body_of_geom = [this](int g) {
    const int64_t s = g >= 0 && size_t(g) < geom_shape.size() ? geom_shape[size_t(g)] : -1;
    // The last entry of shape_body is the world marker, not a shape, hence the bound of size minus
    // one.
    return s >= 0 && size_t(s) < shape_body.size() - 1 ? shape_body[size_t(s)] : -1;
  };
  ContactRows rows;
  for (int i = 0; i < n; ++i) {
    const mjContact& c = d->contact[i];
    rows.pos.push_back({float(c.pos[0]), float(c.pos[1]), float(c.pos[2])});
    // The first three values of the contact frame are its normal, which points from geom1 to
    // geom2.
    rows.nrm.push_back({float(c.frame[0]), float(c.frame[1]), float(c.frame[2])});
    double f = 0.0;
    const int a = c.efc_address;
    // A negative address means the contact produced no constraint, so its force stays 0.
    if (d->nefc > 0 && a >= 0) {
      // A pyramidal cone spreads the normal force over 2 * (dim - 1) edges, so they are summed:
      // dim 3 gives 4 rows. A frictionless contact (dim 1) would give 0, hence the minimum of 1.
      // Otherwise the first row alone is the normal force.
      const int k = pyramidal ? std::max(1, 2 * (c.dim - 1)) : 1;
      for (int r = a; r < a + k && r < d->nefc; ++r) f += d->efc_force[r];
    }
    rows.force.push_back(f);
    rows.ba.push_back(body_of_geom(c.geom1));
    rows.bb.push_back(body_of_geom(c.geom2));
  }
  return rows;
}

// This contact set is read without forces, so a spring and damper estimate is made from the
// overlap and approach speed of the two surfaces.
std::optional<ContactRows> Telemetry::_fs_contacts(const rirura::Contacts* ct,
                                                   std::span<const rz::transformf> bq,
                                                   std::span<const rz::spatial_vectorf> bqd) const {
  if (ct == nullptr) throw CommandError("there is no contact set to read");
  const int count = ct->rigid_contact_count.numpy().at(0);
  const int n = std::min(TEL_CONTACTS, count);
  if (n <= 0) return std::nullopt;
  auto head = [n](const auto& a) {
    auto v = a.numpy();
    v.resize(size_t(n));
    return v;
  };
  const auto s0 = head(ct->rigid_contact_shape0), s1 = head(ct->rigid_contact_shape1);
  const auto N = head(ct->rigid_contact_normal);
  const auto p0 = head(ct->rigid_contact_point0), p1 = head(ct->rigid_contact_point1);
  const auto m0 = head(ct->rigid_contact_margin0), m1 = head(ct->rigid_contact_margin1);
  ContactRows rows;
  for (int i = 0; i < n; ++i) {
    // A negative shape is redirected to the last slot, whose body is -1, so the point is taken as
    // already in world coordinates.
    const int64_t ba = shape_body.at(size_t(s0[i] >= 0 ? s0[i] : int(shape_body.size()) - 1));
    const int64_t bb = shape_body.at(size_t(s1[i] >= 0 ? s1[i] : int(shape_body.size()) - 1));
    const Vec3 n_ba = {-double(N[i][0]), -double(N[i][1]), -double(N[i][2])};
    // The world point and the point velocity of one side at its margin-adjusted point.
    auto side = [&](int64_t body, const rz::vec3f& p, double margin, double sign, Vec3& c, Vec3& vel) {
      Vec3 w = {p[0], p[1], p[2]};
      Mat3f R{};
      if (body >= 0) {
        const rz::transformf& t = bq[size_t(body)];
        R = rotation_of(t);
        const Vec3 r = rotate(R, w);
        w = {r[0] + t.p[0], r[1] + t.p[1], r[2] + t.p[2]};
      }
      // Each side's point is moved outward by its margin, with opposite signs for the two sides,
      // so the gap is measured between the surfaces and not between the stored points.
      for (int k = 0; k < 3; ++k) c[k] = w[k] + sign * margin * n_ba[k];
      vel = {0.0, 0.0, 0.0};
      if (body >= 0) {
        const rz::transformf& t = bq[size_t(body)];
        const rz::spatial_vectorf& v = bqd[size_t(body)];
        const auto& cm = com.at(size_t(body));
        const Vec3 xc = rotate(R, {cm[0], cm[1], cm[2]});
        // The lever arm starts at the centre of mass, not the body origin, because the linear part
        // of the body velocity refers to that point. The next step adds angular velocity cross
        // arm.
        const Vec3 r = {c[0] - (xc[0] + t.p[0]), c[1] - (xc[1] + t.p[1]), c[2] - (xc[2] + t.p[2])};
        vel = {v[0] + (v[4] * r[2] - v[5] * r[1]), v[1] + (v[5] * r[0] - v[3] * r[2]),
               v[2] + (v[3] * r[1] - v[4] * r[0])};
      }
    };
    Vec3 cA, cB, vA, vB;
    side(ba, p0[i], m0[i], -1.0, cA, vA);
    side(bb, p1[i], m1[i], +1.0, cB, vB);
    double g = 0.0, vn = 0.0;
    for (int k = 0; k < 3; ++k) {
      // A negative g is overlap. With the normal along +z, cA at z = 0.010 and cB at z = 0.005, g
      // is -0.005. A negative vn means the surfaces are closing.
      g += n_ba[k] * (cA[k] - cB[k]);
      vn += n_ba[k] * (vA[k] - vB[k]);
    }
    double kes = 0.0, kds = 0.0;
    int used = 0;
    for (int s : {s0[i], s1[i]})
      if (s >= 0) {
        kes += ke.at(size_t(s));
        kds += kd.at(size_t(s));
        ++used;
      }
    // Stiffness and damping are averaged over the sides that have a shape; the minimum avoids a
    // division by zero when neither does.
    used = std::max(used, 1);
    // With g = -0.005, a mean stiffness of 10000 and no closing speed, the force is 50. Separating
    // motion adds no damping, so it does not reduce the force.
    const double f = g < 0 ? -(g * kes / used + std::min(vn, 0.0) * kds / used) : 0.0;
    rows.pos.push_back({float(0.5 * (cA[0] + cB[0])), float(0.5 * (cA[1] + cB[1])),
                        float(0.5 * (cA[2] + cB[2]))});
    rows.nrm.push_back({N[i][0], N[i][1], N[i][2]});
    rows.force.push_back(f);
    rows.ba.push_back(ba);
    rows.bb.push_back(bb);
  }
  return rows;
}

// Runs once per refresh on the current state. The previous contents are overwritten in place, so
// the published addresses stay valid.
void Telemetry::fill(const rirura::State& state, const rirura::Control& ctl,
                     const rirura::Contacts* contact_set) {
  if (!on) return;
  const std::span<const rz::transformf> bq(state.body_q.data(), size_t(state.body_count()));
  const std::span<const rz::spatial_vectorf> bqd(state.body_qd.data(),
                                                 size_t(state.body_q.has_device() ? state.body_count() : 0));
  const float* qd = state.joint_qd.data();

  std::optional<ContactRows> got;
  try {
    got = mujoco ? _mj_contacts() : _fs_contacts(contact_set, bq, bqd);
  } catch (const std::exception& e) {
    // A failure costs only the contacts: the rest is still filled, with zero contacts. The flag
    // limits the log to one message instead of one per call.
    got.reset();
    if (!_warned) {
      _warned = true;
      engine_log::note("yarvel_engine", std::string("telemetry contacts skipped: ") + e.what());
    }
  }

  float* c = contacts.data();
  const size_t n = got ? got->size() : 0;
  std::vector<int64_t> owner(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t a = got->ba[i], b = got->bb[i];
    const bool ra = is_robot[size_t(a >= 0 ? a : int64_t(is_robot.size()) - 1)];
    const bool rb = is_robot[size_t(b >= 0 ? b : int64_t(is_robot.size()) - 1)];
    // A robot body is preferred as owner, then body a, then body b. When two robots touch, the
    // contact belongs to the one on side a alone.
    owner[i] = ra ? a : rb ? b : a >= 0 ? a : b;
    const int64_t root = body_root[size_t(owner[i] >= 0 ? owner[i] : int64_t(body_root.size()) - 1)];
    // Makes the stored normal point towards the owner. For a foot on side a and the ground on side
    // b, the normal from a to b is flipped and points up into the foot.
    const float sign = owner[i] == b ? 1.0f : -1.0f;
    float* row = c + i * TEL_CONTACT_W;
    for (int k = 0; k < 3; ++k) {
      row[k] = got->pos[i][size_t(k)];
      row[3 + k] = got->nrm[i][size_t(k)] * sign;
    }
    // Clamped at 0 because a negative value in this column marks an empty row.
    row[6] = float(std::max(got->force[i], 0.0));
    row[7] = float(root);
  }
  // Clears leftovers from a previous call that had more contacts.
  mark_rows_empty(c, int(n));
  contact_count.data()[0] = int32_t(n);

  float* jt = joint_torque.data();
  if (mujoco) {
    if (mj != nullptr) {
      const mjData* d = mj->mj_data(0);
      // Actuator forces are in the solver's dof order and are moved to the model's order here;
      // dofs without a mapping are not written.
      for (size_t k = 0; k < mj_dofs.size(); ++k) jt[nt_dofs[k]] = float(d->qfrc_actuator[mj_dofs[k]]);
    }
  } else if (ctl.joint_f.has_device()) {
    std::copy(ctl.joint_f.data(), ctl.joint_f.data() + ctl.joint_f.size(), jt);
  }

  float* rs = robot_summary.data();
  for (size_t i = 0; i < robots.size(); ++i) {
    const TelemetryRobot& r = robots[i];
    float* row = rs + i * TEL_ROBOT_W;
    const rz::transformf& q = bq[size_t(r.base)];
    const Mat3f rot = rotation_of(q);
    const rz::spatial_vectorf& vel = bqd[size_t(r.base)];
    // Velocities are turned into the base's own axes, so base_vx is forward speed along the robot,
    // whatever its heading in the world.
    const Vec3 v = rotate_transposed(rot, {vel[0], vel[1], vel[2]});
    const Vec3 w = rotate_transposed(rot, {vel[3], vel[4], vel[5]});
    row[0] = float(v[0]);
    row[1] = float(v[1]);
    row[2] = float(w[2]);
    row[3] = float(double(q.p[2]) - floor_z);
    // This is the world z component of the base's own z axis: 1 when upright, 0 when lying on its
    // side.
    const float up = rot[8];
    row[4] = std::atan2(rot[7], rot[8]);
    float s = -rot[6];
    // Rounding can push the value slightly past 1, for which asin would return NaN.
    s = s < 1.0f ? s : 1.0f;
    s = s > -1.0f ? s : -1.0f;
    row[5] = std::asin(s);
    for (int k = 0; k < 3; ++k) row[6 + k] = r.cmd[size_t(k)];
    int nf = 0;
    double slip = 0.0;
    if (n > 0 && r.n_feet != 0) {
      std::set<int64_t> distinct;
      int hits = 0;
      for (size_t k = 0; k < n; ++k) {
        if (std::find(r.feet.begin(), r.feet.end(), owner[k]) == r.feet.end()) continue;
        ++hits;
        distinct.insert(owner[k]);
        const rz::spatial_vectorf& fv = bqd[size_t(owner[k])];
        const float* fn = c + k * TEL_CONTACT_W + 3;
        // Removing the part of the velocity along the normal leaves the sliding part. The sign of
        // the normal does not matter, as it enters twice.
        const double dot = double(fv[0]) * fn[0] + double(fv[1]) * fn[1] + double(fv[2]) * fn[2];
        const double t0 = fv[0] - dot * fn[0], t1 = fv[1] - dot * fn[1], t2 = fv[2] - dot * fn[2];
        slip += std::sqrt(t0 * t0 + t1 * t1 + t2 * t2);
      }
      if (hits > 0) {
        // Feet are counted once, but slip is averaged over contacts: four contacts on one foot and
        // one on another give 2 feet and a mean of 5 speeds.
        nf = int(distinct.size());
        slip /= hits;
      }
    }
    row[9] = float(nf);
    row[10] = float(r.n_feet);
    row[11] = float(slip);
    // Below 0.5 the base is tilted by more than 60 degrees, since cos 60 is 0.5.
    row[12] = up < 0.5f ? 1.0f : 0.0f;
    double energy = 0.0;
    // Absolute values keep braking in one joint from cancelling work done in another.
    for (int j = r.d0; j < r.d1; ++j) energy += std::abs(double(jt[j]) * double(qd[j]));
    row[13] = float(energy);
    row[14] = float(r.latency);
    row[15] = float(r.rate);
  }

  if (objects.empty()) return;
  const size_t O = objects.size();
  std::vector<double> low(O), speed(O);
  float* os = object_summary.data();
  for (size_t k = 0; k < O; ++k) {
    const size_t body = size_t(objects[k]);
    const rz::transformf& p = bq[body];
    const rz::spatial_vectorf& v = bqd[body];
    speed[k] = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    const auto& geometry = object_geometry[objects[k]];
    // The lowest point of the geometry is used, so tilting an object on the table does not count
    // as lifting it as its origin's height would. Without geometry the origin has to do.
    low[k] = geometry.empty() ? double(p.p[2]) : *_telemetry_lowest_z(geometry, bq);
  }
  // The first call takes the current heights as resting heights. Later they can only go down, and
  // only for slow objects, so a fast dip does not lower the reference.
  if (!rest_z) {
    rest_z = low;
  } else {
    for (size_t k = 0; k < O; ++k)
      if (speed[k] < 0.05) (*rest_z)[k] = std::min((*rest_z)[k], low[k]);
  }
  for (size_t k = 0; k < O; ++k) {
    float* row = os + k * TEL_OBJECT_W;
    const rz::transformf& p = bq[size_t(objects[k])];
    row[0] = p.p[0];
    row[1] = p.p[1];
    row[2] = p.p[2];
    // With a resting height of 0.70 and a lowest point at 0.82 the object is lifted by 0.12. Set
    // down at 0.40, its reference drops to 0.40 and the lift returns to 0.
    row[3] = float(std::max(0.0, low[k] - (*rest_z)[k]));
    row[5] = float(speed[k]);
  }
  // Starts at zero and is written even without contacts, which clears the grasp flag once an
  // object is released.
  std::vector<float> grasp(O, 0.0f);
  if (n > 0) {
    std::vector<int64_t> orow, rob_m;
    std::vector<std::array<float, 3>> into;
    std::vector<double> force_m;
    for (size_t i = 0; i < n; ++i) {
      const int64_t a = got->ba[i], b = got->bb[i];
      const int64_t rob = a >= 0 && is_robot[size_t(a)] ? a : b >= 0 && is_robot[size_t(b)] ? b : -1;
      const int64_t oth = rob == a ? b : a;
      // Only contacts between a robot body and another body can hold something; those with the
      // world are dropped.
      if (rob < 0 || oth < 0) continue;
      // Using the root lets a touch on any part of an object count for the whole object.
      orow.push_back(body_root[size_t(oth)]);
      rob_m.push_back(rob);
      // Makes the normal point from the robot into the object, so that contacts pressing from
      // opposite sides have opposing directions.
      const float sign = rob == a ? 1.0f : -1.0f;
      into.push_back({got->nrm[i][0] * sign, got->nrm[i][1] * sign, got->nrm[i][2] * sign});
      force_m.push_back(got->force[i]);
    }
    if (!orow.empty())
      for (size_t k = 0; k < O; ++k)
        grasp[k] = _opposed_grasp_contacts(objects[k], orow, rob_m, into, force_m, grasp_groups) ? 1.0f : 0.0f;
  }
  for (size_t k = 0; k < O; ++k) os[k * TEL_OBJECT_W + 4] = grasp[k];
}

}  // namespace yarvel::engine::core
