// rirura._src.solvers: the solvers of the physics library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "rirura/solvers/featherstone/solver_featherstone.h"

namespace py = pybind11;

namespace rirura {
namespace {

void bind_featherstone(py::module_& m) {
  py::class_<SolverFeatherstone, SolverBase> solver(m, "SolverFeatherstone");
  solver
      .def(py::init([](const Model& model, float angular_damping, int update_mass_matrix_interval,
                       float friction_smoothing, bool use_tile_gemm, bool fuse_cholesky) {
             return std::make_unique<SolverFeatherstone>(
                 model,
                 SolverFeatherstoneOptions{angular_damping, update_mass_matrix_interval,
                                           friction_smoothing, use_tile_gemm, fuse_cholesky});
           }),
           // The solver reads the model it was made for: the model lives while it does.
           py::keep_alive<1, 2>(), py::arg("model"), py::arg("angular_damping") = 0.05f,
           py::arg("update_mass_matrix_interval") = 1, py::arg("friction_smoothing") = 1.0f,
           py::arg("use_tile_gemm") = false, py::arg("fuse_cholesky") = true)
      .def(
          "step",
          [](SolverFeatherstone& self, const State& state_in, State& state_out,
             const Control* control, const Contacts* contacts,
             float dt) -> State& { return self.step(state_in, state_out, control, contacts, dt); },
          py::arg("state_in"), py::arg("state_out"), py::arg("control"), py::arg("contacts"),
          py::arg("dt"), py::return_value_policy::reference)
      .def("notify_model_changed", &SolverFeatherstone::notify_model_changed, py::arg("flags"))
      .def(
          "reset",
          [](SolverFeatherstone& self, const State& state, std::optional<std::vector<int>> worlds) {
            self.reset(state, std::move(worlds));
          },
          py::arg("state"), py::arg("worlds") = py::none())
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
                             [](const SolverFeatherstone& s) { return s.options().fuse_cholesky; })
      .def_property_readonly("name", &SolverFeatherstone::name);
}

}  // namespace
}  // namespace rirura

PYBIND11_MODULE(solvers, m) {
  m.doc() = "The physics library's solvers.";
  // Model, State, Control, Contacts and SolverBase, and the error mappings of ruzu and rirura.
  py::module_::import("rirura._src.sim");
  rirura::bind_featherstone(m);
}
