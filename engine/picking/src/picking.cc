/*
 * Finds which bodies a drag may hold, turns a command's JSON into a unit-length view ray, and
 * answers pick commands. The three functions share no state; a ray or command that can't be used
 * is reported by an exception.
 */
#include "picking/picking.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace yarvel::engine::picking {

namespace {

constexpr const char* NOT_FINITE = "Picking needs a finite origin and direction";

std::array<double, 3> triple(const Json& arg, const char* key) {
  if (!arg.is_object() || !arg.contains(key)) throw RayError(NOT_FINITE);
  const Json& v = arg[key];
  if (!v.is_array() || v.size() != 3) throw RayError(NOT_FINITE);
  std::array<double, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    // Booleans count as 1 and 0. Infinity and NaN pass here, because ray() checks for them.
    if (v[i].is_boolean())
      out[i] = v[i].get<bool>() ? 1.0 : 0.0;
    else if (v[i].is_number())
      out[i] = v[i].get<double>();
    else
      throw RayError(NOT_FINITE);
  }
  return out;
}

}  // namespace

std::vector<int> movable_links(const rirura::ModelBuilder& builder, const std::vector<int64_t>& candidates) {
  std::map<int64_t, size_t> joint_of_child;  // the highest-numbered joint wins
  for (size_t j = 0; j < builder.joint_child.size(); ++j) joint_of_child[builder.joint_child[j]] = j;
  const std::set<int32_t> movable = {int32_t(rirura::JointType::REVOLUTE), int32_t(rirura::JointType::PRISMATIC),
                                     int32_t(rirura::JointType::BALL), int32_t(rirura::JointType::D6)};
  std::set<int> out;
  for (const int64_t candidate : candidates) {
    int64_t body = candidate;
    std::set<int64_t> visited;
    for (auto it = joint_of_child.find(body); it != joint_of_child.end(); it = joint_of_child.find(body)) {
      // Without this stop, a loop made up of other joint types would be walked forever.
      if (!visited.insert(body).second) break;  // a loop in the parent links
      const size_t j = it->second;
      if (movable.count(builder.joint_type.at(j))) {
        // The candidate itself is recorded, not the body that has the movable joint: a handle
        // fixed to a hinged door counts as movable.
        out.insert(int(candidate));
        break;
      }
      body = builder.joint_parent.at(j);
    }
  }
  return {out.begin(), out.end()};
}

std::pair<rz::vec3f, rz::vec3f> ray(const Json& arg) {
  const auto origin = triple(arg, "origin");
  const auto direction = triple(arg, "direction");
  // This has to come before the range test, since comparisons with NaN are false and would let it
  // through.
  for (const auto* v : {&origin, &direction})
    for (const double c : *v)
      if (!std::isfinite(c)) throw RayError(NOT_FINITE);
  const double length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  const double reach = std::max({std::abs(origin[0]), std::abs(origin[1]), std::abs(origin[2])});
  // A direction too short is refused before the division by its length; (0, 3, 4) has length 5 and
  // becomes (0, 0.6, 0.8).
  if (length < 1e-8 || reach > 10000) throw RayError("Picking ray is outside the supported range");
  return {rz::vec3f(float(origin[0]), float(origin[1]), float(origin[2])),
          rz::vec3f(float(direction[0] / length), float(direction[1] / length), float(direction[2] / length))};
}

Json control(const Json& arg) {
  // Only the presence of "op" is checked, not its value.
  if (!arg.is_object() || !arg.contains("op")) throw MissingKey("op");
  return {{"active", false}};
}

}  // namespace yarvel::engine::picking
