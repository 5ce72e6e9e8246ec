#pragma once
// Stand-in for the engine host until the interpreter-backed engine world exists: it never has a
// bridge, knows no engine robots and cannot build an engine world. Callers use the same names
// the real host will have, so replacing this file is the whole change.

#include <QString>
#include <optional>

namespace yarvel::app::engine_host {

class EngineHost {
 public:
  // Starts the host; does nothing while it runs or is starting.
  static void start();
  static bool started();
  // Whether the engine bridge exists.
  static bool hasBridge();
  static std::optional<QString> startupError();
  // Whether this build can run the engine world at all.
  static bool engineWorldAvailable();
  // Whether a robot name names one of the engine's built-in robots.
  static bool knowsEngineRobot(const QString& name);
};

}  // namespace yarvel::app::engine_host
