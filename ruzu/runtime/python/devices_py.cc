// Sections: 1. interpreter hooks (log lines, allocation tags, configuration)  2. Device and
// device lookup  3. streams and events  4. memory pools, peer access and custom allocators
// 5. registered OpenGL buffers  6. the runtime object  7. initialisation, versions and reports.
#include "devices_py.h"

#include <frameobject.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "ruzu/cpu_target.h"
#include "ruzu/native/runtime_core.h"
#include "ruzu/ruzu.h"
#include "ruzu/static_mode.h"

namespace py = pybind11;

namespace rz::python {

namespace {

// ---- 1. interpreter hooks ----

bool interpreter_usable() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

// UserWarning breaks out of the switch to the final return, which also catches a value outside the
// three enumerators. The result is looked up as an attribute of builtins by log_to_interpreter, so
// each string must be the exact name of a builtin warning class.
const char* category_name(rz::WarningCategory category) {
  switch (category) {
    case rz::WarningCategory::DeprecationWarning:
      return "DeprecationWarning";
    case rz::WarningCategory::FutureWarning:
      return "FutureWarning";
    case rz::WarningCategory::UserWarning:
      break;
  }
  return "UserWarning";
}

// Info lines go to sys.stdout, warnings to the warnings machinery. A thread that does not hold
// the interpreter lock writes to the standard streams instead of waiting for the lock, which
// the thread holding it may be waiting on this one to finish.
void log_to_interpreter(rz::LogLevel level, rz::WarningCategory category,
                        const std::string& message) {
  // The interpreter's state is tested before the lock, so PyGILState_Check is not reached during
  // shutdown. The message goes out without the newline that the stdout branch adds for itself.
  if (!interpreter_usable() || PyGILState_Check() == 0) {
    rz::write_to_standard_streams(level, category, message);
    return;
  }
  try {
    // Only INFO goes to stdout; a message of any other level becomes a Python warning of the given
    // category.
    if (level == rz::LogLevel::INFO) {
      // sys.stdout is fetched anew for each message, so a stream that the program has swapped in,
      // such as a capture buffer, receives the line.
      py::module_::import("sys").attr("stdout").attr("write")(message + "\n");
    } else {
      py::object kind = py::module_::import("builtins").attr(category_name(category));
      // The stack level is 2 and compiled functions have no Python frame. Level 1 is therefore the
      // Python code that called into this module, and the warning is attributed to the caller of
      // that code.
      py::module_::import("warnings").attr("warn")(message, kind, 2);
    }
  } catch (py::error_already_set& e) {
    // Under a warnings filter of "error", warn raises instead of printing. The exception is handed
    // to Python's unraisable hook here, so that it does not unwind through the native code that
    // was merely logging.
    e.discard_as_unraisable("ruzu log");
  }
}

// Runs the object's own __str__, so it needs the interpreter lock and can raise whatever that
// method raises.
std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

// The interpreter's truth of a value; a failing truth test raises its error.
bool truth_of(const py::object& value) {
  // PyObject_IsTrue gives 1, 0 or -1, and -1 means a Python error is already set. A NumPy array of
  // several elements is such a case: its ValueError reaches the caller instead of being read as
  // true.
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// The array description of an allocation made inside an array's __init__, from its locals.
std::string array_description(const py::handle& locals) {
  // An empty result means that no description was found. python_alloc_tag then keeps looking in
  // outer frames and finally asks allocating_array_description.
  if (!py::isinstance<py::dict>(locals)) return "";
  const py::dict vars = py::reinterpret_borrow<py::dict>(locals);
  if (!vars.contains("self")) return "";
  const py::object array_class = py::module_::import("ruzu._src.context").attr("array");
  // Any class may have an __init__ with a local called self, so the object must be an instance of
  // the runtime's array class before its dtype and shape are believed.
  if (!py::isinstance(vars["self"], array_class)) return "";
  const py::object dtype = vars.contains("dtype") ? vars["dtype"] : py::none();
  if (dtype.is_none()) return "";
  // A class is written by its bare name, so the builtin float gives "float" and not "<class
  // 'float'>". A dtype object without __name__ falls back to its str().
  const std::string dtype_text =
      py::hasattr(dtype, "__name__") ? text_of(dtype.attr("__name__")) : text_of(dtype);
  const py::object shape = vars.contains("shape") ? vars["shape"] : py::none();
  // An unknown shape is passed as nullopt, which stays distinct from a known shape with no
  // extents, passed as an empty vector.
  if (shape.is_none()) return rz::array_alloc_description(dtype_text, std::nullopt);
  std::vector<int64_t> dims;
  // A shape of (2, 3) gives the extents 2 and 3, and a plain 5 gives the single extent 5. An entry
  // that does not convert to a 64-bit integer makes the cast throw.
  if (py::isinstance<py::iterable>(shape)) {
    for (const py::handle d : shape) dims.push_back(d.cast<int64_t>());
  } else {
    dims.push_back(shape.cast<int64_t>());
  }
  return rz::array_alloc_description(dtype_text, dims);
}

// The description of the array whose memory is being allocated, when one is: its element type as
// the type catalogue writes it and its extents.
std::string allocating_array_description() {
  // Null means that no array is being allocated at the moment, and the tag then carries no array
  // description.
  const rz::ArrayAllocation* what = rz::current_array_allocation();
  if (what == nullptr) return "";
  std::string dtype_text = what->dtype.name;
  // A record type keeps its own name. Another type is looked up by that name in ruzu._src.types
  // and written by type_repr; if the module has no such attribute, the plain name stands.
  if (!what->dtype.record) {
    const py::module_ types = py::module_::import("ruzu._src.types");
    if (py::hasattr(types, dtype_text.c_str())) {
      dtype_text = text_of(types.attr("type_repr")(types.attr(dtype_text.c_str())));
    }
  }
  std::vector<int64_t> shape;
  for (int i = 0; i < what->shape.ndim(); ++i) shape.push_back(what->shape[i]);
  return rz::array_alloc_description(dtype_text, shape);
}

// Whether a frame belongs to the user: its package is not the kernel runtime's (the runtime's
// examples count as user code).
bool is_user_frame(const py::handle& globals) {
  std::string package;
  // A script run directly may have __package__ set to None or missing. The package then stays
  // empty, differs from "ruzu" below, and the frame counts as user code.
  if (py::isinstance<py::dict>(globals)) {
    const py::dict g = py::reinterpret_borrow<py::dict>(globals);
    if (g.contains("__package__") && !g["__package__"].is_none()) {
      package = text_of(g["__package__"]);
    }
  }
  const size_t dot = package.find('.');
  // The whole first component is compared, not a prefix, so "ruzu_tools" is user code. With no
  // dot, find returns npos and substr takes the entire string.
  if (package.substr(0, dot) != "ruzu") return true;
  if (dot == std::string::npos) return false;
  const size_t next = package.find('.', dot + 1);
  // For "ruzu._src.context" dot is 4 and next is 9, so the part is 9 - 4 - 1 = 4 characters from
  // index 5, "_src", and the frame is internal. For "ruzu.examples" next is npos, the rest of the
  // string is taken, and the frame counts as the user's.
  return package.substr(dot + 1, next == std::string::npos ? next : next - dot - 1) == "examples";
}

// The call-site tag of an allocation: the innermost Python frame outside the kernel runtime.
// Our own functions are compiled and have no frames, so the walk starts at the innermost one.
std::string python_alloc_tag() {
  // Walking frames touches Python objects, which needs the lock. A thread without it gets an empty
  // tag at once and does not wait, for the same reason as in log_to_interpreter.
  if (!interpreter_usable() || PyGILState_Check() == 0) return "";
  PyFrameObject* innermost = PyEval_GetFrame();
  if (innermost == nullptr) return "(python)";
  // PyEval_GetFrame returns a borrowed reference, so one is added here. Stealing it would drop a
  // reference that the interpreter still counts on when the loop moves to the next frame.
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(innermost));
  std::string description;
  // The walk goes outwards through f_back, which is None past the outermost frame. If no user
  // frame is met on the way, the tag is "(python)".
  while (!frame.is_none()) {
    const py::object code = frame.attr("f_code");
    const std::string name = text_of(code.attr("co_name"));
    // The description is read before the frame is tested for ownership, so the __init__ of a
    // user's own array subclass is used as well. Once one is found, outer __init__ frames are
    // ignored.
    if (description.empty() && name == "__init__") {
      description = array_description(frame.attr("f_locals"));
    }
    if (is_user_frame(frame.attr("f_globals"))) {
      // Arrays made by the compiled constructor have no __init__ frame to read.
      if (description.empty()) description = allocating_array_description();
      // The tag combines the array description with the file, the line now executing and the
      // function name of the first user frame. The walk stops here, so callers further out do not
      // appear.
      return rz::format_alloc_tag(description, text_of(code.attr("co_filename")),
                                  frame.attr("f_lineno").cast<int64_t>(), name);
    }
    frame = frame.attr("f_back");
  }
  return "(python)";
}

// The configuration module ruzu.config, whose settings are read at every call.
py::object config_module() { return py::module_::import("ruzu._src.context").attr("config"); }

// Copies the Python settings into the native flags. Native code sees a change made in Python after
// the next call that runs this, so the entry points here that depend on a setting call it first.
// Both attributes are read without a fallback, and a missing one raises.
void sync_config() {
  const py::object config = config_module();
  rz::config::track_memory = py::bool_(config.attr("track_memory"));
  rz::config::verify_cuda = py::bool_(config.attr("verify_cuda"));
}

// ---- 2. Device and device lookup ----

py::object context_of(const rz::Device& d) {
  // A null context is reported as None rather than as the integer 0, so Python code can test for
  // it with "is None".
  const void* context = d.context();
  if (context == nullptr) return py::none();
  return py::int_(reinterpret_cast<uintptr_t>(context));
}

// Turns what Python callers pass as a native pointer into an address. None is null, an integer is
// taken as the address itself, and anything else goes through ctypes.cast, which accepts ctypes
// pointers and function objects and raises for values it can't convert.
void* address_of(const py::object& value) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<py::int_>(value)) return reinterpret_cast<void*>(value.cast<uintptr_t>());
  const py::module_ ctypes = py::module_::import("ctypes");
  const py::object address = ctypes.attr("cast")(value, ctypes.attr("c_void_p")).attr("value");
  // ctypes reports the value of a null c_void_p as None, not 0, so that case needs its own test
  // before the cast to an integer.
  return address.is_none() ? nullptr : reinterpret_cast<void*>(address.cast<uintptr_t>());
}

// Each argument as a 64-bit word: its integer value in two's complement.
std::vector<uint64_t> host_call_words(const py::args& args) {
  // Masking with 64 one bits makes the cast below work for negative and oversized integers. -1
  // becomes 18446744073709551615, and 2**64 + 5 becomes 5.
  const py::int_ mask(py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL)));
  std::vector<uint64_t> words;
  for (const py::handle a : args) {
    // PyNumber_Index accepts integers and objects with __index__, such as NumPy integer scalars. A
    // float is refused with a TypeError rather than being silently truncated.
    const py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(a.ptr()));
    if (!value) throw py::error_already_set();
    words.push_back((value & mask).cast<uint64_t>());
  }
  return words;
}

// `with device.context_guard:` makes a CUDA device's context current for the block.
struct DeviceContextGuard {
  // A plain pointer that owns nothing; it stays good because Device objects are not deleted from
  // Python. active is empty until __enter__ creates the native guard, so merely reading
  // device.context_guard switches no context.
  const rz::Device* device;
  std::shared_ptr<rz::ContextGuard> active;
};

// Registers the Device class and the guard its context_guard property returns. The guard's
// __exit__ drops the native guard at once, without waiting for the Python object to be collected,
// and returns None, so an exception raised in the block carries on.
void bind_device_class(py::module_& m) {
  py::class_<DeviceContextGuard>(m, "ContextGuard")
      .def("__enter__",
           [](DeviceContextGuard& g) { g.active = std::make_shared<rz::ContextGuard>(*g.device); })
      .def("__exit__", [](DeviceContextGuard& g, py::args) { g.active.reset(); });
  // Devices live as long as the runtime; Python holds references only.
  py::class_<rz::Device, std::unique_ptr<rz::Device, py::nodelete>>(m, "Device")
      .def_property_readonly("alias", &rz::Device::alias)
      .def_property_readonly("name", &rz::Device::name)
      .def_property_readonly("is_cpu", &rz::Device::is_cpu)
      .def_property_readonly("is_metal", &rz::Device::is_metal)
      .def_property_readonly("is_cuda", &rz::Device::is_cuda)
      .def_property_readonly("metal_ordinal",
                             [](const rz::Device& d) -> py::object {
                               // metal_ordinal is None for a device of another kind, so it can't
                               // be mistaken for ordinal 0.
                               if (!d.is_metal()) return py::none();
                               return py::int_(d.metal_ordinal());
                             })
      .def_property_readonly("ordinal", &rz::Device::ordinal)
      .def_property_readonly("is_primary", &rz::Device::is_primary)
      .def_property_readonly("arch", &rz::Device::arch)
      .def_property_readonly("is_uva", &rz::Device::is_uva)
      .def_property_readonly("is_mempool_supported", &rz::Device::is_mempool_supported)
      .def_property_readonly("is_mempool_enabled", &rz::Device::is_mempool_enabled)
      .def_property_readonly("is_ipc_supported", &rz::Device::is_ipc_supported)
      .def_property_readonly("pci_bus_id", &rz::Device::pci_bus_id)
      .def_property_readonly("sm_count", &rz::Device::sm_count)
      .def_property_readonly("context", &context_of)
      .def_property_readonly("has_context", &rz::Device::has_context)
      .def_property_readonly("is_capturing", &rz::Device::is_capturing)
      .def_property_readonly("total_memory", &rz::Device::total_memory)
      .def_property_readonly("free_memory", &rz::Device::free_memory)
      .def_property_readonly("stream", &rz::Device::stream)
      .def(
          "set_stream",
          [](rz::Device& d, std::shared_ptr<rz::Stream> stream, bool sync) {
            // The method synchronises by default, whereas the module-level set_stream below
            // defaults to sync=False. Code moved from one to the other should state the argument.
            d.set_stream(std::move(stream), sync);
          },
          py::arg("stream"), py::arg("sync") = true)
      .def(
          "metal_record_host_call",
          [](const rz::Device& d, const py::object& fn, const py::args& args) {
            // The words stay in a named vector so that the storage lives until the native call
            // returns. fn may be an integer address or a ctypes function, as address_of allows,
            // and the remaining positional arguments become one word each, in order.
            const std::vector<uint64_t> words = host_call_words(args);
            return d.metal_record_host_call(address_of(fn), words);
          },
          py::arg("fn"))
      .def_property_readonly("context_guard",
                             [](const rz::Device& d) {
                               // Each read of the property returns a fresh guard that is not yet
                               // active. It stores the address of the device itself, not of a
                               // copy.
                               return DeviceContextGuard{&d, nullptr};
                             })
      .def("synchronize", &rz::Device::synchronize)
      .def("__str__", &rz::Device::alias)
      .def("__repr__", [](const rz::Device& d) { return "'" + d.alias() + "'"; })
      .def("__hash__", [](const rz::Device& d) { return std::hash<const void*>()(&d); })
      .def("__eq__", [](const rz::Device& d, const py::object& other) {
        // Equality has two forms: a string is compared with the alias, and another Device by
        // address, so two Device objects match only if they are the same one. Any other operand
        // gives False.
        if (py::isinstance<py::str>(other)) return d.alias() == other.cast<std::string>();
        if (py::isinstance<rz::Device>(other)) return &d == &other.cast<const rz::Device&>();
        return false;
      });
}

// Registers the functions that find, select and wait for devices. Those that return a device use
// the reference policy, because the runtime keeps ownership and Python must not copy or delete it.
void bind_device_lookup(py::module_& m) {
  // With no argument, ident is None and resolve_device falls through to rz::get_device(), so this
  // also answers which device is current.
  m.def(
      "get_device", [](py::object ident) -> const rz::Device& { return resolve_device(ident); },
      py::arg("ident") = py::none(), py::return_value_policy::reference);
  m.def("get_devices", &rz::get_devices, py::return_value_policy::reference);
  m.def("get_preferred_device", &rz::get_preferred_device, py::return_value_policy::reference);
  m.def(
      "set_device",
      [](py::object ident) { rz::runtime().set_default_device(resolve_device(ident)); },
      py::arg("ident"));
  // The interpreter lock is released for the whole wait, so other Python threads can run. While it
  // is released, log_to_interpreter on this thread writes to the standard streams.
  // synchronize_device below keeps the lock, as its lambda handles a Python object.
  m.def("synchronize", &rz::synchronize, py::call_guard<py::gil_scoped_release>());
  m.def(
      "synchronize_device", [](py::object device) { resolve_device(device).synchronize(); },
      py::arg("device") = py::none());
  m.def("_startup_report", [] { return rz::runtime().greeting(); });
  // A context of None reaches the runtime as a null pointer. Otherwise address_of converts it, so
  // both an integer handle and a ctypes pointer will do.
  m.def(
      "map_cuda_device",
      [](const std::string& alias, py::object context) -> const rz::Device& {
        return rz::runtime().map_cuda_device(alias, address_of(context));
      },
      py::arg("alias"), py::arg("context") = py::none(), py::return_value_policy::reference);
  m.def(
      "unmap_cuda_device", [](const std::string& alias) { rz::runtime().unmap_cuda_device(alias); },
      py::arg("alias"));

  py::class_<rz::ScopedDevice>(m, "ScopedDevice")
      .def(py::init([](py::object device) { return new rz::ScopedDevice(resolve_device(device)); }),
           py::arg("device"))
      .def(
          "__enter__", [](rz::ScopedDevice& s) -> const rz::Device& { return s.device(); },
          py::return_value_policy::reference)
      .def("__exit__", [](rz::ScopedDevice&, py::args) {});
}

// ---- 3. streams and events ----

const rz::Device* optional_device(const py::object& device) {
  // Keeps None apart from a real device by passing null, where resolve_device would turn None into
  // the current device. Use it when the native function should see that no device was named.
  return device.is_none() ? nullptr : &resolve_device(device);
}

// None becomes a null pointer and leaves the choice to the callee. An object that is not an Event
// makes the cast throw.
std::shared_ptr<rz::Event> optional_event(const py::object& event) {
  return event.is_none() ? nullptr : event.cast<std::shared_ptr<rz::Event>>();
}

void bind_event(py::module_& m) {
  // Events are held by shared_ptr, so Python and the native streams can share one event, and it
  // lives until the last holder lets go.
  py::class_<rz::Event, std::shared_ptr<rz::Event>> event(m, "Event");
  // pybind11 passes the class to the getter of a static property, which is why each lambda takes
  // an argument it does not use.
  py::class_<rz::Event::Flags>(event, "Flags")
      .def_property_readonly_static("DEFAULT", [](py::object) { return 0x0; })
      .def_property_readonly_static("DISABLE_TIMING", [](py::object) { return 0x2; })
      .def_property_readonly_static("INTERPROCESS", [](py::object) { return 0x4; });
  event
      .def(py::init(
               [](py::object device, py::object cuda_event, bool enable_timing, bool interprocess) {
                 // cuda_event lets a caller wrap an existing handle. Left as None, it arrives as a
                 // null pointer.
                 return std::make_shared<rz::Event>(resolve_device(device), address_of(cuda_event),
                                                    enable_timing, interprocess);
               }),
           py::arg("device") = py::none(), py::arg("cuda_event") = py::none(),
           py::arg("enable_timing") = false, py::arg("interprocess") = false)
      .def_property_readonly("device", &rz::Event::device, py::return_value_policy::reference)
      .def_property_readonly(
          "cuda_event",
          [](const rz::Event& e) { return reinterpret_cast<uintptr_t>(e.cuda_event()); })
      .def_property("owner", &rz::Event::owner, &rz::Event::set_owner)
      .def_property_readonly("is_complete", &rz::Event::is_complete)
      .def_property_readonly("ipc_handle", [](const rz::Event& e) {
        // The handle is binary and may contain zero bytes, so the length is passed explicitly.
        // Built from a C string, the bytes object would end at the first zero.
        const std::array<char, 64> handle = e.ipc_handle();
        return py::bytes(handle.data(), handle.size());
      });
}

void bind_stream(py::module_& m) {
  py::class_<rz::Stream, std::shared_ptr<rz::Stream>>(m, "Stream")
      .def(py::init([](py::object device, py::object priority) {
             // Until the runtime exists, an alias or None can't be accepted, because resolving
             // either means a device lookup. A Device object needs none, which lets streams be
             // created while initialisation is still under way.
             if (rz::runtime_if_created() == nullptr && !py::isinstance<rz::Device>(device)) {
               throw rz::RuntimeFailure(
                   "A Device object is required when creating a stream before or during Ruzu "
                   "initialization");
             }
             const rz::Device& d = resolve_device(device);
             // The device is checked before the priority, so a call that is wrong in both respects
             // reports the device.
             if (!d.is_cuda()) d.raise_not_cuda();
             // bool is a subclass of int in Python, so True would pass the integer test and become
             // priority 1. It is refused by name here.
             if (!py::isinstance<py::int_>(priority) || py::isinstance<py::bool_>(priority)) {
               throw rz::WrongType("Stream priority must be an integer.");
             }
             // The cast is to 32 bits; an integer outside that range throws instead of wrapping.
             return std::make_shared<rz::Stream>(d, priority.cast<int32_t>());
           }),
           py::arg("device") = py::none(), py::arg("priority") = 0)
      .def_property_readonly("device", &rz::Stream::device, py::return_value_policy::reference)
      .def_property_readonly(
          "cuda_stream",
          [](const rz::Stream& s) { return reinterpret_cast<uintptr_t>(s.cuda_stream()); })
      .def_property_readonly("owner", &rz::Stream::owner)
      .def_property_readonly("is_complete", &rz::Stream::is_complete)
      .def_property_readonly("is_capturing", &rz::Stream::is_capturing)
      .def_property_readonly("is_blocking", &rz::Stream::is_blocking)
      .def_property_readonly("priority", &rz::Stream::priority)
      .def(
          "record_event",
          [](rz::Stream& s, py::object event, bool external) {
            // The event is returned to the caller, so record_event() with no argument hands back
            // an event that can then be passed to wait_event.
            return s.record_event(optional_event(event), external);
          },
          py::arg("event") = py::none(), py::arg("external") = false)
      .def("wait_event", &rz::Stream::wait_event, py::arg("event"), py::arg("external") = false)
      .def(
          "wait_stream",
          [](rz::Stream& s, const rz::Stream& other, py::object event, bool external) {
            s.wait_stream(other, optional_event(event), external);
          },
          py::arg("other_stream"), py::arg("event") = py::none(), py::arg("external") = false);
}

void bind_stream_functions(py::module_& m) {
  // Here None does mean the current device, because resolve_device is used. set_stream below
  // passes null instead and leaves the choice to the native function.
  m.def(
      "get_stream", [](py::object device) { return rz::get_stream(&resolve_device(device)); },
      py::arg("device") = py::none());
  m.def(
      "set_stream",
      [](std::shared_ptr<rz::Stream> stream, py::object device, bool sync) {
        rz::set_stream(std::move(stream), optional_device(device), sync);
      },
      py::arg("stream"), py::arg("device") = py::none(), py::arg("sync") = false);
  m.def(
      "record_event",
      [](py::object event, bool external) {
        return rz::record_event(optional_event(event), external);
      },
      py::arg("event") = py::none(), py::arg("external") = false);
  m.def("wait_event", &rz::wait_event, py::arg("event"), py::arg("external") = false);
  m.def(
      "wait_stream",
      [](const rz::Stream& other, py::object event, bool external) {
        rz::wait_stream(other, optional_event(event), external);
      },
      py::arg("other_stream"), py::arg("event") = py::none(), py::arg("external") = false);
  m.def("get_event_elapsed_time", &rz::get_event_elapsed_time, py::arg("start_event"),
        py::arg("end_event"), py::arg("synchronize") = true);
  m.def(
      "set_mempool_access_enabled",
      [](py::object target, py::object peer, py::object enable) {
        // The settings are copied before init, so that a runtime started by this call sees the
        // values now in the configuration module.
        sync_config();
        rz::init();
        // The devices are resolved in separate statements because C++ does not fix the order in
        // which call arguments are evaluated. If both are invalid, the error reliably names the
        // target.
        const rz::Device& t = resolve_device(target);
        const rz::Device& p = resolve_device(peer);
        rz::set_mempool_access_enabled(t, p, truth_of(enable));
      },
      py::arg("target_device"), py::arg("peer_device"), py::arg("enable"));
  m.def(
      "is_peer_access_supported",
      [](py::object target, py::object peer) {
        return rz::is_peer_access_supported(resolve_device(target), resolve_device(peer));
      },
      py::arg("target_device"), py::arg("peer_device"));
  m.def(
      "event_from_ipc_handle",
      [](const py::bytes& handle, py::object device) {
        const std::string bytes = handle;
        // The buffer starts zeroed and the copy is bounded by the shorter length. A 40-byte handle
        // leaves the last 24 bytes zero, and a 70-byte one loses its last 6. Event.ipc_handle
        // yields exactly 64, so its result passes through unchanged.
        std::array<char, 64> raw{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
        return rz::event_from_ipc_handle(raw, &resolve_device(device));
      },
      py::arg("handle"), py::arg("device") = py::none());
}

// ---- 4. memory pools, peer access and custom allocators ----

// A Python object with allocate(size_in_bytes) -> int and deallocate(ptr, size_in_bytes).
class PythonAllocator final : public rz::Allocator {
 public:
  // Takes over one reference as a raw pointer instead of storing a py::object. The destructor of a
  // py::object member would drop the reference unconditionally, even with the interpreter gone or
  // the lock not held.
  explicit PythonAllocator(py::object allocator) : allocator_(allocator.release().ptr()) {}
  ~PythonAllocator() override {
    // Kept past interpreter shutdown, when it can no longer be released.
    if (interpreter_usable()) {
      // The last shared_ptr to this allocator may be dropped by native code on a thread without
      // the lock, and changing a reference count requires it.
      py::gil_scoped_acquire gil;
      Py_DECREF(allocator_);
    }
  }
  void* allocate(size_t size_in_bytes) override {
    // Native code may allocate while the lock is released, so it is taken here. Acquiring it is
    // harmless when this thread already holds it.
    py::gil_scoped_acquire gil;
    // The Python method must return an integer address. None or another type makes the cast throw,
    // and the exception passes to whoever asked for the memory.
    const auto ptr = py::handle(allocator_).attr("allocate")(size_in_bytes).cast<uintptr_t>();
    // Done while the lock is still held, because python_alloc_tag returns an empty tag on a thread
    // without it.
    rz::set_alloc_tag_if_tracking(reinterpret_cast<void*>(ptr));
    return reinterpret_cast<void*>(ptr);
  }
  void deallocate(void* ptr, size_t size_in_bytes) override {
    py::gil_scoped_acquire gil;
    // The address goes back as the same integer that allocate returned, along with the size, so a
    // Python allocator can key its own bookkeeping on either.
    py::handle(allocator_).attr("deallocate")(reinterpret_cast<uintptr_t>(ptr), size_in_bytes);
  }

 private:
  // An owned reference, given up in the destructor unless the interpreter is shutting down.
  PyObject* allocator_;
};

// None (the device's own allocator) or an object of the Allocator protocol.
std::shared_ptr<rz::Allocator> validated_allocator(const py::object& allocator) {
  if (allocator.is_none()) return nullptr;
  // Checks that the attribute exists and can be called, not its signature. A method with the wrong
  // parameters is accepted here and raises when memory is first requested or released.
  const auto callable = [&](const char* name) {
    return py::hasattr(allocator, name) && PyCallable_Check(allocator.attr(name).ptr()) != 0;
  };
  if (!callable("allocate") || !callable("deallocate")) {
    throw rz::WrongType(
        "allocator must implement the Allocator protocol (allocate(size_in_bytes) -> int, "
        "deallocate(ptr, size_in_bytes) -> None), got " +
        py::repr(py::type::of(allocator)).cast<std::string>());
  }
  // The wrapper holds its own reference to the Python object, so the caller may drop theirs
  // straight after installing it.
  return std::make_shared<PythonAllocator>(allocator);
}

void bind_memory_pools(py::module_& m) {
  // Registers one query that takes a device. The native function pointer is copied into the inner
  // lambda, which outlives this function, while m is captured by reference and used only during
  // the registration itself. The device argument has no default, but an explicit None still means
  // the current device.
  const auto per_device = [&m](const char* name, auto query) {
    m.def(
        name, [query](py::object device) { return query(resolve_device(device)); },
        py::arg("device"));
  };
  per_device("is_mempool_supported", &rz::is_mempool_supported);
  per_device("is_mempool_enabled", &rz::is_mempool_enabled);
  per_device("get_mempool_release_threshold", &rz::get_mempool_release_threshold);
  per_device("get_mempool_used_mem_current", &rz::get_mempool_used_mem_current);
  per_device("get_mempool_used_mem_high", &rz::get_mempool_used_mem_high);
  m.def(
      "set_mempool_enabled",
      [](py::object device, py::object enable) {
        rz::set_mempool_enabled(resolve_device(device), truth_of(enable));
      },
      py::arg("device"), py::arg("enable"));
  // The threshold is an unsigned 64-bit value, so pybind11 rejects a negative number with a
  // TypeError before the lambda runs.
  m.def(
      "set_mempool_release_threshold",
      [](py::object device, uint64_t threshold) {
        rz::set_mempool_release_threshold(resolve_device(device), threshold);
      },
      py::arg("device"), py::arg("threshold"));
  // The same for queries about an ordered pair. Target comes first and peer second, and swapping
  // them asks a different question.
  const auto per_pair = [&m](const char* name, auto query) {
    m.def(
        name,
        [query](py::object target, py::object peer) {
          return query(resolve_device(target), resolve_device(peer));
        },
        py::arg("target_device"), py::arg("peer_device"));
  };
  per_pair("is_peer_access_enabled", &rz::is_peer_access_enabled);
  per_pair("is_mempool_access_supported", &rz::is_mempool_access_supported);
  per_pair("is_mempool_access_enabled", &rz::is_mempool_access_enabled);
  m.def(
      "set_peer_access_enabled",
      [](py::object target, py::object peer, py::object enable) {
        rz::set_peer_access_enabled(resolve_device(target), resolve_device(peer), truth_of(enable));
      },
      py::arg("target_device"), py::arg("peer_device"), py::arg("enable"));
  m.def(
      "set_device_allocator",
      [](py::object device, py::object allocator) {
        // The device is resolved first, so an unknown device is reported before the allocator is
        // examined. None as allocator goes on as a null pointer and restores the device's own.
        const rz::Device& d = resolve_device(device);
        rz::set_device_allocator(d, validated_allocator(allocator));
      },
      py::arg("device"), py::arg("allocator"));
  m.def(
      "set_cuda_allocator",
      [](py::object allocator) {
        // No device is resolved here, so the runtime is started explicitly. Since this precedes
        // the validation, an unsuitable allocator raises with the runtime already initialised.
        rz::init();
        rz::set_cuda_allocator(validated_allocator(allocator));
      },
      py::arg("allocator"));
}

// ---- 5. registered OpenGL buffers ----

rz::Dims dims_of(const py::object& shape) {
  // Accepts one integer or an iterable of them: 5 gives one dimension, (2, 3) gives two. The
  // extents are 32-bit here, so a larger number throws in the cast.
  std::vector<int32_t> extents;
  if (py::isinstance<py::int_>(shape)) {
    extents.push_back(shape.cast<int32_t>());
  } else {
    for (const py::handle d : shape) extents.push_back(d.cast<int32_t>());
  }
  // Both ends are checked before Dims::from reads the buffer: an empty tuple and a shape of more
  // than ARRAY_MAX_DIMS entries are refused. The extents themselves are not tested.
  if (extents.empty() || extents.size() > rz::ARRAY_MAX_DIMS) {
    throw rz::InvalidValue("Arrays have one to four dimensions, got shape " + text_of(shape));
  }
  return rz::Dims::from(extents.data(), static_cast<int>(extents.size()));
}

// The dtype as the creation functions resolve it, through a probe of no elements.
const rz::DType& dtype_of(const py::object& dtype) {
  // Creating a zero-length CPU array applies the same dtype rules as ordinary array creation,
  // without repeating them here, and an unsuitable dtype raises the same error.
  const py::object probe = py::module_::import("ruzu._src.context").attr("empty")(0, dtype, "cpu");
  // The entry is looked up again by name because the function returns a reference and the probe is
  // destroyed on return. A reference into the probe's own array would not outlive it.
  return *rz::find_dtype(probe.cast<const rz::array_base&>().dtype().name);
}

void bind_registered_gl_buffer(py::module_& m) {
  py::class_<rz::RegisteredGLBuffer>(m, "RegisteredGLBuffer")
      .def_readonly_static("NONE", &rz::RegisteredGLBuffer::NONE)
      .def_readonly_static("READ_ONLY", &rz::RegisteredGLBuffer::READ_ONLY)
      .def_readonly_static("WRITE_DISCARD", &rz::RegisteredGLBuffer::WRITE_DISCARD)
      .def(py::init(
               [](uint32_t gl_buffer_id, py::object device, uint32_t flags, bool fallback_to_copy) {
                 // The class uses pybind11's default unique_ptr holder, which takes ownership of
                 // this pointer and deletes the registration when the Python object goes away.
                 return new rz::RegisteredGLBuffer(gl_buffer_id, &resolve_device(device), flags,
                                                   fallback_to_copy);
               }),
           py::arg("gl_buffer_id"), py::arg("device") = py::none(),
           py::arg("flags") = rz::RegisteredGLBuffer::NONE, py::arg("fallback_to_copy") = true)
      .def_property_readonly("gl_buffer_id", &rz::RegisteredGLBuffer::gl_buffer_id)
      .def_property_readonly("device", &rz::RegisteredGLBuffer::device,
                             py::return_value_policy::reference)
      .def_property_readonly("flags", &rz::RegisteredGLBuffer::flags)
      .def_property_readonly("fallback_to_copy", &rz::RegisteredGLBuffer::fallback_to_copy)
      .def(
          "map",
          [](rz::RegisteredGLBuffer& b, py::object dtype, py::object shape) -> py::object {
            // The dtype and the shape are converted before map is entered, so an error in either
            // leaves the buffer unmapped.
            std::optional<rz::array_base> a = b.map(dtype_of(dtype), dims_of(shape));
            // An empty optional becomes None, so callers must test the result before using it as
            // an array.
            if (!a) return py::none();
            return py::cast(*a);
          },
          py::arg("dtype"), py::arg("shape"))
      .def("unmap", &rz::RegisteredGLBuffer::unmap);
}

// ---- 6. the runtime object ----

py::object version_pair(const std::optional<rz::Version>& v) {
  // An unknown version becomes None and a known one a tuple, so 12.4 is (12, 4). Tuples compare
  // number by number in Python, which puts (12, 10) after (12, 4), as text would not.
  if (!v) return py::none();
  return py::make_tuple(v->first, v->second);
}

void bind_runtime(py::module_& m) {
  py::class_<rz::NativeLibrary>(m, "NativeLibrary");
  // The nodelete holder means that dropping the last Python reference leaves the runtime running.
  // get_device ignores the instance it is called on and goes through resolve_device, just like the
  // module function.
  py::class_<rz::Runtime, std::unique_ptr<rz::Runtime, py::nodelete>>(m, "Runtime")
      .def(
          "get_device",
          [](rz::Runtime&, py::object ident) -> const rz::Device& { return resolve_device(ident); },
          py::arg("ident") = py::none(), py::return_value_policy::reference)
      .def(
          "set_default_device",
          [](rz::Runtime& rt, py::object ident) { rt.set_default_device(resolve_device(ident)); },
          py::arg("ident"))
      .def(
          "device_for_host_pointer",
          [](const rz::Runtime& rt, uintptr_t ptr) -> const rz::Device& {
            // Python passes the host pointer as an integer; it is used as an address to look up,
            // and nothing is read through it here.
            return rt.device_for_host_pointer(reinterpret_cast<const void*>(ptr));
          },
          py::arg("ptr"), py::return_value_policy::reference)
      .def("get_current_cuda_device", &rz::Runtime::get_current_cuda_device,
           py::return_value_policy::reference)
      .def(
          "rename_device",
          [](rz::Runtime& rt, const rz::Device& device, const std::string& alias)
              -> const rz::Device& { return rt.rename_device(device, alias); },
          py::arg("device"), py::arg("alias"), py::return_value_policy::reference)
      .def(
          "map_cuda_device",
          [](rz::Runtime& rt, const std::string& alias, py::object context) -> const rz::Device& {
            return rt.map_cuda_device(alias, address_of(context));
          },
          py::arg("alias"), py::arg("context") = py::none(), py::return_value_policy::reference)
      .def("unmap_cuda_device", &rz::Runtime::unmap_cuda_device, py::arg("alias"))
      .def(
          "verify_cuda_device",
          [](rz::Runtime& rt, py::object device) {
            // The verify_cuda flag is refreshed first, so that a change made in Python since
            // initialisation applies to this check.
            sync_config();
            rt.verify_cuda_device(resolve_device(device).alias());
          },
          py::arg("device") = py::none())
      .def_static("load_dll", &rz::Runtime::load_dll, py::arg("dll_path"))
      .def("get_error_string", &rz::Runtime::get_error_string)
      .def("get_ruzu_version", &rz::Runtime::get_ruzu_version)
      .def("get_ruzu_clang_version", &rz::Runtime::get_ruzu_clang_version)
      .def("get_llvm_version", &rz::Runtime::get_llvm_version)
      .def("get_nanovdb_version", &rz::Runtime::get_nanovdb_version)
      .def("get_host_compiler_version", &rz::Runtime::get_host_compiler_version)
      .def("get_libmathdx_version", &rz::Runtime::get_libmathdx_version)
      .def("get_nvrtc_version",
           [](const rz::Runtime& rt) { return version_pair(rt.get_nvrtc_version()); })
      .def_property_readonly("clang_sanitizer", &rz::Runtime::clang_sanitizer)
      .def("_get_or_create_pch_dir", &rz::Runtime::get_or_create_pch_dir)
      .def("get_nvrtc_pch_dir", &rz::Runtime::get_nvrtc_pch_dir)
      .def("get_clang_pch_dir", &rz::Runtime::get_clang_pch_dir)
      .def_property_readonly("llvm", [](const rz::Runtime&) { return py::none(); })
      .def_property_readonly("is_cuda_enabled", &rz::Runtime::is_cuda_enabled)
      .def_property_readonly("is_cuda_compatibility_enabled",
                             &rz::Runtime::is_cuda_compatibility_enabled)
      .def_property_readonly(
          "toolkit_version",
          [](const rz::Runtime& rt) { return version_pair(rt.toolkit_version()); })
      .def_property_readonly(
          "driver_version", [](const rz::Runtime& rt) { return version_pair(rt.driver_version()); })
      .def_property_readonly("cpu_device", &rz::Runtime::cpu_device,
                             py::return_value_policy::reference)
      .def_property_readonly("default_device", &rz::Runtime::default_device,
                             py::return_value_policy::reference)
      .def_property_readonly("metal_devices", &rz::Runtime::metal_devices,
                             py::return_value_policy::reference)
      .def_property_readonly("cuda_devices", &rz::Runtime::cuda_devices,
                             py::return_value_policy::reference)
      .def_property_readonly("cuda_mempool_access_enabled",
                             &rz::Runtime::cuda_mempool_access_enabled);

  // `runtime` is None until `init` has created the runtime.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    // Python calls a module's __getattr__ only after ordinary lookup has failed. A real module
    // attribute called runtime would therefore hide this function, and each other missing name
    // must still raise AttributeError for hasattr and imports to behave.
    if (name != "runtime") throw py::attribute_error("module has no attribute '" + name + "'");
    rz::Runtime* rt = rz::runtime_if_created();
    // Reading the attribute does not start the runtime. The value is not stored in the module
    // either, so a later read sees the runtime once it exists, while a name bound earlier by "from
    // ... import runtime" stays None.
    if (rt == nullptr) return py::none();
    return py::cast(rt, py::return_value_policy::reference);
  });
}

// ---- 7. initialisation, versions and reports ----

// The report's view of the interpreter and its optional packages.
rz::HostSoftware host_software() {
  rz::HostSoftware host;
  // NumPy is required: if its import fails, the error ends the report. The packages in the loop
  // below may be absent.
  host.numpy = text_of(py::module_::import("numpy").attr("__version__"));
  const py::module_ metadata = py::module_::import("importlib.metadata");
  for (const char* name : {"torch", "jax", "jaxlib"}) {
    try {
      // The version comes from the installed package's metadata, so torch and jax are not imported
      // just to be listed.
      host.optional_packages.emplace_back(name, text_of(metadata.attr("version")(name)));
    } catch (py::error_already_set& e) {
      // A package that is not installed is simply left out of the list. Any other failure, such as
      // broken metadata, is thrown on.
      if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    }
  }
  host.python = text_of(py::module_::import("sys").attr("version"));
  host.platform = text_of(py::module_::import("platform").attr("platform")());
  return host;
}

// Converts through JSON text, so objects become dicts, arrays become lists and null becomes None.
// The ordered JSON type writes keys in insertion order and Python dicts keep it, so the result
// reads in the same order as the report.
py::object python_value(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(value.dump());
}

void bind_config(py::module_& m) {
  py::module_ config = m.def_submodule("config", "Settings of the Ruzu kernel runtime.");
  // These defaults must exist before the first sync_config, which reads both settings by name.
  config.attr("track_memory") = false;
  config.attr("verify_cuda") = false;
  config.attr("version") = rz::kRuntimeVersion;
  config.attr("_git_commit_hash") = py::none();
}

void bind_reports(py::module_& m) {
  m.def(
      "init",
      [] {
        // The settings are copied before the runtime starts, so values that a program sets between
        // import and init take effect.
        sync_config();
        rz::init();
      },
      "Initialize the Ruzu runtime. This function must be called before any other API call. If "
      "an error occurs an exception will be raised.");
  m.def("_stop_global_alloc_tracking", &rz::stop_global_alloc_tracking,
        "Disable tracking on interpreter shutdown.");
  m.def("alloc_tracker_report_text", &rz::alloc_tracker_report_text, py::arg("sort_order"),
        py::arg("max_items"),
        "Return an allocation tracker report from the native caller-owned buffer API.\n\n"
        "    The native API returns the required byte count excluding the null terminator.\n"
        "    ");
  m.def(
      "print_memory_report",
      [](py::object file, py::object sort, int32_t max_items) {
        // A sort that is not a string can't be cast, so it is replaced by an empty text, and its
        // repr is passed along separately. For sort=5 the check below receives "5" as the form to
        // show in its message.
        const std::string sort_text = py::isinstance<py::str>(sort) ? text_of(sort) : "";
        // Called for its check alone and its result is dropped. An unknown sort order is thus
        // refused before the settings are copied or a report is built.
        rz::memory_report_sort_order(py::isinstance<py::str>(sort) ? sort_text : "",
                                     py::repr(sort).cast<std::string>());
        sync_config();
        const std::string text = rz::memory_report(sort_text, max_items);
        // An empty report prints nothing at all, and the output stream is not looked up.
        if (text.empty()) return;
        // None, or any other false value, selects sys.stdout as it is at the time of the call. The
        // print below has an empty end, so it adds no newline to the text.
        const py::object out = py::bool_(file) ? file : py::module_::import("sys").attr("stdout");
        py::print(text, py::arg("end") = "", py::arg("file") = out);
      },
      py::arg("file") = py::none(), py::arg("sort") = "size", py::arg("max_items") = 10,
      "Print a report of all currently tracked memory allocations.\n\n"
      "    Requires :attr:`ruzu.config.track_memory` to be ``True`` (set before\n"
      "    :func:`ruzu.init`), or an active :class:`~ruzu.ScopedMemoryTracker`.\n"
      "    Concurrent calls produce serialized snapshots of the global tracker\n"
      "    state.\n\n"
      "    Args:\n"
      "        file: File object to write to (defaults to ``sys.stdout``).\n"
      "        sort: Sort order for live allocations: ``\"size\"`` (default, largest\n"
      "            first) or ``\"chronological\"`` (oldest first).\n"
      "        max_items: Maximum number of individual allocations shown per\n"
      "            category (default ``10``).\n\n"
      "    Raises:\n"
      "        ValueError: If ``sort`` is not ``\"size\"`` or ``\"chronological\"``.\n"
      "        RuntimeError: If allocation tracking is not active.\n"
      "    ");
  m.def("get_ruzu_version", &rz::get_ruzu_version);
  m.def("get_ruzu_clang_version", &rz::get_ruzu_clang_version);
  m.def("get_cuda_toolkit_version", [] { return version_pair(rz::get_cuda_toolkit_version()); });
  m.def("get_cuda_driver_version", [] { return version_pair(rz::get_cuda_driver_version()); });
  m.def("get_llvm_version", &rz::get_llvm_version);
  // The CPU compilation target's identity (this program carries no CPU compiler).
  m.def(
      "_uses_march_native", [](std::string_view flags) { return rz::uses_march_native(flags); },
      py::arg("flags"));
  // The C++ set is converted and then frozen, so the caller gets a hashable value that can't be
  // altered.
  m.def("_get_cpu_feature_set", [] { return py::frozenset(py::cast(rz::get_cpu_feature_set())); });
  m.def("_get_cpu_toolchain_version", &rz::get_cpu_toolchain_version);
  m.def("_get_cpu_target_triple", &rz::get_cpu_target_triple);
  m.def(
      "_get_cpu_target_hash",
      [](std::string_view resolved_flags) { return rz::get_cpu_target_hash(resolved_flags); },
      py::arg("resolved_flags"));
  m.def("_get_host_cpu_name", &rz::get_host_cpu_name);
  // Static-kernel mode's start-up decisions over ruzu.config.
  m.def("_static_kernels_requested", [] {
    // The setting has three states: None leaves the decision to the native function as nullopt,
    // while any other value is reduced to its truth and passed as an explicit yes or no.
    const py::object configured = py::module_::import("ruzu.config").attr("static_kernels");
    return rz::static_kernels_requested(
        configured.is_none() ? std::nullopt : std::optional<bool>(py::bool_(configured)));
  });
  m.def(
      "_find_static_kernel_library",
      [](const std::string& bin_path) -> py::object {
        const py::object configured =
            py::module_::import("ruzu.config").attr("static_kernel_library");
        std::optional<std::string> library;
        if (py::bool_(configured)) {
          // os.fspath lets the setting be a string or a pathlib path. A false setting, such as
          // None, leaves library unset.
          library = py::module_::import("os").attr("fspath")(configured).cast<std::string>();
        }
        const py::module_ os_path = py::module_::import("os.path");
        // The directory of the installed package, with symbolic links resolved. A package file at
        // /opt/lib/ruzu/__init__.py gives /opt/lib/ruzu.
        const std::string home = os_path
                                     .attr("realpath")(os_path.attr("dirname")(
                                         py::module_::import("ruzu").attr("__file__")))
                                     .cast<std::string>();
        const auto found = rz::find_static_kernel_library(bin_path, library, home);
        // Both branches are wrapped in py::object because the conditional operator needs one
        // common type, and str and none don't share one by themselves.
        return found ? py::object(py::str(*found)) : py::object(py::none());
      },
      py::arg("bin_path"));
  m.def("get_nanovdb_version", &rz::get_nanovdb_version);
  m.def("get_host_compiler_version", &rz::get_host_compiler_version);
  m.def("get_libmathdx_version", &rz::get_libmathdx_version);
  m.def("get_nvrtc_version", [] { return version_pair(rz::get_nvrtc_version()); });
  m.def(
      "print_diagnostics",
      [] {
        // Starts the runtime only if nothing has yet. The log level is raised to WARNING for this
        // block, which holds back informational start-up lines, and returns to its former value
        // when quiet goes out of scope.
        if (rz::runtime_if_created() == nullptr) {
          rz::ScopedLogLevel quiet(rz::LogLevel::WARNING);
          sync_config();
          rz::init();
        }
        // The printed text and the returned dictionary come from this one snapshot, so they can't
        // disagree.
        const nlohmann::ordered_json info = rz::diagnostics(host_software());
        py::print(rz::diagnostics_report(info));
        return python_value(info);
      },
      "Print a comprehensive snapshot of the Ruzu build and runtime environment.\n\n"
      "    Useful for debugging and for problem reports. Available since 1.12.0.\n\n"
      "    Returns:\n"
      "        A dictionary containing all reported information for programmatic access.\n"
      "    ");
}

}  // namespace

// The common entry for device arguments: None gives the current device, a Device is returned as it
// is, and a string is looked up by alias. Anything else, such as the integer 0, throws
// InvalidValue. The reference does not depend on the Python object passed in, as Python does not
// own devices.
const rz::Device& resolve_device(const py::object& device) {
  if (device.is_none()) return rz::get_device();
  if (py::isinstance<rz::Device>(device)) return device.cast<const rz::Device&>();
  if (py::isinstance<py::str>(device)) return rz::get_device(device.cast<std::string>());
  throw rz::InvalidValue("Invalid device identifier: " + text_of(device));
}

// Installs the log and tag hooks first, so that messages during registration already reach Python,
// then registers each group of bindings in the module.
void bind_devices(py::module_& m) {
  rz::set_log_sink(&log_to_interpreter);
  rz::set_alloc_tag_source(&python_alloc_tag);
  // Nothing may call into the interpreter once it is gone.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // Both hooks are cleared from atexit, which Python runs while the interpreter still works.
    // Native threads or destructors that log or allocate later then no longer enter the functions
    // above.
    rz::set_log_sink(nullptr);
    rz::set_alloc_tag_source(nullptr);
  }));
  // pybind11 looks up argument and return types when a function is called, not when it is
  // registered. Device methods may therefore mention Stream before bind_stream has run, as long as
  // each class is registered before its first use.
  bind_config(m);
  bind_device_class(m);
  bind_device_lookup(m);
  bind_event(m);
  bind_stream(m);
  bind_stream_functions(m);
  bind_memory_pools(m);
  bind_registered_gl_buffer(m);
  bind_runtime(m);
  bind_reports(m);
}

}  // namespace rz::python
