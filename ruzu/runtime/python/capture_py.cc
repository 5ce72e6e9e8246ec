/*
 * Exposes the capture, replay, saving and loading of kernel work to Python, along with the API
 * recorder and the loaded-module type. A capture runs from a begin to an end on one device, either
 * through the two functions or through the ScopedCapture context manager, and ends in a Graph that
 * can be launched, saved or used as a branch. The bindings mostly translate arguments: None stands
 * for an absent value, Python callables become native branches, and arrays are passed on as
 * pointers with their capacity.
 */
#include "capture_py.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices_py.h"
#include "ruzu/api_capture.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/kernel_module.h"
#include "ruzu/metal_module_index.h"
#include "ruzu/module.h"

namespace py = pybind11;

namespace rz::python {

namespace {

using GraphPtr = std::shared_ptr<rz::Graph>;

// The capture device: a stream's device when one is given.
const rz::Device& capture_device(const py::object& device, const py::object& stream) {
  // When both are given, `device` is not looked at. The result is a reference, and ScopedCapture
  // keeps its address.
  return resolve_device(stream.is_none() ? device : stream.attr("device"));
}

// A Python branch: a callable (called with the forwarded keywords, each call with its own copy),
// a Graph, or neither.
rz::Branch to_branch(const py::object& value, const py::dict& kwargs) {
  // None gives an empty Branch, which stands for a side that was not supplied.
  if (value.is_none()) return {};
  if (py::isinstance<rz::Graph>(value)) return rz::Branch(value.cast<GraphPtr>());
  // A marker is returned instead of an exception, so the native capture function decides how to
  // report the wrong argument.
  if (!PyCallable_Check(value.ptr())) return rz::Branch::neither_callable_nor_graph();
  // The lambda holds references to the callable and its keywords, so both live as long as the
  // Branch. What the callable returns is dropped.
  return rz::Branch([value, kwargs] { value(**py::dict(kwargs)); });
}

const rz::array_base& to_condition(const py::object& condition) {
  if (!py::isinstance<rz::array_base>(condition)) {
    throw rz::WrongType("Condition must be a Ruzu array of int32 with a single element");
  }
  // The reference points into the Python object, so it is valid only while the caller holds
  // `condition`. capture_if and capture_while hold it for the whole call.
  return condition.cast<const rz::array_base&>();
}

// Flattens both dictionaries into one list, inputs first: inputs {"a": x} and outputs {"b": y}
// give ("a", x), ("b", y). None counts as empty, a name in both appears twice, and a value that is
// not a dict fails the cast.
std::vector<std::pair<std::string, rz::array_base>> bindings_of(const py::object& inputs,
                                                                const py::object& outputs) {
  std::vector<std::pair<std::string, rz::array_base>> out;
  for (const py::object* named : {&inputs, &outputs}) {
    if (named->is_none()) continue;
    for (const auto& [name, array] : named->cast<py::dict>()) {
      out.emplace_back(name.cast<std::string>(), array.cast<rz::array_base>());
    }
  }
  return out;
}

// `with ScopedCapture(...) as capture:` begins a capture and ends it on leaving; `graph` is the
// captured graph afterwards.
struct ScopedCapture {
  // Not owned: the device must outlive the scope object.
  const rz::Device* device;
  bool apic;
  // Null until the first exit from the with block, so Python reads None while the capture is still
  // running.
  GraphPtr graph;
};

// Turns a dictionary into an object with attributes, so Python code can write `entry.module_hash`
// without a bound class for each record type.
py::object record(const py::dict& fields) {
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

void bind_api_capture(py::module_& m) {
  using rz::ApiCapture;
  py::class_<ApiCapture>(m, "APICapture", "Records the work issued on one device.")
      .def(py::init([](const py::object& device, const py::object& runtime, bool savable) {
             auto capture = std::make_unique<ApiCapture>(resolve_device(device), savable);
             static_cast<void>(runtime);  // the process has one runtime
             return capture;
           }),
           py::arg("device"), py::arg("runtime") = py::none(), py::kw_only(),
           py::arg("apic_savable") = false)
      .def_property_readonly(
          "device", [](const ApiCapture& c) -> const rz::Device& { return c.device(); },
          py::return_value_policy::reference)
      .def_property_readonly("apic_savable", &ApiCapture::savable)
      .def_property_readonly("apic_state",
                             [](const ApiCapture& c) {
                               // The state goes out as a plain integer address. Holding that
                               // number does not keep the state alive.
                               return reinterpret_cast<uintptr_t>(c.state());
                             })
      .def("begin_recording", &ApiCapture::begin_recording)
      .def("end_recording", &ApiCapture::end_recording)
      .def("destroy", &ApiCapture::destroy)
      .def(
          "track_array",
          [](const ApiCapture& c, const rz::array_base& a) {
            // The data pointer is resolved to a region and an offset within it. get_region_id
            // below makes the same track call and drops the offset.
            const rz::APICRegionRef ref = c.track(a.ptr());
            return py::make_tuple(ref.region, ref.offset);
          },
          py::arg("array"))
      .def(
          "get_region_id",
          [](const ApiCapture& c, const rz::array_base& a) { return c.track(a.ptr()).region; },
          py::arg("array"))
      .def_property_readonly("_regions",
                             [](const ApiCapture& c) {
                               // Each read builds a new dictionary keyed by region id, so changing
                               // it from Python does not change the capture.
                               py::dict out;
                               for (const rz::APICRegionView& r : c.regions()) {
                                 out[py::int_(r.id)] =
                                     py::make_tuple(r.id, r.base, r.capacity, r.attribute);
                               }
                               return out;
                             })
      .def_property_readonly(
          "_transient_regions",
          [](ApiCapture& c) -> std::set<uint32_t>& { return c.transient_regions(); })
      .def(
          "_mark_transient",
          [](ApiCapture& c, uint32_t region) { c.transient_regions().insert(region); },
          py::arg("region_id"))
      .def(
          "collect_region_mesh_ids",
          [](const ApiCapture& c, uint32_t region, uintptr_t address, uint64_t capacity) {
            // The address arrives as a Python integer and is cast back to a pointer, so the caller
            // must pass one that belongs to this process.
            return c.collect_region_mesh_ids(region, reinterpret_cast<const void*>(address),
                                             capacity);
          },
          py::arg("region_id"), py::arg("address"), py::arg("capacity"))
      .def_property_readonly("collected_modules",
                             [](const ApiCapture& c) {
                               py::dict out;
                               for (const APICModule& mod : c.collected_modules()) {
                                 py::dict f;
                                 f["module_name"] = mod.name;
                                 f["binary_filename"] = mod.binary_filename;
                                 // CPU code is compiled into the program: no executable object.
                                 f["module_exec"] = py::none();
                                 f["cuda_compile_artifact"] = py::none();
                                 // Modules are keyed by hash, so a later entry with the same hash
                                 // replaces the earlier one.
                                 out[py::str(mod.hash)] = record(f);
                               }
                               return out;
                             })
      .def_property_readonly("collected_kernels",
                             [](const ApiCapture& c) {
                               py::dict out;
                               for (const APICKernel& k : c.collected_kernels()) {
                                 py::dict f;
                                 f["kernel_key"] = k.key;
                                 f["module_hash"] = k.module_hash;
                                 f["forward_name"] = k.forward_name;
                                 f["backward_name"] = k.backward_name;
                                 // The meaning of `attributes` lies in its order: forward bytes,
                                 // backward bytes, block dimension. Code that fills an APICKernel
                                 // must keep to the same positions.
                                 f["forward_smem_bytes"] = k.attributes[0];
                                 f["backward_smem_bytes"] = k.attributes[1];
                                 f["block_dim"] = k.attributes[2];
                                 // The module hash is part of the key because two modules can hold
                                 // kernels with the same key: hash "ab" and kernel "k" give
                                 // "ab:k".
                                 out[py::str(k.module_hash + ":" + k.key)] = record(f);
                               }
                               return out;
                             })
      .def_property_readonly("collected_mesh_ids", [](const ApiCapture& c) {
        py::set out;
        for (uint64_t id : c.collected_mesh_ids()) out.add(py::int_(id));
        return out;
      });
  // The enumerators are cast to int so that Python gets plain numbers and needs no bound enum
  // types.
  py::dict codes;
  codes["APIC_OP_IF"] = static_cast<int>(APIC_OP_IF);
  codes["APIC_OP_WHILE"] = static_cast<int>(APIC_OP_WHILE);
  codes["APIC_CUDA_ARCH_SUFFIX_NONE"] = static_cast<int>(APIC_CUDA_ARCH_SUFFIX_NONE);
  codes["APIC_CUDA_ARCH_SUFFIX_A"] = static_cast<int>(APIC_CUDA_ARCH_SUFFIX_A);
  codes["APIC_CUDA_ARCH_SUFFIX_F"] = static_cast<int>(APIC_CUDA_ARCH_SUFFIX_F);
  codes["APIC_CUDA_BINARY_NONE"] = static_cast<int>(APIC_CUDA_BINARY_NONE);
  codes["APIC_CUDA_BINARY_PTX"] = static_cast<int>(APIC_CUDA_BINARY_PTX);
  codes["APIC_CUDA_BINARY_CUBIN"] = static_cast<int>(APIC_CUDA_BINARY_CUBIN);
  codes["APIC_CUDA_FALLBACK_AVAILABLE"] = static_cast<int>(APIC_CUDA_FALLBACK_AVAILABLE);
  codes["APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE"] =
      static_cast<int>(APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE);
  // Taken from the compiled struct, so the value follows a change of its layout without a number
  // kept by hand.
  codes["recipe_size"] = sizeof(APICCudaCompileRecipe);
  m.attr("_APIC_CODES") = codes;
}

}  // namespace

void bind_capture(py::module_& m) {
  // The holder is a shared pointer because a graph has several owners: the Python object, a Branch
  // made from it, and the ScopedCapture that produced it. The device is handed out as a plain
  // reference, so Python never deletes it.
  py::class_<rz::Graph, GraphPtr>(m, "Graph", "A captured or loaded graph of kernel work.")
      .def_property_readonly(
          "device", [](const rz::Graph& g) -> const rz::Device& { return g.device(); },
          py::return_value_policy::reference)
      .def_property_readonly("apic", &rz::Graph::apic)
      .def_property_readonly("params",
                             [](const rz::Graph& g) {
                               py::dict table;
                               // Each parameter maps to a small dictionary, so a parameter "dt" of
                               // size 4 reads as {"dt": {"size": 4}}.
                               for (const auto& [name, size] : g.params()) {
                                 py::dict entry;
                                 entry["size"] = size;
                                 table[py::str(name)] = entry;
                               }
                               return table;
                             })
      .def(
          "get_param",
          [](const rz::Graph& g, const std::string& name, const rz::array_base& out) {
            // The value is written into the memory of `out`; nothing is allocated here, so the
            // caller supplies an array with enough capacity.
            g.get_param(name, out.ptr(), out.capacity());
          },
          py::arg("name"), py::arg("out"))
      .def(
          "set_param",
          [](rz::Graph& g, const std::string& name, const rz::array_base& value) {
            // The array goes on as a raw pointer and its capacity. No dtype or shape travels with
            // it, so the caller has to match the parameter's layout.
            g.set_param(name, value.ptr(), value.capacity());
          },
          py::arg("name"), py::arg("value"));

  m.def(
      "capture_begin",
      [](const py::object& device, const py::object& stream, const py::object&, bool, bool apic,
         const py::object&) { rz::capture_begin(capture_device(device, stream), apic); },
      py::arg("device") = py::none(), py::arg("stream") = py::none(),
      py::arg("force_module_load") = py::none(), py::arg("external") = false,
      py::arg("apic") = false, py::arg("capture_mode") = 1);
  m.def(
      "capture_end",
      [](const py::object& device, const py::object& stream) {
        // The device has to resolve to the one capture_begin was given, since it is all that
        // identifies the running capture here.
        return rz::capture_end(capture_device(device, stream));
      },
      py::arg("device") = py::none(), py::arg("stream") = py::none());
  m.def(
      "capture_pause",
      [](const py::object& device, const py::object& stream, bool) {
        return rz::capture_pause(capture_device(device, stream));
      },
      py::arg("device") = py::none(), py::arg("stream") = py::none(), py::kw_only(),
      py::arg("_suspend_apic_recording") = true);
  m.def(
      "capture_resume",
      [](const GraphPtr& graph, const py::object&, const py::object&, bool) {
        // The graph alone decides what is resumed, so unlike the begin, end and pause calls no
        // device is resolved.
        rz::capture_resume(graph);
      },
      py::arg("graph"), py::arg("device") = py::none(), py::arg("stream") = py::none(),
      py::kw_only(), py::arg("_resume_apic_recording") = true);
  m.def(
      "capture_launch",
      [](const rz::Graph& graph, const py::object&) { rz::capture_launch(graph); },
      py::arg("graph"), py::arg("stream") = py::none());
  m.def(
      "capture_if",
      [](const py::object& condition, const py::object& on_true, const py::object& on_false,
         const py::object&, const py::kwargs& kwargs) {
        // With no branch at all the call does nothing, and returns before the condition is even
        // checked to be an array.
        if (on_true.is_none() && on_false.is_none()) return;
        // Keywords that are not parameters of capture_if go to both branches: with x=a, on_true
        // and on_false are each set up to be called as f(x=a). A keyword named `stream` is taken
        // by the binding and is not forwarded.
        rz::capture_if(to_condition(condition), to_branch(on_true, kwargs),
                       to_branch(on_false, kwargs));
      },
      py::arg("condition"), py::arg("on_true") = py::none(), py::arg("on_false") = py::none(),
      py::arg("stream") = py::none());
  m.def(
      "capture_while",
      [](const py::object& condition, const py::object& while_body, const py::object&,
         const py::kwargs& kwargs) {
        // There is no early return as in capture_if: a None body becomes an empty Branch and still
        // reaches the native call, after the condition has been checked.
        rz::capture_while(to_condition(condition), to_branch(while_body, kwargs));
      },
      py::arg("condition"), py::arg("while_body"), py::arg("stream") = py::none());
  m.def(
      "capture_save",
      [](const rz::Graph& graph, const std::string& path, const py::object& inputs,
         const py::object& outputs, bool) { graph.save(path, bindings_of(inputs, outputs)); },
      py::arg("graph"), py::arg("path"), py::arg("inputs") = py::none(),
      py::arg("outputs") = py::none(), py::arg("source_fallback") = false,
      "Serialize a captured graph to a ``.rzg`` file for later replay.");
  m.def(
      "capture_load",
      [](const std::string& path, const py::object& device) {
        return rz::capture_load(path, resolve_device(device));
      },
      py::arg("path"), py::arg("device") = py::none());
  m.def(
      "capture_load_from_bytes",
      [](const py::object& data, const py::object& modules, const py::object& device) {
        // The device is resolved first, so a bad device is reported before the data is examined.
        const rz::Device& target = resolve_device(device);
        // Testing against the abstract Mapping class accepts dict and other mapping types alike.
        if (!modules.is_none() &&
            !py::isinstance(modules, py::module_::import("collections.abc").attr("Mapping"))) {
          throw rz::WrongType("modules must be a mapping from filename to bytes, got " +
                              py::str(modules.get_type().attr("__name__")).cast<std::string>());
        }
        // Checked ahead of the memoryview so that the error names the argument and the type it
        // received.
        if (!PyObject_CheckBuffer(data.ptr())) {
          throw rz::WrongType("data must be a bytes-like object, got " +
                              py::str(data.get_type().attr("__name__")).cast<std::string>());
        }
        // The view keeps the buffer exported and its memory in place. `bytes` points into the
        // view, so the view must live until the load returns.
        const py::memoryview view(data);
        const Py_buffer* bytes = PyMemoryView_GET_BUFFER(view.ptr());
        // The loader reads `len` bytes in a row from `buf`, which is wrong for a buffer with gaps:
        // memoryview(b"abcdef")[::2] has length 3 and means "ace", but a straight read would give
        // "abc".
        if (!PyBuffer_IsContiguous(bytes, 'C')) {
          throw rz::InvalidValue("data must be a C-contiguous buffer");
        }
        // CPU kernels come from this program, so module files are not needed.
        return rz::capture_load_from_bytes(bytes->buf, static_cast<uint64_t>(bytes->len), target);
      },
      py::arg("data"), py::arg("modules") = py::none(), py::arg("device") = py::none());

  m.def("_metal_module_index_hits", &rz::metal_module_index_hits);
  bind_api_capture(m);
  // A module loaded on one device for one block size.
  py::class_<rz::ModuleExec, std::shared_ptr<rz::ModuleExec>>(m, "ModuleExec")
      .def_property_readonly("module_hash",
                             [](const rz::ModuleExec& e) {
                               // The length is passed explicitly because a binary hash may contain
                               // zero bytes, where a C string would end early.
                               return py::bytes(
                                   reinterpret_cast<const char*>(e.module_hash().data()),
                                   e.module_hash().size());
                             })
      .def_property_readonly(
          "device", [](const rz::ModuleExec& e) -> const rz::Device& { return e.device(); },
          py::return_value_policy::reference)
      .def_property_readonly("block_dim", &rz::ModuleExec::block_dim)
      .def_property_readonly("static", &rz::ModuleExec::is_static)
      .def_property_readonly("metal_unsupported", &rz::ModuleExec::metal_unsupported)
      .def_property_readonly("metal_backward_unsupported",
                             &rz::ModuleExec::metal_backward_unsupported)
      .def_property_readonly("metal_backward_error", &rz::ModuleExec::metal_backward_error)
      .def(
          "get_kernel_mangled_name",
          [](const rz::ModuleExec& e, const rz::Kernel& k) { return e.get_kernel_mangled_name(k); },
          py::arg("kernel"))
      .def(
          "get_kernel_mangled_name",
          [](const rz::ModuleExec& e, rz::KernelDecl& k) { return e.get_kernel_mangled_name(k); },
          py::arg("kernel"))
      .def(
          "get_kernel_hooks",
          [](rz::ModuleExec& e, const rz::Kernel& k) { return e.get_kernel_hooks(k); },
          py::arg("kernel"))
      .def(
          "get_kernel_hooks",
          [](rz::ModuleExec& e, rz::KernelDecl& k) { return e.get_kernel_hooks(k); },
          py::arg("kernel"));

  // Building the object only resolves the device; nothing is captured until the with block is
  // entered. The same object can be entered again, and each exit replaces `graph`.
  py::class_<ScopedCapture>(m, "ScopedCapture")
      .def(py::init([](const py::object& device, const py::object& stream, const py::object&,
                       bool apic) {
             return ScopedCapture{&capture_device(device, stream), apic, nullptr};
           }),
           py::arg("device") = py::none(), py::arg("stream") = py::none(),
           py::arg("force_module_load") = py::none(), py::arg("apic") = false)
      .def_readonly("graph", &ScopedCapture::graph)
      .def(
          "__enter__",
          [](ScopedCapture& scope) -> ScopedCapture& {
            // Returns the scope itself rather than a copy, so the name bound by `as` is the object
            // on which __exit__ later stores the graph.
            rz::capture_begin(*scope.device, scope.apic);
            return scope;
          },
          py::return_value_policy::reference)
      .def("__exit__", [](ScopedCapture& scope, const py::args&) {
        // Python calls this also when the body raised, so the capture does not stay open on the
        // device. If capture_end throws, `graph` keeps its former value.
        scope.graph = rz::capture_end(*scope.device);
        // False tells Python not to swallow an exception from the body. The exception details
        // arrive in the variadic arguments and are not examined.
        return false;
      });
}

}  // namespace rz::python
