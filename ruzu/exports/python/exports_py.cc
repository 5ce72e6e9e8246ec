// ruzu._src.exports: the stub and C-export writers for the package build. What only the
// interpreter can say about the package (its __init__.py, star-imported names, what a re-exported
// name is) is read here and handed to the writer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "ruzu/errors.h"
#include "ruzu/exports/builtin_export_writer.h"
#include "ruzu/exports/stub_writer.h"

namespace py = pybind11;
using rz::exports::PythonObject;
using rz::exports::PythonParam;

namespace {

// An ImportError, which includes ModuleNotFoundError, counts as "module absent" and gives none.
// Any other exception raised while the module's own code runs goes on to the caller.
std::optional<py::object> import_module(const std::string& module) {
  try {
    return py::module_::import("importlib").attr("import_module")(module);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return std::nullopt;
    throw;
  }
}

std::optional<std::vector<std::string>> star_names(const std::string& module) {
  const auto mod = import_module(module);
  if (!mod) return std::nullopt;
  std::vector<std::string> names;
  // A declared __all__ is taken as it stands, so an underscore name listed there is kept. Without
  // one, names with a leading underscore are dropped, as a Python star import does: "_src" goes,
  // "vec3" stays.
  if (py::hasattr(*mod, "__all__")) {
    for (py::handle n : mod->attr("__all__")) names.push_back(py::str(n));
    return names;
  }
  for (py::handle n : py::module_::import("builtins").attr("dir")(*mod)) {
    std::string name = py::str(n);
    if (name.rfind('_', 0) != 0) names.push_back(std::move(name));
  }
  return names;
}

// None means that the module or the name is absent. An object that exists but cannot be inspected
// still yields a record, with its class flags and doc filled and its signature unset.
std::optional<PythonObject> python_object(const std::string& module, const std::string& name) {
  const auto mod = import_module(module);
  if (!mod || !py::hasattr(*mod, name.c_str())) return std::nullopt;
  const py::object obj = mod->attr(name.c_str());
  const py::module_ inspect = py::module_::import("inspect");
  PythonObject out;
  out.is_class = inspect.attr("isclass")(obj).cast<bool>();
  if (out.is_class) {
    const auto callable_attr = [&](const char* attr) {
      // The None fallback is not callable, so a missing attribute and one set to None both count
      // as no.
      return PyCallable_Check(py::getattr(obj, attr, py::none()).ptr()) != 0;
    };
    out.is_codegen_internal_class = callable_attr("ctype") || callable_attr("cinit");
  }
  const py::object doc = py::getattr(obj, "__doc__", py::none());
  if (py::isinstance<py::str>(doc)) out.doc = doc.cast<std::string>();
  py::object sig;
  try {
    sig = inspect.attr("signature")(obj);
  } catch (py::error_already_set& e) {
    // inspect.signature raises ValueError when it can find no signature and TypeError for an
    // object it does not support. The unset signature then makes needs_merged_stubs answer false
    // for the name.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return out;
    throw;
  }
  // The sentinel is compared by identity because None is a real default and a real annotation:
  // "x=None" must give the default text "None", not a missing default.
  const py::object empty = inspect.attr("Parameter").attr("empty");
  const py::object format = inspect.attr("formatannotation");
  const py::object kind_var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
  const py::object kind_var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
  std::vector<PythonParam> params;
  for (py::handle p : sig.attr("parameters").attr("values")()) {
    PythonParam param;
    param.name = py::str(p.attr("name"));
    const py::object kind = p.attr("kind");
    // Positional-only and keyword-only parameters stay ORDINARY, the kind needs_merged_stubs
    // counts: (a, *args, b=1, **kw) counts as two.
    if (kind.equal(kind_var_positional)) param.kind = PythonParam::Kind::VAR_POSITIONAL;
    if (kind.equal(kind_var_keyword)) param.kind = PythonParam::Kind::VAR_KEYWORD;
    const py::object annotation = p.attr("annotation");
    if (!annotation.is(empty)) param.annotation = py::str(format(annotation));
    const py::object def = p.attr("default");
    if (!def.is(empty)) {
      param.default_is_class_or_str =
          inspect.attr("isclass")(def).cast<bool>() || py::isinstance<py::str>(def);
      // A class is formatted like an annotation, so the default float reads "float" and not
      // "<class 'float'>"; a number such as 0.5 goes through repr.
      param.default_text =
          param.default_is_class_or_str
              ? std::string(py::str(py::isinstance<py::str>(def) ? def : format(def)))
              : std::string(py::repr(def));
      // The repr is kept for classes and strings too, since check_defaults compares it with
      // repr_default_value of the registered default.
      out.default_reprs.emplace_back(param.name, py::repr(def));
    }
    params.push_back(std::move(param));
  }
  // Set only once the whole list is built. A function without parameters gets an empty list, which
  // differs from the unset signature of an object that cannot be inspected.
  out.signature = std::move(params);
  const py::object ret = sig.attr("return_annotation");
  if (!ret.is(empty)) out.return_annotation = py::str(format(ret));
  return out;
}

}  // namespace

PYBIND11_MODULE(exports, m) {
  yarvel::python::map_error<rz::Error>(PyExc_RuntimeError);
  yarvel::python::map_error<rz::WrongType>(PyExc_TypeError);
  yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);

  // The caller owns the file: it needs a write method that takes str, and it is not closed here.
  m.def(
      "export_stubs",
      [](py::object file) {
        const py::module_ ruzu = py::module_::import("ruzu");
        const py::module_ os_path = py::module_::import("os.path");
        // The path is rebuilt from the package's directory, so the source text is read whatever
        // file __file__ itself names.
        const std::string init_path = py::str(
            os_path.attr("join")(os_path.attr("dirname")(ruzu.attr("__file__")), "__init__.py"));
        const py::object source_file =
            py::module_::import("builtins")
                .attr("open")(init_path, "r", py::arg("encoding") = "utf-8");
        rz::exports::StubInputs inputs;
        inputs.init_source = source_file.attr("read")().cast<std::string>();
        source_file.attr("close")();
        inputs.builtins = rz::exports::builtin_registry();
        // Both callbacks run Python code during export_stubs, so the GIL must stay held for that
        // whole call.
        inputs.python.star_names = star_names;
        inputs.python.object = python_object;
        std::string partial;
        try {
          // The text is complete before write is called. StubRun::run fills partial only when it
          // throws, and the default checks come last, so after a failed check partial holds every
          // section.
          file.attr("write")(rz::exports::export_stubs(inputs, &partial));
        } catch (const rz::Error&) {
          file.attr("write")(partial);  // what was written before the failure stays written
          throw;
        }
      },
      py::arg("file"), "Generate stub file for auto-complete of builtin functions.");
  m.def(
      "export_builtins",
      [](py::object file) {
        // The text is built in full before the write, so a failure while building it leaves the
        // file untouched.
        file.attr("write")(rz::exports::export_builtins(rz::exports::builtin_registry()));
      },
      py::arg("file"), "Write the C export file of the built-in evaluators.");
}
