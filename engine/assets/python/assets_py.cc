// Asset preparation functions of the yarvel_engine module (the builder is a rirura.ModelBuilder,
// stages are yarvel_import's stage handles).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>

#include <filesystem>

#include "assets/builder_setup.h"
#include "assets/constants.h"
#include "assets/errors.h"
#include "assets/hulls.h"
#include "assets/robot_colliders.h"
#include "assets/robot_import.h"
#include "assets/robot_metadata.h"
#include "robots/articulated.h"
#include "assets/stage_preparation.h"
#include "assets/stage_queries.h"
#include "base/python_errors.h"
#include "common/json_py.h"
#include "core/engine_constants.h"
#include "import/stage_handle.h"
#include "rirura/sim/model_builder.h"

namespace py = pybind11;

namespace yarvel::engine::assets {

namespace {

using import::StageHandle;
using rirura::ModelBuilder;

// Reads the numbers in row-major order and ignores the array's shape, so a flat list of six and a
// 2 by 3 array both give two points. The conversion copies when the dtype or memory order differs,
// and a value that cannot be converted gives a null array here, not a Python exception.
std::vector<rz::vec3d> rows3(const py::handle& value) {
  const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) throw InvalidAsset("expected an array of numbers");
  if (a.size() % 3 != 0)
    throw InvalidAsset("cannot reshape array of size " + std::to_string(a.size()) + " into shape (3)");
  std::vector<rz::vec3d> out;
  const double* d = a.data();
  for (py::ssize_t i = 0; i + 2 < a.size(); i += 3) out.emplace_back(d[i], d[i + 1], d[i + 2]);
  return out;
}

// Returns a copy, because the converted array may be a temporary that is released when this
// function ends.
template <class T>
std::vector<T> flat(const py::handle& value) {
  const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) throw InvalidAsset("expected an array of numbers");
  return std::vector<T>(a.data(), a.data() + a.size());
}

// Rows of three (points or triangles) as an (n, 3) array of T.
template <class T, class Row>
py::array rows_array(const std::vector<Row>& rows) {
  // The shape is given in full, so an empty input becomes a (0, 3) array and Python code can still
  // index its columns.
  py::array_t<T> out({py::ssize_t(rows.size()), py::ssize_t(3)});
  // Unchecked access does no bounds test per element; the loops stay inside because they use the
  // sizes the array was created with.
  auto m = out.template mutable_unchecked<2>();
  for (size_t i = 0; i < rows.size(); ++i)
    for (unsigned k = 0; k < 3; ++k) m(py::ssize_t(i), k) = T(rows[i][k]);
  return out;
}

// V and F set the dtypes Python sees. The whole-mesh path asks for float and int32, the types of
// the cache file, and the piece path for double and int64.
template <class V, class F>
py::list hull_list(const HullList& hulls) {
  py::list out;
  for (const Hull& h : hulls) out.append(py::make_tuple(rows_array<V>(h.vertices), rows_array<F>(h.triangles)));
  return out;
}

// A number as the interpreter's str() writes it, for the hull cache key.
PassedNumber passed(const py::handle& value) {
  // Both forms are needed: the value sets the decomposition limit and the text goes into the cache
  // key. So 32 and 32.0 ask for the same work but are cached under different names.
  return PassedNumber(value.cast<double>(), py::str(value).cast<std::string>());
}

// Takes any Python iterable. A float item raises a cast error and is not truncated, so 3.0 is
// refused as an index.
std::vector<int> indices(const py::handle& value) {
  std::vector<int> out;
  for (const auto& item : py::iter(value)) out.push_back(item.cast<int>());
  return out;
}

// Looks the flag up on each call, which needs the GIL. After the first call the import is just a
// lookup in sys.modules.
bool is_mac() { return py::bool_(py::module_::import("yarvel_platform").attr("IS_MAC")); }

// The first three numbers are the position and the other four go to the quaternion in the order
// given, without normalising. The values pass through float, so double precision from Python is
// lost here.
rz::transformf transform_from(const py::handle& value) {
  std::vector<float> v;
  for (const auto& item : py::iter(value)) v.push_back(item.cast<float>());
  if (v.size() != 7) throw InvalidAsset("a transform has 7 numbers, got " + std::to_string(v.size()));
  return rz::transformf(rz::vec3f(v[0], v[1], v[2]), rz::quatf(v[3], v[4], v[5], v[6]));
}

py::dict summary_dict(const ImportSummary& s) {
  py::dict d;
  d["floating"] = s.floating;
  d["q_index"] = s.q_index;
  d["qd_index"] = s.qd_index;
  d["joints"] = s.joints;
  d["shapes"] = py::make_tuple(s.shapes.first, s.shapes.second);
  d["bodies"] = py::make_tuple(s.bodies.first, s.bodies.second);
  return d;
}

}  // namespace

// Runs once while the module initialises. The two imports come first because pybind11 can convert
// ModelBuilder and StageHandle arguments only after the modules that own those types have
// registered them.
void bind(py::module_& m) {
  py::module_::import("rirura");
  py::module_::import("yarvel_import");  // the stage handle type
  // With these mappings a bad array size in rows3 reaches Python as ValueError, a missing "xform"
  // as KeyError and a cache directory that cannot be made as OSError.
  python::map_error<AssetError>(PyExc_RuntimeError);
  python::map_error<InvalidAsset>(PyExc_ValueError);
  python::map_error<MissingKey>(PyExc_KeyError);
  python::map_error<FileSystemError>(PyExc_OSError);

  // These attributes are copies made at import. Assigning a new value to one from Python does not
  // change what the C++ code uses.
  m.attr("ROBOT_BODY_MASS_MIN") = ROBOT_BODY_MASS_MIN;
  m.attr("ROBOT_BODY_INERTIA_MIN") = ROBOT_BODY_INERTIA_MIN;
  m.attr("ROBOT_HULL_COVERAGE") = ROBOT_HULL_COVERAGE;
  m.attr("ROBOT_HULL_CLEARANCE") = ROBOT_HULL_CLEARANCE;
  m.attr("ROBOT_HULL_MIN_SIZE") = ROBOT_HULL_MIN_SIZE;
  m.attr("ROBOT_HULL_DIRS") = ROBOT_HULL_DIRS;
  m.attr("ARTIC_BIG_LINK_M") = ARTIC_BIG_LINK_M;
  m.attr("ARTIC_BIG_LINK_HULLS") = ARTIC_BIG_LINK_HULLS;
  m.attr("BIG_COLLIDER_M") = BIG_COLLIDER_M;
  m.attr("BIG_COLLIDER_HULLS") = BIG_COLLIDER_HULLS;
  m.attr("FRAME_DT") = core::FRAME_DT;
  m.attr("SUB") = core::SUB;
  m.attr("FS_ROBOT_KF") = FS_ROBOT_KF;
  m.attr("GRIPPER_CALIBRATION") = GRIPPER_CALIBRATION;

  // The module's own file: __file__ is set only after initialisation, so ask the loader.
  Dl_info info{};
  // The address of bind lies in this shared library, so the lookup reports the library's own path
  // and not that of the interpreter. For "dir/x.so" the table is expected at "dir/robots.json"; if
  // dli_fname stays null, the path is relative to the working directory.
  dladdr(reinterpret_cast<void*>(&bind), &info);
  const std::string module_dir =
      std::filesystem::path(info.dli_fname ? info.dli_fname : "").parent_path().string();
  set_robots_json_path((std::filesystem::path(module_dir) / "robots.json").string());
  m.attr("ROBOTS_JSON") = robots_json_path();

  // The robot assembly runs these steps of ours.
  robots::AssetSteps& steps = robots::asset_steps();
  // The table is held by reference, so the steps stay installed after bind returns. The lambdas
  // capture nothing and so cannot outlive anything they use.
  steps.builder = [] { return robots::engine_builder(); };
  steps.open_simready = [](const std::string& path) { return open_simready(path, true, is_mac()); };
  // The step receives a plain reference but the function wants the shared pointer.
  // shared_from_this works only for a stage that a shared pointer already owns and throws
  // otherwise.
  steps.activate_robot_physics = [](usd::Stage& stage) { activate_robot_physics(stage.shared_from_this()); };
  steps.robot_root = [](const usd::Stage& stage) { return robot_root(stage); };
  steps.hull_robot_colliders = &hull_robot_colliders;
  steps.fill_massless = &fill_massless;
  steps.robot_object_colliders = [](ModelBuilder& b, int b0, int s0) { robot_object_colliders(b, b0, s0); };
  steps.light_robot_contacts = &light_robot_contacts;

  // ---- builder and back end ----
  m.def("_builder", [] { return robots::engine_builder(); });
  m.def("_physics_backend_requested",
        [](const py::object& spec) {
          // get returns None for a missing key. That becomes JSON null, which is not truthy, so
          // the choice falls through to the environment variable and then to "auto".
          py::object value = spec.attr("get")("physics_backend");
          nlohmann::json j = nlohmann::json::object();
          // Any value with a text form: numbers and text pass as JSON, others by str().
          try {
            j["physics_backend"] = common::to_json(value);
          } catch (const std::exception&) {
            // A path object, for example, is passed on as its str() text. An object that Python
            // counts as false becomes "", so the same fallbacks apply to it.
            j["physics_backend"] = py::bool_(value) ? py::str(value).cast<std::string>() : std::string();
          }
          return physics_backend_requested(j);
        },
        py::arg("spec"));

  // ---- stages ----
  m.def("_drop_missing_arcs", [](StageHandle& s) { return drop_missing_arcs(*s.stage); }, py::arg("stage"));
  m.def("_robot_root", [](const StageHandle& s) { return robot_root(*s.stage); }, py::arg("stage"));
  m.def("_flatten_mimic_chains", [](StageHandle& s) { return flatten_mimic_chains(s.stage); }, py::arg("stage"));
  m.def("_remove_collision_wrappers", [](StageHandle& s) { return remove_collision_wrappers(s.stage); },
        py::arg("stage"));
  m.def("_activate_robot_physics", [](StageHandle& s) { activate_robot_physics(s.stage); }, py::arg("stage"));
  m.def("_select_asset_physics",
        [](StageHandle& s, const std::string& path, const std::optional<std::string>& root, bool prefer_mujoco) {
          // Without a root the optional stays empty and the default prim is used. The chosen prim
          // goes back as its path text, so no prim object crosses into Python.
          std::optional<usd::Prim> prim;
          if (root) prim = s.stage->get_prim_at_path(*root);
          return select_asset_physics(s.stage, path, prim, prefer_mujoco).get_path().str();
        },
        py::arg("stage"), py::arg("path"), py::arg("root") = py::none(), py::arg("prefer_mujoco") = false);
  // The returned handle is a copy that holds the same stage pointer, so edits made through either
  // handle show in both.
  m.def("_prepare_stage", [](StageHandle& s) { prepare_stage(s.stage); return s; }, py::arg("stage"));
  m.def("_open_simready",
        [](const std::string& path, bool robot) { return StageHandle{open_simready(path, robot, is_mac())}; },
        py::arg("path"), py::kw_only(), py::arg("robot") = false);
  m.def("_cap_convex_decompositions",
        [](StageHandle& s) {
          // Each record becomes a (path, pieces, hulls) tuple. A hull count of 1 means the mesh
          // was given a single convex hull and no child hulls.
          py::list out;
          for (const auto& [path, pieces, hulls] : cap_convex_decompositions(s.stage))
            out.append(py::make_tuple(path, pieces, hulls));
          return out;
        },
        py::arg("stage"));
  m.def("_floor_offset", [](const StageHandle& s) { return floor_offset(*s.stage, is_mac()); }, py::arg("stage"));

  // ---- robot metadata ----
  m.def("_mjcf_keyframe", &mjcf_keyframe, py::arg("path"), py::arg("name"));
  m.def("_actuated",
        [](const ModelBuilder& b, int first_joint) {
          // The tuple carries no field names, so its order is the interface: coordinate indices,
          // then velocity indices, then joints.
          const robots::DofTables a = robots::actuated(b, first_joint);
          return py::make_tuple(a.q_idx, a.qd_idx, a.js);
        },
        py::arg("b"), py::arg("first_joint"));
  m.def("_dof_names", [](const ModelBuilder& b, const py::object& joints) { return robots::dof_names(b, indices(joints)); },
        py::arg("b"), py::arg("joints"));

  // ---- hulls ----
  m.def("_hull_cache_dir", &hull_cache_dir);
  m.def("_decompose_whole_mesh",
        [](const py::object& points, const py::object& counts, const py::object& indices_, const py::object& max_hulls,
           const py::object& max_hull_verts) -> py::object {
          // The limits arrive as Python objects and not as ints, so that passed can still take
          // their text. None is returned when the decomposition throws or leaves no usable part,
          // and callers must handle it.
          auto hulls = decompose_whole_mesh(rows3(points), flat<int64_t>(counts), flat<int64_t>(indices_),
                                            passed(max_hulls), passed(max_hull_verts));
          if (!hulls) return py::none();
          return hull_list<float, int32_t>(*hulls);
        },
        py::arg("points"), py::arg("counts"), py::arg("indices"), py::arg("max_hulls"), py::arg("max_hull_verts"));
  m.def("_piece_hulls",
        [](const py::object& pts, const py::object& /*cnt*/, const py::object& ix, const py::object& /*starts*/,
           const py::object& labels, int max_verts, const std::optional<int>& max_hulls) {
          // Vertices go out as doubles because piece_hulls returns the exact input points, not the
          // float copies the hull was computed from.
          return hull_list<double, int64_t>(
              piece_hulls(rows3(pts), flat<int64_t>(ix), flat<int32_t>(labels), max_verts, max_hulls));
        },
        py::arg("pts"), py::arg("cnt"), py::arg("ix"), py::arg("starts"), py::arg("labels"), py::arg("max_verts"),
        py::arg("max_hulls") = py::none());
  // Changes the builder in place. The list returned holds the colliders that were replaced; those
  // left as they were are missing from it.
  m.def("_big_link_piece_hulls",
        [](ModelBuilder& b, const py::object& colliders) { return big_link_piece_hulls(b, indices(colliders)); },
        py::arg("b"), py::arg("colliders"));

  // ---- robot colliders, masses and contacts ----
  m.def("_hull_robot_colliders", &hull_robot_colliders, py::arg("b"), py::arg("s0"));
  m.def("_fill_massless", &fill_massless, py::arg("b"), py::arg("b0"));
  m.def("_robot_object_colliders", &robot_object_colliders, py::arg("b"), py::arg("b0"), py::arg("s0"));
  m.def("_drop_static_robot_shapes", &drop_static_robot_shapes, py::arg("b"), py::arg("s0"));
  m.def("_light_robot_contacts",
        [](ModelBuilder& b, int b0, const py::object& shapes) { light_robot_contacts(b, b0, indices(shapes)); },
        py::arg("b"), py::arg("b0"), py::arg("shapes"));
  m.def("_featherstone_robot_friction",
        [](ModelBuilder& b, const py::object& shapes) { featherstone_robot_friction(b, indices(shapes)); },
        py::arg("b"), py::arg("shapes"));

  // ---- robot import ----
  m.def("_import_imported",
        [](ModelBuilder& b, py::dict robot, const py::object& attach) {
          // The import works on a JSON copy of the dict, so what it writes to the record does not
          // reach the caller's robot by itself.
          nlohmann::json record = common::to_json(robot);
          std::optional<Attachment> a;
          if (!attach.is_none()) {
            const py::dict d = attach.cast<py::dict>();
            // Both keys are tested before either is read, so an incomplete attachment fails before
            // the import has touched the builder.
            if (!d.contains("xform")) throw MissingKey("xform");
            if (!d.contains("body")) throw MissingKey("body");
            a = Attachment{transform_from(d["xform"]), d["body"].cast<int>()};
          }
          const ImportSummary s = import_imported(b, record, a, is_mac());
          // Copies this one entry back to the caller's dict; other changes to the record are
          // dropped with the copy.
          if (record.contains("_policy_off")) robot["_policy_off"] = record["_policy_off"].get<std::string>();
          return summary_dict(s);
        },
        py::arg("b"), py::arg("robot"), py::arg("attach") = py::none());
  m.def("_import_xml",
        [](ModelBuilder& sub, const std::string& fmt, const std::string& path, const py::object& xf,
           std::optional<bool> floating, py::dict extra, ModelBuilder* into, const py::object& xf_whole) {
          std::optional<int> parent_body;
          // Keyword arguments arrive as a plain dict, so the check Python would do is done here:
          // any name but parent_body raises TypeError with the usual wording.
          for (const auto& [k, v] : extra) {
            const std::string name = py::str(k);
            if (name != "parent_body") throw py::type_error("got an unexpected keyword argument '" + name + "'");
            parent_body = v.cast<int>();
          }
          // An empty optional means that no transform was given, which import_xml can tell apart
          // from an identity transform.
          std::optional<rz::transformf> x, whole;
          if (!xf.is_none()) x = transform_from(xf);
          if (!xf_whole.is_none()) whole = transform_from(xf_whole);
          import_xml(sub, fmt, path, x, floating, parent_body, into, whole);
        },
        py::arg("sub"), py::arg("fmt"), py::arg("path"), py::arg("xf"), py::arg("floating"), py::arg("extra"),
        py::arg("into") = py::none(), py::arg("xf_whole") = py::none());
  // Converts the table anew on each call, so changing the returned object does not alter the C++
  // side.
  m.def("robots", [] { return common::to_python(robots()); });
}

}  // namespace yarvel::engine::assets
