// ruzu._src.shader_archive_index: registry keys of GPU shader sources, the registry directories,
// the required-precompiled mode, registry statistics, GPU memory figures and pipeline archives.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "ruzu/metal_runtime.h"
#include "ruzu/primitives/shader_registry.h"

namespace py = pybind11;

namespace {

// The native library that exports the registry entry points, as a ctypes library object.
py::object native_library() {
  // dladdr maps the address of a function to the file of the loaded library that contains it.
  // Opening that same path through ctypes reaches the library already in the process, with its
  // existing state, and not a second copy.
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&rz_metal_load_library_ex), &info);
  return py::module_::import("ctypes").attr("CDLL")(info.dli_fname);
}

// Declares the argument and result types of the registry entry points, once per process. The
// two pipeline-archive entry points are optional.
py::object core(py::module_ m) {
  // Each function that calls core gets three things in order: a started runtime, the ctypes
  // library and, the first time, the declared signatures. The runtime check runs on each call,
  // even after the signatures are in place.
  const py::module_ context = py::module_::import("ruzu._src.context");
  if (context.attr("runtime").is_none()) py::module_::import("ruzu").attr("init")();
  // The object is created on first use and never deleted. Destroying a static Python reference at
  // process exit could touch an interpreter that has already shut down.
  static py::object* library = new py::object(native_library());
  py::object lib = *library;
  if (py::bool_(m.attr("_declared"))) return lib;
  const py::module_ ct = py::module_::import("ctypes");
  const py::object c_int = ct.attr("c_int");
  const py::object c_char_p = ct.attr("c_char_p");
  const py::object c_void_p = ct.attr("c_void_p");
  const py::object int_p = ct.attr("POINTER")(c_int);
  const py::object double_p = ct.attr("POINTER")(ct.attr("c_double"));
  const py::object uint64_p = ct.attr("POINTER")(ct.attr("c_uint64"));
  const auto declare = [&lib](const char* name, py::list args, py::object result) {
    // ctypes keeps a function object on the library after the first attribute access, so the types
    // set here also hold for later users of the same library object.
    py::object entry = lib.attr(name);
    entry.attr("argtypes") = args;
    entry.attr("restype") = result;
  };
  const py::object none = py::none();
  declare("rz_metal_set_library_path", py::list(py::make_tuple(c_char_p)), none);
  declare("rz_metal_get_library_path", py::list(), c_char_p);
  declare("rz_metal_set_require_precompiled", py::list(py::make_tuple(c_int)), none);
  // Without a declared result type ctypes assumes a C int, which would cut a 64-bit library
  // pointer short; hence c_void_p here and for rz_metal_load_library_file.
  declare("rz_metal_load_library_ex", py::list(py::make_tuple(c_int, c_char_p, c_char_p)),
          c_void_p);
  declare("rz_metal_load_library_file", py::list(py::make_tuple(c_int, c_char_p)), c_void_p);
  declare("rz_metal_library_stats",
          py::list(py::make_tuple(int_p, int_p, int_p, double_p, double_p)), none);
  declare("rz_metal_device_get_memory_info",
          py::list(py::make_tuple(c_int, uint64_p, uint64_p, uint64_p)), c_int);
  try {
    // ctypes raises AttributeError for a symbol the library does not export. If the first of the
    // two is absent, the second is not tried.
    declare("rz_metal_pipeline_archive_save", py::list(py::make_tuple(c_int, c_int)), c_int);
    declare("rz_metal_pipeline_archive_stats",
            py::list(py::make_tuple(c_int, int_p, double_p, uint64_p, c_char_p, c_int)), c_int);
  } catch (py::error_already_set& e) {
    // Only a missing symbol is tolerated; any other Python error still reaches the caller.
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  // Set last, so a declaration that fails part way leaves the flag false and the next call
  // declares everything again.
  m.attr("_declared") = true;
  return lib;
}

// Yields the raw bytes that library_key works on. Text is encoded strictly, so a lone surrogate
// raises rather than changing the key, and the same source gives one key whether passed as str,
// bytes or bytearray.
std::string text_bytes(const py::handle& source) {
  if (py::isinstance<py::str>(source)) {
    return py::bytes(source.attr("encode")("utf-8", "strict")).cast<std::string>();
  }
  if (py::isinstance<py::bytes>(source)) return source.cast<std::string>();
  if (PyByteArray_Check(source.ptr())) {
    // PyBytes_FromObject returns a new reference, so it is stolen here; borrowing it would leak
    // the copy.
    return py::reinterpret_steal<py::bytes>(PyBytes_FromObject(source.ptr())).cast<std::string>();
  }
  // Anything else lacks the byte-string operations the key is made of.
  const py::bytes line_feed("\n");
  // Splitting and joining on the same line feed gives back the same bytes, so this step serves as
  // a type check: a memoryview, for example, has no split and raises AttributeError.
  return py::bytes(line_feed.attr("join")(source.attr("split")(line_feed))).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(shader_archive_index, m) {
  m.doc() =
      "The registry of compiled GPU shader libraries.\n\n"
      "The native GPU runtime looks up every requested shader library as <dir>/<key>.metallib in\n"
      "its registry directories, where key = SHA-256 of the source without whole-line // "
      "comments,\n"
      "and compiles a source only when no such file exists (this runtime has no shader compiler,\n"
      "so a missing file is a failed request). Nothing in this module is required for that to\n"
      "work. The default registry directories are the bundle's ruzu-metallib folder on iOS and "
      "the\n"
      "directories named by RZ_METAL_LIBRARY_PATH elsewhere.\n\n"
      "    import ruzu._src.shader_archive_index as reg\n"
      "    reg.set_library_path(\"/path/to/bundle/ruzu-metallib\")\n"
      "    reg.require_precompiled(True)  # registry misses raise instead of compiling at run "
      "time\n"
      "    print(reg.stats())\n"
      "    # {'hits': 14, 'misses': 0, 'compiles': 0, 'load_ms': 6.1, 'compile_ms': 0.0}\n";
  // Must exist before any function below runs, because core reads it without a default.
  m.attr("_declared") = false;
  m.attr("__test__") = py::dict();

  // Does not call core, so a key can be computed without starting the runtime.
  m.def(
      "library_key",
      [](const py::object& source) { return rz::shaders::library_key(text_bytes(source)); },
      py::arg("source"),
      "Registry key of an MSL source (what the runtime computes): SHA-256 hex of the UTF-8 source "
      "with every\n    whole-line // comment removed (Ruzu's Metal codegen writes absolute Python "
      "file paths into such comments).");
  m.def("_core", [m]() { return core(m); });
  // The native function is called directly, not through ctypes; core is still called first because
  // it starts the runtime if needed.
  m.def("set_library_path", [m](const py::args& dirs) {
    core(m);
    // The directories become one colon-separated string: "/a" and "/b" give "/a:/b". Each must be
    // a str, or join raises, and no arguments give an empty string.
    const std::string joined = py::str(":").attr("join")(dirs).cast<std::string>();
    rz_metal_set_library_path(joined.c_str());
  });
  m.def("get_library_path", [m]() {
    core(m);
    const char* raw = rz_metal_get_library_path();
    // A null path is treated as empty text. Splitting that gives one empty piece, which the loop
    // drops, so the answer is an empty list; "/a::/b" gives two directories.
    const py::str text = py::bytes(raw != nullptr ? raw : "").attr("decode")("utf-8", "strict");
    py::list out;
    for (const auto& piece : text.attr("split")(":")) {
      if (py::len(piece) > 0) out.append(piece);
    }
    return out;
  });
  m.def(
      "require_precompiled",
      [m](const py::object& on) {
        core(m);
        // Python truthiness is reduced to the 1 or 0 that the C interface takes.
        rz_metal_set_require_precompiled(py::bool_(on) ? 1 : 0);
      },
      py::arg("on") = true);
  m.def("stats", [m]() {
    core(m);
    int32_t hits = 0, misses = 0, compiles = 0;
    double load_ms = 0.0, compile_ms = 0.0;
    rz_metal_library_stats(&hits, &misses, &compiles, &load_ms, &compile_ms);
    py::dict out;
    out["hits"] = hits;
    out["misses"] = misses;
    out["compiles"] = compiles;
    out["load_ms"] = load_ms;
    out["compile_ms"] = compile_ms;
    return out;
  });
  m.def(
      "memory_info",
      [m](int32_t ordinal) {
        core(m);
        // The result code of the call is not examined, so a figure that the native side does not
        // write is reported as 0.
        uint64_t allocated = 0, working_set = 0, available = 0;
        rz_metal_device_get_memory_info(ordinal, &allocated, &working_set, &available);
        py::dict out;
        out["allocated"] = allocated;
        out["working_set"] = working_set;
        out["process_available"] = available;
        return out;
      },
      py::arg("ordinal") = 0,
      "Metal memory: bytes allocated on the device, recommended working set, and (iOS) the app's "
      "jetsam headroom.");
  m.def(
      "pipeline_archive_save",
      [m](int32_t ordinal, const py::object& wait) {
        core(m);
        // The native status is returned as a number and does not raise, so the caller has to test
        // for -1.
        return rz_metal_pipeline_archive_save(ordinal, py::bool_(wait) ? 1 : 0);
      },
      py::arg("ordinal") = 0, py::arg("wait") = false,
      "Adds the pipelines built at runtime to the cache archive and writes it, on a background "
      "queue (wait: block): 1 = started, 0 = nothing new, -1 = error.");
  m.def(
      "pipeline_archive_stats",
      [m](int32_t ordinal) {
        core(m);
        // The native call gets no lengths for these two arrays, so their sizes must match what it
        // writes, as must the name lists below. Only the text buffer passes its size.
        int32_t counts[5] = {};
        double times[4] = {};
        uint64_t slot = 0;
        std::vector<char> text(2048, '\0');
        py::dict out;
        // A nonzero result gives an empty dict, so callers must not assume that the keys are
        // present.
        if (rz_metal_pipeline_archive_stats(ordinal, counts, times, &slot, text.data(),
                                            static_cast<int32_t>(text.size())) != 0) {
          return out;
        }
        // The conversion below reads up to the first zero byte. Ending the buffer with one keeps
        // that read inside the 2048 bytes even if the text filled it.
        text.back() = '\0';
        const py::str all = py::bytes(text.data()).attr("decode")("utf-8", "strict");
        // partition cuts at the first bar: "x|y" gives "x" as bundled and "y" as cache. Without a
        // bar the whole text is bundled and cache is empty.
        const py::tuple parts = all.attr("partition")("|");
        // The names go by position, so their order has to follow the order in which the native
        // call fills the counts; the same holds for the times.
        const char* count_keys[] = {"hits", "misses", "added", "add_failures", "archives"};
        for (int i = 0; i < 5; ++i) out[count_keys[i]] = counts[i];
        const char* time_keys[] = {"hit_ms", "miss_ms", "open_ms", "save_ms"};
        for (int i = 0; i < 4; ++i) out[time_keys[i]] = times[i];
        out["slot_address"] = slot;
        out["bundled"] = parts[0];
        out["cache"] = parts[2];
        return out;
      },
      py::arg("ordinal") = 0,
      "Pipeline lookups in the binary archives (bundled + cache) since start, and the table "
      "slot's GPU address\n    (function constant 0 of every pipeline: it must be the same on "
      "every launch for the archives to hit).");
}
