// ruzu._src.gpu_dispatch_bridge: entries of bridge-kernels.json for kernels without a Metal code
// path, and the bridge kernels that turn them into pipelines on a kernel's hooks.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/primitives/dispatch_bridge.h"

namespace py = pybind11;
namespace db = rz::dispatch_bridge;

namespace {

// The value crosses over as JSON text read by Python's own json module, so objects arrive as
// dicts, arrays as lists and null as None.
py::object to_python(const nlohmann::json& value) {
  return py::module_::import("json").attr("loads")(value.dump());
}

// The reverse trip of to_python. json.dumps raises for values JSON cannot hold, turns tuples into
// arrays and turns integer dict keys into strings.
nlohmann::json from_python(const py::handle& value) {
  return nlohmann::json::parse(
      py::module_::import("json").attr("dumps")(value).cast<std::string>());
}

// Goes through str(), so a path object works as well as a string; None would become the text
// "None" and not an error.
std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

// Answers None when there is no entry for the three names, else a (directory, entry) tuple that
// attach takes apart by position.
py::object lookup(const py::object& module_name, const py::object& module_hash_hex,
                  const py::object& mangled) {
  const auto found = db::lookup(text_of(module_name), text_of(module_hash_hex), text_of(mangled));
  if (!found) return py::none();
  return py::make_tuple(found->directory, to_python(found->entry));
}

// A kernel entry bound to one device; `pipelines` holds the handles that passed every check,
// keyed by the argument-structure type.
struct BridgeKernel {
  py::object device;
  py::object directory;
  py::object entry;
  py::dict pipelines;

  // On the first call for a ctypes structure, its layout is collected and handed to db::pipeline;
  // later calls return the stored handle. If any step throws, nothing is stored and the next call
  // starts again.
  py::object pipeline(const py::object& args_type) {
    const py::object cached = pipelines.attr("get")(args_type);
    if (!cached.is_none()) return cached;
    const py::module_ ct = py::module_::import("ctypes");
    std::vector<std::pair<int64_t, int64_t>> fields;
    for (const auto& field : args_type.attr("_fields_")) {
      const py::tuple pair = py::reinterpret_borrow<py::tuple>(field);
      // A ctypes bit field is declared with three items, so it is refused here: a byte offset and
      // a size cannot describe it.
      if (pair.size() != 2) throw py::value_error("not enough values to unpack (expected 2)");
      // The offset comes from the ctypes field descriptor, so padding is already counted. A
      // c_int32 followed by a c_uint64 gives (0, 4) and (8, 8), with a total size of 16.
      const py::object offset = args_type.attr(py::str(pair[0])).attr("offset");
      fields.emplace_back(offset.cast<int64_t>(), ct.attr("sizeof")(pair[1]).cast<int64_t>());
    }
    const int64_t size = ct.attr("sizeof")(args_type).cast<int64_t>();
    const int32_t ordinal = device.attr("metal_ordinal").cast<int32_t>();
    void* kernel = db::pipeline(ordinal, text_of(directory), from_python(entry), fields, size);
    const py::int_ handle(reinterpret_cast<uintptr_t>(kernel));
    // Using the type itself as the key also keeps it alive, so no other type can take its identity
    // while the entry exists.
    pipelines[args_type] = handle;
    return handle;
  }
};

}  // namespace

PYBIND11_MODULE(gpu_dispatch_bridge, m) {
  m.doc() = "Precompiled GPU entry points for kernels without a Metal code path.";
  m.attr("ENABLED") = true;
  db::install();
  m.def(
      "_entries",
      [](const py::object& registry) { return to_python(db::index_of(text_of(registry))); },
      py::arg("registry"));
  m.def("lookup", &lookup, py::arg("module_name"), py::arg("module_hash_hex"), py::arg("mangled"));
  m.def("is_cuda_snippet", [](const py::args&) {
    throw rz::RuntimeFailure("Metal source generation is disabled in the packaged Yarvel runtime");
  });
  // Accepts its four arguments, does nothing and returns None.
  m.def(
      "handle_missing",
      [](const py::object&, const py::object&, const py::object&, const py::object&) {},
      py::arg("module"), py::arg("module_hash"), py::arg("options"), py::arg("missing"));
  m.def(
      "_library",
      [](int32_t ordinal, const py::object& directory, const py::object& key) {
        // The library pointer travels as a plain integer, so Python holds no ownership and
        // releases nothing when the number goes away.
        return reinterpret_cast<uintptr_t>(
            db::open_library(ordinal, text_of(directory), text_of(key)));
      },
      py::arg("ordinal"), py::arg("directory"), py::arg("key"));

  py::class_<BridgeKernel>(m, "BridgeKernel")
      .def(py::init([](py::object device, py::object directory, py::object entry) {
             return BridgeKernel{std::move(device), std::move(directory), std::move(entry),
                                 py::dict()};
           }),
           py::arg("device"), py::arg("directory"), py::arg("entry"))
      .def_readwrite("device", &BridgeKernel::device)
      .def_readwrite("directory", &BridgeKernel::directory)
      .def_readwrite("entry", &BridgeKernel::entry)
      .def_readwrite("pipelines", &BridgeKernel::pipelines)
      .def("pipeline", &BridgeKernel::pipeline, py::arg("args_type"));

  // Returns false and leaves the hooks untouched when lookup finds no entry. On a hit the hooks
  // get a BridgeKernel and no longer count as unsupported.
  m.def(
      "attach",
      [m](const py::object& module, const py::object& module_hash, const py::object& device,
          const py::object& kernel, py::object hooks) {
        const py::object found = lookup(module.attr("name"), module_hash.attr("hex")(),
                                        kernel.attr("get_mangled_name")());
        if (found.is_none()) return false;
        const py::tuple pair = found;
        hooks.attr("gpu_dispatch_bridge") = m.attr("BridgeKernel")(device, pair[0], pair[1]);
        // The old reason has to be copied before the next statement sets metal_unsupported to
        // None, or it would be lost.
        hooks.attr("gpu_dispatch_bridge_reason") = hooks.attr("metal_unsupported");
        hooks.attr("metal_unsupported") = py::none();
        return true;
      },
      py::arg("module"), py::arg("module_hash"), py::arg("device"), py::arg("kernel"),
      py::arg("hooks"));
}
