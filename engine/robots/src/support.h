// Small helpers of this area's sources: numbers from JSON values, label names, rotations as the
// engine computes them (single-precision matrix of an unnormalised quaternion, widened).
#pragma once

#include <array>
#include <cmath>
#include <string>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace yarvel::engine::robots::detail {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

// The interpreter's float() of a JSON value: numbers, truth values, numeric texts.
double to_number(const Json& value);
// The interpreter's int() of a JSON value (a float is truncated).
long long to_integer(const Json& value);
// `obj[key]` when obj is an object holding a non-null value there, else nullptr.
const Json* find_value(const Json& obj, const char* key);
// `obj[key]` when set (truthy) and an object, else an empty object.
const Json& object_or_empty(const Json& obj, const char* key);
// The list under `key` when truthy, else an empty list.
const Json& list_or_empty(const Json& obj, const char* key);

// The text after the last "/".
std::string last_segment(const std::string& label);
// Rounded to `digits` decimals, ties to even, with a negative zero made positive.
double round_to(double value, int digits);

// The engine's rotation matrix of (x, y, z, w): computed in float32, widened to float64.
Mat3 quat_to_mat(double x, double y, double z, double w);
Mat3 quat_to_mat(const rz::quatf& q);
Vec3 mul(const Mat3& m, const Vec3& v);
Mat3 mul(const Mat3& a, const Mat3& b);
Mat3 transpose(const Mat3& m);
double dot(const Vec3& a, const Vec3& b);
Vec3 sub(const Vec3& a, const Vec3& b);
Vec3 add(const Vec3& a, const Vec3& b);
Vec3 vec(const rz::vec3f& v);
// The engine's quaternion rotation (scene/shape_bounds.h) on this file's vectors.
Vec3 quat_rotate(const rz::quatf& q, const Vec3& v);

// The builder's custom attribute registered under `key`, or null.
const rirura::CustomAttribute* attribute_or_null(const rirura::ModelBuilder& b,
                                                 const std::string& key);

}  // namespace yarvel::engine::robots::detail
