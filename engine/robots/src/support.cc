/*
 * Converts loosely typed JSON settings into numbers, objects and lists, and does the small vector
 * and rotation arithmetic for robot setup. The JSON accessors build on one lookup that returns a
 * pointer into the caller's document, so its results last only as long as that document is
 * unchanged. Rotations start from a quaternion, become a row-major matrix in single precision, and
 * are then combined in double. Apart from two constant empty JSON values, no state is kept between
 * calls.
 */
#include "support.h"

#include <charconv>
#include <cstdlib>

#include "common/json_helpers.h"
#include "robots/errors.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::robots::detail {

double to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1.5" passes, while "1.5x" leaves end at the x and throws.
    // Empty text needs its own test because end would already sit on the terminator.
    if (!text.empty() && end && *end == '\0') return parsed;
    throw InvalidValue("could not convert string to float: '" + text + "'");
  }
  throw WrongType(std::string("float() argument must be a string or a real number, not '") +
                  (value.is_null() ? "NoneType" : value.type_name()) + "'");
}

long long to_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    long long out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Parsing "42" reaches the end, "4.2" stops at the dot, and an out-of-range number sets ec;
    // the last two throw.
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return out;
    throw InvalidValue("invalid literal for int() with base 10: '" + text + "'");
  }
  throw WrongType(std::string("int() argument must be a string or a real number, not '") +
                  (value.is_null() ? "NoneType" : value.type_name()) + "'");
}

const Json* find_value(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& object_or_empty(const Json& obj, const char* key) {
  // Static, so the returned reference stays valid after the call; all callers share it.
  static const Json empty = Json::object();
  const Json* v = find_value(obj, key);
  // Falsy values leave here before the type check, so only a truthy non-object throws.
  if (!v || !common::truthy(*v)) return empty;
  if (!v->is_object()) throw WrongType(std::string("'") + key + "' must be an object");
  return *v;
}

const Json& list_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const Json* v = find_value(obj, key);
  if (!v || !common::truthy(*v)) return empty;
  return *v;
}

std::string last_segment(const std::string& label) {
  const auto slash = label.rfind('/');
  // "a/b/c" gives "c", and a trailing slash gives an empty string.
  return slash == std::string::npos ? label : label.substr(slash + 1);
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  // Ties go to even under the default rounding mode: 0.125 at 2 digits becomes 12.5, then 12, then
  // 0.12.
  const double rounded = std::nearbyint(value * scale) / scale;
  // Adding 0.0 turns -0.0 into 0.0, as when -0.001 is rounded to 2 digits.
  return rounded + 0.0;
}

Mat3 quat_to_mat(double xd, double yd, double zd, double wd) {
  // Narrowing comes before the products so that they round as floats; widening the result later
  // cannot change that.
  const float x = float(xd), y = float(yd), z = float(zd), w = float(wd);
  const float m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                         {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                         {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = double(m[i][j]);
  return out;
}

Mat3 quat_to_mat(const rz::quatf& q) { return quat_to_mat(q.x, q.y, q.z, q.w); }

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  // Must start at zero because the loop accumulates into it.
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// Equals the inverse only for an orthonormal matrix, which quat_to_mat yields only for a unit
// quaternion.
Mat3 transpose(const Mat3& m) {
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = m[j][i];
  return out;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 vec(const rz::vec3f& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

Vec3 quat_rotate(const rz::quatf& q, const Vec3& v) {
  const scene::Vec3 r = scene::_quat_rotate(scene::Quat{q.x, q.y, q.z, q.w}, scene::Vec3(v[0], v[1], v[2]));
  return {r.x(), r.y(), r.z()};
}

const rirura::CustomAttribute* attribute_or_null(const rirura::ModelBuilder& b,
                                                 const std::string& key) {
  // Uses find so that a missing key is reported as null; the builder keeps ownership of the
  // attribute.
  auto it = b.custom_attributes.find(key);
  return it == b.custom_attributes.end() ? nullptr : it->second.get();
}

}  // namespace yarvel::engine::robots::detail
