#include "app/world/engine_calls.h"

#include "app/engine_host/python_engine.h"
#include "app/engine_host/rirura_engine_bridge.h"

namespace yarvel::app::world {
namespace {

using engine_host::PythonValue;

class BridgeCalls : public EngineCalls {
 public:
  explicit BridgeCalls(std::shared_ptr<engine_host::RiruraEngineBridge> bridge)
      : bridge_(std::move(bridge)) {}

  std::string callJson(const std::string& function, const std::string& argument) override {
    return bridge_->py().callSync("yarvel_engine", function, argument);
  }
  void step(int64_t periods, int64_t engine) override {
    bridge_->py().callOnEngineThread(bridge_->stepFn(),
                                     {PythonValue(periods), PythonValue(engine)});
  }
  void reset(int64_t engine) override {
    bridge_->py().callOnEngineThread(bridge_->resetFn(), {PythonValue(engine)});
  }
  QByteArray meshData(int64_t index, int64_t engine) override {
    const engine_host::PythonBytes bytes = bridge_->meshData(index, engine);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
  }

 private:
  std::shared_ptr<engine_host::RiruraEngineBridge> bridge_;
};

}  // namespace

std::shared_ptr<EngineCalls> EngineCalls::over(
    std::shared_ptr<engine_host::RiruraEngineBridge> bridge) {
  return std::make_shared<BridgeCalls>(std::move(bridge));
}

}  // namespace yarvel::app::world
