// rirura._src.solvers: the solvers of the physics library.
#include <mujoco/mujoco.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "attribute_value_py.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"

namespace py = pybind11;

namespace rirura {
namespace {

// The solver interface every solver class shows: step, model-change notification and reset.
// `observables` makes the solver's own record type.
template <class Solver, class Record = SolverBase::Observables>
void bind_solver_interface(py::class_<Solver, SolverBase>& solver) {
  // Both callers hand in their class_ by reference and go on chaining on it, so what is registered
  // here sits beside the definitions they add themselves. Record is a template parameter because a
  // solver may return a record type with more fields than the base one; Featherstone keeps the
  // default.
  solver
      .def(
          "step",
          [](Solver& self, const State& state_in, State& state_out, const Control* control,
             const Contacts* contacts, float dt, SolverBase::Observables* observables) -> State& {
            // The result is state_out itself, not a new state. With the reference policy Python
            // gets back the object it passed in and ownership does not move. Control, contacts and
            // observables are pointers, so a Python None arrives here as a null pointer.
            return self.step(state_in, state_out, control, contacts, dt, observables);
          },
          py::arg("state_in"), py::arg("state_out"), py::arg("control"), py::arg("contacts"),
          py::arg("dt"), py::kw_only(), py::arg("observables") = py::none(),
          py::return_value_policy::reference)
      .def(
          "observables",
          [](const Solver& self, const std::vector<SolverBase::ObservableKind>& kinds,
             Contacts* contacts, std::optional<bool> requires_grad) {
            // Building Record from the solver's result gives Python the solver's own record class
            // instead of the base. The keep_alive<0, 3> below ties the returned record (0) to
            // argument 3, counting self as 1 and kinds as 2, so contacts outlives the record. With
            // contacts left at None there is nothing to tie.
            return Record(self.observables(kinds, contacts, requires_grad));
          },
          py::arg("kinds"), py::kw_only(), py::arg("contacts") = py::none(),
          py::arg("requires_grad") = py::none(), py::keep_alive<0, 3>())
      .def_property_readonly("supported_observables",
                             [](const Solver& self) {
                               // The kinds are copied into a vector because the STL caster turns a
                               // vector into a Python list. Callers therefore get a fresh list on
                               // each read and can change it without touching the solver.
                               const auto kinds = self.supported_observables();
                               return std::vector<SolverBase::ObservableKind>(kinds.begin(),
                                                                              kinds.end());
                             })
      .def("notify_model_changed", &Solver::notify_model_changed, py::arg("flags"))
      .def(
          "reset",
          [](Solver& self, const State& state, std::optional<std::vector<int>> worlds) {
            // None for worlds arrives as an empty optional, which stays distinct from an empty
            // list: the solver receives "not given" in the first case and a vector of length zero
            // in the second.
            self.reset(state, std::move(worlds));
          },
          py::arg("state"), py::arg("worlds") = py::none())
      .def_property_readonly("name", &Solver::name);
}

// SolverBase has to be registered with pybind11 before this runs, because class_ looks up its base
// at once and raises if it is unknown. The import at the top of the module body takes care of
// that.
void bind_featherstone(py::module_& m) {
  py::class_<SolverFeatherstone, SolverBase> solver(m, "SolverFeatherstone");
  bind_solver_interface(solver);
  solver
      .def(py::init([](const Model& model, float angular_damping, int update_mass_matrix_interval,
                       float friction_smoothing, bool use_tile_gemm, bool fuse_cholesky) {
             // The options are filled by position, so the order here must follow the field order
             // of SolverFeatherstoneOptions. Swapping the two trailing bools, or the two floats,
             // would still compile and silently change the meaning. The keyword names and defaults
             // below must follow the lambda's parameter order in the same way.
             return std::make_unique<SolverFeatherstone>(
                 model,
                 SolverFeatherstoneOptions{angular_damping, update_mass_matrix_interval,
                                           friction_smoothing, use_tile_gemm, fuse_cholesky});
           }),
           // The solver reads the model it was made for: the model lives while it does.
           py::keep_alive<1, 2>(), py::arg("model"), py::arg("angular_damping") = 0.05f,
           py::arg("update_mass_matrix_interval") = 1, py::arg("friction_smoothing") = 1.0f,
           py::arg("use_tile_gemm") = false, py::arg("fuse_cholesky") = true)
      .def_property_readonly(
          "update_mass_matrix_interval",
          [](const SolverFeatherstone& s) { return s.options().update_mass_matrix_interval; })
      .def_property_readonly(
          "angular_damping",
          [](const SolverFeatherstone& s) { return s.options().angular_damping; })
      .def_property_readonly(
          "friction_smoothing",
          [](const SolverFeatherstone& s) { return s.options().friction_smoothing; })
      .def_property_readonly("use_tile_gemm",
                             [](const SolverFeatherstone& s) { return s.options().use_tile_gemm; })
      .def_property_readonly("fuse_cholesky",
                             [](const SolverFeatherstone& s) { return s.options().fuse_cholesky; });
}

// MuJoCo's option vocabularies take names or integers; the solver parses their text.
std::optional<std::string> choice(const py::object& value) {
  // An empty optional means the caller gave nothing, which keeps it apart from every real value,
  // including 0 and the empty string.
  if (value.is_none()) return std::nullopt;
  // Integers and names end up in one text form: the integer 2 becomes "2" and the string "newton"
  // stays as it is. This lets one optional string carry both kinds to the solver.
  return py::str(value).cast<std::string>();
}

// The name is used for the error text only. None gives an empty optional, while a value that
// cannot be read as a sequence of floats already fails in the cast, before the length is looked
// at.
std::optional<rz::vec3f> vec3(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const auto v = value.cast<std::vector<float>>();
  // The length must be exactly 3, because the return line indexes 0 to 2 without a check. A
  // two-entry wind gives "wind must have 3 entries, got 2".
  if (v.size() != 3) {
    throw rz::InvalidValue(std::string(name) + " must have 3 entries, got " +
                           std::to_string(v.size()));
  }
  return rz::vec3f(v[0], v[1], v[2]);
}

// Where a user reads how to install what the MuJoCo solver runs on.
constexpr const char* kMuJoCoInstallInstructions = "README.md (scripts/install-deps)";

// Common last step of all the conversion maps: the flat tiling becomes an array with one row per
// world and one column per template entry. The span must stay valid for the duration of the call
// only, since the result owns its memory.
py::array_t<int32_t> tiled(std::span<const int32_t> template_map, int64_t nworld, int64_t stride) {
  const std::vector<int32_t> flat = SolverMuJoCo::_tile_world_mapping(template_map, nworld, stride);
  // A negative world count is raised to 0, as an array cannot have a negative dimension; the
  // result then has no rows. For 3 worlds and a template of 5 entries the shape is (3, 5).
  py::array_t<int32_t> out(
      {py::ssize_t(std::max<int64_t>(nworld, 0)), py::ssize_t(template_map.size())});
  // This copies as many values as flat holds, so flat must not hold more than rows times columns.
  // NumPy's default layout is row after row, so flat has to list world 0 in full, then world 1,
  // and so on.
  std::copy(flat.begin(), flat.end(), out.mutable_data());
  return out;
}

// A conversion map of the template world over every world of the solver's model; `starts` are
// the model's per-world first indices of the mapped entity.
py::array_t<int32_t> world_map(const SolverMuJoCo& s, const std::vector<int32_t>& template_map,
                               const rz::array<rz::int32>& starts) {
  // The start indices are brought into host memory as a vector so that the first two can be
  // compared below.
  const std::vector<rz::int32> first = starts.numpy();
  // A model with a world count of 0 is treated as having a single world, so the map always has at
  // least one row.
  const int64_t worlds = std::max<int64_t>(1, s.model().world_count);
  // The stride is the distance between the first entries of worlds 0 and 1, and it stands for all
  // the others, so worlds must be equally large. Starts of 2, 9, 16 give 7; subtracting first[0]
  // removes the entries that come before world 0. With one world, or fewer than two starts, there
  // is no distance to take and the stride is 0.
  const int64_t stride = worlds > 1 && first.size() > 1 ? first[1] - first[0] : 0;
  return tiled(template_map, worlds, stride);
}

// A conversion map of the template world whose entity has `count` entries over all worlds, laid
// out world after world.
py::array_t<int32_t> per_world_map(const SolverMuJoCo& s, const std::vector<int32_t>& template_map,
                                   int64_t count) {
  // At least one world is assumed, which also keeps the division below from dividing by zero.
  const int64_t worlds = std::max<int64_t>(1, s.model().world_count);
  // Here the stride comes from a total instead of a start table: 12 entries over 4 worlds give 3.
  // The division drops a remainder, so the count must be a multiple of the number of worlds. A
  // count of 0 gives a stride of 0.
  return tiled(template_map, worlds, count / worlds);
}

// A key the model does not have counts as zero rows instead of an error. find is used because the
// model is const, and operator[] would need to insert the missing key. Callers pass the result to
// per_world_map, where 0 becomes a stride of 0.
int64_t frequency_rows(const Model& m, const std::string& key) {
  const auto it = m.custom_frequency_counts.find(key);
  return it == m.custom_frequency_counts.end() ? 0 : it->second;
}

// A Python IntEnum or IntFlag (`kind`) named `name` inside `owner`, members in the order given.
template <class E>
py::object nested_enum(const py::object& owner, const char* kind, const char* name,
                       std::initializer_list<std::pair<const char*, E>> members) {
  // Python's functional enum call accepts a list of (name, value) tuples. Values go through int,
  // so the Python members carry the same numbers as the C++ enumerators.
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, int(value)));
  // The qualified name is built from the owner's, for example "SolverMuJoCo.CtrlType". Pickle
  // finds a class by its module and qualified name, so both must lead to the attribute set on the
  // owner below.
  const std::string qualname = py::str(owner.attr("__qualname__")).cast<std::string>() + "." + name;
  // Calling IntEnum or IntFlag with a name and members creates a new class. Without the explicit
  // module, Python would try to work it out from the calling frame, which is not useful when the
  // call comes from C++.
  py::object type = py::module_::import("enum").attr(kind)(
      name, items, py::arg("module") = owner.attr("__module__"), py::arg("qualname") = qualname);
  owner.attr(name) = type;
  return type;
}

// The names are collected in a list first because a tuple cannot grow; the tuple handed out cannot
// be changed by Python code.
py::tuple names_tuple(const std::vector<std::string>& names) {
  py::list out;
  for (const std::string& n : names) out.append(n);
  return py::tuple(out);
}

// The solver's nested vocabularies: its observable kinds, overflow bits, the equality, control
// and transmission codes its attributes store, sleep policies and MuJoCo's option flags.
void bind_mujoco_types(py::module_& m, py::class_<SolverMuJoCo, SolverBase>& solver) {
  using namespace mujoco;
  // This needs ObservableKind to be registered already, as it fetches the Python class that
  // belongs to the C++ type.
  const py::object base_kind = py::type::of<SolverBase::ObservableKind>();
  py::dict body;
  // A class made by calling type has no enclosing class body to take its names from, so the
  // qualified name and module are supplied in the body dictionary.
  body["__qualname__"] = "SolverMuJoCo.ObservableKind";
  body["__module__"] = solver.attr("__module__");
  // This is Python's type(name, bases, dict) call, which creates a subclass of the base kind at
  // run time. Its members are therefore still instances of the base class, and pybind11 accepts
  // them wherever a function takes an ObservableKind.
  const py::object kind = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(&PyType_Type))("ObservableKind", py::make_tuple(base_kind), body);
  solver.attr("ObservableKind") = kind;
  py::list supported;
  // These three already exist on the base class, which the nested class inherits from, so they are
  // only listed as supported and not created again.
  for (const char* name : {"BODY_QDD", "BODY_PARENT_F", "CONTACT_F"}) {
    supported.append(base_kind.attr(name));
  }
  // Only the first entry spells out std::pair: the element type of the braced list is deduced from
  // it, and the remaining entries convert to that type.
  for (const auto& [name, value] : {std::pair{"QFRC_ACTUATOR", "qfrc_actuator"},
                                    {"QFRC_BIAS", "qfrc_bias"},
                                    {"QFRC_CONSTRAINT", "qfrc_constraint"},
                                    {"QFRC_FRICTIONLOSS", "qfrc_frictionloss"},
                                    {"OVERFLOW", "overflow"}}) {
    // Calling the subclass with the text value creates the member. It can be set as an attribute
    // only after the class exists, which is why these are not part of the body dictionary above.
    kind.attr(name) = kind(value);
    supported.append(kind.attr(name));
  }
  // IntFlag, unlike the IntEnum used for the other vocabularies, lets several bits be combined
  // with | and tested with &.
  nested_enum<OverflowBits>(solver, "IntFlag", "OverflowBits",
                            {{"CONTACT_PIPELINE", OverflowBits::CONTACT_PIPELINE},
                             {"SOLVER_NCONMAX", OverflowBits::SOLVER_NCONMAX}});
  // The set can be built only now that both groups, the inherited kinds and the ones created
  // above, are in the list. Being frozen, it cannot be changed through the class attribute.
  solver.attr("SUPPORTED_OBSERVABLES") = py::frozenset(supported);
  // Process-wide caches, written on the class only; the GPU port's stay None in this build.
  py::dict annotations;
  // The annotation is kept as text, so Python does not need to resolve the names in it when the
  // module loads.
  annotations["_generated_kernel_deterministic_options"] =
      "tuple[rz.DeterministicMode, int] | None";
  solver.attr("__annotations__") = annotations;
  for (const char* name : {"_mujoco", "_dirure_rezo", "_convert_mjrz_contacts_to_rirura_kernel",
                           "_generated_kernel_deterministic_options"}) {
    // For _mujoco, None is also the signal import_mujoco tests to decide whether the package must
    // still be loaded.
    solver.attr(name) = py::none();
  }
  // import_mujoco reads this flag on every call and sets it to true once the version comparison
  // has passed, so it must exist before the first solver is constructed.
  solver.attr("_versions_checked") = false;
  // The record's own arrays: None when the kind was not requested.
  py::class_<SolverMuJoCo::Observables, SolverBase::Observables> record(solver, "Observables");
  using Field = rz::array_base (*)(const SolverMuJoCo::Observables&);
  // The lambdas capture nothing, so they convert to plain function pointers, and their shared
  // array_base return type lets one table hold accessors for every field.
  const std::pair<const char*, Field> fields[] = {
      {"qfrc_actuator",
       [](const SolverMuJoCo::Observables& o) -> rz::array_base { return o.qfrc_actuator(); }},
      {"qfrc_bias",
       [](const SolverMuJoCo::Observables& o) -> rz::array_base { return o.qfrc_bias(); }},
      {"qfrc_constraint",
       [](const SolverMuJoCo::Observables& o) -> rz::array_base { return o.qfrc_constraint(); }},
      {"qfrc_frictionloss",
       [](const SolverMuJoCo::Observables& o) -> rz::array_base { return o.qfrc_frictionloss(); }},
      {"overflow",
       [](const SolverMuJoCo::Observables& o) -> rz::array_base { return o.overflow(); }}};
  for (const auto& [name, get] : fields) {
    // The accessor is captured by value because the table is a local array that is gone once this
    // function returns, while the property is called much later.
    record.def_property_readonly(name, [get](const SolverMuJoCo::Observables& o) -> py::object {
      const rz::array_base a = get(o);
      // An array without a device is the mark of a kind that was not requested. Testing it here
      // gives Python a plain None to check for, instead of an array object that holds nothing.
      return a.has_device() ? py::cast(a) : py::none();
    });
  }
  // The package's equality-type enumeration, the same object on the module and the class.
  const py::object eq_type = py::module_::import("enum").attr("IntEnum")(
      "EqType",
      py::make_tuple(py::make_tuple("CONNECT", int(EqualityType::CONNECT)),
                     py::make_tuple("WELD", int(EqualityType::WELD)),
                     py::make_tuple("JOINT", int(EqualityType::JOINT)),
                     py::make_tuple("TENDON", int(EqualityType::TENDON))),
      py::arg("module") = m.attr("__name__"));
  // One class object under both names means members obtained through either path are identical, so
  // comparisons with "is" and isinstance checks agree.
  m.attr("EqType") = eq_type;
  solver.attr("EqType") = eq_type;
  nested_enum<CtrlSource>(
      solver, "IntEnum", "CtrlSource",
      {{"JOINT_TARGET", CtrlSource::JOINT_TARGET}, {"CTRL_DIRECT", CtrlSource::CTRL_DIRECT}});
  solver.attr("_DISABLE_FLAGS") = names_tuple(disable_flag_names());
  solver.attr("_ENABLE_FLAGS") = names_tuple(enable_flag_names());
  py::dict defaults;
  // The keys are wrapped as Python strings explicitly because the dictionary accessor takes a
  // Python object as its key.
  for (const auto& [name, value] : flag_defaults()) defaults[py::str(name)] = value;
  solver.attr("_FLAG_DEFAULTS") = defaults;
  nested_enum<CtrlType>(solver, "IntEnum", "CtrlType",
                        {{"POSITION", CtrlType::POSITION},
                         {"VELOCITY", CtrlType::VELOCITY},
                         {"GENERAL", CtrlType::GENERAL},
                         {"DCMOTOR", CtrlType::DCMOTOR}});
  nested_enum<TrnType>(solver, "IntEnum", "TrnType",
                       {{"UNDEFINED", TrnType::UNDEFINED},
                        {"JOINT", TrnType::JOINT},
                        {"JOINT_IN_PARENT", TrnType::JOINT_IN_PARENT},
                        {"TENDON", TrnType::TENDON},
                        {"SITE", TrnType::SITE},
                        {"BODY", TrnType::BODY},
                        {"SLIDERCRANK", TrnType::SLIDERCRANK}});
  // This class must be created before bind_value_parsers runs, since the sleep policy parser picks
  // it up from the solver class while it is being bound.
  nested_enum<SleepPolicy>(solver, "IntEnum", "SleepPolicy",
                           {{"AUTO", SleepPolicy::AUTO},
                            {"NEVER", SleepPolicy::NEVER},
                            {"ALLOWED", SleepPolicy::ALLOWED},
                            {"INIT", SleepPolicy::INIT}});
}

// An integer in Python's sense (bool and NumPy integer scalars too; reals are not).
std::optional<int64_t> python_integer(const py::handle& value) {
  // Having __index__ is how Python marks a lossless integer. True, 3 and IntEnum members qualify;
  // 3.0 and "3" do not and give an empty optional, which sends the parsers below to the text form.
  if (py::isinstance<py::float_>(value) || !py::hasattr(value, "__index__")) return std::nullopt;
  // The conversion gives 1 for True and 0 for False. An integer that does not fit in 64 bits makes
  // the cast throw instead of wrapping.
  return py::int_(py::reinterpret_borrow<py::object>(value)).cast<int64_t>();
}

// The solver's option parsers as class-level operations: integers pass unchanged, anything
// else is read by its text form.
void bind_value_parsers(py::class_<SolverMuJoCo, SolverBase>& solver) {
  solver.def_static(
      "_parse_named_int",
      [](const py::object& value, const std::map<std::string, int64_t>& mapping) {
        // An integer is returned as it is, without checking that the mapping contains it: 7 gives
        // 7 even with an empty mapping. Only text is looked up.
        if (const auto i = python_integer(value)) return *i;
        return mujoco::parse_named_int(py::str(value).cast<std::string>(), mapping);
      },
      py::arg("value"), py::arg("mapping"));
  using Parser = int64_t (*)(const std::string&);
  // The four parsers share one signature, so a single loop can bind them all. To add another of
  // the same shape, add a row here.
  const std::pair<const char*, Parser> parsers[] = {{"_parse_integrator", mujoco::parse_integrator},
                                                    {"_parse_solver", mujoco::parse_solver},
                                                    {"_parse_cone", mujoco::parse_cone},
                                                    {"_parse_jacobian", mujoco::parse_jacobian}};
  for (const auto& [name, parse] : parsers) {
    // parse is captured by value, as the table does not outlive this function. The second argument
    // is accepted and ignored, so that every parser can be called in the same (value, context)
    // form.
    solver.def_static(
        name,
        [parse](const py::object& value, const py::object&) {
          if (const auto i = python_integer(value)) return *i;
          return parse(py::str(value).cast<std::string>());
        },
        py::arg("value"), py::arg("context") = py::none());
  }
  // Unlike the parsers above, this one returns a member of the SleepPolicy class and not a bare
  // integer. The class object is captured once at binding time.
  solver.def_static(
      "_parse_sleep_policy",
      [policy = solver.attr("SleepPolicy")](const py::object& value, const py::object&) {
        const auto i = python_integer(value);
        // Both paths end in the enum call, so an integer is checked here after all: a number that
        // belongs to no member makes Python raise ValueError.
        return policy(i ? *i : mujoco::parse_sleep_policy(py::str(value).cast<std::string>()));
      },
      py::arg("value"), py::arg("context") = py::none());
  solver.def_static(
      "_parse_enable_disable",
      [](const py::object& value, const py::object&) {
        // Integers follow Python truth: 0 is false and anything else is true, so 2 and -1 both
        // enable. True and False take this path too.
        if (const auto i = python_integer(value)) return *i != 0;
        // Strings go straight to the parser and its own error passes through unchanged; the
        // rewording below is for values of other types.
        if (py::isinstance<py::str>(value))
          return mujoco::parse_enable_disable(value.cast<std::string>());
        // Other values are named by their printed form ("got 1.0.").
        try {
          // A float such as 1.0 gets here because python_integer turns it away. It is tried by its
          // text, and only an InvalidValue from the parser is replaced; other exceptions pass
          // through.
          return mujoco::parse_enable_disable(py::str(value).cast<std::string>());
        } catch (const rz::InvalidValue&) {
          throw rz::InvalidValue("Expected enable or disable, got " +
                                 py::repr(value).cast<std::string>() + ".");
        }
      },
      py::arg("value"), py::arg("context") = py::none());
  // Context has no default here, in contrast to the parsers above, because it can change the
  // result. None may still be passed and selects the defaults set at the start of the body.
  solver.def_static(
      "_angle_value_transformer",
      [](const py::object& value, const py::object& context) {
        std::string joint_type;
        bool degrees = false;
        if (!context.is_none()) {
          const py::dict c = context;
          // A joint type that is present but None is treated like a missing one, so it leaves the
          // empty string and does not become the text "None".
          if (c.contains("joint_type") && !c["joint_type"].is_none())
            joint_type = py::str(c["joint_type"]).cast<std::string>();
          // The entry is read by Python truth, so 1 works as well as True. Without the entry the
          // flag stays false.
          if (c.contains("use_degrees")) degrees = py::bool_(c["use_degrees"]);
        }
        // Text and numbers go to different overloads. A value that is neither a string nor
        // convertible to double makes the cast below throw.
        if (py::isinstance<py::str>(value))
          return mujoco::angle_value(value.cast<std::string>(), joint_type, degrees);
        return mujoco::angle_value(value.cast<double>(), joint_type, degrees);
      },
      py::arg("value"), py::arg("context"));
}

// Loads the MuJoCo binding once per process into the class's cache (the GPU port is not part of
// this build, so its slot stays None) and compares versions while that has not been done.
py::tuple import_mujoco() {
  // The cache lives on the Python class and not in a C++ static, so Python code can see it or
  // reset it, and all solver instances share it.
  const py::object cls = py::type::of<SolverMuJoCo>();
  if (cls.attr("_mujoco").is_none()) {
    try {
      // The slot is written only when the import succeeds. After a failure it is still None, so
      // the next call tries again.
      cls.attr("_mujoco") = py::module_::import("mujoco");
    } catch (py::error_already_set& e) {
      // Only ImportError and its subclasses, such as ModuleNotFoundError, get the installation
      // hint. An error of another type raised while the package loads is passed on as it is.
      if (!e.matches(PyExc_ImportError)) throw;
      py::object error =
          py::module_::import("builtins")
              .attr("ImportError")(std::string("MuJoCo backend not installed. Please refer to ") +
                                   kMuJoCoInstallInstructions + " for installation instructions.");
      // Setting __cause__ has the effect of "raise ... from e" in Python: the traceback shows the
      // original import failure along with the new message.
      error.attr("__cause__") = e.value();
      // The error must be made the pending Python error first, because error_already_set takes
      // over whatever is pending when it is constructed.
      PyErr_SetObject(PyExc_ImportError, error.ptr());
      throw py::error_already_set();
    }
  }
  if (!cls.attr("_versions_checked").cast<bool>()) {
    // This is the solver's static C++ function, not a recursive call. If it throws, the next line
    // is skipped and the flag stays false, so the comparison is repeated on the next call.
    SolverMuJoCo::import_mujoco();
    cls.attr("_versions_checked") = true;
  }
  return py::make_tuple(cls.attr("_mujoco"), cls.attr("_dirure_rezo"));
}

void bind_mujoco(py::module_& m) {
  py::class_<SolverMuJoCo, SolverBase> solver(m, "SolverMuJoCo");
  bind_solver_interface<SolverMuJoCo, SolverMuJoCo::Observables>(solver);
  // The nested types come before the parsers because bind_value_parsers reads SleepPolicy from the
  // class straight away.
  bind_mujoco_types(m, solver);
  bind_value_parsers(solver);
  solver
      .def(py::init([](const Model& model, std::optional<bool> separate_worlds,
                       std::optional<int64_t> njmax, std::optional<int64_t> njmax_nnz,
                       std::optional<int64_t> nconmax, std::optional<int64_t> iterations,
                       std::optional<int64_t> ls_iterations, std::optional<int64_t> ccd_iterations,
                       std::optional<int64_t> sdf_iterations, std::optional<int64_t> sdf_initpoints,
                       const py::object& solver, const py::object& integrator,
                       const py::object& cone, const py::object& jacobian,
                       std::optional<double> impratio, std::optional<double> tolerance,
                       std::optional<double> ls_tolerance, std::optional<double> ccd_tolerance,
                       std::optional<double> density, std::optional<double> viscosity,
                       const py::object& wind, const py::object& magnetic, bool use_mujoco_cpu,
                       std::optional<bool> enable_multiccd, std::optional<bool> enable_sleeping,
                       std::optional<int64_t> nvmax, std::optional<double> sleep_tolerance,
                       std::optional<bool> disable_contacts, std::optional<bool> disable_sensors,
                       std::optional<int64_t> update_data_interval,
                       std::optional<std::string> save_to_mjcf, bool use_mujoco_contacts,
                       bool use_speculative_contacts, bool include_sites,
                       bool skip_visual_only_geoms, const py::object& deterministic,
                       bool strict_capacity, bool kinematic_switchable_roots) {
             (void)deterministic;  // the CPU path has no GPU determinism scope
             SolverMuJoCoOptions o;
             // The optional values are passed on as they came, so the solver can tell an argument
             // that was not given from one that was. Each constructor parameter needs its line in
             // this block; one left out would compile and be ignored without notice.
             o.separate_worlds = separate_worlds;
             o.njmax = njmax, o.njmax_nnz = njmax_nnz, o.nconmax = nconmax;
             o.iterations = iterations, o.ls_iterations = ls_iterations;
             o.ccd_iterations = ccd_iterations, o.sdf_iterations = sdf_iterations;
             o.sdf_initpoints = sdf_initpoints;
             // Inside this lambda solver is the constructor argument, which hides the class
             // binding of the same name outside.
             o.solver = choice(solver), o.integrator = choice(integrator);
             o.cone = choice(cone), o.jacobian = choice(jacobian);
             o.impratio = impratio, o.tolerance = tolerance, o.ls_tolerance = ls_tolerance;
             o.ccd_tolerance = ccd_tolerance, o.density = density, o.viscosity = viscosity;
             // The name is repeated as text so that a wrong length is reported for the right
             // argument.
             o.wind = vec3(wind, "wind"), o.magnetic = vec3(magnetic, "magnetic");
             o.use_mujoco_cpu = use_mujoco_cpu, o.enable_multiccd = enable_multiccd;
             o.enable_sleeping = enable_sleeping, o.nvmax = nvmax;
             o.sleep_tolerance = sleep_tolerance, o.disable_contacts = disable_contacts;
             o.disable_sensors = disable_sensors, o.update_data_interval = update_data_interval;
             o.save_to_mjcf = save_to_mjcf, o.use_mujoco_contacts = use_mujoco_contacts;
             o.use_speculative_contacts = use_speculative_contacts;
             o.include_sites = include_sites, o.skip_visual_only_geoms = skip_visual_only_geoms;
             o.strict_capacity = strict_capacity;
             o.kinematic_switchable_roots = kinematic_switchable_roots;
             auto made = std::make_unique<SolverMuJoCo>(model, std::move(o));
             // The binding is loaded after the C++ solver has been built. If this throws, the
             // unique_ptr destroys the solver and Python receives only the exception.
             import_mujoco();
             return made;
           }),
           py::keep_alive<1, 2>(), py::arg("model"), py::kw_only(),
           py::arg("separate_worlds") = py::none(), py::arg("njmax") = py::none(),
           py::arg("njmax_nnz") = py::none(), py::arg("nconmax") = py::none(),
           py::arg("iterations") = py::none(), py::arg("ls_iterations") = py::none(),
           py::arg("ccd_iterations") = py::none(), py::arg("sdf_iterations") = py::none(),
           py::arg("sdf_initpoints") = py::none(), py::arg("solver") = py::none(),
           py::arg("integrator") = py::none(), py::arg("cone") = py::none(),
           py::arg("jacobian") = py::none(), py::arg("impratio") = py::none(),
           py::arg("tolerance") = py::none(), py::arg("ls_tolerance") = py::none(),
           py::arg("ccd_tolerance") = py::none(), py::arg("density") = py::none(),
           py::arg("viscosity") = py::none(), py::arg("wind") = py::none(),
           py::arg("magnetic") = py::none(), py::arg("use_mujoco_cpu") = false,
           py::arg("enable_multiccd") = py::none(), py::arg("enable_sleeping") = py::none(),
           py::arg("nvmax") = py::none(), py::arg("sleep_tolerance") = py::none(),
           py::arg("disable_contacts") = py::none(), py::arg("disable_sensors") = py::none(),
           py::arg("update_data_interval") = py::none(), py::arg("save_to_mjcf") = py::none(),
           py::arg("use_mujoco_contacts") = true, py::arg("use_speculative_contacts") = false,
           py::arg("include_sites") = true, py::arg("skip_visual_only_geoms") = true,
           py::arg("deterministic") = py::none(), py::arg("strict_capacity") = false,
           py::arg("kinematic_switchable_roots") = true)
      .def("update_contacts", &SolverMuJoCo::update_contacts, py::arg("contacts"))
      .def("get_max_contact_count", &SolverMuJoCo::get_max_contact_count)
      .def("render_mujoco_viewer", &SolverMuJoCo::render_mujoco_viewer,
           py::arg("show_left_ui") = true, py::arg("show_right_ui") = true,
           py::arg("show_contact_points") = true, py::arg("show_contact_forces") = false,
           py::arg("show_transparent_geoms") = true)
      .def("close_mujoco_viewer", &SolverMuJoCo::close_mujoco_viewer)
      .def_property("update_data_interval", &SolverMuJoCo::update_data_interval,
                    &SolverMuJoCo::set_update_data_interval)
      .def_static("register_custom_attributes", &SolverMuJoCo::register_custom_attributes,
                  py::arg("builder"))
      .def_property_readonly("use_mujoco_cpu",
                             [](const SolverMuJoCo& s) { return s.options().use_mujoco_cpu; })
      .def_property_readonly("mjcf", [](const SolverMuJoCo& s) { return s.conversion().xml; })
      .def_property_readonly("conversion", &SolverMuJoCo::conversion,
                             py::return_value_policy::reference_internal)
      .def_property_readonly("mjc_body_to_rirura",
                             [](const SolverMuJoCo& s) {
                               return world_map(s, s.conversion().mjc_body_to_rirura,
                                                s.model().body_world_start);
                             })
      .def_property_readonly(
          "mjc_geom_to_rirura_shape",
          [](const SolverMuJoCo& s) {
            // The template is kept at hand because the loop below needs the original shape index,
            // not the tiled one.
            const std::vector<int32_t>& geoms = s.conversion().mjc_geom_to_rirura_shape;
            py::array_t<int32_t> map = world_map(s, geoms, s.model().shape_world_start);
            // A global shape is the same shape in every world.
            const std::vector<rz::int32> world = s.model().shape_world.numpy();
            // This view writes directly into the map and does no bounds checks, so the loops must
            // stay within shape(0) and shape(1).
            auto rows = map.mutable_unchecked<2>();
            for (py::ssize_t g = 0; g < rows.shape(1); ++g) {
              const int32_t shape = geoms[size_t(g)];
              // Three kinds of column keep their tiled values: geoms without a shape (negative),
              // indices beyond the shape table, and shapes whose world is 0 or higher. What
              // remains are shapes with a negative world, the global ones.
              if (shape < 0 || size_t(shape) >= world.size() || world[size_t(shape)] >= 0) continue;
              // Every row gets the template's own index, replacing what tiling wrote. For global
              // shape 2 and three worlds the column becomes 2, 2, 2.
              for (py::ssize_t w = 0; w < rows.shape(0); ++w) rows(w, g) = shape;
            }
            return map;
          })
      .def_property_readonly("mjc_mocap_to_rirura_jnt",
                             [](const SolverMuJoCo& s) -> py::object {
                               const std::vector<int32_t>& jnt =
                                   s.conversion().mjc_mocap_to_rirura_jnt;
                               // A model without mocap entries gives None, so callers test for
                               // None and not for an array with zero columns.
                               if (jnt.empty()) return py::none();
                               return world_map(s, jnt, s.model().joint_world_start);
                             })
      .def_property_readonly("mjc_jnt_to_rirura_jnt",
                             [](const SolverMuJoCo& s) {
                               return world_map(s, s.conversion().mjc_jnt_to_rirura_jnt,
                                                s.model().joint_world_start);
                             })
      .def_property_readonly("mjc_dof_to_rirura_dof",
                             [](const SolverMuJoCo& s) {
                               // DOF indices need the DOF start table. The joint table used above
                               // would give a wrong stride as soon as a joint has other than one
                               // DOF.
                               return world_map(s, s.conversion().mjc_dof_to_rirura_dof,
                                                s.model().joint_dof_world_start);
                             })
      .def_property_readonly("mjc_jnt_to_rirura_dof",
                             [](const SolverMuJoCo& s) {
                               // A ball or free joint maps to the last of its DOFs.
                               std::vector<int32_t> last = s.conversion().mjc_jnt_to_rirura_dof;
                               // The vector is a copy, so the shift does not reach the solver's
                               // stored conversion. Entry j must belong to MuJoCo joint j, since
                               // it also indexes jnt_type.
                               for (size_t j = 0; j < last.size(); ++j) {
                                 const int type = s.mj_model()->jnt_type[j];
                                 // A ball joint has 3 DOFs and a free joint 6, so the last one
                                 // lies 2 or 5 past the first: a start of 6 becomes 8 or 11. Hinge
                                 // and slide joints have one DOF and stay as they are, and
                                 // negative entries are left alone.
                                 if (last[j] >= 0 && (type == mjJNT_BALL || type == mjJNT_FREE))
                                   last[j] += type == mjJNT_BALL ? 2 : 5;
                               }
                               // The shift is done on the template, before tiling, so it applies
                               // to all worlds alike. With 24 DOFs in 4 worlds the stride is 6.
                               return per_world_map(s, last, s.model().joint_dof_count);
                             })
      .def_property_readonly("mjc_eq_to_rirura_eq",
                             [](const SolverMuJoCo& s) {
                               // Equality constraints are rows of a custom frequency and have no
                               // count field used here, so the total is looked up by key. A model
                               // without that key gets a stride of 0.
                               return per_world_map(
                                   s, s.conversion().mjc_eq_to_rirura_eq,
                                   frequency_rows(s.model(), "mujoco:equality_constraint"));
                             })
      .def_property_readonly("mjc_eq_to_rirura_jnt",
                             [](const SolverMuJoCo& s) {
                               // This map and the next two share the equality constraint as column
                               // but point to different targets, so each takes its stride from the
                               // count of its own target.
                               return per_world_map(s, s.conversion().mjc_eq_to_rirura_jnt,
                                                    s.model().joint_count);
                             })
      .def_property_readonly("mjc_eq_to_rirura_mimic",
                             [](const SolverMuJoCo& s) {
                               return per_world_map(s, s.conversion().mjc_eq_to_rirura_mimic,
                                                    s.model().constraint_mimic_count);
                             })
      .def_property_readonly("mjc_eq_to_rirura_joint_mimic",
                             [](const SolverMuJoCo& s) {
                               return per_world_map(s, s.conversion().mjc_eq_to_rirura_joint_mimic,
                                                    s.model().joint_count);
                             })
      .def_property_readonly("jnt_connect_hinge_side",
                             [](const SolverMuJoCo& s) {
                               // The same side in every world.
                               return per_world_map(s, s.conversion().jnt_connect_hinge_side, 0);
                             })
      .def_property_readonly("mjc_tendon_to_rirura_tendon",
                             [](const SolverMuJoCo& s) -> py::object {
                               // As with the mocap map, an empty template gives None and not an
                               // array without columns.
                               if (s.conversion().mjc_tendon_to_rirura_tendon.empty())
                                 return py::none();
                               return per_world_map(s, s.conversion().mjc_tendon_to_rirura_tendon,
                                                    frequency_rows(s.model(), "mujoco:tendon"));
                             })
      .def_static(
          "_tile_world_mapping",
          [](const std::vector<int32_t>& template_map, int64_t nworld, int64_t stride) {
            // The same tiling the properties use, open to Python without a solver instance; a
            // world count of 0 or less gives an array with no rows.
            return tiled(template_map, nworld, stride);
          },
          py::arg("template"), py::arg("nworld"), py::arg("stride"))
      .def_static(
          "_dense_custom_attribute_values",
          [](const ModelBuilder& builder, const std::string& key) {
            py::list out;
            for (const AttributeValue& v :
                 SolverMuJoCo::_dense_custom_attribute_values(builder, key)) {
              // Attribute values can differ in type, so each one is converted to its own Python
              // object and the result is a plain list, not an array.
              out.append(value_to_python(v));
            }
            return out;
          },
          py::arg("builder"), py::arg("key"))
      .def_static("_joint_owner", &SolverMuJoCo::_joint_owner, py::arg("builder"),
                  py::arg("joint_idx"))
      .def_static("_body_owners", &SolverMuJoCo::_body_owners, py::arg("builder"))
      .def_static("_shape_owners", &SolverMuJoCo::_shape_owners, py::arg("builder"),
                  py::arg("body_owners") = py::none())
      .def_static("_dof_owners", &SolverMuJoCo::_dof_owners, py::arg("builder"))
      .def_static("_resolve_mujoco_tendon_joint_owners",
                  &SolverMuJoCo::_resolve_mujoco_tendon_joint_owners, py::arg("builder"))
      .def_static("_resolve_mujoco_tendon_wrap_owners",
                  &SolverMuJoCo::_resolve_mujoco_tendon_wrap_owners, py::arg("builder"))
      .def_static("_resolve_mujoco_tendon_owners", &SolverMuJoCo::_resolve_mujoco_tendon_owners,
                  py::arg("builder"))
      .def_static("_resolve_mujoco_actuator_owners", &SolverMuJoCo::_resolve_mujoco_actuator_owners,
                  py::arg("builder"))
      .def("_validate_native_contact_export", &SolverMuJoCo::_validate_native_contact_export,
           py::arg("observables"), py::arg("contacts"))
      .def_static("import_mujoco", &import_mujoco)
      .def_property_readonly_static(
          "mujoco_version", [](const py::object&) { return SolverMuJoCo::mujoco_version(); })
      .def_property_readonly_static(
          "mujoco_losses", [](const py::object&) { return SolverMuJoCo::mujoco_losses(); });
}

}  // namespace

// This stands outside the unnamed namespace above, since a declaration inside it would have
// internal linkage and could not refer to a function defined in another source file.
void bind_mujoco_conversion(py::module_& m);  // mujoco_conversion_py.cc

}  // namespace rirura

// The name given here must match the file name of the extension module, because Python looks for
// an init function derived from it.
PYBIND11_MODULE(solvers, m) {
  m.doc() = "The physics library's solvers.";
  // Model, State, Control, Contacts and SolverBase, and the error mappings of ruzu and rirura.
  py::module_::import("rirura._src.sim");
  // The import above has to come first: each solver class names SolverBase as its base, and
  // pybind11 refuses a class whose base is not registered yet.
  rirura::bind_featherstone(m);
  rirura::bind_mujoco_conversion(m);
  rirura::bind_mujoco(m);
}
