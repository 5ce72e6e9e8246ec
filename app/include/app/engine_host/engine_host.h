#pragma once
// The studio's one switch for the physics engine: starts the interpreter-backed engine bridge
// once, in the background, keeps the bridge or the start-up error, and announces every change
// with AppNotifier::engineHostDidChange ("YarvelEngineHostDidChange"). Main thread only.

#include <QString>
#include <memory>
#include <optional>

#include "app/engine_host/rirura_engine_bridge.h"

namespace yarvel::app::engine_host {

class EngineHost {
 public:
  EngineHost() = delete;

  // Starts the bridge on a background thread; does nothing while a start runs or once a bridge
  // exists. Never fails: a failure is kept in `startupError` and announced.
  static void start();
  // Set once a start has succeeded, and never cleared.
  static std::shared_ptr<RiruraEngineBridge> bridge();
  // The last failed start's description and full error, cleared when a start begins.
  static std::optional<QString> startupError();
};

}  // namespace yarvel::app::engine_host
