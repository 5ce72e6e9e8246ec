// The physics model as MJCF text: one <body> per body nested along its joints, the joints of
// each body in DOF order, primitive geoms and sites from the shapes, and position/velocity
// actuators for the joint targets. MuJoCo numbers elements in document order, so the maps are
// recorded while writing.
#include <cmath>
#include <cstdio>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

// Shortest text that reads back as the same double (MuJoCo parses with strtod).
std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

std::string vec(const rz::vec3f& v) {
  return num(v[0]) + " " + num(v[1]) + " " + num(v[2]);
}

// MuJoCo quaternions are (w, x, y, z).
std::string quat(const rz::quatf& q) {
  return num(q.w) + " " + num(q.x) + " " + num(q.y) + " " + num(q.z);
}

template <class T>
std::vector<T> host(const rz::array<T>& a) {
  return a.has_device() ? a.numpy() : std::vector<T>{};
}

struct Snapshot {
  std::vector<int32_t> joint_type, joint_parent, joint_child, q_start, qd_start, dof_dim;
  std::vector<rz::transformf> X_p, X_c, shape_transform;
  std::vector<rz::vec3f> axis, com, shape_scale;
  std::vector<rz::mat33f> inertia;
  std::vector<float> mass, armature, damping, stiffness, rest_q, limit_lower, limit_upper,
      target_ke, target_kd, friction, effort_limit, mu, mu_torsional, mu_rolling;
  std::vector<int32_t> target_mode, shape_body, shape_type, shape_flags;
  std::vector<bool> joint_enabled;
};

Snapshot snapshot(const Model& m) {
  Snapshot s;
  s.joint_type = host(m.joint_type);
  s.joint_parent = host(m.joint_parent);
  s.joint_child = host(m.joint_child);
  s.q_start = host(m.joint_q_start);
  s.qd_start = host(m.joint_qd_start);
  s.dof_dim = host(m.joint_dof_dim);
  s.X_p = host(m.joint_X_p);
  s.X_c = host(m.joint_X_c);
  s.axis = host(m.joint_axis);
  s.com = host(m.body_com);
  s.inertia = host(m.body_inertia);
  s.mass = host(m.body_mass);
  s.armature = host(m.joint_armature);
  s.damping = host(m.joint_damping);
  s.stiffness = host(m.joint_stiffness);
  s.rest_q = host(m.joint_rest_q);
  s.limit_lower = host(m.joint_limit_lower);
  s.limit_upper = host(m.joint_limit_upper);
  s.target_ke = host(m.joint_target_ke);
  s.target_kd = host(m.joint_target_kd);
  s.target_mode = host(m.joint_target_mode);
  s.friction = host(m.joint_friction);
  s.effort_limit = host(m.joint_effort_limit);
  s.shape_body = host(m.shape_body);
  s.shape_type = host(m.shape_type);
  s.shape_flags = host(m.shape_flags);
  s.shape_transform = host(m.shape_transform);
  s.shape_scale = host(m.shape_scale);
  s.mu = host(m.shape_material_mu);
  s.mu_torsional = host(m.shape_material_mu_torsional);
  s.mu_rolling = host(m.shape_material_mu_rolling);
  return s;
}

template <class T>
T at_or(const std::vector<T>& v, size_t i, T fallback) {
  return i < v.size() ? v[i] : fallback;
}

class Writer {
 public:
  Writer(const Model& model, const SolverMuJoCoOptions& options, MjcfConversion& out)
      : model_(model), options_(options), s_(snapshot(model)), out_(out) {}

  void write(int disableflags, int enableflags);

 private:
  void write_option(std::ostringstream& xml, int disableflags, int enableflags);
  void write_body(std::ostringstream& xml, int32_t body, int depth);
  void write_joint(std::ostringstream& xml, int32_t joint, const std::string& pad);
  void write_shapes(std::ostringstream& xml, int32_t body, const std::string& pad);
  void write_actuators(std::ostringstream& xml);

  const Model& model_;
  const SolverMuJoCoOptions& options_;
  Snapshot s_;
  MjcfConversion& out_;
  std::string mesh_asset(int32_t shape);
  static bool in_template(const std::vector<int32_t>& world, int32_t i) {
    return world.empty() || world[size_t(i)] <= 0;
  }

  std::vector<int32_t> body_world_, joint_world_, shape_world_;  // empty: one world

  std::map<int32_t, std::vector<int32_t>> children_;  // parent body -> joints moving a child
  // Mesh assets by source and scale: shapes that share both share one asset.
  std::map<std::pair<const Mesh*, std::array<float, 3>>, std::string> mesh_names_;
  std::ostringstream assets_;
  std::vector<int32_t> body_joint_;                    // per body: its joint, -1 if none
};

void Writer::write_option(std::ostringstream& xml, int disableflags, int enableflags) {
  const std::vector<rz::vec3f> gravity = host(model_.gravity);
  xml << "  <option gravity=\"" << vec(gravity.empty() ? rz::vec3f() : gravity[0]) << "\"";
  const int integrator =
      SolverMuJoCo::parse_integrator(options_.integrator.value_or("implicitfast"));
  // 2.2.2 knows Euler, RK4 and implicit; implicitfast runs as implicit.
  static const char* kIntegrators[] = {"Euler", "RK4", "implicit", "implicit"};
  if (integrator < 0 || integrator > 3) {
    throw rz::NotSupported("MuJoCo 2.2.2 has no integrator with code " +
                           std::to_string(integrator) + "; use euler, rk4 or implicit.");
  }
  if (integrator == 3) {
    out_.warnings.push_back(
        "MuJoCo 2.2.2 has no implicitfast integrator; SolverMuJoCo uses implicit instead.");
  }
  xml << " integrator=\"" << kIntegrators[integrator] << "\"";
  const int solver = SolverMuJoCo::parse_solver(options_.solver.value_or("rirura"));
  static const char* kSolvers[] = {"PGS", "CG", "Newton"};
  if (solver < 0 || solver > 2) {
    throw rz::InvalidValue("MuJoCo has no constraint solver with code " + std::to_string(solver) +
                           "; use cg or rirura.");
  }
  xml << " solver=\"" << kSolvers[solver] << "\"";
  const int cone = SolverMuJoCo::parse_cone(options_.cone.value_or("pyramidal"));
  xml << " cone=\"" << (cone == 1 ? "elliptic" : "pyramidal") << "\"";
  const int jacobian = SolverMuJoCo::parse_jacobian(options_.jacobian.value_or("auto"));
  static const char* kJacobians[] = {"dense", "sparse", "auto"};
  if (jacobian < 0 || jacobian > 2) {
    throw rz::InvalidValue("MuJoCo has no Jacobian kind with code " + std::to_string(jacobian) +
                           "; use dense, sparse or auto.");
  }
  xml << " jacobian=\"" << kJacobians[jacobian] << "\"";
  if (options_.iterations) xml << " iterations=\"" << *options_.iterations << "\"";
  if (options_.tolerance) xml << " tolerance=\"" << num(*options_.tolerance) << "\"";
  if (options_.impratio) xml << " impratio=\"" << num(*options_.impratio) << "\"";
  if (options_.density) xml << " density=\"" << num(*options_.density) << "\"";
  if (options_.viscosity) xml << " viscosity=\"" << num(*options_.viscosity) << "\"";
  if (options_.wind) xml << " wind=\"" << vec(*options_.wind) << "\"";
  if (options_.magnetic) xml << " magnetic=\"" << vec(*options_.magnetic) << "\"";
  for (const auto& [given, what] :
       {std::pair{options_.ls_iterations.has_value(), "ls_iterations"},
        std::pair{options_.ls_tolerance.has_value(), "ls_tolerance"},
        std::pair{options_.ccd_iterations.has_value(), "ccd_iterations"},
        std::pair{options_.ccd_tolerance.has_value(), "ccd_tolerance"},
        std::pair{options_.sdf_iterations.has_value(), "sdf_iterations"},
        std::pair{options_.sdf_initpoints.has_value(), "sdf_initpoints"}}) {
    if (given) {
      out_.warnings.push_back(std::string("MuJoCo 2.2.2 has no option ") + what +
                              "; SolverMuJoCo ignores the value given.");
    }
  }
  xml << ">\n    <flag";
  static const std::pair<int, const char*> kDisable[] = {
      {1 << 0, "constraint"}, {1 << 1, "equality"},  {1 << 2, "frictionloss"},
      {1 << 3, "limit"},      {1 << 4, "contact"},   {1 << 5, "passive"},
      {1 << 6, "gravity"},    {1 << 7, "clampctrl"}, {1 << 8, "warmstart"},
      {1 << 9, "filterparent"}, {1 << 10, "actuation"}, {1 << 11, "refsafe"},
      {1 << 12, "sensor"}};
  for (const auto& [bit, name] : kDisable) {
    if (disableflags & bit) xml << " " << name << "=\"disable\"";
  }
  static const std::pair<int, const char*> kEnable[] = {
      {1 << 0, "override"}, {1 << 1, "energy"}, {1 << 2, "fwdinv"}, {1 << 3, "sensornoise"},
      {1 << 4, "multiccd"}};
  for (const auto& [bit, name] : kEnable) {
    if (enableflags & bit) xml << " " << name << "=\"enable\"";
  }
  xml << "/>\n  </option>\n";
  // Constraint and contact capacities; MuJoCo sizes them itself without them.
  if (options_.njmax || options_.nconmax) {
    xml << "  <size";
    if (options_.njmax) xml << " njmax=\"" << *options_.njmax << "\"";
    if (options_.nconmax) xml << " nconmax=\"" << *options_.nconmax << "\"";
    xml << "/>\n";
  }
  if (options_.njmax_nnz) {
    out_.warnings.push_back(
        "MuJoCo 2.2.2 has no njmax_nnz capacity; SolverMuJoCo ignores the value given.");
  }
}

void Writer::write(int disableflags, int enableflags) {
  // Several worlds: world 0 and the global entities are the template every world repeats.
  if (model_.world_count > 1) {
    body_world_ = host(model_.body_world);
    joint_world_ = host(model_.joint_world);
    shape_world_ = host(model_.shape_world);
  }
  const int32_t nb = model_.body_count, nj = model_.joint_count;
  body_joint_.assign(size_t(nb), -1);
  out_.rirura_dof_to_body.assign(size_t(model_.joint_dof_count), -1);
  out_.rirura_body_to_mjc_body.assign(size_t(nb), -1);
  out_.rirura_shape_to_mjc_geom.assign(size_t(model_.shape_count), -1);
  for (int32_t j = 0; j < nj; ++j) {
    if (!in_template(joint_world_, j)) continue;
    const int32_t child = s_.joint_child[size_t(j)];
    if (body_joint_[size_t(child)] != -1) {
      throw rz::NotSupported("SolverMuJoCo cannot take loop joints yet: body " +
                             std::to_string(child) + " is the child of joints " +
                             std::to_string(body_joint_[size_t(child)]) + " and " +
                             std::to_string(j) + ".");
    }
    body_joint_[size_t(child)] = j;
    children_[s_.joint_parent[size_t(j)]].push_back(j);
    for (int32_t d = s_.qd_start[size_t(j)]; d < s_.qd_start[size_t(j) + 1]; ++d) {
      out_.rirura_dof_to_body[size_t(d)] = child;
    }
  }
  std::ostringstream xml;
  xml << "<mujoco model=\"rirura\">\n"
      << "  <compiler angle=\"radian\" inertiafromgeom=\"false\" autolimits=\"false\"/>\n";
  write_option(xml, disableflags, enableflags);
  std::ostringstream world;
  world << "  <worldbody>\n";
  out_.mjc_body_to_rirura.push_back(-1);
  write_shapes(world, -1, "    ");
  for (int32_t j : children_[-1]) {
    write_body(world, s_.joint_child[size_t(j)], 2);
  }
  // Bodies without a joint hang from the world where they stand (welded).
  const std::vector<rz::transformf> body_q = host(model_.body_q);
  for (int32_t b = 0; b < nb; ++b) {
    if (body_joint_[size_t(b)] != -1 || !in_template(body_world_, b)) continue;
    world << "    <body name=\"b" << b << "\" pos=\"" << vec(body_q[size_t(b)].p) << "\" quat=\""
        << quat(body_q[size_t(b)].q) << "\">\n";
    out_.rirura_body_to_mjc_body[size_t(b)] = int32_t(out_.mjc_body_to_rirura.size());
    out_.mjc_body_to_rirura.push_back(b);
    write_shapes(world, b, "      ");
    world << "    </body>\n";
  }
  world << "  </worldbody>\n";
  const std::string assets = assets_.str();
  if (!assets.empty()) xml << "  <asset>\n" << assets << "  </asset>\n";
  xml << world.str();
  write_actuators(xml);
  xml << "</mujoco>\n";
  out_.xml = xml.str();
}

void Writer::write_body(std::ostringstream& xml, int32_t body, int depth) {
  const std::string pad(size_t(depth) * 2, ' ');
  const int32_t j = body_joint_[size_t(body)];
  // The child frame at zero coordinates: X_p * inverse(X_c).
  const rz::transformf frame = rz::transform_multiply(s_.X_p[size_t(j)],
                                                      rz::transform_inverse(s_.X_c[size_t(j)]));
  xml << pad << "<body name=\"b" << body << "\" pos=\"" << vec(frame.p) << "\" quat=\""
      << quat(frame.q) << "\">\n";
  out_.rirura_body_to_mjc_body[size_t(body)] = int32_t(out_.mjc_body_to_rirura.size());
  out_.mjc_body_to_rirura.push_back(body);
  const float mass = s_.mass[size_t(body)];
  const rz::mat33f& I = s_.inertia[size_t(body)];
  if (mass > 0.0f) {
    xml << pad << "  <inertial pos=\"" << vec(s_.com[size_t(body)]) << "\" mass=\"" << num(mass)
        << "\" fullinertia=\"" << num(I(0, 0)) << " " << num(I(1, 1)) << " " << num(I(2, 2))
        << " " << num(I(0, 1)) << " " << num(I(0, 2)) << " " << num(I(1, 2)) << "\"/>\n";
  }
  write_joint(xml, j, pad + "  ");
  write_shapes(xml, body, pad + "  ");
  for (int32_t child_joint : children_[body]) {
    write_body(xml, s_.joint_child[size_t(child_joint)], depth + 1);
  }
  xml << pad << "</body>\n";
}

void Writer::write_joint(std::ostringstream& xml, int32_t j, const std::string& pad) {
  const auto type = JointType(s_.joint_type[size_t(j)]);
  const rz::transformf& Xc = s_.X_c[size_t(j)];
  const int32_t dof0 = s_.qd_start[size_t(j)];
  auto record = [&](int32_t dof, int32_t dofs) {
    out_.mjc_jnt_to_rirura_jnt.push_back(j);
    out_.mjc_jnt_to_rirura_dof.push_back(dof);
    for (int32_t d = 0; d < dofs; ++d) out_.mjc_dof_to_rirura_dof.push_back(dof + d);
  };
  auto scalar = [&](int32_t dof, const char* mj_type) {
    const size_t d = size_t(dof);
    xml << pad << "<joint name=\"j" << j << "_" << (dof - dof0) << "\" type=\"" << mj_type
        << "\" pos=\"" << vec(Xc.p) << "\" axis=\"" << vec(rz::quat_rotate(Xc.q, s_.axis[d]))
        << "\"";
    const float lower = at_or(s_.limit_lower, d, -1e6f), upper = at_or(s_.limit_upper, d, 1e6f);
    // Bounds at or beyond +-1e6 mean unlimited.
    if (lower > -1e6f || upper < 1e6f) {
      xml << " limited=\"true\" range=\"" << num(lower) << " " << num(upper) << "\"";
    }
    xml << " armature=\"" << num(at_or(s_.armature, d, 0.0f)) << "\" damping=\""
        << num(at_or(s_.damping, d, 0.0f)) << "\" stiffness=\""
        << num(at_or(s_.stiffness, d, 0.0f)) << "\"";
    if (at_or(s_.friction, d, 0.0f) > 0.0f) {
      xml << " frictionloss=\"" << num(s_.friction[d]) << "\"";
    }
    xml << "/>\n";
    record(dof, 1);
  };
  switch (type) {
    case JointType::FIXED:
      return;
    case JointType::REVOLUTE:
      scalar(dof0, "hinge");
      return;
    case JointType::PRISMATIC:
      scalar(dof0, "slide");
      return;
    case JointType::D6: {
      const int32_t lin = s_.dof_dim[size_t(j) * 2], ang = s_.dof_dim[size_t(j) * 2 + 1];
      for (int32_t k = 0; k < lin + ang; ++k) scalar(dof0 + k, k < lin ? "slide" : "hinge");
      return;
    }
    case JointType::BALL:
      xml << pad << "<joint name=\"j" << j << "_0\" type=\"ball\" pos=\"" << vec(Xc.p)
          << "\" armature=\"" << num(at_or(s_.armature, size_t(dof0), 0.0f)) << "\" damping=\""
          << num(at_or(s_.damping, size_t(dof0), 0.0f)) << "\"/>\n";
      record(dof0, 3);
      return;
    case JointType::FREE:
    case JointType::DISTANCE:
      if (s_.joint_parent[size_t(j)] != -1) {
        throw rz::NotSupported("SolverMuJoCo: joint " + std::to_string(j) +
                               " is a free joint below body " +
                               std::to_string(s_.joint_parent[size_t(j)]) +
                               "; MuJoCo takes free joints only on bodies of the world.");
      }
      xml << pad << "<freejoint name=\"j" << j << "_0\"/>\n";
      record(dof0, 6);
      return;
    default:
      throw rz::NotSupported("SolverMuJoCo cannot convert joint " + std::to_string(j) +
                             " of type " + std::to_string(int(type)) + ".");
  }
}

void Writer::write_shapes(std::ostringstream& xml, int32_t body, const std::string& pad) {
  const int32_t collide = int32_t(ShapeFlags::COLLIDE_SHAPES);
  for (int32_t s = 0; s < model_.shape_count; ++s) {
    const size_t i = size_t(s);
    if (s_.shape_body[i] != body || !in_template(shape_world_, s)) continue;
    const int32_t flags = s_.shape_flags[i];
    const auto type = GeoType(s_.shape_type[i]);
    const rz::vec3f& k = s_.shape_scale[i];
    const rz::transformf& X = s_.shape_transform[i];
    std::string mj_type, size;
    switch (type) {
      case GeoType::PLANE:
        mj_type = "plane";
        size = num(k[0]) + " " + num(k[1]) + " 1";
        break;
      case GeoType::SPHERE:
        mj_type = "sphere";
        size = num(k[0]);
        break;
      case GeoType::CAPSULE:
        mj_type = "capsule";
        size = num(k[0]) + " " + num(k[1]);
        break;
      case GeoType::CYLINDER:
        mj_type = "cylinder";
        size = num(k[0]) + " " + num(k[1]);
        break;
      case GeoType::ELLIPSOID:
        mj_type = "ellipsoid";
        size = vec(k);
        break;
      case GeoType::BOX:
        mj_type = "box";
        size = vec(k);
        break;
      case GeoType::MESH:
      case GeoType::CONVEX_MESH:
        mj_type = "mesh";
        size = mesh_asset(s);
        break;
      default:
        throw rz::NotSupported("SolverMuJoCo cannot convert shape " + std::to_string(s) +
                               " of geometry type " + std::to_string(int(type)) +
                               " yet (primitives and meshes only).");
    }
    if (flags & int32_t(ShapeFlags::SITE)) {
      if (!options_.include_sites) continue;
      xml << pad << "<site name=\"s" << s << "\" type=\"" << mj_type << "\" size=\"" << size
          << "\" pos=\"" << vec(X.p) << "\" quat=\"" << quat(X.q) << "\"/>\n";
      out_.mjc_site_to_rirura_shape.push_back(s);
      continue;
    }
    const bool collides = (flags & collide) != 0;
    if (!collides && options_.skip_visual_only_geoms) continue;
    xml << pad << "<geom name=\"g" << s << "\" type=\"" << mj_type
        << (type == GeoType::MESH || type == GeoType::CONVEX_MESH ? "\" mesh=\"" : "\" size=\"")
        << size << "\" pos=\"" << vec(X.p) << "\" quat=\"" << quat(X.q) << "\"";
    xml << " contype=\"" << (collides ? 1 : 0) << "\" conaffinity=\"" << (collides ? 1 : 0)
        << "\"";
    xml << " friction=\"" << num(at_or(s_.mu, i, 1.0f)) << " "
        << num(at_or(s_.mu_torsional, i, 0.005f)) << " " << num(at_or(s_.mu_rolling, i, 0.0001f))
        << "\"";
    if (!collides) xml << " group=\"1\"";
    xml << "/>\n";
    out_.rirura_shape_to_mjc_geom[i] = int32_t(out_.mjc_geom_to_rirura_shape.size());
    out_.mjc_geom_to_rirura_shape.push_back(s);
  }
}

// MuJoCo 2.2.2 collides with a mesh's convex hull, and its compiler recentres the mesh at its
// centroid and moves the geom frame to match, so the shape stays where it was.
std::string Writer::mesh_asset(int32_t shape) {
  const size_t i = size_t(shape);
  const Mesh* mesh = i < model_.shape_source.size()
                         ? dynamic_cast<const Mesh*>(model_.shape_source[i].get())
                         : nullptr;
  if (mesh == nullptr) {
    throw rz::NotSupported("SolverMuJoCo: mesh shape " + std::to_string(shape) +
                           " has no mesh to convert.");
  }
  const rz::vec3f& k = s_.shape_scale[i];
  const auto key = std::pair{mesh, std::array<float, 3>{k[0], k[1], k[2]}};
  if (auto it = mesh_names_.find(key); it != mesh_names_.end()) return it->second;
  const std::string name = "mesh" + std::to_string(mesh_names_.size());
  assets_ << "    <mesh name=\"" << name << "\" vertex=\"";
  for (const rz::vec3f& v : mesh->vertices()) {
    assets_ << vec(rz::vec3f(v[0] * k[0], v[1] * k[1], v[2] * k[2])) << " ";
  }
  assets_ << "\" face=\"";
  for (int32_t index : mesh->indices()) assets_ << index << " ";
  assets_ << "\"/>\n";
  mesh_names_.emplace(key, name);
  return name;
}

void Writer::write_actuators(std::ostringstream& xml) {
  std::ostringstream act;
  for (int32_t j = 0; j < model_.joint_count; ++j) {
    if (!in_template(joint_world_, j)) continue;
    const auto type = JointType(s_.joint_type[size_t(j)]);
    if (type != JointType::REVOLUTE && type != JointType::PRISMATIC && type != JointType::D6) {
      continue;
    }
    for (int32_t d = s_.qd_start[size_t(j)]; d < s_.qd_start[size_t(j) + 1]; ++d) {
      const size_t i = size_t(d);
      const float ke = at_or(s_.target_ke, i, 0.0f), kd = at_or(s_.target_kd, i, 0.0f);
      auto mode = JointTargetMode(at_or(s_.target_mode, i, int32_t(JointTargetMode::NONE)));
      if (mode == JointTargetMode::NONE && s_.target_mode.empty()) {
        // Without modes, gains decide.
        mode = ke > 0.0f   ? (kd > 0.0f ? JointTargetMode::POSITION : JointTargetMode::POSITION)
               : kd > 0.0f ? JointTargetMode::VELOCITY
                           : JointTargetMode::NONE;
      }
      const std::string joint = "j" + std::to_string(j) + "_" + std::to_string(d - s_.qd_start[size_t(j)]);
      const float effort = at_or(s_.effort_limit, i, 0.0f);
      const std::string force_range =
          effort > 0.0f && std::isfinite(effort)
              ? " forcelimited=\"true\" forcerange=\"" + num(-effort) + " " + num(effort) + "\""
              : "";
      auto add = [&](double gain, double bias_q, double bias_qd, int32_t source) {
        act << "    <general name=\"a" << out_.mjc_actuator_to_rirura_idx.size() << "\" joint=\""
            << joint << "\" gaintype=\"fixed\" biastype=\"affine\" gainprm=\"" << num(gain)
            << "\" biasprm=\"0 " << num(bias_q) << " " << num(bias_qd) << "\"" << force_range
            << "/>\n";
        out_.mjc_actuator_to_rirura_idx.push_back(d);
        out_.mjc_actuator_ctrl_source.push_back(source);
      };
      // Position drives damp toward rest; with a velocity target the damping moves to a
      // velocity actuator of its own.
      if (mode == JointTargetMode::POSITION) add(ke, -ke, -kd, 0);
      if (mode == JointTargetMode::POSITION_VELOCITY) {
        add(ke, -ke, 0.0, 0);
        add(kd, 0.0, -kd, 1);
      }
      if (mode == JointTargetMode::VELOCITY) add(kd, 0.0, -kd, 1);
    }
  }
  const std::string text = act.str();
  if (!text.empty()) xml << "  <actuator>\n" << text << "  </actuator>\n";
}

}  // namespace

MjcfConversion convert_to_mjcf(const Model& model, const SolverMuJoCoOptions& options,
                               int disableflags, int enableflags) {
  MjcfConversion out;
  Writer(model, options, out).write(disableflags, enableflags);
  return out;
}

}  // namespace rirura
