// rirura._src.collision: the collision pipeline and the rigid contact capacity estimate.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "rirura/collision/collision_pipeline.h"
#include "rirura/collision/contact_estimate.h"
#include "ruzu/errors.h"

namespace py = pybind11;

namespace rirura {
namespace {

BroadPhaseMode broad_phase_mode(const std::string& name) {
  if (name == "auto") return BroadPhaseMode::AUTO;
  if (name == "nxn") return BroadPhaseMode::NXN;
  if (name == "sap") return BroadPhaseMode::SAP;
  throw rz::InvalidValue("Unknown broad phase '" + name + "' (expected 'auto', 'nxn' or 'sap')");
}

void bind_pipeline(py::module_& m) {
  py::class_<CollisionPipeline>(m, "CollisionPipeline")
      .def(py::init([](const Model& model, std::optional<int> rigid_contact_max,
                       std::optional<int> max_candidate_pairs, const std::string& broad_phase,
                       int sap_shape_threshold, bool immovable_static_only) {
             CollisionPipelineOptions options;
             options.rigid_contact_max = rigid_contact_max;
             options.max_candidate_pairs = max_candidate_pairs;
             options.broad_phase = broad_phase_mode(broad_phase);
             options.sap_shape_threshold = sap_shape_threshold;
             options.immovable_static_only = immovable_static_only;
             return std::make_unique<CollisionPipeline>(model, std::move(options));
           }),
           // The pipeline reads the model it was made for: the model lives while it does.
           py::keep_alive<1, 2>(), py::arg("model"), py::arg("rigid_contact_max") = py::none(),
           py::arg("max_candidate_pairs") = py::none(), py::arg("broad_phase") = "auto",
           py::arg("sap_shape_threshold") = 128, py::arg("immovable_static_only") = false)
      .def("contacts", &CollisionPipeline::contacts, py::arg("requires_grad") = false)
      .def(
          "collide",
          [](CollisionPipeline& self, const State& state, std::optional<Contacts> contacts) {
            Contacts out = contacts ? std::move(*contacts) : self.contacts();
            self.collide(state, out);
            return out;
          },
          py::arg("state"), py::arg("contacts") = py::none())
      .def_property_readonly("rigid_contact_max", &CollisionPipeline::rigid_contact_max)
      .def_property_readonly("max_candidate_pairs", &CollisionPipeline::max_candidate_pairs)
      .def_property_readonly("uses_sort_and_sweep", &CollisionPipeline::uses_sort_and_sweep)
      .def_property_readonly("contact_count", &CollisionPipeline::contact_count)
      .def_property_readonly("overflowed", &CollisionPipeline::overflowed)
      .def_property_readonly("candidate_pairs", &CollisionPipeline::candidate_pairs);
  m.def(
      "collide",
      [](const Model& model, const State& state, std::optional<Contacts> contacts) {
        if (!contacts) {
          CollisionPipeline pipeline(model);
          Contacts out = pipeline.contacts();
          pipeline.collide(state, out);
          return out;
        }
        Contacts out = std::move(*contacts);
        collide(model, state, out);
        return out;
      },
      py::arg("model"), py::arg("state"), py::arg("contacts") = py::none());
}

void bind_estimate(py::module_& m) {
  py::class_<RigidContactCountEstimate>(m, "_RigidContactCountEstimate")
      .def_readonly("capacity", &RigidContactCountEstimate::capacity)
      .def_readonly("world_count", &RigidContactCountEstimate::world_count)
      .def_readonly("primitive_count", &RigidContactCountEstimate::primitive_count)
      .def_readonly("mesh_count", &RigidContactCountEstimate::mesh_count)
      .def_readonly("plane_count", &RigidContactCountEstimate::plane_count)
      .def_readonly("pair_count", &RigidContactCountEstimate::pair_count)
      .def_readonly("pair_estimate_contacts_per_pair",
                    &RigidContactCountEstimate::pair_estimate_contacts_per_pair)
      .def_readonly("source", &RigidContactCountEstimate::source);
  m.def("_estimate_rigid_contact_details", &estimate_rigid_contact_details, py::arg("model"));
  m.attr("_RIGID_CONTACTS_PER_PRIMITIVE_PAIR") = RIGID_CONTACTS_PER_PRIMITIVE_PAIR;
  m.attr("_RIGID_CONTACTS_PER_MESH_PAIR") = RIGID_CONTACTS_PER_MESH_PAIR;
  m.attr("_RIGID_CONTACT_MAX_NEIGHBORS_PER_SHAPE") = RIGID_CONTACT_MAX_NEIGHBORS_PER_SHAPE;
  m.attr("_RIGID_CONTACT_MIN_CAPACITY") = RIGID_CONTACT_MIN_CAPACITY;
}

}  // namespace
}  // namespace rirura

PYBIND11_MODULE(collision, m) {
  m.doc() = "The physics library's collision pipeline.";
  // Model, State and Contacts, and the error mappings of ruzu and rirura.
  const py::module_ sim = py::module_::import("rirura._src.sim");
  rirura::bind_pipeline(m);
  rirura::bind_estimate(m);
  // The model's own entry points: Model.contacts() and Model.collide(state, contacts), each
  // through a pipeline made for the model as it stands.
  py::object model = sim.attr("Model");
  model.attr("contacts") = py::cpp_function(
      [](const rirura::Model& self, bool requires_grad) {
        return rirura::CollisionPipeline(self).contacts(requires_grad);
      },
      py::name("contacts"), py::is_method(model),
      py::arg("requires_grad") = false);
  model.attr("collide") = py::cpp_function(
      [](const rirura::Model& self, const rirura::State& state, rirura::Contacts& contacts) {
        rirura::collide(self, state, contacts);
      },
      py::name("collide"), py::is_method(model), py::arg("state"), py::arg("contacts"));
}
