// The scene population's functions and constants on the yarvel_engine module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "core/engine_constants.h"
#include "core/robot_policy.h"
#include "pt/errors.h"
#include "scene/errors.h"
#include "scene/hulls.h"
#include "scene/objects.h"
#include "scene/policy_config.h"
#include "scene/policy_layout.h"
#include "scene/policy_obs.h"
#include "scene/robot_assembly.h"
#include "scene/robot_entries.h"
#include "scene/scene_content.h"
#include "scene/scene_file.h"
#include "scene/shape_bounds.h"
#include "scene/solver_choice.h"
#include "scene/solver_settings.h"

namespace py = pybind11;

namespace yarvel::engine::scene {

namespace {

using common::to_json;
using common::to_python;

// Flattens array-like input into rows of three, converting the numbers to double. Just the total
// count is checked, not the shape: a flat list of 6 values gives 2 rows, 7 values raise
// InvalidValue. The flat copy needs the C order requested in the cast and rows stored contiguously
// in Points. ensure() yields an empty handle for input it cannot convert, hence the separate
// TypeError.
Points points_of(const py::handle& value) {
  const auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!arr) throw py::type_error("an array of points was expected");
  if (arr.size() % 3) throw InvalidValue("cannot reshape the points into rows of three");
  Points p(arr.size() / 3, 3);
  std::copy(arr.data(), arr.data() + arr.size(), p.data());
  return p;
}

// The reverse of points_of: an (n, 3) array holding its own copy, so the result stays valid after
// the Points it came from is gone.
py::array_t<double> array_of(const Points& p) {
  py::array_t<double> out({p.rows(), Eigen::Index(3)});
  std::copy(p.data(), p.data() + p.size(), out.mutable_data());
  return out;
}

py::array_t<double> vec_array(const Vec3& v) {
  py::array_t<double> out(3);
  for (int i = 0; i < 3; ++i) out.mutable_at(i) = v[i];
  return out;
}

// Takes whatever Python can iterate, keeping order and duplicates; an item that is not an integer
// raises a cast error. None cannot be iterated, so callers with an optional argument test for it
// first.
std::vector<int> indices_of(const py::handle& shapes) {
  std::vector<int> out;
  for (const py::handle item : shapes) out.push_back(item.cast<int>());
  return out;
}

// Passes position first, then the quaternion as x, y, z, w with the scalar last, the same
// seven-value order attach_of reads back.
py::object ruzu_transform(const rz::transformf& t) {
  return py::module_::import("ruzu").attr("transformf")(t.p[0], t.p[1], t.p[2], t.q.x, t.q.y, t.q.z,
                                                        t.q.w);
}

// Maps each shape index to a list of (label, mesh) tuples. The inner list is needed because one
// shape can carry several render parts.
py::dict render_dict(const RenderMeshes& meshes) {
  py::dict out;
  for (const auto& [s, parts] : meshes) {
    py::list items;
    for (const auto& [label, mesh] : parts) items.append(py::make_tuple(label, mesh));
    out[py::int_(s)] = items;
  }
  return out;
}

// Solver services that ask the interpreter whether MuJoCo's bindings load.
SolverServices python_solver_services() {
  // Starting from the defaults keeps the engine's own load_config and observes_height_scan; just
  // the MuJoCo test is replaced. The returned function calls into Python, so it must run with the
  // GIL held, as it does inside the bindings below.
  SolverServices s = default_solver_services();
  s.mujoco_available = [] {
    try {
      py::module_::import("mujoco");
      return true;
    } catch (const py::error_already_set&) {
      // A Python exception of whatever kind during the import counts as unavailable, not just a
      // missing module, so a broken installation also leads to false instead of an error in the
      // caller.
      return false;
    }
  };
  return s;
}

std::pair<Points, Triangles> mesh_pair(const py::object& pair) {
  const py::tuple t = py::tuple(pair);
  const Points v = points_of(t[0]);
  // Triangle indices pass through float64 so that points_of can do the reshaping into threes for
  // them too. Doubles hold integers exactly up to 2^53, so the cast back to int64 returns the same
  // index for meshes of realistic size.
  const Points f = points_of(py::module_::import("numpy").attr("asarray")(t[1], "float64"));
  Triangles tri(f.rows(), 3);
  for (Eigen::Index i = 0; i < f.rows(); ++i)
    for (int c = 0; c < 3; ++c) tri(i, c) = int64_t(f(i, c));
  return {v, tri};
}

// The playground layout module, imported when first asked for.
PlaygroundLayout python_playground() {
  // PLATFORM is converted right here, while the meshes and the layout are fetched when their
  // functions are called. The lambdas capture the module object by value, which keeps it alive
  // after this function returns; calling them needs the GIL.
  const py::module_ pgd = py::module_::import("yarvel_playground");
  PlaygroundLayout pg;
  pg.platform = to_json<Json>(pgd.attr("PLATFORM"));
  pg.platform_mesh = [pgd] { return mesh_pair(pgd.attr("platform_mesh")()); };
  pg.layout = [pgd] {
    const py::tuple t = py::tuple(pgd.attr("layout")());
    return std::make_pair(to_json<Json>(t[0]), to_json<Json>(t[1]));
  };
  pg.wedge_mesh = [pgd](double a, double b, double c) {
    return mesh_pair(pgd.attr("wedge_mesh")(a, b, c));
  };
  return pg;
}

// A record with its render meshes filled in.
py::object record_with_meshes(const ObjectResult& r) {
  // Meshes are kept outside the JSON record and attached after its conversion. The key is also
  // written when the record already has a "render_meshes" entry but no mesh exists, so that Python
  // finds an empty dict there and not the record's raw value.
  py::object out = to_python(r.record);
  if (!r.render_meshes.empty() || r.record.contains("render_meshes"))
    out["render_meshes"] = render_dict(r.render_meshes);
  return out;
}

std::optional<AttachTarget> attach_of(const py::object& attach) {
  // None means the robot is not attached to anything, and _add_robot then gets a null pointer.
  if (attach.is_none()) return std::nullopt;
  AttachTarget t;
  t.body = attach["body"].cast<int>();
  // Going through the builtin tuple() accepts a list, a tuple or another iterable of seven
  // numbers. They are read as position x, y, z and then quaternion x, y, z, w; for example (0, 0,
  // 0.5, 0, 0, 0, 1) is a shift of 0.5 along z without rotation.
  const py::tuple x = py::tuple(py::module_::import("builtins").attr("tuple")(attach["xform"]));
  if (x.size() != 7) throw InvalidValue("an attach transform has 7 components");
  t.xform = rz::transformf(
      rz::vec3f(x[0].cast<float>(), x[1].cast<float>(), x[2].cast<float>()),
      rz::quatf(x[3].cast<float>(), x[4].cast<float>(), x[5].cast<float>(), x[6].cast<float>()));
  // "to" and "link" are optional and looked up in real dicts only; otherwise the defaults of
  // AttachTarget stay. A dict returned by _attach_target has both.
  if (py::isinstance<py::dict>(attach) && attach.contains("to")) t.to = attach["to"].cast<int>();
  if (py::isinstance<py::dict>(attach) && attach.contains("link"))
    t.link = attach["link"].cast<std::string>();
  return t;
}

}  // namespace

void bind(py::module_& m) {
  // The functions below take rirura's ModelBuilder, so its module is loaded before they are
  // defined.
  py::module_::import("rirura");
  yarvel::python::map_error<SceneError>(PyExc_RuntimeError);
  yarvel::python::map_error<InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<MissingKey>(PyExc_KeyError);
  yarvel::python::map_error<WrongType>(PyExc_TypeError);
  yarvel::python::map_error<Inconsistent>(PyExc_AssertionError);
  // A policy configuration that cannot be read fails with the reader's error.
  yarvel::python::map_error<pt::FileSystemError>(PyExc_OSError);
  // pybind11 tries exception translators newest first, so the narrower file-not-found mapping is
  // added after the general file system one and gets the first chance.
  yarvel::python::map_error<pt::FileNotFound>(PyExc_FileNotFoundError);

  m.attr("HULL_PIECES") = HULL_PIECES;
  m.attr("HULL_MAX_VERTS") = HULL_MAX_VERTS;
  m.attr("HULL_MAX_INWARD_ERROR") = HULL_MAX_INWARD_ERROR;
  m.attr("HULL_MIN_THICKNESS") = HULL_MIN_THICKNESS;
  m.attr("HULL_SAMPLE") = HULL_SAMPLE;
  m.attr("HULL_SPLIT") = HULL_SPLIT;
  m.attr("HULL_MIN_SPLIT_SIZE") = HULL_MIN_SPLIT_SIZE;
  m.attr("HOLD_KP") = core::HOLD_KP;
  m.attr("HOLD_KD") = core::HOLD_KD;
  m.attr("FS_DT") = core::FS_DT;
  m.attr("MJ_DT") = core::MJ_DT;
  m.attr("GRASP_MJ_DT") = core::GRASP_MJ_DT;
  m.attr("PG_BALL_MU_ROLLING") = PG_BALL_MU_ROLLING;
  m.attr("PG_BALL_CONDIM") = PG_BALL_CONDIM;
  // Exposed as a tuple, since a list could be changed by Python code without the C++ constant
  // following.
  m.attr("PRIMITIVE_KEYS") = py::tuple(py::cast(PRIMITIVE_KEYS));
  // Calls the function once and stores the number, so the environment variable takes effect when
  // the module loads and later changes to it are not seen. A value that is not an integer makes
  // the binding fail here.
  m.attr("PROP_CONDIM") = PROP_CONDIM();
  m.attr("PROP_TORSION_PATCH") = PROP_TORSION_PATCH;
  m.attr("PROP_TORSION_R_MAX") = PROP_TORSION_R_MAX;
  m.attr("LIMIT_SOLREF_RAW") = LIMIT_SOLREF_RAW;
  m.attr("POLICY_LIMIT_MARGIN") = POLICY_LIMIT_MARGIN;

  m.def(
      "_quat_rotate",
      [](const py::sequence& q, const py::object& v) {
        if (py::len(q) != 4) throw InvalidValue("a quaternion has exactly 4 values");
        const Quat quat{q[0].cast<double>(), q[1].cast<double>(), q[2].cast<double>(),
                        q[3].cast<double>()};
        const Points p = points_of(v);
        const Points r = _quat_rotate(quat, p);
        // The result follows the rank of the input: [1, 0, 0] gives an array of shape (3,), while
        // [[1, 0, 0]] gives shape (1, 3). points_of has already dropped that difference, so v is
        // examined again.
        const auto arr = py::array::ensure(v);
        if (arr && arr.ndim() == 1) return py::object(vec_array(r.row(0).transpose()));
        return py::object(array_of(r));
      },
      py::arg("q"), py::arg("v"));

  m.def(
      "_builder_aabbs",
      [](const rirura::ModelBuilder& b, const py::iterable& shapes, const py::object& body_q,
         const py::object& frame_rotation) {
        std::optional<std::vector<Pose>> poses;
        if (!body_q.is_none()) {
          // Reshaping to rows of seven accepts both a flat array and an (n, 7) one: 14 values
          // become 2 poses. numpy raises when the count is not a multiple of seven. With None,
          // poses stays unset, which _builder_aabbs can tell apart from an empty list.
          const auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
              py::module_::import("numpy")
                  .attr("asarray")(body_q, "float64")
                  .attr("reshape")(-1, 7));
          poses.emplace(size_t(arr.shape(0)));
          for (py::ssize_t i = 0; i < arr.shape(0); ++i)
            for (int k = 0; k < 7; ++k) (*poses)[size_t(i)][size_t(k)] = arr.at(i, k);
        }
        std::optional<Eigen::Matrix3d> frame;
        if (!frame_rotation.is_none()) {
          // points_of lets a flat list of nine numbers pass as well as a nested 3x3, both giving
          // three rows. The row check rejects other multiples of three, such as six values, before
          // the fixed-size matrix is built.
          const Points m3 = points_of(frame_rotation);
          if (m3.rows() != 3) throw InvalidValue("frame_rotation must be a 3x3 matrix");
          frame = Eigen::Matrix3d(m3);
        }
        py::dict out;
        for (const auto& [s, box] : _builder_aabbs(b, indices_of(shapes), poses, frame))
          out[py::int_(s)] = py::make_tuple(vec_array(box.first), vec_array(box.second));
        return out;
      },
      py::arg("b"), py::arg("shapes"), py::arg("body_q") = py::none(),
      py::arg("frame_rotation") = py::none());

  m.def("_nearly_convex", &_nearly_convex, py::arg("mesh"), py::arg("ratio") = 0.9);
  m.def(
      "_hull_volume", [](const py::object& p) { return _hull_volume(points_of(p)); }, py::arg("p"));
  m.def(
      "_thick_hull",
      [](const py::object& p) {
        // The result is a (vertices, triangles) tuple: doubles of shape (n, 3) and int64 indices
        // of shape (m, 3) into them, both copied because the Hull dies when this function returns.
        const Hull h = _thick_hull(points_of(p));
        py::array_t<int64_t> tri({h.triangles.rows(), Eigen::Index(3)});
        std::copy(h.triangles.data(), h.triangles.data() + h.triangles.size(), tri.mutable_data());
        return py::make_tuple(array_of(h.vertices), tri);
      },
      py::arg("p"));
  m.def("_hull_collider", &_hull_collider, py::arg("b"), py::arg("si"));
  m.def("_hull_cache_clear", [] { _hull_cache().clear(); });
  m.def(
      "_extrude_flat_colliders",
      [](rirura::ModelBuilder& b, const py::iterable& colliders) {
        return render_dict(_extrude_flat_colliders(b, indices_of(colliders)));
      },
      py::arg("b"), py::arg("colliders"));

  m.def("_featherstone_object_limits", &_featherstone_object_limits, py::arg("b"), py::arg("b0"));
  m.def(
      "_featherstone_object_dynamics",
      [](rirura::ModelBuilder& b, int b0, int s0, double mass, const py::object& shapes,
         const py::object& bodies) {
        // None and an empty iterable mean different things: None leaves the optional unset, while
        // an empty iterable passes an explicit empty selection.
        std::optional<std::vector<int>> s, bs;
        if (!shapes.is_none()) s = indices_of(shapes);
        if (!bodies.is_none()) bs = indices_of(bodies);
        _featherstone_object_dynamics(b, b0, s0, mass, s, bs);
      },
      py::arg("b"), py::arg("b0"), py::arg("s0"), py::arg("mass"), py::arg("shapes") = py::none(),
      py::arg("bodies") = py::none());
  m.def("_limited_dofs", &_limited_dofs, py::arg("b"));
  m.def(
      "_mujoco_joint_limits",
      [](rirura::ModelBuilder& b, double mj_dt, const py::iterable& policy_dofs) {
        // Building a set removes repeated indices, so callers may list a DOF twice without effect.
        const std::vector<int> dofs = indices_of(policy_dofs);
        return _mujoco_joint_limits(b, mj_dt, std::set<int>(dofs.begin(), dofs.end()));
      },
      py::arg("b"), py::arg("mj_dt"), py::arg("policy_dofs") = py::tuple());
  m.def(
      "_featherstone_joint_limits",
      [](rirura::ModelBuilder& b, const py::iterable& fingers,
         const std::map<int, double>& drive_kd) {
        const std::vector<int> f = indices_of(fingers);
        _featherstone_joint_limits(b, std::set<int>(f.begin(), f.end()), drive_kd);
      },
      py::arg("b"), py::arg("fingers"), py::arg("drive_kd"));
  m.def(
      "_featherstone_robot_drives",
      [](rirura::ModelBuilder& b, py::list robots, py::list kp_all, py::list kd_all) {
        // The solver code works on JSON copies of the robot records and on vectors copied from the
        // two lists. The results therefore have to be written back by hand below, or the caller's
        // objects would keep the old gains.
        Json records = Json::array();
        for (const py::handle r : robots) records.push_back(to_json<Json>(r));
        std::vector<double> kp = kp_all.cast<std::vector<double>>(),
                            kd = kd_all.cast<std::vector<double>>();
        const auto damping = _featherstone_robot_drives(b, records, kp, kd);
        // Assigns element by element so that other holders of these lists see the new gains too.
        // The loop runs over the length of kp and indexes kd with it, so the two lists must have
        // the same length.
        for (size_t i = 0; i < kp.size(); ++i) kp_all[i] = kp[i], kd_all[i] = kd[i];
        // The records' "kp" lists and grip records change in place, as the caller holds them.
        for (size_t i = 0; i < records.size(); ++i) {
          py::handle r = robots[i];
          // The cast to py::list refers to the caller's own list and does not copy it, which makes
          // the writes below visible outside. It also means "kp" has to be a real list: a tuple
          // fails the cast.
          py::list own = r["kp"].cast<py::list>();
          for (size_t k = 0; k < records[i]["kp"].size(); ++k)
            own[k] = records[i]["kp"][k].get<double>();
          const Json& ranges = records[i]["ranges"];
          // Grip records are optional: a missing or null "grips" is skipped. In those present,
          // "ke" and "kd" are copied back where they exist, so other changes made to the JSON copy
          // do not reach Python.
          if (ranges.contains("grips") && ranges["grips"].is_array()) {
            py::list grips = r["ranges"]["grips"].cast<py::list>();
            for (size_t g = 0; g < ranges["grips"].size(); ++g)
              for (const char* key : {"ke", "kd"})
                if (ranges["grips"][g].contains(key))
                  grips[g][key] = ranges["grips"][g][key].get<double>();
          }
        }
        // The returned map of DOF index to drive damping has the form that
        // _featherstone_joint_limits expects as drive_kd.
        return damping;
      },
      py::arg("b"), py::arg("robots"), py::arg("kp_all"), py::arg("kd_all"));

  // A context manager for Python's with statement. The C++ object stores a reference to the
  // builder, so keep_alive ties the builder's lifetime to it; otherwise the builder could be
  // collected before __exit__ restores its defaults.
  py::class_<ObjectJointDefaults>(m, "_object_joint_defaults")
      .def(py::init<rirura::ModelBuilder&, const std::string&>(), py::arg("b"), py::arg("solver"),
           py::keep_alive<1, 2>())
      .def_property_readonly("on", &ObjectJointDefaults::on)
      .def("__enter__",
           [](ObjectJointDefaults& s) {
             // Returns None, so "with ... as x" binds None; code that needs the "on" property must
             // hold the object itself.
             s.enter();
             return py::none();
           })
      .def("__exit__", [](ObjectJointDefaults& s, py::args) {
        // The three exception arguments are accepted and ignored. Returning None, which is false,
        // lets an exception raised in the with block propagate after the defaults are restored.
        s.exit();
        return py::none();
      });
  m.def(
      "_object_joint_friction",
      [](rirura::ModelBuilder& b, const py::iterable& objects, const std::string& solver) {
        // The objects are read as JSON snapshots and are not modified. Results come back as a list
        // of five-value tuples in the order given by FrictionRow.
        Json records = Json::array();
        for (const py::handle o : objects) records.push_back(to_json<Json>(o));
        return _object_joint_friction(b, records, solver);
      },
      py::arg("b"), py::arg("objects"), py::arg("solver"));
  m.def(
      "_mujoco_prop_contacts",
      [](rirura::ModelBuilder& b, const py::iterable& shapes) {
        return _mujoco_prop_contacts(b, indices_of(shapes));
      },
      py::arg("b"), py::arg("shapes"));

  m.def(
      "_add_primitive",
      [](rirura::ModelBuilder& b, const py::object& prim, double x, double y, double z0, double yaw,
         const std::string& solver) {
        return to_python(_add_primitive(b, to_json<Json>(prim), x, y, z0, yaw, solver));
      },
      py::arg("b"), py::arg("prim"), py::arg("x"), py::arg("y"), py::arg("z0"),
      py::arg("yaw") = 0.0, py::arg("solver") = "featherstone");
  m.def(
      "_add_conveyors",
      [](rirura::ModelBuilder& b, const py::iterable& conveyors, double floor_z) {
        Json entries = Json::array();
        for (const py::handle c : conveyors) entries.push_back(to_json<Json>(c));
        return to_python(_add_conveyors(b, entries, floor_z));
      },
      py::arg("b"), py::arg("conveyors"), py::arg("floor_z"));

  m.def(
      "_robot_entries",
      [](const py::object& spec) {
        return to_python(_robot_entries(common::mapping_argument<Json>(spec)));
      },
      py::arg("spec"));
  m.def(
      "_expand_imported",
      [](const py::object& robot) -> py::object {
        const Json record = common::mapping_argument<Json>(robot);
        // The callback reaches the Python importer module, which is loaded when the callback runs,
        // so a robot that needs no expansion does not require that module.
        const Json out = _expand_imported(record, [](const Json& imported) {
          return to_json<Json>(
              py::module_::import("yarvel_import").attr("robot_spec")(to_python(imported)));
        });
        // An unchanged record returns the caller's own object instead of a converted copy, so
        // identity is preserved and edits to the result still reach the original dict.
        return out == record ? robot : to_python(out);
      },
      py::arg("robot"));
  m.def("_body_names", &_body_names, py::arg("b"), py::arg("b0"), py::arg("b1"));
  m.def(
      "_attach_target",
      [](const rirura::ModelBuilder& b, const py::list& placed, const py::object& att) {
        // Placed robots are copied to JSON for the lookup. The dict built below uses the keys that
        // attach_of reads, so it can be passed directly to _add_robot as attach.
        Json records = Json::array();
        for (const py::handle p : placed) records.push_back(to_json<Json>(p));
        const AttachTarget t = _attach_target(b, records, common::mapping_argument<Json>(att));
        py::dict out;
        out["body"] = t.body;
        out["xform"] = ruzu_transform(t.xform);
        out["to"] = t.to;
        out["link"] = t.link;
        return out;
      },
      py::arg("b"), py::arg("placed"), py::arg("att"));
  m.def(
      "_robot_policy",
      [](const py::object& robot) -> py::object {
        const auto p = core::_robot_policy(to_json<Json>(robot));
        return p ? to_python(*p) : py::none();
      },
      py::arg("robot"));

  m.attr("SPAWN_PRIM_NAMES") = py::tuple(py::cast(SPAWN_PRIM_NAMES));
  m.attr("CONE_SEGMENTS") = CONE_SEGMENTS;
  m.def(
      "_add_object",
      [](rirura::ModelBuilder& b, const py::object& obj, const std::string& solver) {
        return record_with_meshes(
            _add_object(b, common::mapping_argument<Json>(obj), solver, engine_asset_services()));
      },
      py::arg("b"), py::arg("obj"), py::arg("solver") = "featherstone");
  m.def(
      "_add_fixture",
      [](rirura::ModelBuilder& b, const py::object& fx, double z0) {
        return record_with_meshes(
            _add_fixture(b, common::mapping_argument<Json>(fx), z0, engine_asset_services()));
      },
      py::arg("b"), py::arg("fx"), py::arg("z0") = 0.0);
  m.def(
      "fixture_top",
      [](const py::object& fx, double z0) {
        return fixture_top(engine_asset_services(), common::mapping_argument<Json>(fx), z0);
      },
      py::arg("fx"), py::arg("z0") = 0.0);
  m.def(
      "_add_scene",
      [](rirura::ModelBuilder& b, const py::object& scene, const std::string& solver,
         const py::object& previous) {
        (void)previous;  // no placement review to carry over
        return record_with_meshes(
            _add_scene(b, common::mapping_argument<Json>(scene), solver, engine_asset_services()));
      },
      py::arg("b"), py::arg("scene"), py::arg("solver") = "featherstone",
      py::arg("previous") = py::none());
  // str() is applied to the path first, so path objects are accepted as well as plain strings.
  m.def(
      "_prim_title",
      [](const py::object& path) { return _prim_title(py::str(path).cast<std::string>()); },
      py::arg("path"));
  m.def(
      "_scene_objects",
      [](const rirura::ModelBuilder& b, const py::object& scene_usd, const py::iterable& bodies,
         const py::iterable& shapes, const std::pair<int, int>& joints) {
        return to_python(_scene_objects(b, to_json<Json>(scene_usd), indices_of(bodies),
                                        indices_of(shapes), joints));
      },
      py::arg("b"), py::arg("scene_usd"), py::arg("bodies"), py::arg("shapes"), py::arg("joints"));
  m.def(
      "_cones_to_hulls",
      [](rirura::ModelBuilder& b, const py::iterable& shapes) {
        return _cones_to_hulls(b, indices_of(shapes));
      },
      py::arg("b"), py::arg("shapes"));
  m.def(
      "_add_robot",
      [](rirura::ModelBuilder& b, py::dict robot, const py::object& attach) {
        Json record = to_json<Json>(robot);
        // The optional has to outlive the call below, because _add_robot gets a raw pointer into
        // it, or null for a robot without attachment.
        const auto target = attach_of(attach);
        const RobotAssembly r = _add_robot(b, record, target ? &*target : nullptr,
                                           engine_asset_services(), default_robot_services());
        // The assembly works on a JSON copy of the robot, and this key alone is carried back into
        // the caller's dict. Another entry that _add_robot comes to write into the record would
        // need its own copy here.
        if (record.contains("_policy_off")) robot["_policy_off"] = to_python(record["_policy_off"]);
        const auto floats = [](const std::vector<float>& v) {
          py::array_t<float> out(py::ssize_t(v.size()));
          std::copy(v.begin(), v.end(), out.mutable_data());
          return out;
        };
        // Callers unpack this tuple by position, so the order is part of the interface. The gains
        // are float32 arrays with their own memory, and a robot without a policy has None in the
        // fourth place.
        return py::make_tuple(r.dof_count, floats(r.kp), floats(r.kd),
                              r.policy ? to_python(*r.policy) : py::none(), r.q_idx, r.qd_idx,
                              r.floating, to_python(r.ranges));
      },
      py::arg("b"), py::arg("robot"), py::arg("attach") = py::none());

  m.def(
      "_add_playground",
      [](rirura::ModelBuilder& b, const std::string& solver, const py::object& names) {
        // None leaves the selection unset, whereas an empty iterable asks for an empty selection.
        // Names go through str(), so items need not be strings.
        std::optional<std::vector<std::string>> wanted;
        if (!names.is_none()) {
          wanted.emplace();
          for (const py::handle n : names) wanted->push_back(py::str(n).cast<std::string>());
        }
        auto [pieces, placed] = _add_playground(b, python_playground(), solver, wanted);
        return py::make_tuple(to_python(pieces), to_python(placed));
      },
      py::arg("b"), py::arg("solver") = "featherstone", py::arg("names") = py::none());
  // The layout description is built anew for each query, so a changed PLATFORM in the Python
  // module is noticed, at the price of one JSON conversion per call.
  m.def(
      "_on_playground",
      [](double x, double y) { return _on_playground(python_playground(), x, y); }, py::arg("x"),
      py::arg("y"));

  // A converted copy made at load time: editing this Python value does not alter what the C++
  // functions use.
  m.attr("HEIGHT_SCAN") = to_python(HEIGHT_SCAN());
  m.def(
      "_load_config", [](const std::string& path) { return to_python(_load_config(path)); },
      py::arg("path"));
  m.def(
      "policy_convention",
      [](const py::object& cfg, const py::object& onnx, const py::object& convention) {
        return policy_convention(to_json<Json>(cfg), to_json<Json>(onnx),
                                 convention.is_none() ? "" : convention.cast<std::string>());
      },
      py::arg("cfg"), py::arg("onnx"), py::arg("convention") = "auto");
  m.def(
      "_short", [](const py::object& n) { return _short(to_json<Json>(n)); }, py::arg("n"));
  m.def(
      "_per_joint",
      [](const py::object& v, size_t n, const std::string& what) {
        return _per_joint(to_json<Json>(v), n, what);
      },
      py::arg("v"), py::arg("n"), py::arg("what"));
  m.def(
      "policy_layout",
      [](const py::object& cfg, const std::string& convention,
         const std::vector<std::string>& robot_names, const py::object& overrides) {
        return to_python(
            policy_layout(to_json<Json>(cfg), convention, robot_names, to_json<Json>(overrides)));
      },
      py::arg("cfg"), py::arg("convention"), py::arg("robot_names"),
      py::arg("overrides") = py::none());
  m.def(
      "height_scan_size", [](const py::object& hs) { return height_scan_size(to_json<Json>(hs)); },
      py::arg("hs") = py::none());
  m.def(
      "policy_obs_size",
      [](const py::object& cfg, long long n) {
        // Returns (layout, size, height_scan), with None in the last place when the configuration
        // has no height scan.
        const ObsSize o = policy_obs_size(to_json<Json>(cfg), n);
        return py::make_tuple(o.layout, o.size,
                              o.height_scan ? to_python(*o.height_scan) : py::none());
      },
      py::arg("cfg"), py::arg("n"));
  m.def(
      "_policy_obs",
      [](const py::object& cfg, long long n, const rirura::ModelBuilder& b, int b0) {
        return to_python(_policy_obs(to_json<Json>(cfg), n, b, b0));
      },
      py::arg("cfg"), py::arg("n"), py::arg("b"), py::arg("b0"));

  m.def(
      "choose_solver",
      [](const py::object& spec) {
        // Uses the interpreter's view of MuJoCo rather than the default service, so the choice
        // depends on whether "import mujoco" works in this process. The result is converted from
        // JSON because an explicit solver entry is handed back unchanged and need not be a string.
        return to_python(
            choose_solver(common::mapping_argument<Json>(spec), python_solver_services()));
      },
      py::arg("spec"));
  m.def("_scene_has_bodies", &_scene_has_bodies, py::arg("path"));
  m.def(
      "_policy_solver_hint",
      [](const py::object& spec) {
        // An unset optional arrives in Python as None, meaning there is no hint.
        return _policy_solver_hint(common::mapping_argument<Json>(spec), python_solver_services());
      },
      py::arg("spec"));
  m.def(
      "_uses_height_scan",
      [](const py::object& spec) {
        return _uses_height_scan(common::mapping_argument<Json>(spec), python_solver_services());
      },
      py::arg("spec"));
}

}  // namespace yarvel::engine::scene
