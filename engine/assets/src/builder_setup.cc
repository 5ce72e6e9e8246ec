#include "assets/builder_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/json_helpers.h"
#include "common/python_json.h"

namespace yarvel::engine::assets {

namespace {

// The interpreter's str() of a JSON value, for the values a specification can hold.
std::string text_form(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return common::python_float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

std::string trimmed_lower(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string physics_backend_requested(const nlohmann::json& spec) {
  std::string chosen = "auto";
  const nlohmann::json requested =
      spec.is_object() && spec.contains("physics_backend") ? spec.at("physics_backend") : nullptr;
  if (common::truthy(requested)) {
    chosen = text_form(requested);
  } else if (const char* env = std::getenv("YARVEL_PHYSICS_BACKEND"); env && *env) {
    chosen = env;
  }
  return trimmed_lower(chosen);
}

}  // namespace yarvel::engine::assets
