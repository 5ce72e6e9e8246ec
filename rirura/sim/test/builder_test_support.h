// What the builder tests share: a recorder of warnings and the check that a refused call names
// its fault and leaves the builder as it was, alone or as a table of bad calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"

namespace rirura::testing {

// Every warning while it lives, by category and text.
struct WarningLog {
  std::vector<std::pair<WarningCategory, std::string>> seen;
  WarningLog() {
    set_warning_sink(
        [this](WarningCategory c, const std::string& m, int) { seen.emplace_back(c, m); });
  }
  ~WarningLog() { set_warning_sink({}); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [c, m] : seen) out.push_back(m);
    return out;
  }
};

// The lengths of every list, the worlds, the custom registries and the actuator groups, the
// running joint counts and the entries operations change in place.
inline std::string builder_fingerprint(const ModelBuilder& b) {
  std::string s;
#define RIRURA_SIZE(T, name, frequency) s += std::to_string(b.name.size()) + ",";
  RIRURA_BUILDER_LISTS(RIRURA_SIZE)
#undef RIRURA_SIZE
  s += "|" + std::to_string(b.world_count) + "," + std::to_string(b.current_world()) + "," +
       std::to_string(b.world_gravity.size()) + "," + std::to_string(b._custom_schema_epoch) + "," +
       std::to_string(b.actuator_entries.size()) + "|";
  for (const auto& k : b.custom_attribute_order()) {
    s += k + ":" + std::to_string(b.custom_attributes.at(k)->values_count()) + ",";
  }
  for (const auto& [k, n] : b._custom_frequency_counts) s += k + "=" + std::to_string(n) + ",";
  s += "|" + std::to_string(b.joint_dof_count) + "," + std::to_string(b.joint_coord_count) + "," +
       std::to_string(b.joint_constraint_count) + "|";
  for (int a : b.joint_articulation) s += std::to_string(a) + ",";
  for (int m : b.joint_mimic_joint) s += std::to_string(m) + ",";
  for (const rz::vec2f& c : b.joint_mimic_coeffs) {
    s += std::to_string(c[0]) + "/" + std::to_string(c[1]) + ",";
  }
  for (int e : b.articulation_end) s += std::to_string(e) + ",";
  for (float q : b.joint_q) s += std::to_string(q) + ",";
  for (float m : b.body_mass) s += std::to_string(m) + ",";
  s += std::to_string(b.joint_parents.size()) + "," + std::to_string(b.joint_children.size()) +
       "," + std::to_string(b._shape_collision_filter_pairs.size());
  return s;
}

template <class Error>
void expect_refusal(ModelBuilder& b, const std::function<void()>& call, const std::string& text) {
  const std::string before = builder_fingerprint(b);
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what() << " (expected: " << text << ")";
  }
  EXPECT_EQ(builder_fingerprint(b), before) << text;
}

// One bad call and the message it must get.
struct BadCall {
  std::string what;
  std::function<void(ModelBuilder&)> call;
  std::string message;
};

template <class Error>
void expect_refusals(ModelBuilder& b, const std::vector<BadCall>& calls) {
  for (const BadCall& c : calls) {
    SCOPED_TRACE(c.what);
    expect_refusal<Error>(
        b, [&] { c.call(b); }, c.message);
  }
}

// A drive or clamp class whose resolution keeps the given values over `defaults`.
inline ActuatorClassRef actuator_class(const std::string& name, std::set<std::string> shared,
                                       ActuatorParams defaults) {
  auto cls = std::make_shared<ActuatorClass>();
  cls->name = name;
  cls->shared_params = std::move(shared);
  cls->resolve_arguments = [defaults](const ActuatorParams& given) {
    ActuatorParams out = defaults;
    for (auto& [k, v] : out) {
      for (const auto& [gk, gv] : given) {
        if (gk == k) v = gv;
      }
    }
    return out;
  };
  return cls;
}

inline rz::transformf at(float x, float y, float z, rz::quatf q = rz::quatf::identity()) {
  return rz::transformf(rz::vec3f(x, y, z), q);
}

inline ModelBuilder::LinkOptions link(std::optional<rz::transformf> xform,
                                      std::optional<std::string> label = std::nullopt,
                                      float mass = 0.0f) {
  ModelBuilder::LinkOptions o;
  o.xform = xform;
  o.label = std::move(label);
  o.mass = mass;
  return o;
}

}  // namespace rirura::testing
