/*
 * Pins down how JSON values are read and written by Python's rules: which values count as true,
 * when a default replaces a member, and the exact text of dumped numbers and strings. The helper
 * tests feed small literals to truthy, is_set and get_or, and the last test compares whole dumped
 * strings, so any change of spacing, escaping or exponent format fails it.
 */
#include "common/json_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/python_json.h"

namespace yarvel::engine::common {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonHelpers, TruthyFollowsInterpreterRules) {
  struct Case {
    json value;
    bool expected;
  };
  // Signed, unsigned and floating numbers are separate kinds in nlohmann::json, so each has its
  // own zero. NaN is true because it differs from zero, and "0" because only a string's length
  // counts.
  const Case cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-3, true},
      {0u, false},
      {7u, true},
      {0.0, false},
      {-0.0, false},
      {0.25, true},
      {std::nan(""), true},
      {"", false},
      {"0", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json{{"a", nullptr}}, true},
      {json::binary({}), false},
      {json::binary({1}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
    // ordered_json is a different type from json, so this checks that truthy accepts both and
    // agrees on them.
    EXPECT_EQ(truthy(ordered_json(c.value)), c.expected) << c.value.dump();
  }
}

TEST(JsonHelpers, IsSetNeedsAnObjectWithATruthyMember) {
  const ordered_json obj = {{"on", true}, {"off", false}, {"empty", ""}, {"list", {1}}};
  EXPECT_TRUE(is_set(obj, "on"));
  EXPECT_TRUE(is_set(obj, "list"));
  EXPECT_FALSE(is_set(obj, "off"));
  EXPECT_FALSE(is_set(obj, "empty"));
  EXPECT_FALSE(is_set(obj, "absent"));
  // A value that is not an object gives false instead of throwing.
  EXPECT_FALSE(is_set(json::array({1}), "on"));
}

TEST(JsonHelpers, GetOrFallsBackOnAbsentOrNullOnly) {
  const json obj = {{"max_turns", 5}, {"none", nullptr}, {"name", "x"}};
  EXPECT_EQ(get_or(obj, "max_turns", 64), 5);
  EXPECT_EQ(get_or(obj, "absent", 64), 64);
  EXPECT_EQ(get_or(obj, "none", 64), 64);
  EXPECT_EQ(get_or(json("text"), "max_turns", 64), 64);
  EXPECT_EQ(get_or<std::string>(obj, "name", ""), "x");
  // A member of the wrong type is not treated as missing: "name" holds a string, so asking for an
  // int throws instead of giving 64.
  EXPECT_THROW(get_or(obj, "name", 64), json::type_error);
}

}  // namespace
}  // namespace yarvel::engine::common

TEST(PythonDumps, WritesTheInterpretersTextAndItsYamlSafeForm) {
  namespace common = yarvel::engine::common;
  const nlohmann::json value = {{"tiny", 1e-05},
                                {"big", 1e16},
                                {"half", 0.5},
                                {"nan", std::nan("")},
                                {"inf", -INFINITY},
                                {"text", "caf\xC3\xA9 \xF0\x9F\x98\x80"}};
  // Exponents keep at least two digits, and a character beyond 16 bits becomes a surrogate pair of
  // escapes.
  EXPECT_EQ(common::python_dumps(value, {.sort_keys = true}),
            R"({"big": 1e+16, "half": 0.5, "inf": -Infinity, "nan": NaN, "text": "caf\u00e9 )"
            R"(\ud83d\ude00", "tiny": 1e-05})");
  EXPECT_EQ(common::python_dumps(value, {.sort_keys = true, .yaml_safe = true}),
            "{\"big\": 1.0e+16, \"half\": 0.5, \"inf\": -Infinity, \"nan\": NaN, \"text\": "
            "\"caf\\u00e9 \xF0\x9F\x98\x80\", \"tiny\": 1.0e-05}");
  // On its own, a float's text uses Python's lower-case nan and inf, unlike NaN and Infinity
  // inside a dump.
  EXPECT_EQ(common::python_float_repr(std::nan("")), "nan");
  EXPECT_EQ(common::python_float_repr(-INFINITY), "-inf");
  EXPECT_EQ(common::python_float_repr(100.0), "100.0");
}
