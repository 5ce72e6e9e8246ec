/*
 * Picks the physics back end name: a truthy physics_backend in the spec wins, then a non-empty
 * YARVEL_PHYSICS_BACKEND, then "auto". The result is stripped and lower-cased, so " Auto " gives
 * "auto".
 */
#include "assets/builder_setup.h"

#include <cstdlib>

#include "common/json_helpers.h"
#include "common/python_json.h"
#include "common/text.h"

namespace yarvel::engine::assets {

std::string physics_backend_requested(const nlohmann::json& spec) {
  std::string chosen = "auto";
  const nlohmann::json requested =
      spec.is_object() && spec.contains("physics_backend") ? spec.at("physics_backend") : nullptr;
  if (common::truthy(requested)) {
    chosen = common::python_str(requested);
  } else if (const char* env = std::getenv("YARVEL_PHYSICS_BACKEND"); env && *env) {
    chosen = env;
  }
  return common::ascii_lower(common::strip_blanks(chosen));
}

}  // namespace yarvel::engine::assets
