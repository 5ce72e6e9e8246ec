#pragma once
// The host of the embedded interpreter that runs the physics stack. It owns the engine thread,
// starts the interpreter there on first need (bundle checks, environment, bytecode cache, then
// the shim), routes every engine call onto that thread and, at application exit, closes the
// thread after a last job that puts the engine to rest. Thread-safe: calls may come from any
// thread; blocking calls made on the engine thread run inline.

#include <QFuture>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_host/engine_thread.h"
#include "app/engine_host/errors.h"
#include "app/engine_host/python_bytes.h"
#include "app/engine_host/python_function.h"
#include "app/engine_host/python_value.h"

namespace yarvel::app::engine_host {

class ShimLoader;

class PythonEngine : public std::enable_shared_from_this<PythonEngine> {
 public:
  // Where the host finds the bundle and keeps its caches.
  struct Locations {
    std::filesystem::path resources;   // the bundle folder: python/, app_packages/, lib/
    std::filesystem::path frameworks;  // the bundle's library folder (lib/)
    std::filesystem::path caches;      // the user's cache folder
    std::filesystem::path executable;  // the program, the interpreter's argv[0]
    // The "YarvelPhysicsBackend" setting, read when the host is made (on the main thread).
    std::optional<std::string> physicsBackend;

    // The running program's bundle (the parent of its bin/ folder) and the user's caches.
    static Locations standard();
    // The same with another bundle folder, for programs that live outside a bundle.
    static Locations forBundle(const std::filesystem::path& bundle);
  };

  // The process's host, made on first use with `standard()` locations (or those given to
  // `useSharedLocations` before). Its engine thread starts at once; the interpreter does not.
  static PythonEngine& shared();
  // For programs outside the bundle (tests, tools): must run before the first `shared()`.
  static void useSharedLocations(Locations locations);

  static std::shared_ptr<PythonEngine> create(Locations locations, ShimLoader& shim);
  ~PythonEngine();
  PythonEngine(const PythonEngine&) = delete;
  PythonEngine& operator=(const PythonEngine&) = delete;

  // Makes sure the interpreter runs: raises the start error, or EngineThreadError after
  // shutdown. Optional: every engine call that needs the interpreter starts it first.
  void start();

  // Engine function by module and function name with one JSON argument (or none).
  std::string callSync(const std::string& module, const std::string& function,
                       const std::optional<std::string>& jsonArg = std::nullopt);
  // The same for an asynchronous caller; always queued, never inline.
  QFuture<std::string> call(const std::string& module, const std::string& function,
                            const std::optional<std::string>& jsonArg = std::nullopt);
  PythonBytes callDataSync(const std::string& module, const std::string& function,
                           const std::optional<std::string>& jsonArg = std::nullopt);
  // Runs source code as a file in the interpreter's __main__ namespace.
  void exec(const std::string& code);
  std::shared_ptr<PythonFunction> function(const std::string& module, const std::string& name);
  // The fast call: at most 16 scalars, no text.
  PythonValue callOnEngineThread(const PythonFunction& function,
                                 const std::vector<PythonValue>& args);

  // Closes the engine: tells the application, drains the thread behind a last job that turns the
  // engine inactive and synchronises the kernel runtime. Blocks until the thread is drained.
  void shutdown();

  EngineThread& thread() { return thread_; }
  ShimLoader& shim() { return shim_; }
  bool usesBundledBytecode() const { return usesBundledBytecode_; }
  double startupSeconds() const { return startupSeconds_; }
  const std::filesystem::path& logFile() const { return logFile_; }

 private:
  PythonEngine(Locations locations, ShimLoader& shim);

  void startOnEngineThread();
  void configureEnvironment();
  std::optional<std::filesystem::path> preparePycache();
  // Runs on the engine thread, inline when already there.
  template <typename Body>
  auto onEngineThread(Body&& body);

  Locations locations_;
  ShimLoader& shim_;
  std::filesystem::path logFile_;
  // Written on the engine thread only.
  bool started_ = false;
  std::optional<PythonEngineError> startError_;
  double startupSeconds_ = 0;
  bool usesBundledBytecode_ = false;

  std::mutex shutdownLock_;
  bool shuttingDown_ = false;
  // Last: the thread must end before the fields its jobs use go away.
  EngineThread thread_;
};

}  // namespace yarvel::app::engine_host
