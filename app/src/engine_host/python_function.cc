#include "app/engine_host/python_function.h"

#include "app/engine_host/python_engine.h"
#include "app/engine_host/shim_loader.h"

namespace yarvel::app::engine_host {

PythonFunction::PythonFunction(std::string module, std::string name, void* ref,
                               std::weak_ptr<PythonEngine> engine)
    : module_(std::move(module)), name_(std::move(name)), ref_(ref), engine_(std::move(engine)) {}

PythonFunction::~PythonFunction() {
  // Queued even on the engine thread: the reference may be dropped inside a running call.
  if (auto engine = engine_.lock()) {
    engine->thread().enqueue([&shim = engine->shim(), ref = ref_] { shim.yl_py_release(ref); });
  }
}

}  // namespace yarvel::app::engine_host
