// yarvel_rirura_project: the portable project archive and its save and open jobs.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "base/python_errors.h"
#include "common/json_helpers.h"
#include "common/json_py.h"
#include "common/python_json.h"
#include "import/errors.h"
#include "import/xml_tree.h"
#include "project/errors.h"
#include "project/project.h"

namespace py = pybind11;
namespace pj = yarvel::engine::project;
using yarvel::engine::common::to_python;

namespace {

pj::Json to_json(const py::handle& value) { return yarvel::engine::common::to_json<pj::Json>(value); }

// None means no key; any other object is turned into text with Python's str().
std::optional<std::string> optional_key(const py::object& key) {
  if (key.is_none()) return std::nullopt;
  return py::str(key).cast<std::string>();
}

py::object key_object(const std::optional<std::string>& key) {
  return key ? py::object(py::str(*key)) : py::object(py::none());
}

// Returns a mutable set. The module constants below wrap it in a frozenset, so Python code cannot
// alter them in place.
py::set to_set(const std::set<std::string>& items) {
  py::set out;
  for (const auto& item : items) out.add(py::str(item));
  return out;
}

}  // namespace

PYBIND11_MODULE(yarvel_rirura_project, m) {
  m.doc() = "Portable project archives: the writer, the checked reader and their jobs.";
  // These mappings serve errors thrown on the calling thread. A failure inside a background job
  // never gets here: the job stores it as the message of its "failed" record.
  yarvel::python::map_error<std::filesystem::filesystem_error>(PyExc_OSError);
  yarvel::python::map_error<nlohmann::json::parse_error>(PyExc_ValueError);
  yarvel::python::map_error<nlohmann::json::type_error>(PyExc_TypeError);
  yarvel::python::map_error<yarvel::engine::common::JsonValueError>(PyExc_ValueError);
  yarvel::python::map_error<yarvel::engine::import::XmlSyntaxError>(PyExc_ValueError);
  yarvel::python::map_error<pj::ProjectError>(PyExc_ValueError);
  yarvel::python::map_error<pj::MissingKey>(PyExc_KeyError);

  // A string_view need not end in a null character, so the length is passed along with the
  // pointer.
  m.attr("FORMAT") = py::str(pj::FORMAT.data(), pj::FORMAT.size());
  m.attr("SCHEMA") = pj::SCHEMA;
  m.attr("MAX_FILES") = pj::MAX_FILES;
  m.attr("MAX_JSON") = pj::MAX_JSON;
  m.attr("PATH_KEYS") = py::frozenset(to_set(pj::PATH_KEYS));
  m.attr("JSON_KEYS") = py::frozenset(to_set(pj::JSON_KEYS));
  m.attr("FORBIDDEN_KEYS") = py::frozenset(to_set(pj::FORBIDDEN_KEYS));
  m.attr("IMAGE_SUFFIXES") = py::frozenset(to_set(pj::IMAGE_SUFFIXES));
  m.attr("ASSET_SUFFIXES") = py::frozenset(to_set(pj::ASSET_SUFFIXES));

  m.def(
      "safe_path",
      [](py::object value) -> py::object {
        // The type is tested first so that a value of another type is reported as a ProjectError,
        // hence ValueError, and not as a failed cast. On success the caller gets back the very
        // object it passed.
        if (!py::isinstance<py::str>(value)) throw pj::ProjectError("Invalid project path");
        pj::safe_path(value.cast<std::string>());
        return value;
      },
      py::arg("value"));
  // The result is Python bytes, not str, because it is the exact content that goes into a file.
  m.def(
      "json_bytes", [](py::object value) { return py::bytes(pj::json_bytes(to_json(value))); },
      py::arg("value"));
  m.def(
      "require_space",
      [](const std::string& directory, std::uint64_t needed) { pj::require_space(directory, needed); },
      py::arg("directory"), py::arg("needed"));
  m.def(
      "_walk",
      [](py::object value, py::object transform, py::object key) {
        // Each leaf travels from JSON to Python, through the callback and back to JSON. The GIL
        // must stay held for the whole walk because the callback is Python code.
        const pj::Json result = pj::walk(
            to_json(value),
            [&](const pj::Json& leaf, const std::optional<std::string>& k) {
              return to_json(transform(to_python(leaf), key_object(k)));
            },
            optional_key(key));
        return to_python(result);
      },
      py::arg("value"), py::arg("transform"), py::arg("key") = py::none());
  m.def(
      "_asset_reference",
      [](const std::string& root, const std::string& file, py::object reference, bool optional_texture,
         py::object warnings, bool require_exists) {
        std::set<std::string> found;
        // None is checked as an empty reference. Warnings gather in a C++ set and reach the Python
        // set only after the check returns, so a check that throws leaves `warnings` untouched.
        pj::asset_reference(root, file, reference.is_none() ? "" : reference.cast<std::string>(),
                            optional_texture, &found, require_exists);
        if (!warnings.is_none())
          for (const auto& w : found) warnings.attr("add")(py::str(w));
      },
      py::arg("root"), py::arg("file"), py::arg("reference"), py::arg("optional_texture") = false,
      py::arg("warnings") = py::none(), py::arg("require_exists") = true);
  m.def(
      "_require_asset",
      [](const std::string& root, py::object value, py::object key) {
        return to_python(pj::require_asset(root, to_json(value), optional_key(key)));
      },
      py::arg("root"), py::arg("value"), py::arg("key"));
  // Takes any number of scenes as positional arguments and returns one set for all of them
  // together.
  m.def("referenced_paths", [](py::args scenes) {
    std::vector<pj::Json> trees;
    for (const auto& scene : scenes) trees.push_back(to_json(scene));
    return to_set(pj::referenced_paths(trees));
  });
  m.def(
      "validate_assets",
      [](const std::string& root, py::object entry_paths) {
        std::vector<std::string> entries;
        // None and an empty list both give an empty list of entries.
        if (!entry_paths.is_none())
          for (const auto& item : entry_paths) entries.push_back(item.cast<std::string>());
        return pj::validate_assets(root, entries);
      },
      py::arg("root"), py::arg("entry_paths") = py::none());
  m.def(
      "write_project",
      [](py::object args, py::object captured) {
        std::optional<pj::Json> capture;
        if (!captured.is_none()) capture = to_json(captured);
        const pj::Json a = yarvel::engine::common::mapping_argument<pj::Json>(args);
        pj::Json result;
        {
          // Both arguments are already plain JSON here, so the long write can run without the GIL
          // and other Python threads keep going. The inner scope must end before to_python, which
          // creates Python objects and needs the GIL again.
          py::gil_scoped_release release;
          result = pj::write_project(a, capture);
        }
        return to_python(result);
      },
      py::arg("args"), py::arg("captured") = py::none());
  m.def(
      "read_project",
      [](py::object args) {
        const pj::Json a = yarvel::engine::common::mapping_argument<pj::Json>(args);
        pj::Json result;
        {
          // As in write_project, conversion happens on both sides of this scope and no Python
          // object is touched inside it.
          py::gil_scoped_release release;
          result = pj::read_project(a);
        }
        return to_python(result);
      },
      py::arg("args"));
  m.def(
      "start_save",
      [](py::object args) {
        const pj::Json a = yarvel::engine::common::mapping_argument<pj::Json>(args);
        // The check must precede a["job"]: on a const JSON object, operator[] with an absent key
        // is undefined behaviour, not an exception.
        if (!a.contains("job")) throw pj::MissingKey("job");
        // Registering comes before the capture, so a duplicate identifier is refused before the
        // engine is asked for anything.
        pj::register_job(a["job"]);
        std::optional<pj::Json> captured;
        // Without an engine, or with an empty identifier, `captured` stays unset and the writer
        // starts from an empty spec.
        if (a.contains("engine_id") && yarvel::engine::common::truthy(a["engine_id"])) {
          try {
            // The engine and its exporter load only here, on the caller's (engine) thread.
            py::object engine = py::module_::import("yarvel_engine").attr("_get")(to_python(a["engine_id"]));
            py::object edits = a.contains("room_edits") ? to_python(a["room_edits"]) : py::dict();
            captured = to_json(py::module_::import("yarvel_project_export")
                                   .attr("_capture")(engine, py::dict(), edits));
          } catch (...) {
            // Without this the identifier would stay "building" with no thread to finish it, and a
            // retry with the same one would be refused.
            pj::forget_job(a["job"]);
            throw;
          }
        }
        // The job finds its identifier already registered and keeps that record. Only JSON values
        // cross into its thread, so the thread needs no GIL.
        return to_python(pj::start_job(a, "save", captured));
      },
      py::arg("args"));
  m.def(
      "start_open",
      [](py::object args) {
        const pj::Json a = yarvel::engine::common::mapping_argument<pj::Json>(args);
        if (!a.contains("job")) throw pj::MissingKey("job");
        // Reusing an identifier raises until its finished record has been collected through
        // status.
        pj::register_job(a["job"]);
        return to_python(pj::start_job(a, "open", std::nullopt));
      },
      py::arg("args"));
  // A finished job is reported once: the call that returns "ready" or "failed" also drops the
  // record, and the next call raises KeyError.
  m.def(
      "status",
      [](py::object args) { return to_python(pj::job_status(yarvel::engine::common::mapping_argument<pj::Json>(args))); },
      py::arg("args"));
}
