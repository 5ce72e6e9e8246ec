#include "spec_values.h"

#include <cmath>

#include "scene/errors.h"

namespace yarvel::engine::scene {

const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw MissingKey(std::string("'") + key + "'");
  return *it;
}

double number(const Json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      size_t used = 0;
      const double d = std::stod(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) return d;
    } catch (const std::exception&) {
    }
    throw InvalidValue("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  throw WrongType(std::string(what) + " must be a number, not " + v.type_name());
}

double number_or(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : number(*it, key);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string python_repr(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_null()) return "None";
  return v.dump();
}

long long integer(const Json& v, const char* what) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return (long long)std::trunc(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    try {
      size_t used = 0;
      const long long i = std::stoll(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) return i;
    } catch (const std::exception&) {
    }
    throw InvalidValue("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
  }
  throw WrongType(std::string(what) + " must be a number, not " + v.type_name());
}

}  // namespace yarvel::engine::scene
