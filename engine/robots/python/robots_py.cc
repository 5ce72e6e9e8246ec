// The robot assembly and gripper functions of the yarvel_engine module, under the names Python
// callers use. Builders are rirura.ModelBuilder objects; rows and records are dictionaries.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "common/regex.h"
#include "core/engine_constants.h"
#include "robots/articulated.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "robots/governor.h"
#include "robots/joints.h"
#include "robots/structure.h"
#include "scene/joint_inertia.h"

namespace py = pybind11;

namespace yarvel::engine::robots {

namespace {

using rirura::ModelBuilder;

Json json_of(const py::handle& value) { return common::to_json<Json>(value); }
py::object py_of(const Json& value) { return common::to_python(value); }
// The lookups signal "no row fits" with a null pointer, which Python callers see as None.
py::object py_or_none(const Json* row) { return row ? py_of(*row) : py::none(); }

// Anything but None goes through Python's str(), so a pathlib.Path works as well as a text.
std::optional<std::string> optional_path(const py::object& path) {
  if (path.is_none()) return std::nullopt;
  return py::str(path).cast<std::string>();
}

// None and an empty list stay distinct: None gives no value at all, an empty list gives a present
// list of zero names. Each element is turned into text with str().
std::optional<std::vector<std::string>> optional_names(const py::object& names) {
  if (names.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(py::str(n).cast<std::string>());
  return out;
}

// Turns {6: (20, 1000)} in C++ into a dictionary with the integer key 6 and the tuple (20.0,
// 1000.0).
py::dict finger_map_py(const FingerMap& m) {
  py::dict out;
  for (const auto& [d, pair] : m) out[py::int_(d)] = py::make_tuple(pair.first, pair.second);
  return out;
}

py::set index_set_py(const IndexSet& s) {
  py::set out;
  for (int v : s) out.add(py::int_(v));
  return out;
}

// Reads the dictionary form that _mimic_followers returns, so its result can be passed straight
// back in. {5: (3, -1.0)} means DOF 5 follows DOF 3 with multiplier -1, and None gives an empty
// map.
MimicMap mimic_of(const py::object& followers) {
  MimicMap out;
  if (followers.is_none()) return out;
  for (const auto& [k, v] : followers.cast<py::dict>()) {
    const auto seq = v.cast<py::sequence>();
    out[k.cast<int>()] = {seq[0].cast<int>(), seq[1].cast<double>()};
  }
  return out;
}

// Callers run this before they touch the builder, so a refused stage raises TypeError and leaves
// the builder unchanged.
void require_no_stage(const py::object& stage) {
  if (!stage.is_none())
    throw WrongType("USD stages cannot be passed from Python here; pass None");
}

// Gives a view of the array's own memory, so that writes reach the caller's array. Other element
// types and strided arrays are refused rather than converted, since a conversion would put the
// results into a temporary copy. The span is valid only while the array lives, and covers all
// elements whatever the number of dimensions.
std::span<float> float32_view(py::array& a, const char* what) {
  if (!py::isinstance<py::array_t<float>>(a) || !(a.flags() & py::array::c_style))
    throw WrongType(std::string(what) + " must be a contiguous float32 array");
  return {static_cast<float*>(a.mutable_data()), size_t(a.size())};
}

// The counterpart of float32_view for inputs that are only read: lists, float64 arrays and strided
// arrays are converted, and the values are copied into a vector that no longer depends on the
// Python object.
std::vector<float> float_values(const py::object& values) {
  return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values)
      .cast<std::vector<float>>();
}

// Builds one entry per dictionary in list order, which _regain_carriers relies on to match entries
// with dictionaries by position. The entries are copies, so a change to them reaches Python only
// if the caller writes it back.
std::vector<RobotEntry> robot_entries(const py::list& robots) {
  std::vector<RobotEntry> out;
  for (const auto& item : robots) {
    const auto r = item.cast<py::dict>();
    RobotEntry e;
    // "ranges" is the one required key; without "kp" or "qd_index" the entry keeps empty lists.
    if (!r.contains("ranges")) throw MissingKey("ranges");
    e.ranges = json_of(r["ranges"]);
    if (r.contains("kp")) e.kp = r["kp"].cast<std::vector<double>>();
    if (r.contains("qd_index")) e.qd_index = r["qd_index"].cast<IndexList>();
    // A robot without the key gets JSON null, the value that RobotEntry uses for a robot attached
    // to nothing.
    e.attached = r.contains("attached") ? json_of(r["attached"]) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

// A custom attribute value from Python: None, a truth value, a number or a sequence of numbers.
rirura::AttributeValue attribute_value(const py::handle& value) {
  if (value.is_none()) return rirura::AttributeValue::none();
  // Python's bool is a subclass of int, and both take this branch. The extra `true` is passed only
  // here, so 2 and 2.0 reach the builder as different kinds of number.
  if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value))
    return rirura::AttributeValue::number(value.cast<double>(), true);
  if (py::isinstance<py::float_>(value)) return rirura::AttributeValue::number(value.cast<double>());
  // Whatever is left is taken as a sequence of numbers, and anything else fails in the cast.
  return rirura::AttributeValue::components(value.cast<std::vector<double>>());
}

// A transform given as seven numbers (position, then quaternion x, y, z, w).
rz::transformf transform_of(const py::handle& value) {
  // No particular type is demanded, so a tuple, a list or a NumPy array will do. An object without
  // a length already fails at the length test.
  const auto seq = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(seq) != 7) throw InvalidValue("a transform holds seven numbers");
  rz::transformf t;
  for (unsigned i = 0; i < 7; ++i) t[i] = seq[i].cast<float>();
  return t;
}

// Asks the dynamic loader which shared library holds this very function, so the data files are
// found beside the module and not in the working directory. The path is made absolute because the
// loader may report it as it was given, relative to the working directory.
std::string module_folder() {
  Dl_info info{};
  // When the loader cannot tell, the current directory stands in.
  if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || !info.dli_fname) return ".";
  return std::filesystem::absolute(info.dli_fname).parent_path().string();
}

}  // namespace

// Runs once while the module is being initialised: it imports what the signatures need, maps the
// errors, sets the data file paths, and then publishes constants, functions and the governor
// class. Most functions are thin lambdas that turn Python values into the C++ types, call one
// function and convert its result.
void bind(py::module_& m) {
  // The builder type belongs to the rirura module, which must be loaded so that pybind11 can
  // convert the ModelBuilder arguments of the functions below.
  py::module_::import("rirura");
  // The base class is mapped before its subclasses because pybind11 tries the newest exception
  // translator first. In the other order RobotsError would match them all, and Python would see
  // RuntimeError instead of ValueError, TypeError or KeyError.
  yarvel::python::map_error<RobotsError>(PyExc_RuntimeError);
  yarvel::python::map_error<InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<WrongType>(PyExc_TypeError);
  yarvel::python::map_error<MissingKey>(PyExc_KeyError);
  yarvel::python::map_error<common::InvalidPattern>(PyExc_ValueError);

  const std::string folder = module_folder();
  // Set before any function can be called, because the tables are loaded on first use and then
  // kept for the process. A wrong folder shows up as empty tables, not as an error.
  set_grippers_json((std::filesystem::path(folder) / "grippers.json").string());
  m.attr("GRIPPERS_JSON") = grippers_json();
  set_mounts_json((std::filesystem::path(folder) / "mounts.json").string());
  m.attr("MOUNTS_JSON") = (std::filesystem::path(folder) / "mounts.json").string();
  m.attr("ROBOTS_JSON") = (std::filesystem::path(folder) / "robots.json").string();

  namespace core = yarvel::engine::core;
  // The constants are converted once, at import. Assigning to one from Python changes only the
  // module attribute, while the C++ code goes on using its own value.
  m.attr("DEV") = core::DEV;
  m.attr("FRAME_DT") = core::FRAME_DT;
  m.attr("SUB") = core::SUB;
  m.attr("PERIOD_DT") = core::PERIOD_DT;
  m.attr("MJ_DT") = core::MJ_DT;
  m.attr("GRASP_PHYSICS") = core::GRASP_PHYSICS;
  m.attr("GRIPPER_CALIBRATION") = core::GRIPPER_CALIBRATION;
  m.attr("ART_STABLE_WDT") = core::ART_STABLE_WDT;
  m.attr("ART_KE_PER_KG") = core::ART_KE_PER_KG;
  m.attr("ART_KE_MIN") = core::ART_KE_MIN;
  m.attr("ART_KE_MAX") = core::ART_KE_MAX;
  m.attr("ART_KD_RATIO") = core::ART_KD_RATIO;
  m.attr("WHEEL_KD_PER_KG") = core::WHEEL_KD_PER_KG;
  m.attr("PASSIVE_EFFORT") = core::PASSIVE_EFFORT;
  m.attr("GRIPPER_FORCE") = core::GRIPPER_FORCE;
  m.attr("GRIPPER_FORCE_MAX") = core::GRIPPER_FORCE_MAX;
  m.attr("GRIPPER_KD_RATIO") = core::GRIPPER_KD_RATIO;
  m.attr("GRIPPER_KE") = core::GRIPPER_KE;
  m.attr("GRIPPER_SPEED") = core::GRIPPER_SPEED;
  m.attr("GRIPPER_ACCEL") = core::GRIPPER_ACCEL;
  m.attr("HAND_SPEED") = core::HAND_SPEED;
  m.attr("HAND_ACCEL") = core::HAND_ACCEL;
  m.attr("FINGER_PAD_CONDIM") = core::FINGER_PAD_CONDIM;
  m.attr("FINGER_PAD_LENGTH") = core::FINGER_PAD_LENGTH;
  m.attr("FINGER_PAD_THICKNESS") = core::FINGER_PAD_THICKNESS;
  m.attr("FINGER_PAD_TORSION") = core::FINGER_PAD_TORSION;
  m.attr("FINGER_STOP_KE") = core::FINGER_STOP_KE;
  m.attr("ARM_SPEED") = core::ARM_SPEED;
  m.attr("ARM_ACCEL") = core::ARM_ACCEL;
  m.attr("LINEAR_SPEED") = core::LINEAR_SPEED;
  m.attr("LINEAR_ACCEL") = core::LINEAR_ACCEL;
  m.attr("GOV_RESYNC") = py::make_tuple(core::GOV_RESYNC.first, core::GOV_RESYNC.second);
  m.attr("ARM_MIN_JOINTS") = core::ARM_MIN_JOINTS;
  m.attr("EE_MAX_SIZE") = core::EE_MAX_SIZE;
  {
    // A tuple, so that Python callers cannot change the word list in place.
    py::tuple words(core::EE_WORDS.size());
    for (size_t i = 0; i < core::EE_WORDS.size(); ++i) words[i] = py::str(std::string(core::EE_WORDS[i]));
    m.attr("EE_WORDS") = words;
  }

  // ---- calibration tables and lookups ----
  m.def("_cal_tables", [] { return py_of(cal_tables()); });
  m.def("gripper_table", [] { return py_of(gripper_table()); });
  m.def("arm_table", [] { return py_of(arm_table()); });
  m.def("hand_table", [] { return py_of(hand_table()); });
  m.def("_cal_match", [](const py::object& table, const py::object& path, const py::object& names) {
    // cal_match returns a pointer into this table, so `t` has to stay alive until py_or_none has
    // converted the row.
    const Json t = json_of(table);
    return py_or_none(cal_match(t, optional_path(path), optional_names(names)));
  }, py::arg("table"), py::arg("path"), py::arg("joint_names"));
  // Unlike _cal_match, this and the next two lookups take no table and search the cached ones.
  // None for the path or the names is passed on as "not given".
  m.def("gripper_calibration", [](const py::object& path, const py::object& names) {
    return py_or_none(gripper_calibration(optional_path(path), optional_names(names)));
  }, py::arg("path"), py::arg("joint_names"));
  m.def("arm_calibration", [](const py::object& path, const py::object& names) {
    return py_or_none(arm_calibration(optional_path(path), optional_names(names)));
  }, py::arg("path"), py::arg("joint_names"));
  m.def("hand_calibration", [](const py::object& path, const py::object& names) {
    return py_or_none(hand_calibration(optional_path(path), optional_names(names)));
  }, py::arg("path"), py::arg("joint_names"));
  m.def("_row_for", [](const py::object& rows, const std::string& name) {
    // Kept in a local because row_for returns a pointer into it.
    const Json r = json_of(rows);
    return py_or_none(row_for(r, name));
  }, py::arg("rows"), py::arg("name"));
  m.def("gripper_public", [](const py::object& cal, std::optional<double> force, std::optional<double> speed) {
    return py_of(gripper_public(json_of(cal), force, speed));
  }, py::arg("cal"), py::arg("force") = py::none(), py::arg("speed") = py::none());
  m.def("_gripper_info", [](const py::object& cal, const py::object& grips,
                             const std::vector<std::string>& names, const IndexList& q_idx,
                             const ModelBuilder& b) {
    return py_of(gripper_info(json_of(cal), json_of(grips), names, q_idx, b));
  }, py::arg("cal"), py::arg("grips"), py::arg("names"), py::arg("q_idx"), py::arg("b"));
  m.def("_uncalibrated_gripper_info",
        [](const ModelBuilder& b, const FingerMap& fingers, const IndexList& js, const IndexList& q_idx,
           const IndexList& qd_idx, const std::vector<std::string>& names,
           std::optional<std::vector<std::vector<double>>> governor) {
          // None becomes a null pointer, while an empty list becomes a pointer to zero rows. The
          // rows may come from _governor_entries, since element 1 is the DOF and element 2 the
          // speed limit in both.
          return py_of(uncalibrated_gripper_info(b, fingers, js, q_idx, qd_idx, names,
                                                 governor ? &*governor : nullptr));
        },
        py::arg("b"), py::arg("fingers"), py::arg("js"), py::arg("q_idx"), py::arg("qd_idx"),
        py::arg("names"), py::arg("governor") = py::none());
  // With the range [2, 10], 12 gives 10 and 5 stays 5; None as the range leaves the value as it
  // is.
  m.def("_clamp_spec", [](double v, const py::object& rng) { return clamp_spec(v, json_of(rng)); },
        py::arg("v"), py::arg("rng"));
  m.def("_gap_lever", [](const py::object& cal, std::optional<double> q) {
    return gap_lever(json_of(cal), q);
  }, py::arg("cal"), py::arg("q") = py::none());
  m.def("_gap_lever_max", [](const py::object& cal) { return gap_lever_max(json_of(cal)); }, py::arg("cal"));
  // Takes `qd_idx` before `q_idx`, whereas _uncalibrated_gripper_info and _governor_entries take
  // `q_idx` first. Both are plain integer lists, so swapped positional arguments raise no type
  // error; keywords avoid the mix-up.
  m.def("_calibrate_linkage_gripper",
        [](ModelBuilder& b, const py::object& cal, const IndexList& js, const IndexList& qd_idx,
           const IndexList& q_idx, const std::vector<std::string>& names) {
          const LinkageResult r = calibrate_linkage_gripper(b, json_of(cal), js, qd_idx, q_idx, names);
          // Callers unpack by position: driven DOFs with their force and gain, the passive DOFs,
          // then the grip records. The builder itself has been changed in place.
          return py::make_tuple(finger_map_py(r.fingers), index_set_py(r.passive), py_of(r.grips));
        },
        py::arg("b"), py::arg("cal"), py::arg("js"), py::arg("qd_idx"), py::arg("q_idx"), py::arg("names"));
  m.def("_calibrate_pads", [](ModelBuilder& b, const py::object& cal, const py::iterable& bodies) {
    // Any iterable of body indices is accepted, and the set removes repeats: [4, 2, 4] becomes {2,
    // 4}.
    IndexSet s;
    for (const auto& v : bodies) s.insert(v.cast<int>());
    return calibrate_pads(b, json_of(cal), s);
  }, py::arg("b"), py::arg("cal"), py::arg("bodies"));
  m.def("_hard_stop", &hard_stop, py::arg("b"), py::arg("d"));
  // The pair that comes back reaches Python as a tuple of two floats.
  m.def("_apply_drive_row", [](ModelBuilder& b, int d, const py::object& row) {
    return apply_drive_row(b, d, json_of(row));
  }, py::arg("b"), py::arg("d"), py::arg("row"));
  // Gives None when the specification yields no value for this joint name.
  m.def("_pose_value", [](const py::object& spec, const std::string& name, double lo, double hi) {
    return pose_value(json_of(spec), name, lo, hi);
  }, py::arg("spec"), py::arg("name"), py::arg("lo"), py::arg("hi"));
  m.def("_calibrate_hand",
        [](ModelBuilder& b, const py::object& hcal, const IndexList& js, const IndexList& qd_idx,
           const IndexList& q_idx, const std::vector<std::string>& names, int b0,
           const py::object& followers) {
          // Followers given as None count as an empty map, so the hand is then calibrated as one
          // without mimic joints.
          const HandResult r = calibrate_hand(b, json_of(hcal), js, qd_idx, q_idx, names, b0, mimic_of(followers));
          py::dict speeds;
          for (const auto& [d, s] : r.speeds) speeds[py::int_(d)] = py::make_tuple(s.first, s.second);
          // Five results in fixed order: fingers, passive DOFs, speed limits, pad bodies and the
          // public record. `speeds` maps each DOF to its speed and acceleration limits.
          return py::make_tuple(finger_map_py(r.fingers), index_set_py(r.passive), speeds,
                                index_set_py(r.pad_bodies), py_of(r.pub));
        },
        py::arg("b"), py::arg("hcal"), py::arg("js"), py::arg("qd_idx"), py::arg("q_idx"),
        py::arg("names"), py::arg("b0"), py::arg("followers"));
  m.def("hand_public",
        [](const py::object& hcal, std::optional<std::vector<std::string>> act,
           std::optional<std::vector<std::string>> pas, const py::object& opened,
           const py::object& closed, std::optional<std::vector<double>> efforts) {
          // Converted into locals because hand_public receives pointers to them. A None turns into
          // JSON null and then into a null pointer, so the function can tell "not given" from an
          // empty record.
          const Json o = json_of(opened), c = json_of(closed);
          return py_of(hand_public(json_of(hcal), act ? &*act : nullptr, pas ? &*pas : nullptr,
                                   o.is_null() ? nullptr : &o, c.is_null() ? nullptr : &c,
                                   efforts ? &*efforts : nullptr));
        },
        py::arg("hcal"), py::arg("act_names") = py::none(), py::arg("pas_names") = py::none(),
        py::arg("opened") = py::none(), py::arg("closed") = py::none(), py::arg("efforts") = py::none());

  // ---- fingers, drives and pads ----
  m.def("_is_finger", &is_finger, py::arg("b"), py::arg("j"));
  // Each follower DOF maps to a tuple of the leader's first DOF and the multiplier, the form
  // mimic_of reads back.
  m.def("_mimic_followers", [](const ModelBuilder& b, const IndexList& js, const IndexList& qd_idx) {
    py::dict out;
    for (const auto& [d, lead] : mimic_followers(b, js, qd_idx))
      out[py::int_(d)] = py::make_tuple(lead.first, lead.second);
    return out;
  }, py::arg("b"), py::arg("js"), py::arg("qd_idx"));
  m.def("_make_passive", &make_passive, py::arg("b"), py::arg("d"), py::arg("armature") = py::none());
  // A shape without a mesh gives None; otherwise the result is a float64 array with one row per
  // vertex and the columns x, y, z.
  m.def("_finger_vertices", [](const ModelBuilder& b, int si) -> py::object {
    const auto v = finger_vertices(b, si);
    if (!v) return py::none();
    py::array_t<double> out({py::ssize_t(v->size()), py::ssize_t(3)});
    // Unchecked access skips the bounds test on each element, so the loops must stay within the
    // shape allocated just above.
    auto w = out.mutable_unchecked<2>();
    for (size_t i = 0; i < v->size(); ++i)
      for (int c = 0; c < 3; ++c) w(py::ssize_t(i), c) = (*v)[i][size_t(c)];
    return py::object(out);
  }, py::arg("b"), py::arg("si"));
  m.def("_finger_closing", &finger_closing, py::arg("b"), py::arg("j"), py::arg("finger_joints"));
  // Since only None is accepted as the stage, there is nothing to read a limit from: the answer is
  // None whatever the label and the joint kind.
  m.def("_usd_max_velocity", [](const py::object& stage, const py::object&, bool) -> py::object {
    require_no_stage(stage);
    return py::none();
  }, py::arg("stage"), py::arg("label"), py::arg("revolute"));
  m.def("_gripper_drives",
        [](ModelBuilder& b, const IndexList& js, const IndexList& qd_idx, const py::iterable& wheel_dofs,
           const py::object& cal, const py::object& followers, const py::object& stage) {
          require_no_stage(stage);
          IndexSet wheels_set;
          for (const auto& v : wheel_dofs) wheels_set.insert(v.cast<int>());
          // Must outlive the call, which receives its address. Without a calibration a null
          // pointer is passed instead of a pointer to JSON null.
          const Json row = json_of(cal);
          const MimicMap f = mimic_of(followers);
          // The followers are always handed over, so None arrives as an empty map and not as a
          // null pointer. The stage keeps its default of none.
          const GripperDrives r = gripper_drives(b, js, qd_idx, wheels_set, cal.is_none() ? nullptr : &row, &f);
          py::dict mults;
          // Drops multipliers of DOFs that got no drive, so every key of the second dictionary is
          // also in the first. With drives for DOF 6 only, {6: 1.0, 7: -1.0} becomes {6: 1.0}.
          for (const auto& [d, m] : r.mults)
            if (r.out.count(d)) mults[py::int_(d)] = m;
          return py::make_tuple(finger_map_py(r.out), mults);
        },
        py::arg("b"), py::arg("js"), py::arg("qd_idx"), py::arg("wheel_dofs"), py::arg("cal") = py::none(),
        py::arg("followers") = py::none(), py::arg("stage") = py::none());
  // `bodies` is a dictionary from finger body to finger joint, not a list of bodies.
  m.def("_finger_pads", &finger_pads, py::arg("b"), py::arg("bodies"));
  m.def("_add_pad_boxes", &add_pad_boxes, py::arg("b"), py::arg("bodies"));
  m.def("_pad_follows_visual", &pad_follows_visual, py::arg("b"), py::arg("body"), py::arg("center"),
        py::arg("half"), py::arg("inward"));
  m.def("_robot_bodies_of", &robot_bodies_of, py::arg("b"), py::arg("body"));

  // ---- joints, masses, inertia, attributes ----
  m.def("_clamp_into_limits", &clamp_into_limits, py::arg("b"), py::arg("j0") = 0);
  m.def("_set_joint_pos", [](ModelBuilder& b, int j0, const py::object& pos) {
    set_joint_pos(b, j0, json_of(pos));
  }, py::arg("b"), py::arg("j0"), py::arg("pos"));
  m.def("_preserve_locked_ranges", &preserve_locked_ranges, py::arg("b"), py::arg("j0"));
  // The keyword is `builder` here, not `b` as in the neighbouring functions.
  m.def("_lowest_collision_z", &lowest_collision_z, py::arg("builder"));
  m.def("_subtree_mass", &subtree_mass, py::arg("b"), py::arg("b0"), py::arg("b1"));
  m.def("_wheels", [](const ModelBuilder& b, int j0, int b0, int s0, int base_body) {
    py::list out;
    for (const auto& w : wheels(b, j0, b0, s0, base_body)) {
      py::dict d;
      d["joint"] = w.joint;
      d["body"] = w.body;
      // Both branches are wrapped as py::object because the conditional needs one common type. A
      // wheel that does not steer reports None.
      d["steer"] = w.steer ? py::object(py::int_(*w.steer)) : py::object(py::none());
      d["radius"] = w.radius;
      out.append(d);
    }
    return out;
  }, py::arg("b"), py::arg("j0"), py::arg("b0"), py::arg("s0"), py::arg("base_body"));
  m.def("_joint_kids", &scene::_joint_kids, py::arg("b"));
  m.def("_dof_inertia", &scene::_dof_inertia, py::arg("b"), py::arg("j"), py::arg("d"),
        py::arg("kids") = py::none());
  m.def("_stable_ke", &stable_ke, py::arg("b"), py::arg("j"), py::arg("d"));
  // An unknown key gives False instead of an exception, so callers must look at the result to
  // notice it.
  m.def("_set_attr", [](ModelBuilder& b, const std::string& key, int i, const py::object& value) {
    return set_attr(b, key, i, attribute_value(value));
  }, py::arg("b"), py::arg("key"), py::arg("i"), py::arg("value"));
  m.def("_set_shape_attr", [](ModelBuilder& b, const std::string& key, int si, const py::object& value) {
    set_shape_attr(b, key, si, attribute_value(value));
  }, py::arg("b"), py::arg("key"), py::arg("si"), py::arg("value"));
  m.def("_arm_gravity_compensation", [](ModelBuilder& b, const py::list& robots) {
    // The entries are temporary copies that are only read; the effect of the call is in the
    // builder alone.
    arm_gravity_compensation(b, robot_entries(robots));
  }, py::arg("b"), py::arg("robots"));
  // `kp_all`, `kd_all` and each robot's "kp" list are both input and output. The C++ side works on
  // copies, and the new gains are then written element by element into the caller's own lists, so
  // other references to those lists see them too.
  m.def("_regain_carriers", [](ModelBuilder& b, const py::list& robots, py::list kp_all, py::list kd_all) {
    auto entries = robot_entries(robots);
    auto kp = kp_all.cast<std::vector<double>>(), kd = kd_all.cast<std::vector<double>>();
    regain_carriers(b, entries, kp, kd);
    // Both lists are filled in one pass over the length of `kp`, so they must hold one gain per
    // DOF in the same order.
    for (size_t i = 0; i < kp.size(); ++i) kp_all[i] = kp[i], kd_all[i] = kd[i];
    for (size_t i = 0; i < entries.size(); ++i) {
      py::dict r = robots[i].cast<py::dict>();
      // A robot without "kp" went in with an empty list, and no key is added to its dictionary.
      if (!r.contains("kp")) continue;
      // The cast gives another reference to the same list, not a copy, which is what lets the
      // assignments reach the caller. "kp" therefore has to be a real Python list.
      py::list list = r["kp"].cast<py::list>();
      for (size_t k = 0; k < entries[i].kp.size(); ++k) list[k] = entries[i].kp[k];
    }
  }, py::arg("b"), py::arg("robots"), py::arg("kp_all"), py::arg("kd_all"));

  // ---- assembly and governor ----
  m.def("_add_articulated", [](ModelBuilder& b, const py::object& robot, const py::object& attach) {
    // Left empty, the asset stands on its own; given, it is mounted on the named body.
    std::optional<Attach> a;
    if (!attach.is_none()) {
      const auto d = attach.cast<py::dict>();
      // Checked before "body", so a dictionary lacking both raises a KeyError for "xform".
      if (!d.contains("xform")) throw MissingKey("xform");
      if (!d.contains("body")) throw MissingKey("body");
      a = Attach{d["body"].cast<int>(), transform_of(d["xform"])};
    }
    const AssemblyResult r = add_articulated(b, json_of(robot), a);
    // Eight results by position, the fourth of them a constant None. The gain arrays are built
    // without an owner object, so NumPy gets its own copy of the data; that is needed because `r`
    // ends with this call.
    return py::make_tuple(r.dof_count, py::array_t<float>(py::ssize_t(r.kp.size()), r.kp.data()),
                          py::array_t<float>(py::ssize_t(r.kd.size()), r.kd.data()), py::none(), r.q_idx,
                          r.qd_idx, r.floating, py_of(r.ranges));
  }, py::arg("b"), py::arg("robot"), py::arg("attach") = py::none());
  m.def("_governor_entries",
        [](const ModelBuilder& b, const py::object& stage, const IndexList& q_idx, const IndexList& qd_idx,
           const IndexList& js, const py::iterable& skip, const FingerMap& fingers, int group,
           std::optional<SpeedMap> speeds) {
          // Only None passes, and accordingly governor_entries is called with a null stage below.
          require_no_stage(stage);
          IndexSet s;
          for (const auto& v : skip) s.insert(v.cast<int>());
          // The result is a list of ten-number rows that the JointGovernor constructor accepts as
          // it is. Absent `speeds` become a null pointer, which differs from an empty map.
          return governor_entries(b, nullptr, q_idx, qd_idx, js, s, fingers, group, speeds ? &*speeds : nullptr);
        },
        py::arg("b"), py::arg("stage"), py::arg("q_idx"), py::arg("qd_idx"), py::arg("js"), py::arg("skip"),
        py::arg("fingers"), py::arg("group") = 0, py::arg("speeds") = py::none());

  // ---- poses, roles and mounts ----
  m.def("_rot_to_rpy_deg", [](const py::object& r) {
    // Nested lists and integer arrays are converted to float64. When that fails, `ensure` gives an
    // empty handle instead of raising, so the test below must look at `rows` before asking for its
    // dimensions.
    const auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r);
    // Larger matrices are allowed, and only the upper left 3 x 3 block is read, so a 4 x 4 pose
    // can be passed directly.
    if (!rows || rows.ndim() != 2 || rows.shape(0) < 3 || rows.shape(1) < 3)
      throw InvalidValue("a rotation is indexed r[row, column], at least 3 x 3");
    Rotation rot{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rot[i][j] = rows.at(i, j);
    const auto rpy = rot_to_rpy_deg(rot);
    return std::vector<double>(rpy.begin(), rpy.end());
  }, py::arg("r"));
  // Serves both 3 x 3 rotations and 4 x 4 poses: the side length is taken from the array, and the
  // matrix is assumed square.
  auto matrix_py = [](const auto& m) {
    const size_t n = m.size();
    py::array_t<double> out({py::ssize_t(n), py::ssize_t(n)});
    auto w = out.template mutable_unchecked<2>();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) w(py::ssize_t(i), py::ssize_t(j)) = m[i][j];
    return out;
  };
  // The helper is captured by value because it is a local of `bind`, which has returned long
  // before Python calls the function.
  m.def("_rpy_to_rot", [matrix_py](const std::vector<double>& rpy) { return matrix_py(rpy_to_rot(rpy)); },
        py::arg("rpy_deg"));
  m.def("_pose_mat", [matrix_py](const std::vector<double>& offset, const std::vector<double>& rpy) {
    return matrix_py(pose_mat(offset, rpy));
  }, py::arg("offset"), py::arg("rpy_deg"));
  m.def("_np_to_pose", [](const py::object& m4) {
    const auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(m4);
    // Exactly 4 x 4 is required, unlike _rot_to_rpy_deg, since the translation column is needed as
    // well as the rotation.
    if (!rows || rows.ndim() != 2 || rows.shape(0) != 4 || rows.shape(1) != 4)
      throw InvalidValue("a pose matrix is 4 x 4");
    PoseMatrix pm{};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) pm[i][j] = rows.at(i, j);
    const PosePair p = np_to_pose(pm);
    // Two lists of three: the position, then roll, pitch and yaw in degrees.
    return py::make_tuple(std::vector<double>(p.position.begin(), p.position.end()),
                          std::vector<double>(p.rpy_deg.begin(), p.rpy_deg.end()));
  }, py::arg("m"));
  // The keyword is `path`, yet a dictionary with "path" and "title" is accepted too.
  m.def("articulation_info", [](const py::object& arg) { return py_of(articulation_info(json_of(arg))); },
        py::arg("path"));
  m.def("known_mounts", [] { return py_of(known_mounts()); });
  // Either list may contain None among its texts.
  m.def("_mount_pair", [](const std::vector<std::optional<std::string>>& arm_keys,
                          const std::vector<std::optional<std::string>>& tool_keys) {
    return py_of(mount_pair(arm_keys, tool_keys));
  }, py::arg("arm_keys"), py::arg("tool_keys"));
  m.def("mount_spec", [](const py::object& arg) { return py_of(mount_spec(json_of(arg))); }, py::arg("arg"));

  // The governor keeps its state between calls, so one object has to serve a world for its whole
  // run. The vector attributes are read-only and converted to a new Python list at each access:
  // changing such a list does not affect the governor, and a list read earlier does not follow
  // later periods.
  py::class_<JointGovernor>(m, "JointGovernor")
      .def(py::init([](const std::vector<GovernorRow>& rows, const py::object& targets, const py::object& q) {
             // The converted arrays are temporaries that end with this statement, which is enough
             // because the governor stores its state in vectors of its own. A row without ten
             // numbers raises ValueError.
             return JointGovernor(rows, float_values(targets), float_values(q));
           }),
           py::arg("rows"), py::arg("targets"), py::arg("q"))
      .def("sync", [](JointGovernor& g, const py::object& targets, const py::object& q) {
        // Both arrays are only read here, so any numeric sequence will do.
        g.sync(float_values(targets), float_values(q));
      }, py::arg("targets"), py::arg("q"))
      .def("protective_stop", [](JointGovernor& g, long long group, const py::object& q) {
        return g.protective_stop(group, float_values(q));
      }, py::arg("group"), py::arg("q"))
      .def("set_grips", [](JointGovernor& g, const py::object& grips) { g.set_grips(json_of(grips)); },
           py::arg("grips"))
      .def("set_speed", &JointGovernor::set_speed, py::arg("coord"), py::arg("vmax"),
           py::arg("amax") = py::none())
      .def("_synchronise", &JointGovernor::_synchronise, py::arg("groups"))
      .def("apply", [](JointGovernor& g, py::array targets, const py::object& q, double dt, const py::object& qd) {
        // `q` and `qd` are copied and may be of any numeric type. `targets` is rewritten in place
        // and must therefore be a contiguous float32 array, or the call raises TypeError.
        const auto qv = float_values(q);
        // Declared outside the condition so that the vector outlives the span made from it for the
        // call.
        std::optional<std::vector<float>> qdv;
        if (!qd.is_none()) qdv = float_values(qd);
        g.apply(float32_view(targets, "targets"), qv, dt,
                qdv ? std::optional<std::span<const float>>(*qdv) : std::nullopt);
      }, py::arg("targets"), py::arg("q"), py::arg("dt"), py::arg("qd") = py::none())
      .def_readonly("qi", &JointGovernor::qi)
      .def_readonly("di", &JointGovernor::di)
      .def_readonly("lead_row", &JointGovernor::lead_row)
      .def_readonly("group", &JointGovernor::group)
      .def_readonly("vmax", &JointGovernor::vmax)
      .def_readonly("amax", &JointGovernor::amax)
      .def_readonly("v_eff", &JointGovernor::v_eff)
      .def_readonly("a_eff", &JointGovernor::a_eff)
      .def_readonly("reach", &JointGovernor::reach)
      .def_readonly("resync", &JointGovernor::resync)
      .def_readonly("cmd", &JointGovernor::cmd)
      .def_readonly("pos", &JointGovernor::pos)
      .def_readonly("vel", &JointGovernor::vel)
      .def_readonly("freeze", &JointGovernor::freeze)
      .def_readonly("stopped", &JointGovernor::stopped)
      .def_property_readonly("grips", [](const JointGovernor& g) { return py_of(g.grips); });
}

}  // namespace yarvel::engine::robots
