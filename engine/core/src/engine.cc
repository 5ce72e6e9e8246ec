#include "core/engine.h"

#include <cmath>

#include "core/build_admission.h"
#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/errors.h"
#include "core/memory_guard.h"

namespace yarvel::engine::core {

namespace {

// The first number of `value` that is not finite, as a path ("robots[0].pose[1]"); the studio's
// decoder refuses such numbers in anything built from them.
std::optional<std::string> non_finite(const Json& value, const std::string& at) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return at;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto found = non_finite(*it, at.empty() ? it.key() : at + "." + it.key())) return found;
  if (value.is_array())
    for (size_t i = 0; i < value.size(); ++i)
      if (auto found = non_finite(value[i], at + "[" + std::to_string(i) + "]")) return found;
  return std::nullopt;
}

// Refuses what no build can take: a specification that is no mapping or holds a number that is
// not finite (as a scene-load error naming where).
void check_spec(const Json& spec) {
  if (!spec.is_object()) throw SpecTypeError("the engine specification must be a mapping");
  if (const std::optional<std::string> at = non_finite(spec, "")) {
    const InvalidSpec refusal(*at + " is not a finite number");
    SceneLoadError error(refusal, spec);
    error.set_cause(std::make_exception_ptr(refusal));
    throw error;
  }
}

}  // namespace

Engine::Engine(const Json& spec) {
  check_spec(spec);
  solver_fallback = build_with_fallback(
      spec, [this](const Json& attempt) { _build(attempt); }, [this] { return builder.get(); });
  if (solver_fallback) info["solver_fallback"] = *solver_fallback;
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
