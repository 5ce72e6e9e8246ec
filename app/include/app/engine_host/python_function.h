#pragma once
// An engine function resolved once for the fast call. It owns the shim's reference, which is
// given back on the engine thread when the last holder lets go (never inline, and never after
// the host has shut down: the interpreter is not finalised, so nothing is lost).

#include <memory>
#include <string>

namespace yarvel::app::engine_host {

class PythonEngine;

class PythonFunction {
 public:
  PythonFunction(std::string module, std::string name, void* ref,
                 std::weak_ptr<PythonEngine> engine);
  ~PythonFunction();
  PythonFunction(const PythonFunction&) = delete;
  PythonFunction& operator=(const PythonFunction&) = delete;

  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }
  void* ref() const { return ref_; }

 private:
  std::string module_;
  std::string name_;
  void* ref_;
  std::weak_ptr<PythonEngine> engine_;
};

}  // namespace yarvel::app::engine_host
