// YarvelPythonHost [interpreter arguments...]
// Runs the bundle's interpreter as the stand-alone command-line interpreter. It lives in the
// bundle's bin/ folder and loads the interpreter library from lib/ at run time, with python/
// as the interpreter's home.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kLauncherFailure = 70;
constexpr size_t kPathBuffer = 1024;
constexpr const char* kInterpreterLibrary = "lib/libpython3.11.so.1.0";

using DecodeLocale = wchar_t* (*)(const char*, size_t*);
using SetWide = void (*)(const wchar_t*);
using BytesMain = int (*)(int, char**);
using RawFree = void (*)(void*);

struct Interpreter {
  DecodeLocale decode_locale;
  SetWide set_python_home;
  SetWide set_program_name;
  BytesMain bytes_main;
  RawFree raw_free;
};

[[noreturn]] void fail(const char* text) {
  if (text != nullptr) fputs(text, stderr);
  exit(kLauncherFailure);
}

// The launcher's own path with every link resolved.
void resolve_self(char (&resolved)[kPathBuffer]) {
  char self[kPathBuffer];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) fail("Cannot locate the Yarvel Python launcher.\n");
  self[length] = '\0';
  char buffer[PATH_MAX];
  if (realpath(self, buffer) == nullptr || strlen(buffer) >= kPathBuffer) {
    fail("Cannot locate the Yarvel Python launcher.\n");
  }
  strcpy(resolved, buffer);
}

// The bundle folder: the parent of the bin/ folder that holds the launcher.
void bundle_folder(const char* resolved, char (&bundle)[kPathBuffer]) {
  strcpy(bundle, resolved);
  char* slash = strrchr(bundle, '/');
  if (slash == nullptr) fail(nullptr);
  *slash = '\0';
  char* folder = strrchr(bundle, '/');
  if (folder == nullptr || strcmp(folder, "/bin") != 0) {
    fail("Yarvel Python must run from its app bundle.\n");
  }
  *folder = '\0';
}

void bundle_path(char (&out)[kPathBuffer], const char* bundle, const char* leaf) {
  int length = snprintf(out, sizeof out, "%s/%s", bundle, leaf);
  if (length < 0 || static_cast<size_t>(length) >= sizeof out) fail(nullptr);
}

template <typename Function>
Function symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) fail("The bundled Yarvel Python framework is incompatible.\n");
  return reinterpret_cast<Function>(address);
}

Interpreter load_interpreter(const char* library_path) {
  // Global symbols, so that extension modules loaded later find the interpreter's.
  void* library = dlopen(library_path, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    fprintf(stderr, "Cannot load Yarvel Python: %s\n", dlerror());
    exit(kLauncherFailure);
  }
  return Interpreter{
      symbol<DecodeLocale>(library, "Py_DecodeLocale"),
      symbol<SetWide>(library, "Py_SetPythonHome"), symbol<SetWide>(library, "Py_SetProgramName"),
      symbol<BytesMain>(library, "Py_BytesMain"), symbol<RawFree>(library, "PyMem_RawFree")};
}

}  // namespace

int main(int argc, char** argv) {
  char resolved[kPathBuffer];
  resolve_self(resolved);
  char bundle[kPathBuffer];
  bundle_folder(resolved, bundle);
  char library_path[kPathBuffer];
  char home[kPathBuffer];
  bundle_path(library_path, bundle, kInterpreterLibrary);
  bundle_path(home, bundle, "python");
  Interpreter python = load_interpreter(library_path);
  wchar_t* wide_home = python.decode_locale(home, nullptr);
  wchar_t* wide_program = wide_home != nullptr ? python.decode_locale(resolved, nullptr) : nullptr;
  if (wide_program == nullptr) fail("Cannot decode Yarvel Python paths.\n");
  python.set_python_home(wide_home);
  python.set_program_name(wide_program);
  argv[0] = resolved;
  int status = python.bytes_main(argc, argv);
  python.raw_free(wide_home);
  python.raw_free(wide_program);
  return status;
}
