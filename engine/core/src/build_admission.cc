/*
 * Runs a scene build and decides what happens when the solver refuses it. build_with_fallback
 * calls the caller's build under a guard; if the error is a MuJoCo conversion error, the spec
 * decides between a second run on Featherstone and a SceneLoadError that carries the first error
 * as its cause. The shape budget is a separate check on a filled builder.
 */
#include "core/build_admission.h"

#include "common/json_helpers.h"
#include "common/python_json.h"
#include "core/errors.h"
#include "common/text.h"
#include "core/memory_guard.h"
#include "core/platform.h"
#include "rirura/solvers/mujoco/errors.h"
#include "scene/robot_entries.h"
#include "scene/solver_choice.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

using common::is_set;
using common::truthy;

void _check_shape_budget(const rirura::ModelBuilder& b) {
  if (IS_MAC()) return;
  const int64_t count = b.shape_count();
  // The limit itself is still allowed: exactly MAX_SHAPES passes and one more throws.
  if (count > MAX_SHAPES)
    throw ResourceLimitError("This has " + common::python_grouped(count) +
                             " collision and visual shapes, more than the phone can simulate (" +
                             common::python_grouped(MAX_SHAPES) +
                             "). Its collision meshes are probably split into many small pieces: use "
                             "convex hulls, or tap Fix with AI.");
}

bool _mujoco_rejected(const std::exception& e) {
  return dynamic_cast<const rirura::MuJoCoConversionError*>(&e) != nullptr;
}

// Works by exclusion: the first feature found that rules out the switch returns false, and a spec
// with none of them, even one without robots, returns true.
bool _allows_featherstone_fallback(const Json& spec) {
  if (is_set(spec, "objects")) return false;
  if (is_set(spec, "playground")) {
    // A playground passes only with an explicit empty list of props. A missing key counts as a
    // refusal, as does a value that isn't an array.
    const auto props = spec.find("playground_props");
    if (props == spec.end() || !(props->is_array() && props->empty())) return false;
  }
  const Json scene = is_set(spec, "scene") ? spec["scene"] : Json::object();
  if (is_set(scene, "usd") && scene::_scene_has_bodies(scene["usd"].get<std::string>())) return false;
  for (const Json& entry : scene::_robot_entries(spec)) {
    const Json robot = is_set(entry, "robot") ? entry["robot"] : Json::object();
    if (!robot.is_object()) continue;
    if (truthy(robot.value("articulated", Json()))) return false;
    if (robot.contains("imported_meta") && !robot["imported_meta"].is_null()) return false;
    if (truthy(robot.value("imported", Json()))) return false;
  }
  return true;
}

std::optional<std::string> build_with_fallback(const Json& spec, const std::function<void(const Json&)>& build,
                                               const std::function<const rirura::ModelBuilder*()>& builder) {
  std::exception_ptr first;
  try {
    guarded("this scene", [&] { build(spec); });
    return std::nullopt;
  } catch (...) {
    first = std::current_exception();
  }
  try {
    // Rethrowing the saved pointer lets the error be examined by type while `first` stays usable
    // as the cause. Anything not derived from std::exception isn't caught below and leaves
    // unchanged.
    std::rethrow_exception(first);
  } catch (const std::exception& e) {
    if (!_mujoco_rejected(e)) throw;
    // A missing solver counts as "auto". A solver the spec names outright, such as "mujoco", is
    // not swapped for another; the caller gets the explained error.
    if (spec.value("solver", Json("auto")) != "auto" || !_allows_featherstone_fallback(spec)) {
      SceneLoadError error(e, spec, builder());
      error.set_cause(first);
      throw error;
    }
    const std::string why = error_kind_name(e) + ": " + e.what();
    engine_log::note("yarvel_engine", "Rirura's MuJoCo solver can't run this scene (" + why + ") -> Featherstone");
    // The spec is const, so the retry works on a copy. A failure of this second run goes to the
    // caller as it is, without another fallback.
    Json again = spec;
    again["solver"] = "featherstone";
    guarded("this scene", [&] { build(again); });
    return "MuJoCo solver can't run it (" + common::utf8_head(why, 200) + "); using Featherstone";
  }
}

}  // namespace yarvel::engine::core
