#include "monolith_finder.h"

namespace py = pybind11;

namespace yarvel::mujoco {

namespace {

void finder_init(py::object self, py::module_ package, py::object origin, py::iterable names) {
  self.attr("_origin") = origin;
  py::set full_names;
  std::string prefix = py::str(package.attr("__name__")).cast<std::string>() + ".";
  for (py::handle name : names) full_names.add(py::str(prefix + py::str(name).cast<std::string>()));
  self.attr("_names") = full_names;
}

py::object finder_find_spec(py::object self, py::module_ package, py::object fullname) {
  if (!self.attr("_names").attr("__contains__")(fullname).cast<bool>()) return py::none();
  py::object machinery = package.attr("_machinery");
  py::object origin = self.attr("_origin");
  py::object loader = machinery.attr("ExtensionFileLoader")(fullname, origin);
  py::object spec = machinery.attr("ModuleSpec")(fullname, loader, py::arg("origin") = origin);
  spec.attr("has_location") = true;
  return spec;
}

}  // namespace

py::object make_monolith_finder_class(py::module_ package) {
  py::dict namespace_;
  namespace_["__module__"] = package.attr("__name__");
  namespace_["__doc__"] = "Finds the package's binding submodules in its one bindings library.";
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type("_MonolithFinder", py::make_tuple(), namespace_);
  cls.attr("__init__") = py::cpp_function(
      [package](py::object self, py::object origin, py::iterable names) {
        finder_init(self, package, origin, names);
      },
      // Not named __init__: pybind11 would take it for a constructor of its own classes.
      py::name("initialize"), py::is_method(cls), py::arg("origin"), py::arg("names"));
  cls.attr("find_spec") =
      py::cpp_function([package](py::object self, py::object fullname, py::object,
                                 py::object) { return finder_find_spec(self, package, fullname); },
                       py::name("find_spec"), py::is_method(cls), py::arg("fullname"),
                       py::arg("path") = py::none(), py::arg("target") = py::none());
  return cls;
}

}  // namespace yarvel::mujoco
