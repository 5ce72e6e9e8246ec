// A shim library that lacks yl_py_call_fast, for the loader's refusal of an incomplete shim.
#include "yarvel/python_shim.h"

extern "C" {

int yl_py_initialize(const char*, const char*, const char*, const char*, yl_py_error*) { return 0; }
int yl_py_is_initialized(void) { return 1; }
int yl_py_exec(const char*, yl_py_error*) { return 0; }
char* yl_py_call_json(const char*, const char*, const char*, yl_py_error*) { return nullptr; }
int yl_py_call_bytes(const char*, const char*, const char*, void**, uint64_t*, yl_py_error*) {
  return 0;
}
void* yl_py_resolve(const char*, const char*, yl_py_error*) { return nullptr; }
void yl_py_release(void*) {}
}
