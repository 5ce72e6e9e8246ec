#pragma once
// The engine bridge over the interpreter host: making one brings the interpreter up, resolves
// yarvel_engine.step and yarvel_engine.reset once for the fast call and logs the start-up
// timings. Construction blocks through several engine calls, so it runs on a background
// thread, never on the main thread.

#include <memory>

#include "app/engine_host/rirura_engine_bridge.h"

namespace yarvel::app::engine_host {

class PythonRiruraBridge : public RiruraEngineBridge {
 public:
  // Raises the host's start error, a resolve failure (PythonError) or EngineThreadError.
  explicit PythonRiruraBridge(PythonEngine& py);

  PythonEngine& py() const override { return py_; }
  const PythonFunction& stepFn() const override { return *stepFn_; }
  const PythonFunction& resetFn() const override { return *resetFn_; }
  // Calls yarvel_engine.mesh with the argument text "[<index>, <engine>]".
  PythonBytes meshData(int64_t index, int64_t engine) const override;

 private:
  PythonEngine& py_;
  std::shared_ptr<PythonFunction> stepFn_;
  std::shared_ptr<PythonFunction> resetFn_;
};

}  // namespace yarvel::app::engine_host
