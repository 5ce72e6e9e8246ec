/*
 * Looks up and converts values of JSON specification entries, turning conversion failures into the
 * scene's own error types. number and integer both go through converted, so they report bad input
 * alike.
 */
#include "spec_values.h"

#include "common/python_numbers.h"
#include "scene/errors.h"

namespace yarvel::engine::scene {

// The result refers into obj, so obj must outlive it.
const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw MissingKey(std::string("'") + key + "'");
  return *it;
}

namespace {

// The interpreter's conversion, its refusals as the scene's errors.
template <class Convert>
auto converted(const Json& v, const char* what, Convert convert) {
  try {
    return convert(v);
  } catch (const common::NumberValueError& e) {
    // An unusable text or value becomes InvalidValue, while a type that cannot be a number becomes
    // WrongType and names the field.
    throw InvalidValue(e.what());
  } catch (const common::NumberTypeError&) {
    throw WrongType(std::string(what) + " must be a number, not " + v.type_name());
  }
}

}  // namespace

double number(const Json& v, const char* what) {
  return converted(v, what, common::python_float<Json>);
}

double number_or(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  // An explicit null counts as absent, but an unusable value still throws.
  return it == obj.end() || it->is_null() ? fallback : number(*it, key);
}

std::string python_repr(const Json& v) {
  if (v.is_string()) return common::python_text_repr(v.get<std::string>());
  if (v.is_null()) return "None";
  return v.dump();
}

long long integer(const Json& v, const char* what) {
  return converted(v, what, common::python_int<Json>);
}

}  // namespace yarvel::engine::scene
