// yarvel_task_agent: the task agent runner's module functions for the application.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"
#include "task_agent/redaction.h"
#include "task_agent/task_agent_runner.h"
#include "task_agent/task_diagnostics.h"

namespace py = pybind11;
using yarvel::engine::task_agent::Json;
using yarvel::engine::common::to_python;

namespace {

Json to_json(const py::handle& value) { return yarvel::engine::common::to_json<Json>(value); }
Json mapping_argument(const py::object& value) {
  return yarvel::engine::common::mapping_argument<Json>(value);
}

// Looked up inside each call instead of at import, because the runner is made on first use.
yarvel::engine::task_agent::TaskAgentRunner& runner() {
  return yarvel::engine::task_agent::TaskAgentRunner::module_runner();
}

}  // namespace

PYBIND11_MODULE(yarvel_task_agent, m) {
  namespace ta = yarvel::engine::task_agent;
  m.doc() = "The task agent runner: one agent turn at a time against the chosen provider.";

  namespace python = yarvel::python;
  // Python callers tell failures apart by these types: starting while the previous turn's ending
  // event is still unpolled raises RuntimeError, and a request that is no mapping raises
  // TypeError.
  python::map_error<ta::TaskAgentError>(PyExc_RuntimeError);
  python::map_error<ta::MissingKey>(PyExc_KeyError);
  python::map_error<ta::WrongType>(PyExc_TypeError);
  python::map_error<ta::InvalidValue>(PyExc_ValueError);

  m.def(
      "start",
      [](const py::object& request) {
        // The request becomes plain C++ JSON before the runner sees it, so the turn's thread never
        // touches Python objects. The bindings hold the GIL throughout, so a runner function that
        // began to wait would hold up all Python threads.
        ta::Json value = mapping_argument(request);
        runner().start(value);
        return true;
      },
      py::arg("request"));
  m.def("poll", [] {
    py::list events;
    // poll() runs once here; the loop keeps the returned vector alive while its events are
    // converted.
    for (const auto& event : runner().poll()) events.append(to_python(event));
    return events;
  });
  m.def(
      "reply",
      [](const py::object& message) {
        // A reply that cannot be a JSON value answers no call; it is dropped like any other.
        try {
          // Only the conversion's type error is swallowed; other failures still reach Python.
          runner().reply(to_json(message));
        } catch (const py::type_error&) {
        }
        return true;
      },
      py::arg("message"));
  m.def("stop", [] {
    runner().stop();
    return true;
  });
  m.def(
      "runtime_diagnostic",
      [](const py::object& message) {
        runner().runtime_diagnostic(mapping_argument(message));
        return true;
      },
      py::arg("message"));

  m.def(
      "diagnostic_value",
      [](const py::object& value, const std::string& secret, const std::string& field, int depth) {
        return to_python(ta::diagnostic_value(to_json(value), secret, field, depth));
      },
      py::arg("value"), py::arg("secret") = "", py::arg("field") = "", py::arg("depth") = 0);
  m.def(
      "diagnostic_image",
      [](const py::object& image) {
        // An image that has no JSON form is reported the way null is, so the caller gets a result
        // instead of a TypeError.
        try {
          return to_python(ta::diagnostic_image(to_json(image)));
        } catch (const py::type_error&) {
          return to_python(ta::diagnostic_image(nullptr));
        }
      },
      py::arg("image"));

  // These attributes are copies taken at import. Changing one from Python, or changing the
  // environment afterwards, does not redirect the runner.
  const ta::Endpoints& endpoints = ta::Endpoints::module_constants();
  m.attr("OPENAI_BASE") = endpoints.openai_base;
  m.attr("REVIEW_BASE") = endpoints.review_base;
  m.attr("CREDIT_BASE") = endpoints.credit_base;
  m.attr("ANY_LLM_PROVIDERS") = endpoints.any_llm_providers;
  m.attr("HISTORY_BYTES") = ta::HISTORY_BYTES;
  m.attr("DIAGNOSTIC_PATH") = ta::DiagnosticLog::module_log()->path().string();
  m.attr("DIAGNOSTIC_MAX_BYTES") = ta::DIAGNOSTIC_MAX_BYTES;
}
