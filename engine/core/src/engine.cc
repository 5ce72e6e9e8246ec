#include "core/engine.h"

#include "common/text.h"
#include "core/build_admission.h"
#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/errors.h"
#include "core/memory_guard.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

// The failure's kind and text, for the fallback notes.
std::string kind_and_text(const std::exception& e) { return error_kind_name(e) + ": " + e.what(); }

}  // namespace

Engine::Engine(const Json& spec) {
  std::exception_ptr first;
  try {
    guarded("this scene", [&] { _build(spec); });
    return;
  } catch (...) {
    first = std::current_exception();
  }
  try {
    std::rethrow_exception(first);
  } catch (const std::exception& e) {
    if (!_mujoco_rejected(e)) throw;
    const Json solver = spec.is_object() ? spec.value("solver", Json("auto")) : Json("auto");
    if (solver != "auto" || !_allows_featherstone_fallback(spec)) {
      SceneLoadError error(e, spec, builder.get());
      error.set_cause(first);
      throw error;
    }
    const std::string why = kind_and_text(e);
    engine_log::note("yarvel_engine", "Rirura's MuJoCo solver can't run this scene (" + why + ") -> Featherstone");
    Json again = spec;
    again["solver"] = "featherstone";
    guarded("this scene", [&] { _build(again); });
    solver_fallback = "MuJoCo solver can't run it (" + common::utf8_head(why, 200) + "); using Featherstone";
    info["solver_fallback"] = *solver_fallback;
  }
}

Engine::~Engine() = default;

void Engine::_build(const Json& spec) {
  BuildState s;
  s.spec = spec;
  build_robots(*this, s);
  memory_checkpoint();
  build_scene(*this, s);
  memory_checkpoint();
  build_simulation(*this, s);
}

}  // namespace yarvel::engine::core
