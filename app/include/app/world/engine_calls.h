#pragma once
// What the engine world needs of the engine: JSON calls of `yarvel_engine` functions that run on
// the engine thread while the caller waits, the resolved step and reset through the fast call,
// and render mesh blobs. Engine errors come through unchanged.

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <string>

namespace yarvel::app::engine_host {
class RiruraEngineBridge;
}

namespace yarvel::app::world {

class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  // yarvel_engine.<function>(argument) with its JSON reply text.
  virtual std::string callJson(const std::string& function, const std::string& argument) = 0;
  virtual void step(int64_t periods, int64_t engine) = 0;
  virtual void reset(int64_t engine) = 0;
  virtual QByteArray meshData(int64_t index, int64_t engine) = 0;

  // The calls through an engine bridge and its interpreter host.
  static std::shared_ptr<EngineCalls> over(std::shared_ptr<engine_host::RiruraEngineBridge> bridge);
};

}  // namespace yarvel::app::world
