/*
 * Checks how a ModelBuilder registers custom attributes and frequencies and stores their values,
 * and how it handles worlds, gravity, joint axis settings and deprecated requests. Several tests
 * start from builder_with_rows(), which declares a frequency and attributes, and then write values
 * through calls that either report the row used or spread values over bodies and DOFs. Refusals
 * are compared by their exact text. Warnings go to a sink that lives outside the builder, so a
 * test that installs one by hand must also clear it.
 */
#include "rirura/sim/model_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/warnings.h"

namespace rirura {
namespace {

using testing::expect_refusal;
using testing::WarningLog;

using Frequency = rirura::Frequency;
constexpr auto BODY = AttributeFrequency::BODY;

// The frequency has to come first, because an attribute whose string frequency is not registered
// is refused. Its key joins namespace and name, test:rows. The attribute eq_world refers to WORLD,
// which makes the builder fill it with the current world when a row gives no value.
ModelBuilder builder_with_rows() {
  ModelBuilder b;
  b.add_custom_frequency(CustomFrequency("rows", "test"));
  b.add_custom_attribute(CustomAttribute("eq_solref", &rz::dtype_of<rz::vec2f>(),
                                         std::string("test:rows"),
                                         AttributeAssignment::MODEL, "mujoco"));
  b.add_custom_attribute(CustomAttribute(
      "eq_world", &rz::dtype_of<rz::int32>(), std::string("test:rows"),
      AttributeAssignment::MODEL, "mujoco", Frequency(AttributeFrequency::WORLD)));
  b.add_custom_attribute(CustomAttribute("stiffness", &rz::dtype_of<float>(), BODY));
  return b;
}

TEST(CustomAttribute, KeysDefaultsAndArrays) {
  CustomAttribute a("equality_constraint_target", &rz::dtype_of<float>(), BODY,
                    AttributeAssignment::MODEL, "mujoco");
  EXPECT_EQ(a.key(), "mujoco:equality_constraint_target");
  EXPECT_EQ(a.usd_attribute_name, "rirura:mujoco:equality_constraint_target");
  EXPECT_EQ(a.mjcf_attribute_name, "equality_constraint_target");
  EXPECT_EQ(CustomAttribute("x", nullptr, BODY, AttributeAssignment::MODEL, "").key(), "x");
  EXPECT_EQ(CustomAttribute::default_for_dtype(&rz::dtype_of<rz::quatf>()).numbers,
            (std::vector<double>{0, 0, 0, 1}));

  a.assign(1, AttributeValue::number(2.5));
  // Index 7 lies beyond the three rows asked for: build_array(3) drops it, while
  // sparse_with_defaults(3) keeps it next to the three filled rows and so returns four entries.
  a.assign(7, AttributeValue::number(9));
  EXPECT_EQ(rz::array<float>(a.build_array(3)).numpy(), (std::vector<float>{0, 2.5f, 0}));
  EXPECT_EQ(a.sparse_with_defaults(3).size(), 4u);  // index 7 kept

  // With a string frequency the rows are dense. Row 1 is never assigned and takes the default -1,
  // as do rows past the last one. build_array(2) cuts the result to two rows, but
  // dense_with_defaults(1) still returns rows 0 to 2.
  CustomAttribute rows("r", &rz::dtype_of<float>(), std::string("f"));
  rows.default_value = AttributeValue::number(-1);
  rows.assign(0, AttributeValue::number(1));
  rows.assign(2, AttributeValue::number(3));
  EXPECT_EQ(rz::array<float>(rows.build_array(5)).numpy(), (std::vector<float>{1, -1, 3, -1, -1}));
  EXPECT_EQ(rz::array<float>(rows.build_array(2)).numpy(), (std::vector<float>{1, -1}));
  EXPECT_EQ(rows.dense_with_defaults(1).size(), 3u);  // never shortened

  EXPECT_THROW(CustomAttribute("t", nullptr, BODY).build_array(2), rz::WrongType);
  CustomAttribute texts("t", nullptr, BODY);
  EXPECT_EQ(texts.values_for(2)[1].text, "");

  try {
    ReferenceTransformer t;
    // No function is stored in t, only an identity, and that is enough for it to count as a given
    // transformer. It clashes with the reference frequency passed in the same call.
    t.identity = &t;
    CustomAttribute("x", &rz::dtype_of<float>(), BODY, AttributeAssignment::MODEL, std::nullopt,
                    Frequency(BODY), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {},
                    {}, t);
    ADD_FAILURE();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "references and reference_value_transformer cannot both be specified.");
  }
}

TEST(CustomFrequency, ValidationMessages) {
  struct Case {
    std::function<void()> make;
    std::string message;
  };
  OwnerResolver resolver;
  resolver.identity = &resolver;
  EntryExpander expander;
  expander.identity = &expander;
  // The attribute names a frequency may point to are derived from its own key: for mujoco:eq they
  // must be mujoco:eq_articulation and mujoco:eq_label, so eq_label without the namespace is
  // refused. The expander and the resolver are each passed without the setting they depend on.
  const std::vector<Case> cases = {
      {[] { CustomFrequency(""); }, "name must be non-empty and colon-free, got ''"},
      {[] { CustomFrequency("a:b", "ns"); }, "name must be non-empty and colon-free, got 'a:b'"},
      {[] { CustomFrequency("a", ""); }, "namespace must be non-empty and colon-free, got ''"},
      {[&] { CustomFrequency("a", std::nullopt, {}, expander); },
       "usd_entry_expander requires usd_prim_filter"},
      {[&] { CustomFrequency("a", std::nullopt, {}, {}, std::nullopt, resolver); },
       "articulation_owner_resolver requires articulation_owner_attribute"},
      {[] { CustomFrequency("eq", "mujoco", {}, {}, "mujoco:eq_owner"); },
       "articulation_owner_attribute for custom frequency 'mujoco:eq' must be "
       "'mujoco:eq_articulation', got 'mujoco:eq_owner'"},
      {[] { CustomFrequency("eq", "mujoco", {}, {}, std::nullopt, {}, "eq_label"); },
       "label_attribute for custom frequency 'mujoco:eq' must be 'mujoco:eq_label', got "
       "'eq_label'"},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ModelBuilder, RefusedDeclarationsLeaveTheRegistriesUnchanged) {
  ModelBuilder b = builder_with_rows();
  ValueTransformer none;
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b.add_custom_attribute(
            CustomAttribute("f", &rz::dtype_of<float>(), AttributeFrequency::CONTACT_SOFT));
      },
      "Contact frequencies are only supported by SolverBase.Observables, not builder custom "
      "attributes.");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        // The key is that of the float attribute declared in builder_with_rows(), so the differing
        // element type makes this a conflict and not a repeat.
        b.add_custom_attribute(CustomAttribute("stiffness", &rz::dtype_of<rz::int32>(), BODY));
      },
      "Custom attribute 'stiffness' already exists with incompatible spec");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b.add_custom_attribute(
            CustomAttribute("x", &rz::dtype_of<float>(), std::string("tendon_rows")));
      },
      "Custom frequency 'tendon_rows' is not registered. Please register it first using "
      "add_custom_frequency() before adding attributes with this frequency.");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b.add_custom_attribute(CustomAttribute("w", &rz::dtype_of<float>(), BODY,
                                               AttributeAssignment::MODEL, std::nullopt,
                                               std::nullopt, std::nullopt, std::string("*")));
      },
      "Custom attribute 'w' uses usd_attribute_name='*' but no usd_value_transformer is "
      "provided. A wildcard USD attribute requires a usd_value_transformer to compute values from "
      "prim data.");
  OwnerResolver resolver;
  resolver.identity = &resolver;
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b.add_custom_frequency(CustomFrequency("rows", "test", {}, {},
                                               "test:rows_articulation",
                                               resolver));
      },
      "Custom frequency 'test:rows' is already registered with different "
      "callbacks or metadata.");
  expect_refusal<AttributeMissing>(
      b,
      [&] {
        // The valid entry stands before the unknown one, so a builder that wrote entries as it
        // went would already have added a row when it reached nope.
        b.add_custom_values({{"mujoco:eq_solref", AttributeValue::number(1)}, {"nope", {}}});
      },
      "Custom attribute 'nope' is not defined. Please declare it first using "
      "add_custom_attribute().");
  expect_refusal<rz::WrongType>(
      b,
      [&] {
        b.add_custom_values({{"stiffness", AttributeValue::number(1)}});
      },
      "Custom attribute 'stiffness' has frequency=AttributeFrequency.BODY, but "
      "add_custom_values() only works with custom frequency attributes.");

  ModelFinalizer first, second;
  first.identity = &first;
  first.repr = "<function a>";
  second.identity = &second;
  second.repr = "<function b>";
  b._add_custom_attribute_model_finalizer("stiffness", first);
  b._add_custom_attribute_model_finalizer("stiffness", first);
  expect_refusal<rz::InvalidValue>(
      b, [&] { b._add_custom_attribute_model_finalizer("stiffness", second); },
      "Custom attribute finalizer 'stiffness' is already registered with a different callback "
      "(<function a> != <function b>).");
}

TEST(ModelBuilder, MatchingRedeclarationsAndEpoch) {
  // A new builder starts with its equality-constraint declarations counted.
  const int64_t start = ModelBuilder()._custom_schema_epoch;
  ModelBuilder b = builder_with_rows();
  // builder_with_rows() makes four declarations, one frequency and three attributes, and each
  // raises the epoch by one. The two repeats that follow match what is stored and leave it where
  // it is.
  EXPECT_EQ(b._custom_schema_epoch, start + 4);
  b.add_custom_attribute(CustomAttribute("stiffness", &rz::dtype_of<float>(), BODY));
  b.add_custom_frequency(CustomFrequency("rows", "test"));
  EXPECT_EQ(b._custom_schema_epoch, start + 4);
  EXPECT_EQ(b._custom_world_reference_attribute_keys.at("test:rows"),
            std::vector<std::string>{"mujoco:eq_world"});
  const auto by_frequency = b.get_custom_attributes_by_frequency(
      {Frequency(BODY), Frequency(std::string("test:rows"))});
  ASSERT_EQ(by_frequency.size(), 3u);
  // The request names BODY first, yet an attribute of test:rows leads the result, so the order
  // does not follow the request.
  EXPECT_EQ(by_frequency[0]->key(), "mujoco:eq_solref");
  EXPECT_EQ(b.get_custom_frequency_keys(),
            (std::set<std::string>{"mujoco:equality_constraint", "test:rows"}));
}

TEST(ModelBuilder, CustomValuesTakeOneRowPerCallAndFillWorlds) {
  ModelBuilder b = builder_with_rows();
  const auto first =
      b.add_custom_values({{"mujoco:eq_solref", AttributeValue::components({1, 2})}});
  ASSERT_EQ(first.size(), 2u);  // the world reference was filled in
  EXPECT_EQ(first[1], (std::pair<std::string, int64_t>{"mujoco:eq_world", 0}));
  b.begin_world();
  // An explicit none is treated as no value, so the builder fills in the current world, here 0.
  // Row 0 was written before begin_world() and keeps -1. This row has no eq_solref value, and the
  // count of the frequency still goes up by one for the call.
  const auto second = b.add_custom_values({{"mujoco:eq_world", AttributeValue::none()}});
  EXPECT_EQ(second[0].second, 1);
  EXPECT_EQ(b._custom_frequency_counts.at("test:rows"), 2);
  const auto& world = *b.custom_attributes.at("mujoco:eq_world");
  EXPECT_EQ(rz::array<rz::int32>(world.build_array(2)).numpy(), (std::vector<rz::int32>{-1, 0}));
  // A call without values adds no row.
  EXPECT_TRUE(b.add_custom_values({}).empty());
  EXPECT_EQ(b._custom_frequency_counts.at("test:rows"), 2);
}

TEST(ModelBuilder, EntityAndJointCustomValues) {
  ModelBuilder b = builder_with_rows();
  b.add_custom_attribute(
      CustomAttribute("dof_gain", &rz::dtype_of<float>(), AttributeFrequency::JOINT_DOF));
  // With the flag true the list holds one value per entity: body 0 gets 1, body 1 gets 2 and body
  // 2 gets 3. Its length has to match the number of ids, which is why one value for two bodies is
  // refused below.
  b._process_custom_attributes(
      {0, 1, 2}, true,
      {{"stiffness", AttributeValue::list({AttributeValue::number(1), AttributeValue::number(2),
                                           AttributeValue::number(3)})}},
      BODY);
  EXPECT_EQ(b.custom_attributes.at("stiffness")->sparse_values.size(), 3u);
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b._process_custom_attributes(
            {0, 1}, true, {{"stiffness", AttributeValue::list({AttributeValue::number(1)})}}, BODY);
      },
      "Expected 2 values, got 1");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b._process_custom_attributes({0}, false, {{"stiffness", AttributeValue::number(1)}},
                                     AttributeFrequency::SHAPE);
      },
      "Custom attribute 'stiffness' has frequency AttributeFrequency.BODY, but expected "
      "AttributeFrequency.SHAPE for this entity type");

  // Two joints: a ball (3 DOFs from 0) and a revolute (DOF 3).
  b.joint_type = {2, 1};
  b.joint_qd_start = {0, 3};
  // The last joint has no following start, so its DOF count comes from this total: 4 - 3 = 1.
  b.joint_dof_count = 4;
  // A single number is spread over all DOFs of the joint, here 0 to 2; DOF 3 belongs to the other
  // joint and keeps the default 0. A list is not spread, so one value for three DOFs is refused
  // next.
  b._process_joint_custom_attributes(0, {{"dof_gain", {AttributeValue::number(5), std::nullopt}}});
  EXPECT_EQ(rz::array<float>(b.custom_attributes.at("dof_gain")->build_array(4)).numpy(),
            (std::vector<float>{5, 5, 5, 0}));
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b._process_joint_custom_attributes(
            0, {{"dof_gain", {AttributeValue::list({AttributeValue::number(1)}), std::nullopt}}});
      },
      "JOINT_DOF attribute 'dof_gain' has 1 values but joint has 3 DOFs");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        // Keys count within the joint, not across the model: joint 1 has one DOF, so key 0 is the
        // only valid one even though the model has DOFs up to 3.
        b._process_joint_custom_attributes(
            1, {{"dof_gain",
                 {{},
                  std::vector<std::pair<AttributeValue, AttributeValue>>{
                      {AttributeValue::number(1, true), AttributeValue::number(2)}}}}});
      },
      "JOINT_DOF attribute 'dof_gain' has invalid DOF index 1 (joint has 1 DOFs)");
  expect_refusal<rz::WrongType>(
      b,
      [&] {
        b._process_joint_custom_attributes(
            1, {{"dof_gain",
                 {{},
                  std::vector<std::pair<AttributeValue, AttributeValue>>{
                      {AttributeValue::number(0.5), AttributeValue::number(2)}}}}});
      },
      "JOINT_DOF attribute 'dof_gain' dict keys must be integers (DOF indices), got <class "
      "'float'>");
}

TEST(ModelBuilder, WorldsGravityAndSettings) {
  ModelBuilder b(Axis::Y);
  // Gravity points against the up axis, so Axis::Y puts -9.81 in component 1.
  EXPECT_FLOAT_EQ(b.gravity()[1], -9.81f);
  b.begin_world();
  try {
    b.begin_world();
    ADD_FAILURE();
  } catch (const rz::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot begin a new world: already in world context (current_world=0). Call "
                 "end_world() first to close the current world context.");
  }
  EXPECT_EQ(b.world_count, 1);
  b.end_world();
  EXPECT_EQ(b.current_world(), -1);
  EXPECT_THROW(b.set_gravity({0, 1}), rz::InvalidValue);
  EXPECT_FLOAT_EQ(b.gravity()[1], -9.81f);
  try {
    ModelBuilder bad(Axis::Z, std::vector<float>{1, 2, 3, 4});
    ADD_FAILURE();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Expected gravity with shape (3,), got (4,)");
  }
}

TEST(JointDofConfig, DefaultsTargetsAndDeprecatedNames) {
  WarningLog log;
  const JointDofConfig d;
  EXPECT_EQ(d.axis[0], 1.0f);
  EXPECT_EQ(d.limit_lower, -MAXVAL);
  EXPECT_EQ(d.limit_ke, 1e4f);
  EXPECT_TRUE(log.seen.empty());

  struct Case {
    JointDofConfig::Options options;
    float target_q;
  };
  JointDofConfig::Options far, mid, edge, below;
  // A target within the limits is kept, and 2 on the upper limit 2 counts as within. Outside them
  // it becomes the midpoint: 5 in [-1, 1] gives 0 and 3 in [0, 2] gives 1. The last case sets no
  // target and gets (0.5 + 2) / 2 = 1.25.
  far.target_q = 5.0f, far.limit_lower = -1, far.limit_upper = 1;
  mid.target_q = 3.0f, mid.limit_lower = 0, mid.limit_upper = 2;
  edge.target_q = 2.0f, edge.limit_lower = 0, edge.limit_upper = 2;
  below.limit_lower = 0.5f, below.limit_upper = 2.0f;
  for (const Case& c : std::vector<Case>{{far, 0.0f}, {mid, 1.0f}, {edge, 2.0f}, {below, 1.25f}}) {
    EXPECT_FLOAT_EQ(JointDofConfig(c.options).target_q, c.target_q);
  }

  JointDofConfig::Options legacy;
  legacy.target_pos = 0.3f;
  EXPECT_FLOAT_EQ(JointDofConfig(legacy).target_q, 0.3f);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].second, "target_pos is deprecated; use target_q instead.");
  // Both names now carry a value, 0.4 and 0.3, and the mismatch is refused, with neither taking
  // priority. The deprecated name warns before the conflict is found, which is why the log grows
  // to two.
  legacy.target_q = 0.4f;
  try {
    JointDofConfig c(legacy);
    ADD_FAILURE();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Conflicting target_q and deprecated target_pos values");
  }
  EXPECT_EQ(log.seen.size(), 2u);  // warned before refusing

  JointDofConfig::Options scaled;
  scaled.axis = rz::vec3f(0, 0, 2);
  EXPECT_FLOAT_EQ(JointDofConfig(scaled).axis[2], 1.0f);
  const JointDofConfig open = JointDofConfig::create_unlimited(Axis::Y);
  EXPECT_EQ(open.limit_ke, 0.0f);
  EXPECT_EQ(open.axis[1], 1.0f);
  EXPECT_EQ(open.effort_limit, 1e6f);
}

}  // namespace
}  // namespace rirura

namespace rirura {
namespace {

TEST(ModelBuilder, RequestedAttributesWarnAndRecordAllOrNone) {
  ModelBuilder b;
  std::vector<std::string> warnings;
  // The sink holds a reference to the local vector, so it must be replaced before the test ends.
  // That is done ahead of ASSERT_EQ, which returns at once on failure.
  set_warning_sink([&](WarningCategory, const std::string& m, int) { warnings.push_back(m); });
  b.request_state_attributes({"body_qdd", "body_qdd"});
  EXPECT_EQ(b._requested_state_attributes, std::set<std::string>{"body_qdd"});
  try {
    // force is a known name but comes with an unknown one, so the request is refused as a whole
    // and the set stays empty.
    b.request_contact_attributes({"force", "torque"});
    ADD_FAILURE();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown contact attribute 'torque'");
  }
  EXPECT_TRUE(b._requested_contact_attributes.empty());
  // An empty request still warns. With the state request and the refused contact request that
  // makes three warnings, so the refused call warned before it checked its names.
  b.request_contact_attributes({});
  set_warning_sink({});
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1],
            "ModelBuilder.request_contact_attributes() is deprecated in Rirura 1.7; request "
            "SolverBase.Observables from the solver instead.");
}

}  // namespace
}  // namespace rirura
