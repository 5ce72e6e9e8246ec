// The command interface of the yarvel_engine module: its constants and tables, the orientation
// and telemetry-geometry functions, the engine registry and the commands.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdlib>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "common/python_numbers.h"
#include "core/command_errors.h"
#include "core/command_modules.h"
#include "core/commands.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/motion_log.h"
#include "core/quaternion.h"
#include "core/telemetry_geometry.h"
#include "mesh_cache/mesh_cache.h"
#include "ruzu/logger.h"
#include "scene/solver_settings.h"

namespace py = pybind11;

namespace yarvel::engine::core {

namespace {

using common::to_python;

// The interpreter's float() of a value.
double as_float(const py::handle& value) {
  // Calling the builtin rather than a C++ cast accepts whatever float() does, such as numeric
  // text, NumPy scalars and objects with __float__, and lets its own TypeError or ValueError reach
  // the caller unchanged.
  return py::reinterpret_borrow<py::object>(py::module_::import("builtins").attr("float")(value)).cast<double>();
}

// A quaternion argument: any iterable of exactly four numbers, unpacked as the interpreter does.
Quat quat_of(const py::handle& value) {
  // Values are converted as they arrive, so a bad value among the first four raises float()'s
  // error before the count is judged. The input is walked once, so a generator works too.
  std::vector<double> v;
  for (const py::handle item : py::iter(value)) {
    // Tested before the fifth item is converted or stored, so an endless iterator stops here
    // instead of filling memory.
    if (v.size() == 4) throw py::value_error("too many values to unpack (expected 4)");
    v.push_back(as_float(item));
  }
  // After the loop the size can only be 0 to 4, so this catches the short inputs; three numbers
  // give "got 3". Past this line the four reads below are in range.
  if (v.size() < 4) throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(v.size()) + ")");
  return {v[0], v[1], v[2], v[3]};
}

// Copies the four components into a new array, so the result that Python holds does not depend on
// the lifetime of q.
py::array_t<double> quat_array(const Quat& q) {
  py::array_t<double> out(4);
  std::copy(q.begin(), q.end(), out.mutable_data());
  return out;
}

// Goes through std::string so that tables of string views and of C strings both work. The list
// only collects the items in table order; the tuple made from it keeps Python code from changing
// the table in place.
py::tuple tuple_of(const auto& values) {
  py::list out;
  for (const auto& v : values) out.append(py::cast(std::string(v)));
  return py::tuple(out);
}

// An angle argument; the functions refuse an infinite one with the math domain error.
double angle_of(const py::handle& value) { return as_float(value); }

// Copies values to the module once, at binding time; assigning to one of these attributes from
// Python later does not change the C++ constant. ROBOTS_JSON must already be on the module,
// because the path of the policy catalogue is built from its folder, and reading a missing
// attribute raises AttributeError.
void bind_constants(py::module_& m) {
  m.attr("MASS_INTERVAL") = MASS_INTERVAL;
  m.attr("PERIOD_FRAMES") = PERIOD_FRAMES;
  m.attr("PERIOD_DT") = PERIOD_DT;
  m.attr("MAX_ROBOTS") = MAX_ROBOTS;
  m.attr("TEL_CONTACTS") = TEL_CONTACTS;
  m.attr("TEL_ROBOT_W") = TEL_ROBOT_W;
  m.attr("TEL_OBJECT_W") = TEL_OBJECT_W;
  m.attr("TEL_CONTACT_W") = TEL_CONTACT_W;
  m.attr("MIN_FREE_MB") = MIN_FREE_MB;
  m.attr("GUARD_FREE_MB") = GUARD_FREE_MB;
  m.attr("MAX_SHAPES") = MAX_SHAPES;
  m.attr("FS_GRASP_SUBSTEP_MULTIPLIER") = FS_GRASP_SUBSTEP_MULTIPLIER;
  m.attr("FS_GRASP_NORMAL_GAIN") = FS_GRASP_NORMAL_GAIN;
  m.attr("CONVEYOR_TAU") = CONVEYOR_TAU;
  m.attr("CONVEYOR_MU") = CONVEYOR_MU;
  m.attr("MIMIC_EQ_TIMECONST") = MIMIC_EQ_TIMECONST;
  m.attr("SPAWN_CLEARANCE") = SPAWN_CLEARANCE;
  m.attr("START_ROBOT_DEPTH") = START_ROBOT_DEPTH;
  m.attr("START_SUPPORT_TOL") = START_SUPPORT_TOL;
  m.attr("START_SUPPORT_SINK") = START_SUPPORT_SINK;
  m.attr("START_ROBOT_CLEAR") = START_ROBOT_CLEAR;
  m.attr("START_PAIR_BUDGET") = START_PAIR_BUDGET;
  m.attr("START_PAIR_MORE") = START_PAIR_MORE;
  m.attr("SEP_DEPTH") = SEP_DEPTH;
  m.attr("SEP_CLEAR") = SEP_CLEAR;
  m.attr("SEP_STEP_MAX") = SEP_STEP_MAX;
  m.attr("SEP_ITERS") = SEP_ITERS;
  m.attr("SEP_CONCENTRIC") = SEP_CONCENTRIC;
  m.attr("SEP_SETTLE") = SEP_SETTLE;
  m.attr("COPY_GAP") = COPY_GAP;
  m.attr("CARRY_W0_MAX") = CARRY_W0_MAX;
  m.attr("CARRY_VMAX") = CARRY_VMAX;
  m.attr("CARRY_AMAX") = CARRY_AMAX;
  m.attr("CARRY_WMAX") = CARRY_WMAX;
  m.attr("CARRY_ALPHA_MAX") = CARRY_ALPHA_MAX;
  m.attr("CARRY_POS_TOL") = CARRY_POS_TOL;
  m.attr("CARRY_YAW_TOL") = CARRY_YAW_TOL;
  m.attr("CARRY_TIMEOUT_S") = CARRY_TIMEOUT_S;
  // Each entry becomes a pair of the pattern and either a list of the angles in degrees or None
  // when the site has none. Both branches of the conditional must have the type py::object to
  // compile, hence the wrapped none.
  py::list flanges;
  for (const FlangeSite& f : FLANGE_SITES)
    flanges.append(py::make_tuple(std::string(f.pattern),
                                  f.rpy_deg ? py::cast(std::vector<double>(f.rpy_deg->begin(), f.rpy_deg->end()))
                                            : py::object(py::none())));
  m.attr("FLANGE_SITES") = py::tuple(flanges);
  m.attr("_ROBOT_KEYS") = tuple_of(_ROBOT_KEYS);
  m.attr("OBS_LAYOUT") = std::string(OBS_LAYOUT);
  m.attr("OBS_LAYOUT_HEIGHTSCAN") = std::string(OBS_LAYOUT_HEIGHTSCAN);
  m.attr("OBS_LAYOUT_TERMS") = std::string(OBS_LAYOUT_TERMS);
  // The policy catalogue beside the module, and the height scan every policy observation uses.
  // The policy catalogue beside the module (the robot catalogue's folder).
  m.attr("POLICIES_JSON") = py::module_::import("os").attr("path").attr("join")(
      py::module_::import("os").attr("path").attr("dirname")(m.attr("ROBOTS_JSON")), "policies.json");
  // Parsed by Python's json module, so the attribute is an ordinary dict with a list for "size".
  // It is one shared, mutable object: a caller that wants other values should copy it first.
  m.attr("HEIGHT_SCAN") = py::module_::import("json").attr("loads")(
      R"({"size": [1.6, 1.0], "resolution": 0.1, "offset": 0.5, "clip": 1.0, "ray_z": 20.0})");
  // The object constants the scene population keeps with the operations that read them.
  m.attr("OBJ_KE_PER_KG") = scene::OBJ_KE_PER_KG;
  m.attr("OBJ_KD_PER_KG") = scene::OBJ_KD_PER_KG;
  m.attr("OBJ_KF_PER_KG") = scene::OBJ_KF_PER_KG;
  m.attr("OBJ_GAIN_MASS_MAX") = scene::OBJ_GAIN_MASS_MAX;
  m.attr("OBJ_BODY_MASS_MIN") = scene::OBJ_BODY_MASS_MIN;
  m.attr("OBJ_BODY_RADIUS_MIN") = scene::OBJ_BODY_RADIUS_MIN;
  m.attr("OBJ_LIMIT_OMEGA") = scene::OBJ_LIMIT_OMEGA;
  m.attr("OBJ_LIMIT_ZETA") = scene::OBJ_LIMIT_ZETA;
  m.attr("OBJ_JOINT_FRICTION") = scene::OBJ_JOINT_FRICTION;
  m.attr("LIMIT_TC_STEPS") = scene::LIMIT_TC_STEPS;
  m.attr("LIMIT_IMPEDANCE") = scene::LIMIT_IMPEDANCE;
  m.attr("FS_LIMIT_WDT_MAX") = scene::FS_LIMIT_WDT_MAX;
  m.attr("FS_CDT_MAX") = scene::FS_CDT_MAX;
  m.attr("FS_CDT_DRIVE_MAX") = scene::FS_CDT_DRIVE_MAX;
  m.attr("FS_WDT_DRIVE_MAX") = scene::FS_WDT_DRIVE_MAX;
  m.attr("FS_FRICTION_CDT") = scene::FS_FRICTION_CDT;
  // The function is called here once, so the attribute keeps the value from import time.
  m.attr("MOTION_LOG") = MOTION_LOG();
  // The link-name patterns, compiled once and searched without regard to case.
  py::module_ re = py::module_::import("re");
  // Cuts the first four characters off a pattern and passes IGNORECASE instead; the inline flag
  // (?i) has just that length. Every pattern in these tables therefore needs a four-character
  // prefix: without one it would lose real text, and one shorter than four characters would make
  // substr throw std::out_of_range.
  auto compiled = [&re](std::string_view p) { return re.attr("compile")(std::string(p.substr(4)), re.attr("IGNORECASE")); };
  // The order of the table is kept because it carries meaning: feet are taken from the first
  // pattern that matches.
  py::list feet;
  for (std::string_view p : _FEET_RE) feet.append(compiled(p));
  m.attr("_FEET_RE") = py::tuple(feet);
  m.attr("_HANDS_RE") = compiled(_HANDS_RE);
  m.attr("_HEAD_RE") = compiled(_HEAD_RE);
  m.attr("_BASE_RE") = compiled(_BASE_RE);
  m.attr("_GRIPPER_RE") = compiled(_GRIPPER_RE);
  // 48 directions of a Fibonacci lattice, first nearest +Z; 70 search radii around a start spot.
  py::array_t<double> dirs({48, 3});
  // Heights are evenly spaced and each step turns by the golden ratio, about 222.5 degrees after
  // whole turns, so neighbours do not line up. The half offset in t keeps z off the poles: k = 0
  // gives z = 1 - 1/48 = 0.979 and r = 0.203, and k = 47 gives z = -0.979. Scaling the cosine and
  // sine by r makes each row a unit vector.
  for (int k = 0; k < 48; ++k) {
    const double t = k + 0.5, z = 1 - 2 * t / 48, r = std::sqrt(1 - z * z), a = M_PI * 3.23606797749979 * t;
    dirs.mutable_at(k, 0) = std::cos(a) * r;
    dirs.mutable_at(k, 1) = std::sin(a) * r;
    dirs.mutable_at(k, 2) = z;
  }
  m.attr("_HULL_DIRS") = dirs;
  py::array_t<double> rings(70);
  // Fine steps close to the spot: 19 radii from 0.05 to 0.95, 0.05 apart.
  for (int i = 0; i < 19; ++i) rings.mutable_at(i) = 0.05 + i * 0.05;
  // Coarser steps further out: 51 radii from 1.0 to 6.0, 0.1 apart, stored from index 19 on. The
  // two counts must add up to the array length of 70, and the radii rise throughout, so a search
  // in array order tries near places first.
  for (int i = 0; i < 51; ++i) rings.mutable_at(19 + i) = 1.0 + i * 0.1;
  m.attr("START_RINGS") = rings;
}

// Quaternions are passed with the scalar part last (x, y, z, w), as the conjugate below shows by
// keeping the sign of index 3. The lambdas take plain Python objects, so tuples, lists and arrays
// all work, and the quaternion results are new arrays.
void bind_orientations(py::module_& m) {
  m.def("_qmul", [](const py::object& a, const py::object& b) { return quat_array(_qmul(quat_of(a), quat_of(b))); },
        py::arg("a"), py::arg("b"));
  // Reads by index rather than through quat_of, so the argument must support subscripts: a
  // generator is refused here, and items after the fourth are ignored instead of raising an error.
  m.def("_qconj", [](const py::object& q) {
    return quat_array({-as_float(q[py::int_(0)]), -as_float(q[py::int_(1)]), -as_float(q[py::int_(2)]),
                       as_float(q[py::int_(3)])});
  }, py::arg("q"));
  m.def("_qyaw", [](const py::object& q) { return _qyaw(quat_of(q)); }, py::arg("q"));
  m.def("_qz", [](const py::object& angle) { return quat_array(_qz(angle_of(angle))); }, py::arg("angle"));
  m.def("_wrap", [](const py::object& a) { return _wrap(angle_of(a)); }, py::arg("a"));
  m.def("_qrpy", [](const py::object& q) {
    const Rpy r = _qrpy(quat_of(q));
    return py::make_tuple(r[0], r[1], r[2]);
  }, py::arg("q"));
  m.def("_rpy_to_quat", [](const py::object& roll, const py::object& pitch, const py::object& yaw) {
    return quat_array(_rpy_to_quat(angle_of(roll), angle_of(pitch), angle_of(yaw)));
  }, py::arg("roll"), py::arg("pitch"), py::arg("yaw"));
  // Forcecast turns lists and other number types into a contiguous array of doubles first, so
  // callers need not convert. The matrices come back in single precision.
  m.def("_quat_to_mat", [](const py::array_t<double, py::array::c_style | py::array::forcecast>& q) {
    // The dimension test has to come first, since asking a one-dimensional array for shape(1)
    // throws an index error. A single quaternion must be passed as one row of shape (1, 4); shape
    // (0, 4) is fine and gives an empty (0, 3, 3) result.
    if (q.ndim() != 2 || q.shape(1) != 4) throw py::value_error("quaternions must be rows of four");
    const py::ssize_t n = q.shape(0);
    py::array_t<float> out({n, py::ssize_t(3), py::ssize_t(3)});
    for (py::ssize_t i = 0; i < n; ++i) {
      const Mat3f r = _quat_to_mat(q.at(i, 0), q.at(i, 1), q.at(i, 2), q.at(i, 3));
      // The output was allocated in C order, so matrix i is one contiguous block and a flat copy
      // starting at its first element fills it.
      std::copy(r.begin(), r.end(), out.mutable_data(i, 0, 0));
    }
    return out;
  }, py::arg("q"));
  // The struct is handed over as a dict of plain lists and ints. Its defaults show through: "head"
  // is -1 when nothing was assigned, so test for that before using it as an index, because Python
  // would read -1 as the last link.
  m.def("_link_groups", [](const std::vector<std::string>& names, const std::set<int>& leaves) {
    const LinkGroups g = _link_groups(names, leaves);
    py::dict out;
    out["feet"] = g.feet;
    out["hands"] = g.hands;
    out["head"] = g.head;
    out["base"] = g.base;
    return out;
  }, py::arg("names"), py::arg("leaves"));
}

// The interpreter, platform and library versions, as JSON text.
std::string versions() {
  py::module_ sys = py::module_::import("sys");
  py::module_ ruzu = py::module_::import("ruzu");
  py::object runtime = py::module_::import("ruzu._src.context").attr("runtime");
  py::dict out;
  // sys.version also carries build details, so only the part before the first white space is kept.
  out["python"] = sys.attr("version").attr("split")()[py::int_(0)];
  out["platform"] = sys.attr("platform");
  out["numpy"] = py::module_::import("numpy").attr("__version__");
  out["ruzu"] = ruzu.attr("config").attr("version");
  // The tests run left to right and stop at the first false one, so a runtime that is still None,
  // or one without the attribute, reports False instead of raising an error.
  out["ruzu_static_kernels"] = py::bool_(!runtime.is_none() && py::hasattr(runtime, "static_kernels") &&
                                         py::bool_(runtime.attr("static_kernels")));
  // Our USD library is versioned with the project.
  out["usd"] = py::make_tuple(YARVEL_VERSION_MAJOR, YARVEL_VERSION_MINOR, YARVEL_VERSION_PATCH);
  // A package without a version attribute is reported as "?", so one missing version does not
  // spoil the whole report.
  out["rirura"] = py::getattr(py::module_::import("rirura"), "__version__", py::str("?"));
  // JSON has no tuples, so the "usd" version arrives as a list of three numbers.
  return py::module_::import("json").attr("dumps")(out).cast<std::string>();
}

using common::to_json;

// An empty pointer becomes None, which lets Python callers test for a missing engine with "is
// None".
py::object engine_object(const std::shared_ptr<Engine>& e) { return e ? py::cast(e) : py::object(py::none()); }

// The telemetry rows of an engine, as Python callers reach them through Engine.telemetry.
void bind_telemetry(py::module_& m) {
  // No constructor is bound, so Python can only reach the rows object of an existing engine. The
  // fields are read-only, and "objects" and "layout" are converted on each read, so editing the
  // returned list leaves the engine untouched; changes go through set().
  py::class_<Telemetry>(m, "_Telemetry")
      .def("info", [](const Telemetry& t) { return to_python(t.info()); })
      .def("set", [](Telemetry& t, const py::object& a) { return to_python(t.set(to_json<Json>(a))); }, py::arg("a"))
      .def_readonly("on", &Telemetry::on)
      .def_readonly("mujoco", &Telemetry::mujoco)
      .def_readonly("floor_z", &Telemetry::floor_z)
      .def_readonly("objects", &Telemetry::objects)
      .def_property_readonly("layout", [](const Telemetry& t) { return to_python(t.layout); });
  // The Engine class must already be registered on the module, since the property is attached to
  // it afterwards. The getter hands out a pointer the engine still owns; reference_internal keeps
  // the engine alive for as long as Python holds the telemetry object. An engine without telemetry
  // yields None.
  py::setattr(m.attr("Engine"), "telemetry",
              py::module_::import("builtins").attr("property")(py::cpp_function(
                  [](Engine& e) { return e.telemetry.get(); }, py::return_value_policy::reference_internal)));
}

// Most entries take a plain Python object and pass it on as JSON, so argument checks and their
// error types come from the C++ commands rather than from pybind11's signature matching. Results
// in JSON are turned back into Python values.
void bind_registry(py::module_& m) {
  m.def("load_spec", [](const py::object& spec) { return to_python(load_spec(common::mapping_argument<Json>(spec))); },
        py::arg("spec"));
  m.def("load", &load, py::arg("spec_json"));
  // Collects garbage straight after the release, because Python objects caught in reference cycles
  // would otherwise keep their memory until some later collection.
  m.def("release", [](const py::object& engine_id) { release(to_json<Json>(engine_id)); py::module_::import("gc").attr("collect")(); },
        py::arg("engine_id"));
  // Called without an argument, this passes a JSON null.
  m.def("release_previous", [](const py::object& keep_id) { release_previous(to_json<Json>(keep_id)); },
        py::arg("keep_id") = py::none());
  m.def("_close_orphan_copies", &_close_orphan_copies);
  // Any false value, such as None, 0 or an empty string, is looked up as id 0; other values are
  // converted to an integer from their JSON form.
  m.def("_get", [](const py::object& engine_id) {
    return engine_object(_get(py::bool_(engine_id) ? common::python_int(to_json<Json>(engine_id)) : 0));
  }, py::arg("engine_id") = 0);
  m.def("step", &step, py::arg("periods") = 1, py::arg("engine_id") = 0);
  m.def("reset", &reset, py::arg("engine_id") = 0);
  // Wrapped as bytes because pybind11 decodes a returned std::string as UTF-8, which fails on
  // binary mesh data.
  m.def("mesh", [](const py::object& i) { return py::bytes(mesh(to_json<Json>(i))); }, py::arg("i"));
  // Goes by Python truth, so None and 0 mean inactive, while any non-empty text, even "0", means
  // active.
  m.def("set_app_active", [](const py::object& active) { return to_python(set_app_active(py::bool_(active).cast<bool>())); },
        py::arg("active"));
  m.def("duplicate_entry", [](const py::object& arg) { return to_python(duplicate_entry(to_json<Json>(arg))); },
        py::arg("arg"));
  m.def("control", [](const py::object& arg) { return to_python(control(to_json<Json>(arg))); }, py::arg("arg"));
  // str() is applied to the names, so an argument that is not a string is used by its printed
  // form.
  m.def("_solver_selftest", [](const py::object& names, int64_t frames) {
    _solver_selftest(py::str(names).cast<std::string>(), frames);
  }, py::arg("names"), py::arg("frames") = 120);
  // The engine is taken by reference, so passing None is refused with a TypeError before the test
  // starts.
  m.def("_copies_selftest", [](Engine& engine, const py::object& counts) {
    _copies_selftest(engine, py::str(counts).cast<std::string>());
  }, py::arg("engine"), py::arg("counts"));
  py::list scenes;
  // Only the group names are published; the module paired with each one is left out.
  for (const auto& [group, module] : _SOLVER_SCENES) scenes.append(std::string(group));
  m.attr("_SOLVER_SCENES") = scenes;
  m.attr("_CARRY_OPS") = tuple_of(_CARRY_OPS);
  // The registry's state, read through the module as its attributes.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    // Python calls a module's __getattr__ only after the normal lookup has failed. These three
    // names must therefore never be set as ordinary attributes: a stored value would hide this
    // function and go stale as engines are loaded and released.
    if (name == "_alive") {
      // Built anew on each read, so the dict is a snapshot; adding or deleting entries does not
      // change the registry.
      py::dict out;
      for (const auto& [id, e] : _alive) out[py::int_(id)] = engine_object(e);
      return out;
    }
    if (name == "_engine") return engine_object(_engine);
    if (name == "_next_id") return py::int_(_next_id);
    // It has to be AttributeError, since hasattr and getattr with a default rely on that type to
    // detect a missing name.
    throw py::attribute_error("module 'yarvel_engine' has no attribute '" + name + "'");
  });
}

}  // namespace

// The first steps of loading: the standard modules, the platform flag, a quiet kernel runtime
// (warnings and errors only) and the physics library, before anything else loads.
void bind_module_setup(py::module_& m) {
  for (const char* name : {"glob", "json", "math", "importlib", "os", "re", "sys", "time"})
    m.attr(name) = py::module_::import(name);
  m.attr("np") = py::module_::import("numpy");
  m.attr("IS_MAC") = py::module_::import("yarvel_platform").attr("IS_MAC");
  // The flag is kept twice, as a module attribute for Python code and as a C++ variable; changing
  // the attribute later does not change the variable.
  IS_MAC = py::bool_(m.attr("IS_MAC"));
  rz::set_log_level(rz::LogLevel::WARNING);
  py::module_ ruzu = py::module_::import("ruzu");
  m.attr("rz") = ruzu;
  py::module_ rirura_package = py::module_::import("rirura");
  m.attr("rirura") = rirura_package;
  m.attr("ShapeFlags") = rirura_package.attr("ShapeFlags");
  m.attr("vec5") = ruzu.attr("types").attr("vector")(py::arg("length") = 5, py::arg("dtype") = ruzu.attr("float32"));
  // Batched USD mesh loading and the on-disk mesh cache, before any mesh loads.
  m.attr("yarvel_mesh_cache") = py::module_::import("yarvel_mesh_cache");
  mesh_cache::optimize_usd_mesh_loading();
  const char* cache_dir = std::getenv("YARVEL_MESH_CACHE_DIR");
  // The cache is set up when the variable is unset or holds some text; only a variable that is set
  // but empty skips it, which makes the empty value the off switch.
  if (cache_dir == nullptr || *cache_dir != '\0') mesh_cache::configure();
  // The conveyor operations and the playground module the engine's operations use.
  py::module_ conveyor = py::module_::import("yarvel_conveyor");
  m.attr("orient_rollers") = conveyor.attr("orient_rollers");
  m.attr("sample_path") = conveyor.attr("sample_path");
  m.attr("_pgd") = py::module_::import("yarvel_playground");
  // The joint PD kernels and the object contact module, held for the engine's other modules; the
  // C++ simulation launches the same compiled kernels.
  m.attr("pd_kernel") = py::module_::import("yarvel_kernels").attr("pd_kernel");
  m.attr("guarded_pd_kernel") =
      py::module_::import("yarvel_limit_kernels").attr("guarded_pd_kernel");
  m.attr("yarvel_contact") = py::module_::import("yarvel_contact");
  // The engine modules this installation has, for the words of a command that needs one.
  for (const char* name : {"yarvel_layout", "yarvel_picking", "yarvel_asset_cache", "yarvel_conveyor",
                           "yarvel_playground", "yarvel_reference_frames", "yarvel_mesh_cache"}) {
    // The try block sits inside the loop so that a module that fails to import is merely left out
    // of the list and the next name is still tried. The registration follows the import and is
    // reached only when that succeeded. Names already imported above come straight from Python's
    // module table.
    try {
      py::module_::import(name);
      CommandModules::shared().add_module(name);
    } catch (const py::error_already_set&) {
    }
  }
  // The Vizoz GPU back end is not part of this build.
  m.attr("yarvel_steel") = py::none();
}

// ROBOTS_JSON and the Engine class must be on the module before this runs: the constants read the
// first and the telemetry property is attached to the second. The error mappings let Python
// callers catch the usual built-in types, for example KeyError for a missing key.
void bind_commands(py::module_& m) {
  yarvel::python::map_error<CommandError>(PyExc_RuntimeError);
  yarvel::python::map_error<InvalidRequest>(PyExc_ValueError);
  yarvel::python::map_error<MissingKey>(PyExc_KeyError);
  // Passes the id itself instead of a message, in the way a failed dict lookup reports its key.
  // The unary plus turns the lambda into a plain function pointer.
  yarvel::python::map_error<UnknownEngine>(PyExc_KeyError, +[](const UnknownEngine& e) {
    return py::make_tuple(e.id());
  });
  yarvel::python::map_error<WrongArgument>(PyExc_TypeError);
  yarvel::python::map_error<MissingModule>(PyExc_ModuleNotFoundError);
  yarvel::python::map_error<MissingOperation>(PyExc_AttributeError);
  yarvel::python::map_error<common::NumberValueError>(PyExc_ValueError);
  yarvel::python::map_error<common::NumberTypeError>(PyExc_TypeError);
  bind_constants(m);
  bind_orientations(m);
  m.def("versions", &versions);
  bind_telemetry(m);
  bind_registry(m);
}

}  // namespace yarvel::engine::core
