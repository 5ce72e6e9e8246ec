// The simulation wrappers on the yarvel_engine module: _Sim, _MjSim, _EmptySim (with its
// _Arrays) and _stiffen_mimic_equalities. Models, states, controls, contacts and solvers are
// the physics library's Python objects (import rirura first); arrays are the kernel runtime's,
// handed out as the wrapper's own (no copy). A wrapper keeps its model alive.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <set>
#include <vector>

#include "core/empty_sim.h"
#include "core/mj_sim.h"
#include "core/sim.h"

namespace py = pybind11;

namespace yarvel::engine::core {

namespace {

// Joint targets: a kernel-runtime array or any sequence of numbers.
std::vector<float> targets_arg(const py::object& targets) {
  // Runtime arrays are tested first because they are read through numpy() into a host vector.
  // Anything else must convert as a sequence of numbers; a single number or a non-numeric item
  // raises a cast error.
  if (py::isinstance<rz::array_base>(targets)) {
    return rz::array<float>(targets.cast<rz::array_base>()).numpy();
  }
  return targets.cast<std::vector<float>>();
}

// A picking object of Python code: its apply_force(state) and release() are called as they are.
class PythonPicking : public PickingInteraction {
 public:
  // Holds a counted reference, so the Python object lives at least as long as this adapter, even
  // if the caller drops its own. Creating, calling and destroying the adapter all touch Python and
  // need the interpreter lock.
  explicit PythonPicking(py::object target) : target_(std::move(target)) {}
  void apply_force(rirura::State& state) override {
    // The state is passed by reference, without a copy, so forces the Python code writes land in
    // the state being stepped. Python doesn't own it and must not keep it beyond the state's life.
    target_.attr("apply_force")(py::cast(&state, py::return_value_policy::reference));
  }
  void release() override { target_.attr("release")(); }
  const py::object& target() const { return target_; }

 private:
  py::object target_;
};

// `picking` and `ext_f` of both solver wrappers.
template <class W>
void bind_solver_members(py::class_<W>& cls) {
  using rvp = py::return_value_policy;
  // With reference_internal the returned object points into the wrapper and also keeps it alive.
  // Holding just `s0` in Python therefore holds the wrapper, which in turn holds the model through
  // the keep_alive on its constructor.
  cls.def_property_readonly("model", [](W& w) -> const rirura::Model& { return w.model(); },
                            rvp::reference_internal)
      .def_property_readonly("s0", [](W& w) -> rirura::State& { return w.s0(); },
                             rvp::reference_internal)
      .def_property_readonly("s1", [](W& w) -> rirura::State& { return w.s1(); },
                             rvp::reference_internal)
      .def_property_readonly("ctl", [](W& w) -> rirura::Control& { return w.ctl(); },
                             rvp::reference_internal)
      .def_property_readonly("dt", [](const W& w) { return *w.dt(); })
      .def_property_readonly("contacts",
                             [](const py::object& self) {
                               // Contacts may be null, which Python sees as None. The getter takes
                               // `self` as a Python object because the cast needs it as the parent
                               // that the returned reference keeps alive.
                               const rirura::Contacts* c = self.cast<const W&>().contacts();
                               return c ? py::cast(c, rvp::reference_internal, self) : py::none();
                             })
      .def_property(
          "picking",
          [](const W& w) -> py::object {
            // The cast succeeds only for an adapter made by the setter below, and then the caller
            // gets back the very object that was assigned. No picking, or one implemented in C++,
            // reads as None.
            auto* p = dynamic_cast<PythonPicking*>(w.picking.get());
            return p ? p->target() : py::none();
          },
          [](W& w, const py::object& p) {
            // Assigning None drops the current interaction. Any other object is accepted without a
            // check, so a missing apply_force or release shows up when the method is called, not
            // here.
            w.picking = p.is_none() ? nullptr : std::make_shared<PythonPicking>(p);
          })
      .def_property(
          "ext_f",
          [](const W& w) { return w.ext_f.has_device() ? py::cast(rz::array_base(w.ext_f)) : py::none(); },
          [](W& w, const py::object& f) {
            // None puts back the default-constructed array, so the getter returns None again.
            // Otherwise the untyped base is viewed as spatial vectors, the element type the
            // wrapper works with.
            w.ext_f = f.is_none() ? rz::array<rz::spatial_vectorf>()
                                  : rz::array<rz::spatial_vectorf>(f.cast<rz::array_base>());
          })
      .def("period", &W::period);
}

}  // namespace

void bind_sim(py::module_& m) {
  using rvp = py::return_value_policy;

  py::class_<Sim> sim(m, "_Sim");
  // In keep_alive<1, 2>, 1 is the new wrapper and 2 its first argument, the model. The model's
  // Python object then can't be collected while the wrapper exists. Moving `model` to another
  // position would need the second index changed too.
  sim.def(py::init([](const rirura::Model& model, const py::object& targets,
                      const rz::array_base& robot_q_index, const rz::array_base& robot_qd_index,
                      const rz::array_base& kp, const rz::array_base& kd, const rz::array_base& lim,
                      std::vector<std::vector<int32_t>> object_bodies,
                      const std::vector<int>& force_controlled_dofs, int substep_multiplier,
                      double normal_gain_factor) {
                     SimOptions o;
                     o.object_bodies = std::move(object_bodies);
                     o.force_controlled_dofs = {force_controlled_dofs.begin(), force_controlled_dofs.end()};
                     o.substep_multiplier = substep_multiplier;
                     o.normal_gain_factor = normal_gain_factor;
                     // array_base carries no element type in its C++ signature, so the typed
                     // arrays are made here: int32 for the two index arrays, float for the gains
                     // and limits. The three arrays come in the order kp, kd, lim and share one
                     // type, so swapping them would still compile.
                     return std::make_unique<Sim>(
                         model, targets_arg(targets), rz::array<rz::int32>(robot_q_index),
                         rz::array<rz::int32>(robot_qd_index), rz::array<float>(kp),
                         rz::array<float>(kd), rz::array<float>(lim), o);
                   }),
          py::arg("model"), py::arg("targets"), py::arg("robot_q_index"), py::arg("robot_qd_index"),
          py::arg("kp"), py::arg("kd"), py::arg("lim"),
          py::arg("object_bodies") = std::vector<std::vector<int32_t>>{},
          py::arg("force_controlled_dofs") = std::vector<int>{}, py::arg("substep_multiplier") = 1,
          py::arg("normal_gain_factor") = 1.0, py::keep_alive<1, 2>());
  // Sim and MjSim get the same shared members from one template, so Python code that uses these
  // can take either wrapper.
  bind_solver_members(sim);
  sim.def("frame", &Sim::frame)
      .def_property_readonly("substeps", &Sim::substeps)
      .def_property_readonly("solver", &Sim::solver, rvp::reference_internal)
      .def_property_readonly("pipe", &Sim::pipe, rvp::reference_internal)
      .def_property_readonly("n", &Sim::n)
      .def_property_readonly("q_index", [](const Sim& s) { return rz::array_base(s.q_index()); })
      .def_property_readonly("qd_index", [](const Sim& s) { return rz::array_base(s.qd_index()); })
      .def_property_readonly("kp", [](const Sim& s) { return rz::array_base(s.kp()); })
      .def_property_readonly("kd", [](const Sim& s) { return rz::array_base(s.kd()); })
      .def_property_readonly("lim", [](const Sim& s) { return rz::array_base(s.lim()); })
      .def_property_readonly("limit_guard",
                             [](const Sim& s) { return rz::array_base(s.limit_guard()); });

  py::class_<MjSim> mj(m, "_MjSim");
  // Follows the same pattern as _Sim: targets go through targets_arg, and the model is kept alive
  // as the first constructor argument. No index or gain arrays are passed in.
  mj.def(py::init([](const rirura::Model& model, int n_objects, const py::object& targets,
                     bool grasp, bool vbd_coupling) {
                    return std::make_unique<MjSim>(model, n_objects, targets_arg(targets), grasp,
                                                   vbd_coupling);
                  }),
         py::arg("model"), py::arg("n_objects"), py::arg("targets"), py::arg("grasp") = false,
         py::arg("vbd_coupling") = false, py::keep_alive<1, 2>());
  bind_solver_members(mj);
  // The empty overload_cast picks the non-const `solver`, so Python gets an object it can change.
  mj.def_property_readonly("steps", &MjSim::steps)
      .def_property_readonly("solver", py::overload_cast<>(&MjSim::solver), rvp::reference_internal);

  // Takes no model, so its constructor needs no keep_alive.
  py::class_<EmptySim> empty(m, "_EmptySim");
  // Passing `empty` as the scope makes the class reachable as _EmptySim._Arrays and not from the
  // module directly.
  py::class_<EmptySim::Arrays> arrays(empty, "_Arrays");
  arrays.def(py::init<>());
  // Pairs a Python name with a pointer to the matching member, so one getter body serves all the
  // rows. A further array needs just another row here.
  for (const auto& [name, member] :
       std::vector<std::pair<const char*, rz::array<float> EmptySim::Arrays::*>>{
           {"body_q", &EmptySim::Arrays::body_q},
           {"body_qd", &EmptySim::Arrays::body_qd},
           {"joint_q", &EmptySim::Arrays::joint_q},
           {"joint_qd", &EmptySim::Arrays::joint_qd},
           {"joint_target_q", &EmptySim::Arrays::joint_target_q},
           {"joint_target_qd", &EmptySim::Arrays::joint_target_qd},
           {"joint_f", &EmptySim::Arrays::joint_f}}) {
    // The pointer is copied into the getter because the getter outlives the loop variable. The
    // explicit `member = member` is needed since C++17 doesn't allow a structured binding to be
    // captured by its plain name.
    arrays.def_property_readonly(name, [member = member](const EmptySim::Arrays& a) {
      return rz::array_base(a.*member);
    });
  }
  empty.def(py::init<>())
      .def("period", &EmptySim::period)
      .def_property_readonly("s0", py::overload_cast<>(&EmptySim::s0), rvp::reference_internal)
      .def_property_readonly("ctl", py::overload_cast<>(&EmptySim::ctl), rvp::reference_internal);

  m.def("_stiffen_mimic_equalities", &_stiffen_mimic_equalities, py::arg("solver"), py::arg("dt"));
}

}  // namespace yarvel::engine::core
