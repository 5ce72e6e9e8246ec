/*
 * Starts the embedded Python interpreter, looks up the engine's step and reset functions once, and
 * fetches mesh data through a call by name. The constructor must start the interpreter before it
 * looks anything up, and it logs how long each stage took. A helper adds the time since the
 * process was launched, taken from the kernel's records.
 */
#include "app/engine_host/python_rirura_bridge.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/engine_host/python_engine.h"
#include "app/logging.h"

namespace yarvel::app::engine_host {
namespace {

// Seconds since this process started, from the kernel's process record: the start time in
// clock ticks after boot (field 22 of /proc/self/stat) against the system's uptime.
std::optional<double> secondsSinceProcessStart() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The program name (field 2) may hold blanks; the fields after it follow its closing bracket.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping two characters passes the bracket and the blank after it, so the stream begins at
  // field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Reads away fields 3 to 21, which leaves field 22 as the next one.
  for (int index = 3; index < 22; ++index) fields >> field;
  unsigned long long startTicks = 0;
  if (!(fields >> startTicks)) return std::nullopt;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  if (ticksPerSecond <= 0 || !(uptimeFile >> uptime)) return std::nullopt;
  // With 100 ticks per second, a start at tick 5000 is 50 s after boot; an uptime of 62.5 s then
  // gives 12.5 s.
  return uptime - static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

PythonRiruraBridge::PythonRiruraBridge(PythonEngine& py) : py_(py) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  py_.start();
  const auto t1 = Clock::now();
  stepFn_ = py_.function("yarvel_engine", "step");
  resetFn_ = py_.function("yarvel_engine", "reset");
  const auto t2 = Clock::now();
  const double interpreter = std::chrono::duration<double>(t1 - t0).count();
  const double import = std::chrono::duration<double>(t2 - t1).count();
  // In the log, -1 marks a launch time that could not be read.
  const double launch = secondsSinceProcessStart().value_or(-1);
  qCInfo(lcPython).noquote() << QString::asprintf(
      "Rirura engine ready: interpreter %.3f s, import yarvel_engine %.3f s, %.3f s after launch "
      "(bundled bytecode: %s)",
      interpreter, import, launch, py_.usesBundledBytecode() ? "true" : "false");
}

PythonBytes PythonRiruraBridge::meshData(int64_t index, int64_t engine) const {
  // The arguments travel as a JSON array: index 3 on engine 1 becomes "[3, 1]".
  return py_.callDataSync("yarvel_engine", "mesh",
                          "[" + std::to_string(index) + ", " + std::to_string(engine) + "]");
}

}  // namespace yarvel::app::engine_host
