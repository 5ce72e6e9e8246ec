// rirura._src.sim: the model, state, control and contacts, the enumerations and the solver
// interface's enumerations. Array fields hand out the object's own array (a shared handle, no
// copy); a field the scene has nothing for reads as None.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/control.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/coupling_interface.h"
#include "rirura/solvers/solver_base.h"
#include "ruzu/runtime.h"

namespace py = pybind11;

namespace rirura {
namespace {

const rz::Device* device_arg(const py::object& device) {
  if (device.is_none()) return nullptr;
  if (py::isinstance<py::str>(device)) return &rz::get_device(device.cast<std::string>());
  return &device.cast<const rz::Device&>();
}

py::object array_or_none(const rz::array_base& a) {
  return a.has_device() ? py::cast(a) : py::none();
}

template <class T>
rz::array<T> array_from(const py::object& value) {
  if (value.is_none()) return {};
  return rz::array<T>(value.cast<rz::array_base>());
}

// A property over an array member: reads the member's own array, writes a replacement of the
// member's element type.
template <class Owner, class T>
void array_property(py::class_<Owner>& cls, const char* name, rz::array<T> Owner::*member) {
  cls.def_property(
      name, [member](const Owner& self) { return array_or_none(self.*member); },
      [member](Owner& self, const py::object& value) { self.*member = array_from<T>(value); });
}

rz::vec3f vec3_arg(const py::sequence& value, const char* name) {
  if (py::len(value) != 3) {
    throw rz::InvalidValue(std::string(name) + " must have 3 components, got " +
                           std::to_string(py::len(value)));
  }
  return rz::vec3f(value[0].cast<float>(), value[1].cast<float>(), value[2].cast<float>());
}

// Bit operations of a flag enumeration; results are plain integers, as model fields hold them.
template <class E>
py::enum_<E>& flag_operators(py::enum_<E>& e) {
  using U = std::underlying_type_t<E>;
  const auto bits = [](const py::object& v) -> int64_t {
    return py::isinstance<E>(v) ? int64_t(U(v.cast<E>())) : v.cast<int64_t>();
  };
  e.def("__or__", [bits](E a, const py::object& b) { return int64_t(U(a)) | bits(b); })
      .def("__ror__", [bits](E a, const py::object& b) { return int64_t(U(a)) | bits(b); })
      .def("__and__", [bits](E a, const py::object& b) { return int64_t(U(a)) & bits(b); })
      .def("__rand__", [bits](E a, const py::object& b) { return int64_t(U(a)) & bits(b); })
      .def("__invert__", [](E a) { return ~int64_t(U(a)); });
  return e;
}

void bind_enums(py::module_& m) {
  py::enum_<GeoType>(m, "GeoType")
      .value("NONE", GeoType::NONE)
      .value("PLANE", GeoType::PLANE)
      .value("HFIELD", GeoType::HFIELD)
      .value("SPHERE", GeoType::SPHERE)
      .value("CAPSULE", GeoType::CAPSULE)
      .value("ELLIPSOID", GeoType::ELLIPSOID)
      .value("CYLINDER", GeoType::CYLINDER)
      .value("BOX", GeoType::BOX)
      .value("MESH", GeoType::MESH)
      .value("CONE", GeoType::CONE)
      .value("CONVEX_MESH", GeoType::CONVEX_MESH)
      .value("GAUSSIAN", GeoType::GAUSSIAN);
  py::enum_<JointType>(m, "JointType")
      .value("PRISMATIC", JointType::PRISMATIC)
      .value("REVOLUTE", JointType::REVOLUTE)
      .value("BALL", JointType::BALL)
      .value("FIXED", JointType::FIXED)
      .value("FREE", JointType::FREE)
      .value("DISTANCE", JointType::DISTANCE)
      .value("D6", JointType::D6)
      .value("ROD", JointType::ROD)
      .def(
          "dof_count",
          [](JointType t, int linear, int angular) { return joint_dof_count(t, linear, angular); },
          py::arg("linear_axes") = 0, py::arg("angular_axes") = 0)
      .def(
          "coord_count",
          [](JointType t, int linear, int angular) {
            return joint_coord_count(t, linear, angular);
          },
          py::arg("linear_axes") = 0, py::arg("angular_axes") = 0);
  py::enum_<BodyFlags> bodyFlags(m, "BodyFlags", py::arithmetic());
  flag_operators(bodyFlags)
      .value("DYNAMIC", BodyFlags::DYNAMIC)
      .value("KINEMATIC", BodyFlags::KINEMATIC)
      .value("PROXY", BodyFlags::PROXY)
      .value("ALL", BodyFlags::ALL);
  py::enum_<ShapeFlags> shapeFlags(m, "ShapeFlags", py::arithmetic());
  flag_operators(shapeFlags)
      .value("VISIBLE", ShapeFlags::VISIBLE)
      .value("COLLIDE_SHAPES", ShapeFlags::COLLIDE_SHAPES)
      .value("COLLIDE_PARTICLES", ShapeFlags::COLLIDE_PARTICLES)
      .value("SITE", ShapeFlags::SITE)
      .value("HYDROELASTIC", ShapeFlags::HYDROELASTIC);
  py::enum_<ParticleFlags> particleFlags(m, "ParticleFlags", py::arithmetic());
  flag_operators(particleFlags)
      .value("ACTIVE", ParticleFlags::ACTIVE)
      .value("PROXY", ParticleFlags::PROXY);
  py::enum_<JointTargetMode>(m, "JointTargetMode")
      .value("NONE", JointTargetMode::NONE)
      .value("POSITION", JointTargetMode::POSITION)
      .value("VELOCITY", JointTargetMode::VELOCITY)
      .value("POSITION_VELOCITY", JointTargetMode::POSITION_VELOCITY)
      .value("EFFORT", JointTargetMode::EFFORT);
  py::enum_<ModelFlags> modelFlags(m, "ModelFlags", py::arithmetic());
  flag_operators(modelFlags)
      .value("JOINT_PROPERTIES", ModelFlags::JOINT_PROPERTIES)
      .value("JOINT_DOF_PROPERTIES", ModelFlags::JOINT_DOF_PROPERTIES)
      .value("JOINT_DOF_INERTIAL_PROPERTIES", ModelFlags::JOINT_DOF_INERTIAL_PROPERTIES)
      .value("JOINT_DOF_FORCE_PROPERTIES", ModelFlags::JOINT_DOF_FORCE_PROPERTIES)
      .value("JOINT_REFERENCE_POSE_PROPERTIES", ModelFlags::JOINT_REFERENCE_POSE_PROPERTIES)
      .value("BODY_PROPERTIES", ModelFlags::BODY_PROPERTIES)
      .value("BODY_INERTIAL_PROPERTIES", ModelFlags::BODY_INERTIAL_PROPERTIES)
      .value("SHAPE_PROPERTIES", ModelFlags::SHAPE_PROPERTIES)
      .value("SHAPE_TYPE_AND_SOURCE", ModelFlags::SHAPE_TYPE_AND_SOURCE)
      .value("MODEL_PROPERTIES", ModelFlags::MODEL_PROPERTIES)
      .value("CONSTRAINT_PROPERTIES", ModelFlags::CONSTRAINT_PROPERTIES)
      .value("TENDON_PROPERTIES", ModelFlags::TENDON_PROPERTIES)
      .value("ACTUATOR_PROPERTIES", ModelFlags::ACTUATOR_PROPERTIES)
      .value("PARTICLE_PROPERTIES", ModelFlags::PARTICLE_PROPERTIES)
      .value("SPRING_PROPERTIES", ModelFlags::SPRING_PROPERTIES)
      .value("TRIANGLE_PROPERTIES", ModelFlags::TRIANGLE_PROPERTIES)
      .value("EDGE_PROPERTIES", ModelFlags::EDGE_PROPERTIES)
      .value("TETRAHEDRON_PROPERTIES", ModelFlags::TETRAHEDRON_PROPERTIES)
      .value("ALL", ModelFlags::ALL);
  py::enum_<StateFlags> stateFlags(m, "StateFlags", py::arithmetic());
  flag_operators(stateFlags)
      .value("BODY_Q", StateFlags::BODY_Q)
      .value("BODY_QD", StateFlags::BODY_QD)
      .value("JOINT_Q", StateFlags::JOINT_Q)
      .value("JOINT_QD", StateFlags::JOINT_QD)
      .value("PARTICLE_Q", StateFlags::PARTICLE_Q)
      .value("PARTICLE_QD", StateFlags::PARTICLE_QD)
      .value("PARTICLE", StateFlags::PARTICLE)
      .value("ALL", StateFlags::ALL);
  py::enum_<Axis>(m, "Axis")
      .value("X", Axis::X)
      .value("Y", Axis::Y)
      .value("Z", Axis::Z)
      .def_static("from_string", [](const std::string& name) { return axis_from_string(name); })
      .def_static("from_any",
                  [](const py::object& value) {
                    if (py::isinstance<Axis>(value)) return value.cast<Axis>();
                    if (py::isinstance<py::str>(value)) {
                      return axis_from_string(value.cast<std::string>());
                    }
                    return axis_from_int(value.cast<int64_t>());
                  })
      .def("to_vector", [](Axis a) {
        const rz::vec3f v = axis_to_vector(a);
        return py::make_tuple(v[0], v[1], v[2]);
      });
}

void bind_warnings(py::module_& m) {
  // The categories are warning classes callers filter on.
  static py::object deprecation = py::reinterpret_steal<py::object>(PyErr_NewException(
      "rirura._src.sim.RoroduZirudadivirUduveve", PyExc_DeprecationWarning, nullptr));
  static py::object user = py::reinterpret_steal<py::object>(
      PyErr_NewException("rirura._src.sim.VadedeDazozer", PyExc_UserWarning, nullptr));
  m.attr("RoroduZirudadivirUduveve") = deprecation;
  m.attr("VadedeDazozer") = user;
  set_warning_sink([](WarningCategory category, const std::string& message, int stacklevel) {
    py::gil_scoped_acquire gil;
    PyObject* kind =
        category == WarningCategory::RoroduZirudadivirUduveve ? deprecation.ptr() : user.ptr();
    if (PyErr_WarnEx(kind, message.c_str(), stacklevel) != 0) throw py::error_already_set();
  });
  m.def(
      "warn",
      [](const std::string& message, bool deprecated, int stacklevel) {
        warn(
            message,
            deprecated ? WarningCategory::RoroduZirudadivirUduveve : WarningCategory::VadedeDazozer,
            stacklevel);
      },
      py::arg("message"), py::arg("deprecated") = false, py::arg("stacklevel") = 2);
}

py::object frequency_to_python(const Frequency& frequency) {
  if (const auto* key = std::get_if<std::string>(&frequency)) return py::str(*key);
  return py::cast(std::get<AttributeFrequency>(frequency));
}

Frequency frequency_from_python(const py::object& value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<AttributeFrequency>(value)) return value.cast<AttributeFrequency>();
  throw rz::WrongType(
      "A frequency is an AttributeFrequency member or a custom frequency key, got " +
      py::repr(value).cast<std::string>());
}

void bind_model(py::module_& m) {
  py::class_<Model> model(m, "Model", py::dynamic_attr());

  py::enum_<AttributeFrequency> frequency(model, "AttributeFrequency");
  for (int i = 0; i <= static_cast<int>(AttributeFrequency::CONTACT_SOFT); ++i) {
    const auto f = static_cast<AttributeFrequency>(i);
    frequency.value(attribute_frequency_name(f), f);
  }
  py::enum_<AttributeAssignment>(model, "AttributeAssignment")
      .value("MODEL", AttributeAssignment::MODEL)
      .value("STATE", AttributeAssignment::STATE)
      .value("CONTROL", AttributeAssignment::CONTROL)
      .value("CONTACT", AttributeAssignment::CONTACT);

  py::class_<AttributeSpec>(model, "AttributeSpec")
      .def(py::init([](const py::object& frequency, const py::object& references,
                       std::optional<std::string> compaction_policy) {
             AttributeSpec spec;
             spec.frequency = frequency_from_python(frequency);
             if (!references.is_none()) spec.references = frequency_from_python(references);
             spec.compaction_policy = std::move(compaction_policy);
             return spec;
           }),
           py::arg("frequency"), py::arg("references") = py::none(),
           py::arg("compaction_policy") = py::none())
      .def_property_readonly(
          "frequency", [](const AttributeSpec& s) { return frequency_to_python(s.frequency); })
      .def_property_readonly("references",
                             [](const AttributeSpec& s) {
                               return s.references ? frequency_to_python(*s.references)
                                                   : py::object(py::none());
                             })
      .def_readonly("compaction_policy", &AttributeSpec::compaction_policy)
      .def("__eq__", [](const AttributeSpec& a, const AttributeSpec& b) { return a == b; });

  py::class_<AttributeNamespace>(model, "AttributeNamespace")
      .def(py::init<std::string>(), py::arg("name"))
      .def_property_readonly("name", &AttributeNamespace::name)
      .def("__getattr__",
           [](const AttributeNamespace& ns, const std::string& name) { return ns.get(name); })
      .def("__setattr__", [](AttributeNamespace& ns, const std::string& name,
                             const rz::array_base& value) { ns.set(name, value); })
      .def("__contains__", &AttributeNamespace::has)
      .def("__dir__", &AttributeNamespace::names)
      .def("__repr__",
           [](const AttributeNamespace& ns) { return "AttributeNamespace('" + ns.name() + "')"; });

  model
      .def(py::init([](const py::object& device) { return Model(device_arg(device)); }),
           py::arg("device") = py::none())
      .def_property_readonly("device", &Model::device, py::return_value_policy::reference);
#define RIRURA_BIND_ARRAY(T, name, freq) array_property<Model, T>(model, #name, &Model::name);
  RIRURA_MODEL_ARRAYS(RIRURA_BIND_ARRAY)
#undef RIRURA_BIND_ARRAY
#define RIRURA_BIND_SCALAR(T, name, value) model.def_readwrite(#name, &Model::name);
  RIRURA_MODEL_SCALARS(RIRURA_BIND_SCALAR)
#undef RIRURA_BIND_SCALAR
  model.def_readwrite("body_label", &Model::body_label)
      .def_readwrite("joint_label", &Model::joint_label)
      .def_readwrite("shape_label", &Model::shape_label)
      .def_readwrite("articulation_label", &Model::articulation_label)
      .def_readwrite("constraint_mimic_label", &Model::constraint_mimic_label)
      .def_readwrite("tendon_label", &Model::tendon_label)
      .def_readwrite("curve_label", &Model::curve_label)
      .def_readwrite("custom_frequency_counts", &Model::custom_frequency_counts)
      .def_readwrite("_requested_contact_attributes", &Model::_requested_contact_attributes)
      .def_readwrite("_requested_state_attributes", &Model::_requested_state_attributes)
      .def(
          "__getattr__",
          [](const Model& self, const std::string& name) -> py::object {
            const auto ns = self.namespaces().find(name);
            if (ns != self.namespaces().end()) {
              return py::cast(ns->second, py::return_value_policy::reference);
            }
            const auto custom = self.custom_arrays().find(name);
            if (custom != self.custom_arrays().end()) return py::cast(custom->second);
            throw AttributeMissing("'Model' object has no attribute '" + name + "'");
          },
          py::keep_alive<0, 1>())
      .def("state", &Model::state, py::arg("requires_grad") = py::none())
      .def("control", &Model::control, py::arg("requires_grad") = py::none(),
           py::arg("clone_variables") = true)
      .def(
          "get_attribute_frequency",
          [](const Model& self, const std::string& name) {
            return frequency_to_python(self.get_attribute_frequency(name));
          },
          py::arg("name"))
      .def(
          "set_custom_attribute",
          [](Model& self, const std::string& key, const rz::array_base& value,
             const py::object& frequency, AttributeAssignment assignment) {
            self.set_custom_attribute(key, value, frequency_from_python(frequency), assignment);
          },
          py::arg("key"), py::arg("value"), py::arg("frequency"),
          py::arg("assignment") = AttributeAssignment::MODEL)
      .def(
          "set_gravity",
          [](Model& self, const py::sequence& gravity, std::optional<int> world) {
            const bool per_world = py::len(gravity) > 0 && py::isinstance<py::sequence>(gravity[0]);
            if (!per_world) {
              self.set_gravity(vec3_arg(gravity, "gravity"), world);
              return;
            }
            if (world) {
              throw rz::InvalidValue("world cannot be given with one gravity vector per world");
            }
            std::vector<rz::vec3f> values;
            for (const py::handle g : gravity) {
              values.push_back(vec3_arg(py::reinterpret_borrow<py::sequence>(g), "gravity"));
            }
            self.set_gravity(values);
          },
          py::arg("gravity"), py::arg("world") = py::none())
      .def_property(
          "shape_collision_filter_pairs",
          [](const Model& self) {
            return std::vector<ShapePair>(self.shape_collision_filter_pairs().begin(),
                                          self.shape_collision_filter_pairs().end());
          },
          &Model::set_shape_collision_filter_pairs)
      .def("add_shape_collision_filter_pair", &Model::add_shape_collision_filter_pair,
           py::arg("shape_a"), py::arg("shape_b"))
      .def("_set_shape_collision_filter_packed", &Model::_set_shape_collision_filter_packed,
           py::arg("packed"))
      .def("shapes_may_collide", &Model::shapes_may_collide, py::arg("shape_a"), py::arg("shape_b"))
      .def_static("core_array_names", &Model::core_array_names);
}

void bind_state_control_contacts(py::module_& m) {
  py::class_<State> state(m, "State");
  state.def(py::init<>());
  array_property(state, "particle_q", &State::particle_q);
  array_property(state, "particle_qd", &State::particle_qd);
  array_property(state, "particle_f", &State::particle_f);
  array_property(state, "body_q", &State::body_q);
  array_property(state, "body_qd", &State::body_qd);
  array_property(state, "body_f", &State::body_f);
  array_property(state, "joint_q", &State::joint_q);
  array_property(state, "joint_qd", &State::joint_qd);
  array_property(state, "body_qdd", &State::body_qdd);
  array_property(state, "body_parent_f", &State::body_parent_f);
  state.def_property_readonly("particle_count", &State::particle_count)
      .def_property_readonly("body_count", &State::body_count)
      .def_property_readonly("joint_coord_count", &State::joint_coord_count)
      .def_property_readonly("joint_dof_count", &State::joint_dof_count)
      .def_property_readonly("requires_grad", &State::requires_grad)
      .def("clear_forces", &State::clear_forces)
      .def("assign", &State::assign, py::arg("other"), py::arg("flags") = StateFlags::ALL)
      .def(
          "clone",
          [](const State& self, const py::object& device) {
            return self.clone(device_arg(device));
          },
          py::arg("device") = py::none())
      .def("__getattr__", [](const State& self, const std::string& name) {
        const auto it = self.custom.find(name);
        if (it == self.custom.end()) {
          throw AttributeMissing("'State' object has no attribute '" + name + "'");
        }
        return it->second;
      });

  py::class_<Control> control(m, "Control");
  control.def(py::init<>());
  array_property(control, "joint_f", &Control::joint_f);
  array_property(control, "joint_target_q", &Control::joint_target_q);
  array_property(control, "joint_target_qd", &Control::joint_target_qd);
  array_property(control, "tri_activations", &Control::tri_activations);
  array_property(control, "tet_activations", &Control::tet_activations);
  array_property(control, "muscle_activations", &Control::muscle_activations);
  control.def("clear", &Control::clear)
      .def(
          "clone",
          [](const Control& self, const py::object& device) {
            return self.clone(device_arg(device));
          },
          py::arg("device") = py::none())
      .def("__getattr__", [](const Control& self, const std::string& name) {
        const auto it = self.custom.find(name);
        if (it == self.custom.end()) {
          throw AttributeMissing("'Control' object has no attribute '" + name + "'");
        }
        return it->second;
      });

  py::class_<Contacts> contacts(m, "Contacts");
  contacts
      .def(py::init([](int rigid, int soft, bool grad, const py::object& device,
                       std::optional<std::set<std::string>> requested) {
             return Contacts(rigid, soft, grad, device_arg(device),
                             requested.value_or(std::set<std::string>{}));
           }),
           py::arg("rigid_contact_max"), py::arg("soft_contact_max"),
           py::arg("requires_grad") = false, py::arg("device") = py::none(),
           py::arg("requested_attributes") = py::none())
      .def_readonly("rigid_contact_max", &Contacts::rigid_contact_max)
      .def_readonly("soft_contact_max", &Contacts::soft_contact_max)
      .def_readonly("requires_grad", &Contacts::requires_grad)
      .def_property_readonly("device", &Contacts::device, py::return_value_policy::reference)
      .def("clear", &Contacts::clear, py::arg("zero_arrays") = false);
#define RIRURA_CONTACT_FIELDS(X)                                                                  \
  X(rigid_contact_count)                                                                          \
  X(rigid_contact_shape0) X(rigid_contact_shape1) X(rigid_contact_point0) X(rigid_contact_point1) \
      X(rigid_contact_offset0) X(rigid_contact_offset1) X(rigid_contact_normal)                   \
          X(rigid_contact_margin0) X(rigid_contact_margin1) X(rigid_contact_tids)                 \
              X(rigid_contact_sort_key) X(rigid_contact_stiffness) X(rigid_contact_damping)       \
                  X(rigid_contact_friction) X(rigid_contact_force) X(soft_contact_count)          \
                      X(soft_contact_particle) X(soft_contact_shape) X(soft_contact_body_pos)     \
                          X(soft_contact_body_vel) X(soft_contact_normal) X(soft_contact_tids)
#define RIRURA_BIND_CONTACT(name) array_property(contacts, #name, &Contacts::name);
  RIRURA_CONTACT_FIELDS(RIRURA_BIND_CONTACT)
#undef RIRURA_BIND_CONTACT
#undef RIRURA_CONTACT_FIELDS
}

void bind_solver_enums(py::module_& m) {
  // The solver base's enumerations; solvers themselves are bound by their own packages.
  py::class_<SolverBase> base(m, "SolverBase");
  py::enum_<SolverBase::CollisionFrequencyType>(base, "CollisionFrequencyType")
      .value("NONE", SolverBase::CollisionFrequencyType::NONE)
      .value("PRE_INIT", SolverBase::CollisionFrequencyType::PRE_INIT)
      .value("PRE_POST_INIT", SolverBase::CollisionFrequencyType::PRE_POST_INIT);
  py::enum_<SolverBase::CollisionSlot>(base, "CollisionSlot")
      .value("RIGID", SolverBase::CollisionSlot::RIGID)
      .value("SOFT_SELF_CONTACT", SolverBase::CollisionSlot::SOFT_SELF_CONTACT);
  py::class_<CouplingInterface> coupling(m, "CouplingInterface");
  py::enum_<CouplingInterface::EndpointKind>(coupling, "EndpointKind")
      .value("NONE", CouplingInterface::EndpointKind::NONE)
      .value("BODY", CouplingInterface::EndpointKind::BODY)
      .value("PARTICLE", CouplingInterface::EndpointKind::PARTICLE);
}

}  // namespace
}  // namespace rirura

PYBIND11_MODULE(sim, m) {
  m.doc() = "The physics library's model, state, control, contacts and enumerations.";
  // The array and device classes this module hands out.
  py::module_::import("ruzu._src.context");
  yarvel::python::map_error<rirura::AttributeMissing>(PyExc_AttributeError);
  rirura::bind_enums(m);
  rirura::bind_warnings(m);
  rirura::bind_model(m);
  rirura::bind_state_control_contacts(m);
  rirura::bind_solver_enums(m);
}
