#include "app/engine_host/engine_host.h"

namespace yarvel::app::engine_host {
namespace {

bool hostStarted = false;

}  // namespace

void EngineHost::start() { hostStarted = true; }
bool EngineHost::started() { return hostStarted; }
bool EngineHost::hasBridge() { return false; }
std::optional<QString> EngineHost::startupError() { return std::nullopt; }
bool EngineHost::engineWorldAvailable() { return false; }
bool EngineHost::knowsEngineRobot(const QString&) { return false; }

}  // namespace yarvel::app::engine_host
