#include "yarvel/engine_log.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace yarvel::engine_log {

namespace {

// The few interpreter entry points this needs, found in the running process (the stand-alone
// interpreter or the shim's libpython); absent in programs without an interpreter.
struct PythonApi {
  using Object = void*;
  int (*is_initialized)();
  int (*gil_ensure)();
  void (*gil_release)(int);
  Object (*sys_get_object)(const char*);
  Object (*decode_utf8)(const char*, long, const char*);
  Object (*get_attr)(Object, const char*);
  Object (*call_with)(Object, ...);
  void (*dec_ref)(Object);
  void (*fetch)(Object*, Object*, Object*);
  void (*restore)(Object, Object, Object);
  void (*clear)();
  Object none;

  // Looked up again until an interpreter is found, since it may be loaded after a first line.
  static const PythonApi* find() {
    static std::mutex mutex;
    static PythonApi api{};
    std::lock_guard lock(mutex);
    if (api.is_initialized == nullptr) api = lookup();
    return api.is_initialized != nullptr ? &api : nullptr;
  }

 private:
  template <typename T>
  static T entry(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
  }

  static PythonApi lookup() {
    PythonApi api{};
    api.gil_ensure = entry<int (*)()>("PyGILState_Ensure");
    api.gil_release = entry<void (*)(int)>("PyGILState_Release");
    api.sys_get_object = entry<Object (*)(const char*)>("PySys_GetObject");
    api.decode_utf8 = entry<Object (*)(const char*, long, const char*)>("PyUnicode_DecodeUTF8");
    api.get_attr = entry<Object (*)(Object, const char*)>("PyObject_GetAttrString");
    api.call_with = entry<Object (*)(Object, ...)>("PyObject_CallFunctionObjArgs");
    api.dec_ref = entry<void (*)(Object)>("Py_DecRef");
    api.fetch = entry<void (*)(Object*, Object*, Object*)>("PyErr_Fetch");
    api.restore = entry<void (*)(Object, Object, Object)>("PyErr_Restore");
    api.clear = entry<void (*)()>("PyErr_Clear");
    api.none = entry<Object>("_Py_NoneStruct");
    bool complete = api.gil_ensure && api.gil_release && api.sys_get_object && api.decode_utf8 &&
                    api.get_attr && api.call_with && api.dec_ref && api.fetch && api.restore &&
                    api.clear && api.none;
    if (complete) api.is_initialized = entry<int (*)()>("Py_IsInitialized");
    return api;
  }
};

bool call_method(const PythonApi& py, void* object, const char* name, void* argument) {
  void* method = py.get_attr(object, name);
  if (method == nullptr) return false;
  void* result =
      argument != nullptr ? py.call_with(method, argument, nullptr) : py.call_with(method, nullptr);
  py.dec_ref(method);
  if (result == nullptr) return false;
  py.dec_ref(result);
  return true;
}

// Writes through sys.stdout / sys.stderr; false when there is no such stream or it fails.
bool write_through_interpreter(const PythonApi& py, const std::string& text, Stream stream) {
  int gil = py.gil_ensure();
  void* pending[3] = {nullptr, nullptr, nullptr};
  py.fetch(&pending[0], &pending[1], &pending[2]);
  bool written = false;
  void* target = py.sys_get_object(stream == Stream::output ? "stdout" : "stderr");
  if (target != nullptr && target != py.none) {
    void* line = py.decode_utf8(text.data(), static_cast<long>(text.size()), "replace");
    if (line != nullptr) {
      written = call_method(py, target, "write", line) && call_method(py, target, "flush", nullptr);
      py.dec_ref(line);
    }
  }
  py.clear();
  py.restore(pending[0], pending[1], pending[2]);
  py.gil_release(gil);
  return written;
}

void write_to_descriptor(const std::string& text, Stream stream) {
  int fd = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void write_line(std::string_view line, Stream stream) {
  std::string text(line);
  text += '\n';
  const PythonApi* py = PythonApi::find();
  if (py != nullptr && py->is_initialized() && write_through_interpreter(*py, text, stream)) {
    return;
  }
  write_to_descriptor(text, stream);
}

void note(std::string_view tag, std::string_view text) {
  std::string line = "[";
  line.append(tag).append("] ").append(text);
  write_line(line, Stream::error);
}

}  // namespace yarvel::engine_log
