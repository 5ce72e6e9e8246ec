// The error record: shim-made failures and pending interpreter exceptions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shim_state.h"

namespace yarvel::shim {

namespace {

char* join_lines(PyObject* lines) {
  PyObject* empty = PyUnicode_FromString("");
  if (empty == nullptr) return nullptr;
  PyObject* joined = PyUnicode_Join(empty, lines);
  Py_DECREF(empty);
  if (joined == nullptr) return nullptr;
  char* text = dup_pystr(joined);
  Py_DECREF(joined);
  return text;
}

// The standard library's formatter, when the bridge's is missing or fails.
char* format_with_traceback_module(PyObject* exception) {
  PyObject* module = PyImport_ImportModule("traceback");
  if (module == nullptr) return nullptr;
  PyObject* lines = PyObject_CallMethod(module, "format_exception", "O", exception);
  Py_DECREF(module);
  if (lines == nullptr) return nullptr;
  char* text = join_lines(lines);
  Py_DECREF(lines);
  return text;
}

char* format_traceback(PyObject* exception, const char* type, const char* message) {
  if (g_format_exc != nullptr) {
    PyObject* formatted = PyObject_CallOneArg(g_format_exc, exception);
    if (formatted != nullptr) {
      char* text = dup_pystr(formatted);
      Py_DECREF(formatted);
      return text;
    }
    PyErr_Clear();
  }
  if (char* text = format_with_traceback_module(exception)) return text;
  PyErr_Clear();
  std::string fallback = std::string(type) + ": " + message;
  return dup_cstr(fallback.c_str());
}

// The pending exception, normalised, with its traceback attached.
PyObject* fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  if (value == nullptr) value = Py_NewRef(type);
  Py_DECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace

char* dup_cstr(const char* text) { return strdup(text != nullptr ? text : ""); }

char* dup_pystr(PyObject* object) {
  PyObject* text = PyUnicode_Check(object) ? Py_NewRef(object) : PyObject_Str(object);
  if (text == nullptr) {
    PyErr_Clear();
    return dup_cstr("<unprintable>");
  }
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (utf8 == nullptr) PyErr_Clear();
  char* copy = dup_cstr(utf8);
  Py_DECREF(text);
  return copy;
}

void set_error(yl_py_error* error, const char* type, const char* message) {
  if (error == nullptr) return;
  yl_py_error_clear(error);
  error->type = dup_cstr(type);
  error->message = dup_cstr(message);
  error->traceback = dup_cstr(message);
}

void take_exception(yl_py_error* error) {
  PyObject* exception = fetch_exception();
  if (exception == nullptr) {
    set_error(error, "RuntimeError", "unknown Python error (no exception set)");
    return;
  }
  if (error != nullptr) {
    yl_py_error_clear(error);
    error->type = dup_cstr(Py_TYPE(exception)->tp_name);
    error->message = dup_pystr(exception);
    error->traceback = format_traceback(exception, error->type, error->message);
  }
  Py_DECREF(exception);
}

}  // namespace yarvel::shim

YL_PY_EXPORT void yl_py_error_clear(yl_py_error* error) {
  if (error == nullptr) return;
  free(error->type);
  free(error->message);
  free(error->traceback);
  error->type = nullptr;
  error->message = nullptr;
  error->traceback = nullptr;
}
