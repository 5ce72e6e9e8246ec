// Global MuJoCo options and flags. Each option comes from the solver's argument, else world 0 of
// the model's "mujoco" attribute of the same name, else a default; what MuJoCo 2.2.2 lacks is
// worded once instead of being dropped silently.
#include <algorithm>
#include <cmath>

#include "mjcf_writer.h"
#include "rirura/sim/enums.h"

namespace rirura {

namespace {

// MuJoCo 2.2.2's bits (mjtDisableBit, mjtEnableBit).
constexpr int kDsblConstraint = 1 << 0, kDsblEquality = 1 << 1, kDsblFrictionloss = 1 << 2,
              kDsblLimit = 1 << 3, kDsblContact = 1 << 4, kDsblPassive = 1 << 5,
              kDsblClampctrl = 1 << 7, kDsblWarmstart = 1 << 8, kDsblActuation = 1 << 10,
              kDsblRefsafe = 1 << 11, kDsblSensor = 1 << 12;
constexpr int kEnblEnergy = 1 << 1, kEnblMulticcd = 1 << 4;

}  // namespace

MuJoCoFlags resolve_mujoco_flags(const Model& model, const SolverMuJoCoOptions& options) {
  std::map<std::string, bool> on;
  for (const auto& [name, value] : mujoco::flag_defaults()) {
    const mjcf::AttrValues attr = mjcf::mujoco_attribute(model, "flag_" + name);
    on[name] = attr.present ? attr.at(0) != 0.0 : value;
  }
  if (options.enable_multiccd) on["multiccd"] = *options.enable_multiccd;
  if (options.disable_contacts) on["contact"] = !*options.disable_contacts;
  if (options.disable_sensors) on["sensor"] = !*options.disable_sensors;
  MuJoCoFlags f;
  static const std::pair<const char*, int> kDisable[] = {
      {"constraint", kDsblConstraint},     {"equality", kDsblEquality},
      {"frictionloss", kDsblFrictionloss}, {"limit", kDsblLimit},
      {"contact", kDsblContact},           {"clampctrl", kDsblClampctrl},
      {"warmstart", kDsblWarmstart},       {"actuation", kDsblActuation},
      {"refsafe", kDsblRefsafe},           {"sensor", kDsblSensor}};
  for (const auto& [name, bit] : kDisable) {
    if (!on[name]) f.disableflags |= bit;
  }
  // One passive switch in 2.2.2: both off disable it; one alone is emulated by zero
  // coefficients of the joints and tendons.
  if (!on["spring"] && !on["damper"]) {
    f.disableflags |= kDsblPassive;
  } else {
    f.springs_off = !on["spring"];
    f.dampers_off = !on["damper"];
  }
  if (on["energy"]) f.enableflags |= kEnblEnergy;
  if (on["multiccd"]) f.enableflags |= kEnblMulticcd;
  if (!on["eulerdamp"]) {
    f.warnings.push_back(
        "MuJoCo 2.2.2 always integrates joint damping implicitly in the Euler integrator; the "
        "eulerdamp flag set off is ignored.");
  }
  if (on["invdiscrete"]) {
    f.warnings.push_back(
        "MuJoCo 2.2.2 has no discrete-time inverse dynamics; the invdiscrete flag is ignored.");
  }
  // nativeccd needs nothing: 2.2.2 has only the libccd path, which is what nativeccd off selects.
  return f;
}

namespace mjcf {

void Writer::write_option(std::ostringstream& xml, int disableflags, int enableflags) {
  auto model_value = [&](const char* name) -> std::optional<double> {
    const AttrValues a = mujoco_attribute(model_, name);
    if (!a.present || a.values.empty()) return std::nullopt;
    return a.values[0];
  };
  auto model_vector = [&](const char* name) -> std::optional<rz::vec3f> {
    const AttrValues a = mujoco_attribute(model_, name);
    if (!a.present || a.values.size() < 3) return std::nullopt;
    return rz::vec3f(float(a.values[0]), float(a.values[1]), float(a.values[2]));
  };
  // An enumerated option: the argument's name, else the model's stored code, else the default.
  auto enumerated = [&](const std::optional<std::string>& argument, const char* name, int fallback,
                        int64_t (*parse)(const std::string&)) {
    if (argument) return int(parse(*argument));
    if (const auto v = model_value(name)) return int(*v);
    return fallback;
  };
  const SolverMuJoCoOptions& o = options_;
  if (!o.sleep_tolerance) {
    const AttrValues tolerance = mujoco_attribute(model_, "sleep_tolerance");
    for (size_t w = 0; w < tolerance.values.size(); ++w) {
      const double v = tolerance.values[w];
      if (!std::isfinite(v) || v < 0.0) {
        throw MuJoCoConversionError(
            "model.mujoco.sleep_tolerance values must be finite and non-negative; got " + num(v) +
            " at world " + std::to_string(w) + ".");
      }
    }
  }
  const std::vector<rz::vec3f> gravity = host_values(model_.gravity);
  xml << "  <option gravity=\"" << vec(gravity.empty() ? rz::vec3f() : gravity[0]) << "\"";
  const int integrator = enumerated(o.integrator, "integrator", 3, &mujoco::parse_integrator);
  // 2.2.2 knows Euler, RK4 and implicit; implicitfast runs as implicit.
  static const char* kIntegrators[] = {"Euler", "RK4", "implicit", "implicit"};
  if (integrator < 0 || integrator > 3) {
    throw MuJoCoConversionUnsupported("MuJoCo 2.2.2 has no integrator with code " +
                                      std::to_string(integrator) +
                                      "; use euler, rk4, implicit or implicitfast.");
  }
  if (integrator == 3) {
    warn("MuJoCo 2.2.2 has no implicitfast integrator; SolverMuJoCo uses implicit instead.");
  }
  xml << " integrator=\"" << kIntegrators[integrator] << "\"";
  const int solver = enumerated(o.solver, "solver", 2, &mujoco::parse_solver);
  static const char* kSolvers[] = {"PGS", "CG", "Newton"};
  if (solver < 0 || solver > 2) {
    throw MuJoCoConversionError("MuJoCo has no constraint solver with code " +
                                std::to_string(solver) + "; use cg or rirura.");
  }
  xml << " solver=\"" << kSolvers[solver] << "\"";
  const int cone = enumerated(o.cone, "cone", 0, &mujoco::parse_cone);
  elliptic_cone_ = cone == 1;
  xml << " cone=\"" << (elliptic_cone_ ? "elliptic" : "pyramidal") << "\"";
  const int jacobian = enumerated(o.jacobian, "jacobian", 2, &mujoco::parse_jacobian);
  static const char* kJacobians[] = {"dense", "sparse", "auto"};
  if (jacobian < 0 || jacobian > 2) {
    throw MuJoCoConversionError("MuJoCo has no Jacobian kind with code " +
                                std::to_string(jacobian) + "; use dense, sparse or auto.");
  }
  xml << " jacobian=\"" << kJacobians[jacobian] << "\"";
  const int64_t iterations =
      o.iterations.value_or(int64_t(model_value("iterations").value_or(100.0)));
  xml << " iterations=\"" << iterations << "\"";
  auto real = [&](const std::optional<double>& argument, const char* name) {
    const std::optional<double> v = argument ? argument : model_value(name);
    if (v) xml << " " << name << "=\"" << num(*v) << "\"";
  };
  real(o.tolerance, "tolerance");
  real(o.impratio, "impratio");
  real(o.density, "density");
  real(o.viscosity, "viscosity");
  for (const auto& [argument, name] :
       {std::pair{o.wind, "wind"}, std::pair{o.magnetic, "magnetic"}}) {
    const std::optional<rz::vec3f> v = argument ? argument : model_vector(name);
    if (v) xml << " " << name << "=\"" << vec(*v) << "\"";
  }
  // What 2.2.2 has no option for: worded when given (an argument or a value the model holds
  // other than the default).
  const std::pair<bool, const char*> lacking[] = {{o.ls_iterations.has_value(), "ls_iterations"},
                                                  {o.ls_tolerance.has_value(), "ls_tolerance"},
                                                  {o.ccd_iterations.has_value(), "ccd_iterations"},
                                                  {o.ccd_tolerance.has_value(), "ccd_tolerance"},
                                                  {o.sdf_iterations.has_value(), "sdf_iterations"},
                                                  {o.sdf_initpoints.has_value(), "sdf_initpoints"}};
  for (const auto& [given, what] : lacking) {
    if (given) {
      warn(std::string("MuJoCo 2.2.2 has no option ") + what +
           "; SolverMuJoCo ignores the value given.");
    }
  }
  xml << ">\n    <flag";
  static const std::pair<int, const char*> kDisable[] = {
      {1 << 0, "constraint"},   {1 << 1, "equality"},   {1 << 2, "frictionloss"},
      {1 << 3, "limit"},        {1 << 4, "contact"},    {1 << 5, "passive"},
      {1 << 6, "gravity"},      {1 << 7, "clampctrl"},  {1 << 8, "warmstart"},
      {1 << 9, "filterparent"}, {1 << 10, "actuation"}, {1 << 11, "refsafe"},
      {1 << 12, "sensor"}};
  for (const auto& [bit, name] : kDisable) {
    if (disableflags & bit) xml << " " << name << "=\"disable\"";
  }
  static const std::pair<int, const char*> kEnable[] = {{1 << 0, "override"},
                                                        {1 << 1, "energy"},
                                                        {1 << 2, "fwdinv"},
                                                        {1 << 3, "sensornoise"},
                                                        {1 << 4, "multiccd"}};
  for (const auto& [bit, name] : kEnable) {
    if (enableflags & bit) xml << " " << name << "=\"enable\"";
  }
  xml << "/>\n  </option>\n";
}

void Writer::write_size(std::ostringstream& xml, int64_t equality_count) {
  // 2.2.2 allocates the capacities once per data (100 contacts and 500 rows unless told), so
  // without requested values they grow with the colliding shapes: a few contacts per shape.
  int64_t colliding = 0;
  const std::vector<int32_t> flags = host_values(model_.shape_flags);
  for (size_t s = 0; s < flags.size(); ++s) {
    if ((flags[s] & int32_t(ShapeFlags::COLLIDE_SHAPES)) && in_template(shape_world_, int32_t(s))) {
      ++colliding;
    }
  }
  // The compiled model holds one world, so only the template's DOFs count.
  int64_t template_dofs = 0;
  for (int32_t j = 0; j < model_.joint_count; ++j) {
    if (in_template(joint_world_, j))
      template_dofs += s_.dof_dim[size_t(j) * 2] + s_.dof_dim[size_t(j) * 2 + 1];
  }
  const int64_t nconmax = options_.nconmax.value_or(std::max<int64_t>(100, 8 * colliding));
  // Every contact's rows for the largest contact dimension in use, plus limit and friction-loss
  // rows per DOF and at most 6 rows per equality. A data costs about 52 njmax^2 bytes in 2.2.2
  // (its stack and the dense efc_AR), so the rows follow the real cone, not the widest one.
  const int64_t rows_per_contact =
      elliptic_cone_ ? max_condim_ : std::max<int64_t>(2 * (max_condim_ - 1), 1);
  const int64_t njmax = options_.njmax.value_or(
      std::max<int64_t>(500, rows_per_contact * nconmax + 2 * template_dofs + 6 * equality_count));
  xml << "  <size njmax=\"" << njmax << "\" nconmax=\"" << nconmax << "\"/>\n";
  if (options_.njmax_nnz) {
    warn("MuJoCo 2.2.2 has no njmax_nnz capacity; SolverMuJoCo ignores the value given.");
  }
}

}  // namespace mjcf
}  // namespace rirura
