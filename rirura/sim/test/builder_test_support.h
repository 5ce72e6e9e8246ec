// What the builder tests share: a recorder of warnings and the check that a refused call names
// its fault and leaves the builder as it was.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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
};

// The lengths of every list, the worlds, the custom registries and the actuator groups.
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

}  // namespace rirura::testing
