// yarvel_contact: the contact model between robot links and free objects of Featherstone worlds.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "kernel_binding/compiled_kernel_module.h"
#include "native_kernels/articulation/object_contact_kernels.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/featherstone/object_contacts.h"
#include "ruzu/errors.h"

namespace py = pybind11;
namespace nk = rirura::native_kernels;

namespace {

// The names are collected in a list because their number is not fixed here, then frozen into a
// tuple so Python callers cannot edit the set in place.
py::tuple rolling_type_names() {
  py::list names;
  for (const rirura::GeoType type : rirura::ROLLING_TYPES) {
    names.append(rirura::geo_type_name(type));
  }
  return py::tuple(names);
}

// Groups of body indices, each entry converted to an integer.
std::vector<std::vector<int32_t>> groups_of(const py::iterable& object_groups) {
  std::vector<std::vector<int32_t>> out;
  for (const py::handle group : object_groups) {
    // The reference stays valid while the group is filled, because out grows again only at the
    // next group.
    std::vector<int32_t>& g = out.emplace_back();
    // A handle owns no reference, so each is borrowed into an object first. A group that is not
    // iterable raises a Python TypeError here.
    for (const py::handle entry : py::iterable(py::reinterpret_borrow<py::object>(group))) {
      // Goes through Python's own integer conversion, so NumPy integers are accepted and a float
      // such as 2.7 becomes 2. A value outside the int32 range raises an error instead of
      // wrapping.
      g.push_back(py::int_(py::reinterpret_borrow<py::object>(entry)).cast<int32_t>());
    }
  }
  return out;
}

// Copies the rows into a new NumPy array of shape (n, 3) that owns its data. With no rows the
// shape is still (0, 3), so callers can index columns without a special case.
py::array_t<double> rows_of(const std::vector<std::array<double, 3>>& rows) {
  py::array_t<double> out({py::ssize_t(rows.size()), py::ssize_t(3)});
  // The number of dimensions is checked once here; element access then skips bounds checks, so the
  // loops must stay within the shape allocated above.
  auto view = out.mutable_unchecked<2>();
  for (size_t b = 0; b < rows.size(); ++b) {
    for (py::ssize_t i = 0; i < 3; ++i) view(py::ssize_t(b), i) = rows[b][size_t(i)];
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(yarvel_contact, m) {
  // The physics library's Model, State and Contacts, which the model reads.
  py::module_::import("rirura");
  yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
  // The constants are converted once, at import. Assigning to these attributes from Python rebinds
  // the module's name and leaves the value the kernels use unchanged.
  m.attr("CONTACTS_REF") = nk::CONTACTS_REF;
  m.attr("KE_CAP") = nk::KE_CAP;
  m.attr("KD_CAP") = nk::KD_CAP;
  m.attr("NO_REF") = nk::NO_REF;
  m.attr("ROLLING_TYPES") = rolling_type_names();
  m.attr("STICK_MIN_CONTACTS") = nk::STICK_MIN_CONTACTS;
  m.attr("STICK_KE") = nk::STICK_KE;
  m.attr("STICK_KD") = nk::STICK_KD;
  // Bound by reference because the addresses of its members are passed on below; a local copy
  // would leave those pointers dangling if they were kept after the module is initialised.
  const nk::ObjectContactKernels& k = nk::object_contact_kernels();
  yarvel::engine::kernel_binding::declare_compiled_kernels(
      m,
      {&k.zero_counts, &k.count_object_contacts, &k.eval_contacts, &k.count_anchors, &k.stiction});

  using rirura::ObjectContacts;
  // Shared by the array properties below. Each getter captures it by value, since the getters
  // outlive this initialisation function and a reference to a local would dangle.
  const auto array = [](const rz::array_base& a) { return py::cast(a); };
  py::class_<ObjectContacts>(m, "ObjectContacts")
      .def(py::init([](const rirura::Model& model, const py::iterable& object_groups, float dt,
                       const std::array<float, 3>& gains_per_kg, float gain_mass_max,
                       float normal_gain_factor) {
             // The groups are converted before the constructor runs, so a bad entry raises without
             // a half-built object. The converted vectors are temporaries that last only until the
             // constructor returns.
             return std::make_unique<ObjectContacts>(model, groups_of(object_groups), dt,
                                                     gains_per_kg, gain_mass_max,
                                                     normal_gain_factor);
           }),
           // The contact model reads the model it was made for: the model lives while it does.
           py::keep_alive<1, 2>(), py::arg("model"), py::arg("object_groups"), py::arg("dt"),
           py::arg("gains_per_kg"), py::arg("gain_mass_max"), py::arg("normal_gain_factor") = 1.0f)
      .def("apply", &ObjectContacts::apply, py::arg("state"), py::arg("contacts"))
      .def_property_readonly("dt", &ObjectContacts::dt)
      .def_property_readonly("normal_gain_factor", &ObjectContacts::normal_gain_factor)
      .def_property_readonly("body_object",
                             [array](const ObjectContacts& c) { return array(c.body_object()); })
      .def_property_readonly("body_root",
                             [array](const ObjectContacts& c) { return array(c.body_root()); })
      .def_property_readonly("body_gain",
                             [array](const ObjectContacts& c) { return array(c.body_gain()); })
      .def_property_readonly("anchor_on",
                             [array](const ObjectContacts& c) { return array(c.anchor_on()); })
      .def_property_readonly("anchor_ref",
                             [array](const ObjectContacts& c) { return array(c.anchor_ref()); });
  // A free function that needs just a model and body indices, so the masses can be queried without
  // building an ObjectContacts. Unlike object_groups, bodies is one flat sequence and goes through
  // pybind11's standard vector conversion.
  m.def(
      "inverse_effective_mass",
      [](const rirura::Model& model, const std::vector<int32_t>& bodies) {
        return rows_of(rirura::inverse_effective_mass(model, bodies));
      },
      py::arg("model"), py::arg("bodies"));
}
