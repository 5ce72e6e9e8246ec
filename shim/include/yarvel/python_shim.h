// The interpreter shim's C interface. The studio opens libYarvelPythonShim.so at run time
// (dlopen with RTLD_NOW | RTLD_GLOBAL) and looks these functions up by name.
//
// Ownership: JSON results, bytes results and the three strings of an error record are
// allocated with malloc and freed by the caller with free (yl_py_error_clear does that for a
// record). A handle from yl_py_resolve holds one reference until yl_py_release.
// Threads: start the shim on the thread that will own the interpreter and call from it; each
// call takes the interpreter's global lock for its whole work and releases it before returning.
#ifndef YARVEL_PYTHON_SHIM_H
#define YARVEL_PYTHON_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zero-initialise before first use; every failing call frees what it holds first.
typedef struct yl_py_error {
  char* type;
  char* message;
  char* traceback;
} yl_py_error;

enum {
  YL_PY_NONE = 0,
  YL_PY_INTEGER = 1,
  YL_PY_REAL = 2,
  YL_PY_BOOLEAN = 3,
  YL_PY_BUFFER = 4,  // result only: bytes copied into the destination, integer = count
  YL_PY_OBJECT = 5,  // result only: nothing of the object is passed back
};

// One tagged value of a fast call; 24 bytes, the layout is part of the interface.
typedef struct yl_py_value {
  int32_t tag;
  int32_t reserved;  // not read in arguments, 0 in results
  int64_t integer;
  double real;
} yl_py_value;

#define YL_PY_MAX_FAST_ARGS 16

int yl_py_initialize(const char* resources_dir, const char* executable_path,
                     const char* pycache_dir, const char* log_path, yl_py_error* error);
int yl_py_is_initialized(void);
int yl_py_exec(const char* code, yl_py_error* error);

char* yl_py_call_json(const char* module, const char* function, const char* json_arg,
                      yl_py_error* error);
int yl_py_call_bytes(const char* module, const char* function, const char* json_arg,
                     void** out_data, uint64_t* out_size, yl_py_error* error);
void* yl_py_resolve(const char* module, const char* function, yl_py_error* error);
void yl_py_release(void* handle);
int yl_py_call_fast(void* handle, const yl_py_value* args, int count, yl_py_value* result,
                    void* destination, uint64_t capacity, yl_py_error* error);

void yl_py_error_clear(yl_py_error* error);

#ifdef __cplusplus
}
#endif

#endif  // YARVEL_PYTHON_SHIM_H
