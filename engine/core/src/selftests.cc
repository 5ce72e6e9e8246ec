// The developer self-tests a build can run: the solver demo scenes and the GPU scene copies.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/command_errors.h"
#include "core/commands.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/runtime.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

// The steady clock does not jump when the wall clock is set, so differences between two readings
// can be trusted as durations.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// snprintf cuts a result longer than 63 characters instead of overrunning the buffer.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Text of nothing but white space gives an empty string, which also keeps npos out of the substr
// arithmetic.
std::string strip(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\n\r\f\v");
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\n\r\f\v") - a + 1);
}

// The scene module of a group, or the error the interpreter's import would raise.
const std::map<std::string, DemoBuilder>& scene_module(const std::string& name) {
  // The group name leads to a module name, and that to the registry entry. A known group whose
  // module is not registered gets a different message from an unknown group.
  for (const auto& [group, module] : _SOLVER_SCENES) {
    if (group != name) continue;
    auto it = demo_scene_modules().find(std::string(module));
    if (it == demo_scene_modules().end())
      throw MissingModule("No module named '" + std::string(module) + "'");
    return it->second;
  }
  std::string known;
  for (const char* g : {"camera", "cloth", "coupled", "hydro", "ik", "mpm", "sand", "terrain", "vbd", "xpbd"})
    known += std::string(known.empty() ? "" : ", ") + "'" + g + "'";
  throw MissingModule("unknown scenes '" + name + "'; known: [" + known + "]");
}

// The interpreter's class name of an error that reached a self-test.
const char* kind_of(const std::exception& e) {
  if (dynamic_cast<const MissingModule*>(&e)) return "ModuleNotFoundError";
  if (dynamic_cast<const InvalidRequest*>(&e)) return "ValueError";
  return "RuntimeError";
}

}  // namespace

std::map<std::string, std::map<std::string, DemoBuilder>>& demo_scene_modules() {
  // The map is built at the first call, so code that runs during static initialisation can already
  // add to it.
  static std::map<std::string, std::map<std::string, DemoBuilder>> modules;
  return modules;
}

void _solver_selftest(const Json& names, int64_t frames) {
  // Without the Vizoz back end there is no GPU preparation or pipeline archive to write.
  const std::string device = rz_is_metal_enabled() && rz_metal_device_get_count() > 0 ? "metal:0" : "cpu";
  const std::string text = names.is_string() ? names.get<std::string>() : names.dump();
  size_t start = 0;
  while (true) {
    // Names are split at commas and trimmed: "cloth, ik" gives "cloth" and "ik". Empty text still
    // passes through the loop once.
    const size_t comma = text.find(',', start);
    const std::string name = strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // A null pointer marks a failed lookup, which is logged before the loop goes on to the next
    // name.
    const std::map<std::string, DemoBuilder>* builders = nullptr;
    try {
      builders = &scene_module(name);
    } catch (const std::exception& e) {
      engine_log::note("solvers", name + ": no scenes module (" + kind_of(e) + ": " + e.what() + ")");
    }
    if (builders != nullptr) {
      for (const auto& [builder_name, build] : *builders) {
        // The first six characters are cut off, so a builder name needs at least that many.
        const std::string scene = builder_name.substr(6);
        try {
          const double t0 = now();
          DemoRunner runner = build(device);
          // Two frames run inside the build time, which keeps first-run costs out of the frame
          // timing. Synchronizing before each closing clock reading makes it include queued device
          // work.
          runner.step(2);
          rz::synchronize();
          const double build_s = now() - t0;
          const double t1 = now();
          runner.step(frames);
          rz::synchronize();
          // No frame time exists for zero frames, so the scene is logged as failed with a
          // ValueError.
          if (frames == 0) throw InvalidRequest("float division by zero");
          const double ms = (now() - t1) * 1000.0 / double(frames);
          bool finite = true;
          for (float v : runner.positions()) finite = finite && std::isfinite(v);
          // Real-time speed is 16.67 ms over the measured time: 4 ms per frame gives 4.17x. The
          // lower bound on ms avoids a division by zero.
          engine_log::note("solvers", name + "." + scene + " on " + device + ": build " + fixed(build_s, 2) +
                                          " s, " + fixed(ms, 2) + " ms per 1/60 s frame (" +
                                          fixed(16.67 / std::max(ms, 0.000001), 2) + "x realtime), finite " +
                                          (finite ? "True" : "False") + "; " + runner.info);
        } catch (const std::exception& e) {
          // A failure ends this scene alone; the next one still runs. Long messages are cut to 300
          // characters.
          engine_log::note("solvers", name + "." + scene + " failed: " + kind_of(e) + ": " +
                                          std::string(e.what()).substr(0, 300));
        }
      }
      engine_log::note("solvers", name + ": done");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// GPU scene copies need the Vizoz back end and its copies module, which this build has not.
void _copies_selftest(Engine&, const Json&) {
  engine_log::note("copies", "selftest: No module named 'yarvel_copies'");
}

}  // namespace yarvel::engine::core
