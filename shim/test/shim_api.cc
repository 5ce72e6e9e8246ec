#include "shim_api.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace yarvel::shim::test {

namespace {

// One folder per test process holds every folder the tests make; the process that made it
// removes it at exit. Forked children share their parent's and leave it alone.
struct TempRoot {
  std::string path;
  pid_t owner = getpid();
  TempRoot() {
    const char* base = getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/yarvel-shim-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~TempRoot() {
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const TempRoot& temp_root() {
  static const TempRoot root;
  return root;
}

template <typename Function>
Function entry(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
  return reinterpret_cast<Function>(address);
}

ShimApi load() {
  void* library = dlopen(shim_path().c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  return ShimApi{
      entry<decltype(&yl_py_initialize)>(library, "yl_py_initialize"),
      entry<decltype(&yl_py_is_initialized)>(library, "yl_py_is_initialized"),
      entry<decltype(&yl_py_exec)>(library, "yl_py_exec"),
      entry<decltype(&yl_py_call_json)>(library, "yl_py_call_json"),
      entry<decltype(&yl_py_call_bytes)>(library, "yl_py_call_bytes"),
      entry<decltype(&yl_py_resolve)>(library, "yl_py_resolve"),
      entry<decltype(&yl_py_release)>(library, "yl_py_release"),
      entry<decltype(&yl_py_call_fast)>(library, "yl_py_call_fast"),
      entry<decltype(&yl_py_error_clear)>(library, "yl_py_error_clear"),
  };
}

}  // namespace

const ShimApi& ShimApi::open() {
  static const ShimApi api = load();
  return api;
}

std::string bundle_dir() { return YARVEL_BUNDLE_DIR; }

std::string shim_path() { return bundle_dir() + "/lib/libYarvelPythonShim.so"; }

ErrorRecord::~ErrorRecord() {
  free(record.type);
  free(record.message);
  free(record.traceback);
}

nlohmann::json ErrorRecord::to_json() const {
  return {{"type", type()}, {"message", message()}, {"traceback", traceback()}};
}

nlohmann::json in_child(const std::function<nlohmann::json()>& scenario) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  temp_root();  // before the fork, so that the child's folders are the parent's to remove
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    try {
      text = scenario().dump();
    } catch (const std::exception& error) {
      text = nlohmann::json{{"exception", error.what()}}.dump();
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return {{"crashed", status}};
  }
  return nlohmann::json::parse(text);
}

std::string make_temp_dir() {
  std::string pattern = temp_root().path + "/XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace yarvel::shim::test
