// yarvel_task_agent: the task agent runner's module functions for the application.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "base/python_errors.h"
#include "task_agent/conversation_store.h"
#include "task_agent/errors.h"
#include "task_agent/redaction.h"
#include "task_agent/task_agent_runner.h"
#include "task_agent/task_diagnostics.h"

namespace py = pybind11;
using yarvel::engine::task_agent::Json;

namespace {

Json to_json(const py::handle& value) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    try {
      return value.cast<long long>();
    } catch (const py::cast_error&) {
      return value.cast<unsigned long long>();
    }
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::dict>(value)) {
    Json out = Json::object();
    for (const auto& [key, item] : value.cast<py::dict>())
      out[py::str(key).cast<std::string>()] = to_json(item);
    return out;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_json(item));
    return out;
  }
  if (py::isinstance<py::bytes>(value)) {
    const std::string bytes = value.cast<std::string>();
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  throw py::type_error(std::string("a JSON value was expected, not ") +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

py::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.get<long long>());
    case Json::value_t::number_unsigned:
      return py::int_(value.get<unsigned long long>());
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(to_python(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it)
        out[py::str(it.key())] = to_python(*it);
      return out;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default:
      return py::none();
  }
}

// A mapping argument; anything else is refused the way the interpreter refuses a non-mapping.
Json mapping_argument(const py::object& value) {
  if (!py::isinstance<py::dict>(value))
    throw py::type_error(std::string("a mapping was expected, not ") +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  return to_json(value);
}

yarvel::engine::task_agent::TaskAgentRunner& runner() {
  return yarvel::engine::task_agent::TaskAgentRunner::module_runner();
}

}  // namespace

PYBIND11_MODULE(yarvel_task_agent, m) {
  namespace ta = yarvel::engine::task_agent;
  m.doc() = "The task agent runner: one agent turn at a time against the chosen provider.";

  namespace python = yarvel::python;
  python::map_error<ta::TaskAgentError>(PyExc_RuntimeError);
  python::map_error<ta::MissingKey>(PyExc_KeyError);
  python::map_error<ta::WrongType>(PyExc_TypeError);
  python::map_error<ta::InvalidValue>(PyExc_ValueError);

  m.def(
      "start",
      [](const py::object& request) {
        ta::Json value = mapping_argument(request);
        runner().start(value);
        return true;
      },
      py::arg("request"));
  m.def("poll", [] {
    py::list events;
    for (const auto& event : runner().poll()) events.append(to_python(event));
    return events;
  });
  m.def(
      "reply",
      [](const py::object& message) {
        // A reply that cannot be a JSON value answers no call; it is dropped like any other.
        try {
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
        try {
          return to_python(ta::diagnostic_image(to_json(image)));
        } catch (const py::type_error&) {
          return to_python(ta::diagnostic_image(nullptr));
        }
      },
      py::arg("image"));

  const ta::Endpoints& endpoints = ta::Endpoints::module_constants();
  m.attr("OPENAI_BASE") = endpoints.openai_base;
  m.attr("REVIEW_BASE") = endpoints.review_base;
  m.attr("CREDIT_BASE") = endpoints.credit_base;
  m.attr("ANY_LLM_PROVIDERS") = endpoints.any_llm_providers;
  m.attr("HISTORY_BYTES") = ta::HISTORY_BYTES;
  m.attr("DIAGNOSTIC_PATH") = ta::DiagnosticLog::module_log()->path().string();
  m.attr("DIAGNOSTIC_MAX_BYTES") = ta::DIAGNOSTIC_MAX_BYTES;
}
