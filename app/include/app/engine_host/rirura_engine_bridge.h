#pragma once
// What the engine world uses of the engine bridge: the interpreter host, the engine module's
// resolved `step` and `reset`, and render meshes. Its one implementation is PythonRiruraBridge.

#include <cstdint>
#include <memory>

#include "app/engine_host/python_bytes.h"

namespace yarvel::app::engine_host {

class PythonEngine;
class PythonFunction;

class RiruraEngineBridge {
 public:
  virtual ~RiruraEngineBridge() = default;
  virtual PythonEngine& py() const = 0;
  // yarvel_engine.step(periods, engine_id) and yarvel_engine.reset(engine_id), for the fast call.
  virtual const PythonFunction& stepFn() const = 0;
  virtual const PythonFunction& resetFn() const = 0;
  // Render mesh `index` of engine `engine` as a mesh blob; blocks until the engine thread ran it.
  virtual PythonBytes meshData(int64_t index, int64_t engine) const = 0;
};

}  // namespace yarvel::app::engine_host
