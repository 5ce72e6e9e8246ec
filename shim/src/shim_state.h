// State and internal routines shared by the shim's start-up and call functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "yarvel/python_shim.h"

// Definitions of the exported interface.
#define YL_PY_EXPORT extern "C" __attribute__((visibility("default")))

namespace yarvel::shim {

// Process-wide, written once by the start and never released.
extern int g_initialized;
extern PyObject* g_bridge;
extern PyObject* g_format_exc;
extern PyObject* g_call_json;
extern PyObject* g_call_bytes;
extern PyObject* g_resolve;

inline constexpr const char* kNotStartedType = "PythonNotStarted";
inline constexpr const char* kNotStartedMessage = "Python is not initialized";

// Copy of a C string with malloc; the empty string for null.
char* dup_cstr(const char* text);
// Text form of an object as a new C string ("<unprintable>" when str() fails).
char* dup_pystr(PyObject* object);
// Stores a failure made by the shim itself; the traceback is a copy of the message.
void set_error(yl_py_error* error, const char* type, const char* message);
// Turns the pending exception into the record (consuming it even for a null record).
void take_exception(yl_py_error* error);

}  // namespace yarvel::shim
