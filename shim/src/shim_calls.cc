// The engine calls: JSON, bytes, resolve/release and the fast call with tagged values.
#include <cstdlib>
#include <cstring>

#include "shim_state.h"

namespace yarvel::shim {

namespace {

// Holds the global lock for one call.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

bool not_started(yl_py_error* error) {
  if (g_initialized) return false;
  set_error(error, kNotStartedType, kNotStartedMessage);
  return true;
}

PyObject* text_object(const char* text) {
  return PyUnicode_FromString(text != nullptr ? text : "");
}

// bridge_function(module, function, json_arg or None); null with an exception pending.
PyObject* call_bridge(PyObject* bridge_function, const char* module, const char* function,
                      const char* json_arg) {
  PyObject* args[3] = {text_object(module), text_object(function),
                       json_arg != nullptr ? PyUnicode_FromString(json_arg) : Py_NewRef(Py_None)};
  PyObject* result = nullptr;
  if (args[0] != nullptr && args[1] != nullptr && args[2] != nullptr) {
    result = PyObject_Vectorcall(bridge_function, args, 3, nullptr);
  }
  for (PyObject* arg : args) Py_XDECREF(arg);
  return result;
}

// Copies the object's C-contiguous buffer into a new malloc block (null for 0 bytes).
bool copy_buffer(PyObject* object, void** out_data, uint64_t* out_size) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) != 0) return false;
  bool ok = true;
  *out_size = static_cast<uint64_t>(view.len);
  if (view.len > 0) {
    void* data = malloc(static_cast<size_t>(view.len));
    if (data == nullptr) {
      PyErr_NoMemory();
      *out_size = 0;
      ok = false;
    } else {
      memcpy(data, view.buf, static_cast<size_t>(view.len));
      *out_data = data;
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

PyObject* value_object(const yl_py_value& value) {
  switch (value.tag) {
    case YL_PY_INTEGER:
      return PyLong_FromLongLong(value.integer);
    case YL_PY_REAL:
      return PyFloat_FromDouble(value.real);
    case YL_PY_BOOLEAN:
      return PyBool_FromLong(value.integer != 0);
    default:
      return Py_NewRef(Py_None);
  }
}

bool classify_integer(PyObject* object, yl_py_value* out) {
  int overflow = 0;
  long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    if (integer == -1 && PyErr_Occurred()) return false;
    out->tag = YL_PY_INTEGER;
    out->integer = integer;
    out->real = static_cast<double>(integer);
    return true;
  }
  out->tag = YL_PY_REAL;
  out->real = PyLong_AsDouble(object);
  return !PyErr_Occurred();
}

bool classify_buffer(PyObject* object, void* destination, uint64_t capacity, yl_py_value* out) {
  out->tag = YL_PY_BUFFER;
  if (destination == nullptr) return true;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) != 0) return false;
  bool fits = static_cast<uint64_t>(view.len) <= capacity;
  if (fits) {
    memcpy(destination, view.buf, static_cast<size_t>(view.len));
    out->integer = static_cast<int64_t>(view.len);
  } else {
    PyErr_Format(PyExc_ValueError, "result has %zd bytes, destination buffer holds %zu", view.len,
                 static_cast<size_t>(capacity));
  }
  PyBuffer_Release(&view);
  return fits;
}

// The first matching rule of none, boolean, integer, float, buffer, other object.
bool classify_result(PyObject* object, void* destination, uint64_t capacity, yl_py_value* out) {
  *out = yl_py_value{YL_PY_OBJECT, 0, 0, 0.0};
  if (object == Py_None) {
    out->tag = YL_PY_NONE;
    return true;
  }
  if (PyBool_Check(object)) {
    out->tag = YL_PY_BOOLEAN;
    out->integer = object == Py_True ? 1 : 0;
    return true;
  }
  if (PyLong_Check(object)) return classify_integer(object, out);
  if (PyFloat_Check(object)) {
    out->tag = YL_PY_REAL;
    out->real = PyFloat_AS_DOUBLE(object);
    return true;
  }
  if (PyObject_CheckBuffer(object)) return classify_buffer(object, destination, capacity, out);
  return true;
}

}  // namespace

}  // namespace yarvel::shim

using namespace yarvel::shim;

YL_PY_EXPORT char* yl_py_call_json(const char* module, const char* function, const char* json_arg,
                                   yl_py_error* error) {
  if (not_started(error)) return nullptr;
  GilGuard gil;
  char* text = nullptr;
  PyObject* result = call_bridge(g_call_json, module, function, json_arg);
  if (result != nullptr) {
    if (PyUnicode_Check(result)) {
      const char* utf8 = PyUnicode_AsUTF8(result);
      if (utf8 != nullptr) text = strdup(utf8);
    } else {
      PyErr_Format(PyExc_TypeError, "call_json returned %s, not str", Py_TYPE(result)->tp_name);
    }
    Py_DECREF(result);
  }
  if (text == nullptr) take_exception(error);
  return text;
}

YL_PY_EXPORT int yl_py_call_bytes(const char* module, const char* function, const char* json_arg,
                                  void** out_data, uint64_t* out_size, yl_py_error* error) {
  *out_data = nullptr;
  *out_size = 0;
  if (not_started(error)) return -1;
  GilGuard gil;
  PyObject* result = call_bridge(g_call_bytes, module, function, json_arg);
  bool ok = result != nullptr && copy_buffer(result, out_data, out_size);
  Py_XDECREF(result);
  if (!ok) {
    take_exception(error);
    return -1;
  }
  return 0;
}

YL_PY_EXPORT void* yl_py_resolve(const char* module, const char* function, yl_py_error* error) {
  if (not_started(error)) return nullptr;
  GilGuard gil;
  PyObject* names[2] = {text_object(module), text_object(function)};
  PyObject* callable = nullptr;
  if (names[0] != nullptr && names[1] != nullptr) {
    callable = PyObject_Vectorcall(g_resolve, names, 2, nullptr);
  }
  Py_XDECREF(names[0]);
  Py_XDECREF(names[1]);
  if (callable == nullptr) take_exception(error);
  return callable;
}

YL_PY_EXPORT void yl_py_release(void* handle) {
  if (handle == nullptr || !g_initialized) return;
  GilGuard gil;
  Py_DECREF(static_cast<PyObject*>(handle));
}

YL_PY_EXPORT int yl_py_call_fast(void* handle, const yl_py_value* args, int count,
                                 yl_py_value* result, void* destination, uint64_t capacity,
                                 yl_py_error* error) {
  if (not_started(error)) return -1;
  if (count < 0 || count > YL_PY_MAX_FAST_ARGS) {
    set_error(error, "ValueError", "callOnEngineThread supports at most 16 arguments");
    return -1;
  }
  if (handle == nullptr) {
    // An unchecked failed resolve would otherwise crash the host.
    set_error(error, "ValueError", "fast call without a function handle");
    return -1;
  }
  GilGuard gil;
  PyObject* objects[YL_PY_MAX_FAST_ARGS];
  int made = 0;
  bool ok = true;
  for (; made < count; ++made) {
    objects[made] = value_object(args[made]);
    if (objects[made] == nullptr) {
      ok = false;
      break;
    }
  }
  if (ok) {
    PyObject* returned = PyObject_Vectorcall(static_cast<PyObject*>(handle), objects,
                                             static_cast<size_t>(count), nullptr);
    yl_py_value classified;
    ok = returned != nullptr && classify_result(returned, destination, capacity, &classified);
    Py_XDECREF(returned);
    ok = ok && !PyErr_Occurred();
    if (ok && result != nullptr) *result = classified;
  }
  for (int i = 0; i < made; ++i) Py_DECREF(objects[i]);
  if (!ok) take_exception(error);
  return ok ? 0 : -1;
}
