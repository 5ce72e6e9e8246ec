/*
 * Checks what happens to custom attributes, custom frequency rows and actuators when one
 * ModelBuilder is merged into another. The merge tests fill a source, usually give the destination
 * some entities or rows of its own so that offsets are not zero, merge through replicate,
 * add_builder or add_world, and compare the stored values. An index held in a merged value moves
 * by the number of entities of its kind that the destination has when that copy arrives, so a
 * second copy moves further than the first. The validation tests expect a refused merge to throw
 * and leave both builders as they were. Registration of actuators is tested on its own too,
 * because its grouping decides where merged indices are appended.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"

namespace rirura {
namespace {

using testing::WarningLog;

using F = AttributeFrequency;
using V = AttributeValue;

// The integer passes through a double, so only magnitudes up to 2^53 are sure to be exact. The
// tests stay far below that.
V i(int64_t n) { return V::number(double(n), true); }
V t(const std::string& s) { return V::of_text(s); }

const rz::DType* int32_type() { return &rz::dtype_of<rz::int32>(); }

// Builds an attribute in the "test" namespace, so a name such as "home" is looked up later as
// "test:home". With references set, values are treated as indices and moved on merge; fallback is
// the default for rows without a value. Text attributes pass nullptr as dtype in place of the
// int32 default.
std::shared_ptr<CustomAttribute> attribute(const std::string& name, Frequency frequency,
                                           std::optional<Frequency> references = std::nullopt,
                                           std::optional<V> fallback = std::nullopt,
                                           CustomAttribute::ElementType dtype = int32_type()) {
  return std::make_shared<CustomAttribute>(name, dtype, std::move(frequency),
                                           AttributeAssignment::MODEL, "test",
                                           std::move(references), std::move(fallback));
}

// n bodies with one shape each, as the body and shape adders leave the lists.
void add_bodies(ModelBuilder& b, int n) {
  for (int k = 0; k < n; ++k) {
    // Read before the lists grow, so the count is the index of the body about to be added.
    const int body = b.body_count();
    b.body_q.emplace_back();
    b.body_qd.emplace_back();
    b.body_world.push_back(b.current_world());
    // shape_count() must be read before the shape lists are extended below. At this point it
    // equals the index of the shape that the next lines append, which ties body and shape to each
    // other in both directions.
    b.body_shapes[body] = {b.shape_count()};
    b.shape_body.push_back(body);
    b.shape_type.push_back(0);
    b.shape_transform.emplace_back();
    b.shape_world.push_back(b.current_world());
  }
}

// Returns a copy of the row-to-value map. Attributes on entity frequencies such as body or shape
// are compared through this map, while rows of custom frequencies are compared through
// dense_values. A key that was not merged makes at() throw, which fails the test.
std::map<int64_t, V> sparse(const ModelBuilder& b, const std::string& key) {
  return b.custom_attributes.at(key)->sparse_values;
}

TEST(CustomAttributeMerge, BodyReferencesMoveWithTheirCopyAndDefaultsBecomeExplicit) {
  ModelBuilder source;
  add_bodies(source, 3);
  source.add_custom_attribute(attribute("target", F::BODY, Frequency(F::BODY), i(0)));
  // Rows 0 and 1 are assigned and row 2 is left out on purpose, so that the merge has to deal with
  // a reference that exists only as a default.
  source.custom_attribute("test:target").assign(0, i(2));
  source.custom_attribute("test:target").assign(1, i(-1));
  ModelBuilder b;
  add_bodies(b, 3);
  // The copies land behind the 3 bodies already present, at offsets 3 and 6. Target 2 therefore
  // becomes 5 and then 8, while -1 names no body and is carried over unshifted.
  b.replicate(source, {.copy_count = 2});
  // Body 2 relied on the default 0, which names body 0 of its own copy.
  const std::map<int64_t, V> expected = {{3, i(5)}, {4, i(-1)}, {5, i(3)},
                                         {6, i(8)}, {7, i(-1)}, {8, i(6)}};
  EXPECT_EQ(sparse(b, "test:target"), expected);
}

// Covers three cases without an ordinary entity offset: a value that refers to a world, a row that
// belongs to a world, and a single value for the whole model.
TEST(CustomAttributeMerge, WorldReferencesWorldRowsAndOnceValues) {
  ModelBuilder source;
  add_bodies(source, 1);
  source.add_custom_attribute(attribute("home", F::BODY, Frequency(std::string("world"))));
  source.custom_attribute("test:home").assign(0, i(-1));
  source.add_custom_attribute(attribute("per_world", F::WORLD));
  source.custom_attribute("test:per_world").assign(0, i(7));
  source.add_custom_attribute(attribute("once", F::ONCE));
  source.custom_attribute("test:once").assign(0, i(9));
  ModelBuilder b;
  // Two worlds exist beforehand, so add_world places the source in world 2. world_gravity is
  // resized along with the count to hold one entry per world.
  b.world_count = 2;
  b.world_gravity.resize(2);
  b.add_custom_attribute(attribute("once", F::ONCE));
  b.custom_attribute("test:once").assign(0, i(1));
  b.add_world(source);
  // Unlike a body reference, a world reference of -1 does not survive: it is replaced by the world
  // being added, 2. The row stays 0 because the destination had no bodies.
  EXPECT_EQ(sparse(b, "test:home"), (std::map<int64_t, V>{{0, i(2)}}));
  // Here the row moves and the value does not: world row 0 of the source becomes row 2, still
  // holding 7.
  EXPECT_EQ(sparse(b, "test:per_world"), (std::map<int64_t, V>{{2, i(7)}}));
  // A once attribute has only row 0, so both builders compete for it and the incoming 9 replaces
  // the destination's 1.
  EXPECT_EQ(sparse(b, "test:once"), (std::map<int64_t, V>{{0, i(9)}}));
}

TEST(CustomAttributeMerge, CustomFrequencyRowsFollowTheDestinationsRowsWithPrefixedLabels) {
  const auto declare = [](ModelBuilder& b) {
    b.add_custom_frequency(
        CustomFrequency("site", "test", {}, {}, std::nullopt, {}, std::string("test:site_label")));
    b.add_custom_attribute(
        attribute("site_label", std::string("test:site"), std::nullopt, std::nullopt, nullptr));
    b.add_custom_attribute(attribute("site_body", std::string("test:site"), Frequency(F::BODY)));
  };
  ModelBuilder source;
  add_bodies(source, 2);
  declare(source);
  source.add_custom_values({{"test:site_label", t("tip")}, {"test:site_body", i(1)}});
  // An empty label and a -1 body are the edge cases of this row: neither the prefix nor the body
  // offset may be applied to them.
  source.add_custom_values({{"test:site_label", t("")}, {"test:site_body", i(-1)}});
  ModelBuilder b;
  add_bodies(b, 1);
  // The destination declares the frequency and its label but not site_body, so the merge must both
  // append to a known column and create a new one.
  b.add_custom_frequency(
      CustomFrequency("site", "test", {}, {}, std::nullopt, {}, std::string("test:site_label")));
  b.add_custom_attribute(
      attribute("site_label", std::string("test:site"), std::nullopt, std::nullopt, nullptr));
  for (int r = 0; r < 3; ++r) b.add_custom_values({{"test:site_label", t("own")}});
  // Taken after the destination's own declarations, so that the comparison at the end counts only
  // what the merge declares.
  const int64_t epoch = b._custom_schema_epoch;
  b.replicate(source, {.copy_count = 2,
                       .label_prefixes = std::vector<std::optional<std::string>>{"a", "b"}});
  // Rows follow the 3 own ones, two per copy. "tip" becomes "a/tip" and "b/tip", the empty label
  // stays empty, and the destination's "own" labels get no prefix.
  const CustomAttribute& labels = *b.custom_attributes.at("test:site_label");
  EXPECT_EQ(labels.dense_values,
            (std::vector<V>{t("own"), t("own"), t("own"), t("a/tip"), t(""), t("b/tip"), t("")}));
  // New to the destination: the rows it already had stay unset.
  const CustomAttribute& bodies = *b.custom_attributes.at("test:site_body");
  EXPECT_EQ(bodies.dense_values,
            (std::vector<V>{V::none(), V::none(), V::none(), i(2), i(-1), i(4), i(-1)}));
  // 3 own rows plus 2 copies of 2 rows.
  EXPECT_EQ(b._custom_frequency_counts.at("test:site"), 7);
  EXPECT_EQ(b._custom_schema_epoch, epoch + 1);  // one attribute declared, frequency known
}

// Neither attribute here is given a references argument, so the values must be moved by rules tied
// to their keys. For equality targets the kind in the same row selects which offset applies.
TEST(CustomAttributeMerge, EqualityTargetsAndCollisionDomains) {
  ModelBuilder source;
  add_bodies(source, 2);
  source.joint_type = {0, 0};
  source.joint_parent = {-1, 0};
  source.joint_child = {0, 1};
  source.joint_X_p.resize(2);
  source.joint_q_start = {0, 1};
  source.joint_qd_start = {0, 1};
  source.constraint_mimic_joint0 = {0};
  source.add_custom_frequency(CustomFrequency("equality_constraint", "mujoco"));
  for (const char* name : {"equality_constraint_target", "equality_constraint_target_kind"}) {
    source.add_custom_attribute(std::make_shared<CustomAttribute>(
        name, int32_type(), std::string("mujoco:equality_constraint"), AttributeAssignment::MODEL,
        "mujoco"));
  }
  // One row for each path: kind 1 is shifted by joints, kind 2 by mimic constraints, and kind 0, a
  // text target and a missing kind leave the target alone.
  for (const auto& [target, kind] : std::vector<std::pair<V, V>>{
           {i(1), i(1)}, {i(0), i(2)}, {i(1), i(0)}, {t("x"), i(1)}, {i(1), V::none()}}) {
    source.add_custom_values({{"mujoco:equality_constraint_target", target},
                              {"mujoco:equality_constraint_target_kind", kind}});
  }
  source.add_custom_attribute(std::make_shared<CustomAttribute>(
      "collision_mask_domain", int32_type(), F::SHAPE, AttributeAssignment::MODEL, "mujoco"));
  source.custom_attribute("mujoco:collision_mask_domain").assign(0, i(0));
  source.custom_attribute("mujoco:collision_mask_domain").assign(1, i(-1));
  ModelBuilder b;
  // The destination starts with 1 body, 3 joints and 2 mimic constraints. The counts differ so
  // that using the wrong offset gives a wrong number.
  add_bodies(b, 1);
  b.joint_type = {0, 0, 0};
  b.joint_parent = {-1, -1, -1};
  b.joint_child = {0, 0, 0};
  b.constraint_mimic_joint0 = {0, 0};
  b.replicate(source, {.copy_count = 2});
  // Joint offsets are 3 and then 5, so target 1 of kind 1 becomes 4 and 6. Mimic offsets are 2 and
  // then 3, so target 0 of kind 2 becomes 2 and 3. The other three rows are the same in both
  // copies.
  EXPECT_EQ(b.custom_attributes.at("mujoco:equality_constraint_target")->dense_values,
            (std::vector<V>{i(4), i(2), i(1), t("x"), i(1), i(6), i(3), i(1), t("x"), i(1)}));
  // Domain 0 of each copy names that copy's first shape in it; -1 stays.
  EXPECT_EQ(sparse(b, "mujoco:collision_mask_domain"),
            (std::map<int64_t, V>{{1, i(1)}, {2, i(-1)}, {3, i(3)}, {4, i(-1)}}));
}

TEST(CustomAttributeMerge, ReferenceTransformerSeesTheCopyAndMustKeepTheCount) {
  ModelBuilder source;
  add_bodies(source, 2);
  auto a = attribute("shifted", F::BODY);
  std::vector<ReferenceContext> seen;
  // The lambda and this pointer both refer to the local vector seen, which therefore has to
  // outlive the merges that use the attribute.
  a->reference_value_transformer.identity = &seen;
  a->reference_value_transformer.repr = "<transformer>";
  a->reference_value_transformer.call = [&seen](const std::vector<V>& values,
                                                const ReferenceContext& context) {
    seen.push_back(context);
    std::vector<V> out;
    // Gives back one value per input, as the merge requires, and mixes in the world so that the
    // two copies can be told apart: 3 becomes 30 in world 0 and 31 in world 1.
    for (const V& v : values) out.push_back(i(int64_t(v.numbers[0]) * 10 + context.world));
    return out;
  };
  source.add_custom_attribute(a);
  source.custom_attribute("test:shifted").assign(1, i(3));
  ModelBuilder b;
  b.replicate(source, {.copy_count = 2});
  EXPECT_EQ(sparse(b, "test:shifted"), (std::map<int64_t, V>{{1, i(30)}, {3, i(31)}}));
  // The transformer runs once per copy. For the second copy the body offset is 2, yet row_indices
  // still holds the source's own row 1; the merge itself stores the result at row 3.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].entity_offsets.at("body"), 2);
  EXPECT_EQ(seen[1].row_indices, std::vector<int64_t>{1});
  EXPECT_EQ(seen[1].destination_builder, &b);

  // The source holds the same attribute object as a, so replacing the callback here changes what
  // the next merge from it calls.
  a->reference_value_transformer.call = [](const std::vector<V>&, const ReferenceContext&) {
    return std::vector<V>{};
  };
  ModelBuilder c;
  try {
    c.add_builder(source);
    ADD_FAILURE() << "no error";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(),
                 "reference_value_transformer for custom attribute 'test:shifted' returned 0 "
                 "values, expected 1.");
  }
}

TEST(CustomAttributeMerge, ValuelessAttributesAreDeclaredOnce) {
  ModelBuilder source;
  source.add_custom_attribute(attribute("plain", F::BODY, std::nullopt, i(4)));
  ModelBuilder b;
  b.add_builder(source);
  ASSERT_TRUE(b.has_custom_attribute("test:plain"));
  EXPECT_EQ(b.custom_attributes.at("test:plain")->values_count(), 0u);
  // Compares the shared pointers, not their contents: the destination must own a separate
  // attribute, so that later values written to one builder do not appear in the other.
  EXPECT_NE(b.custom_attributes.at("test:plain"), source.custom_attributes.at("test:plain"));
  const auto& order = b.custom_attribute_order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "test:plain"), 1);
  EXPECT_EQ(order.size(), source.custom_attribute_order().size());
}

// ---- validation ----

TEST(MergeValidation, RefusedMergesAndTheirMessages) {
  using Setup = std::function<void(ModelBuilder & destination, ModelBuilder & source)>;
  // The second field is an address that serves as the callback's identity. Taking the object's own
  // address inside its initializer is allowed, since only the address is used.
  const OwnerResolver resolver{[](const ModelBuilder&) { return std::vector<AttributeValue>{}; },
                               &resolver,
                               {},
                               "<resolver>"};
  // The two finalizers have empty callbacks and differ in identity and printed name, which is
  // enough for the conflict case. The names turn up in the expected message.
  ModelFinalizer one{{}, &resolver, {}, "<one>"}, other{{}, &one, {}, "<other>"};
  const struct {
    Setup setup;
    std::string message;
  } cases[] = {
      {[&](ModelBuilder& d, ModelBuilder& s) {
         d.add_custom_frequency(CustomFrequency("row", "test"));
         s.add_custom_frequency(CustomFrequency("row", "test", {}, {},
                                                std::string("test:row_articulation"), resolver));
       },
       "Custom frequency 'test:row' is already registered with different callbacks or "
       "metadata."},
      {[](ModelBuilder& d, ModelBuilder& s) {
         d.add_custom_attribute(attribute("a", F::BODY));
         s.add_custom_attribute(attribute("a", F::SHAPE));
       },
       "Custom attribute 'test:a' already exists with incompatible spec"},
      {[](ModelBuilder& d, ModelBuilder& s) {
         d.add_custom_attribute(attribute("a", F::BODY, std::nullopt, i(1)));
         s.add_custom_attribute(attribute("a", F::BODY, std::nullopt, i(2)));
       },
       "Custom attribute 'test:a' default mismatch when merging builders: existing=1, "
       "incoming=2"},
      {[](ModelBuilder&, ModelBuilder& s) {
         s.add_custom_frequency(CustomFrequency("row", "test"));
         s.add_custom_attribute(
             attribute("a", std::string("test:row"), Frequency(std::string("foo"))));
         // The row is needed to provoke the error: an unknown reference on an attribute without
         // values is tolerated.
         s.add_custom_values({{"test:a", i(0)}});
       },
       "Unknown references value 'foo'. Valid values are: ['articulation', "
       "'attachment_particle_body', 'body', 'constraint_mimic', 'curve', 'edge', 'joint', "
       "'joint_constraint', 'joint_coord', 'joint_dof', 'particle', 'shape', 'spring', "
       "'surface', 'tendon', 'tendon_guide', 'tendon_segment', 'tetrahedron', 'triangle', "
       "'volume'] or custom frequencies."},
      {[](ModelBuilder&, ModelBuilder& s) {
         s.add_custom_attribute(attribute("a", F::BODY));
         // Changed on the stored attribute after it was registered as a body attribute, so that it
         // is the merge that meets the contact frequency.
         s.custom_attributes.at("test:a")->frequency = F::CONTACT;
         s.custom_attribute("test:a").assign(0, i(1));
       },
       "Unknown frequency 'contact'. Valid values are: ['articulation', "
       "'attachment_particle_body', 'body', 'constraint_mimic', 'curve', 'edge', 'joint', "
       "'joint_constraint', 'joint_coord', 'joint_dof', 'particle', 'shape', 'spring', "
       "'surface', 'tendon', 'tendon_guide', 'tendon_segment', 'tetrahedron', 'triangle', "
       "'volume'] or custom frequencies."},
      {[&](ModelBuilder& d, ModelBuilder& s) {
         d._add_custom_attribute_model_finalizer("test:a", one);
         s._add_custom_attribute_model_finalizer("test:a", other);
       },
       "Custom attribute finalizer 'test:a' is already registered with a different callback "
       "(<one> != <other>)."},
  };
  for (const auto& c : cases) {
    ModelBuilder destination, source;
    add_bodies(source, 1);
    c.setup(destination, source);
    // Taken after setup, so that the fingerprints include the conflicting declarations and any
    // later difference comes from the merge.
    const std::string before = testing::builder_fingerprint(destination),
                      source_before = testing::builder_fingerprint(source);
    try {
      destination.add_builder(source);
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const rz::InvalidValue& e) {
      // One side is a std::string, so this compares text rather than pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    // Refusal must come before any change: a merge that throws may not leave part of the source
    // behind.
    EXPECT_EQ(testing::builder_fingerprint(destination), before) << c.message;
    EXPECT_EQ(testing::builder_fingerprint(source), source_before) << c.message;
  }
}

TEST(MergeValidation, APassIsRememberedUntilASchemaChanges) {
  ModelBuilder destination, source;
  destination.add_custom_attribute(attribute("a", F::BODY, std::nullopt, i(1)));
  source.add_custom_attribute(attribute("a", F::BODY, std::nullopt, i(1)));
  const std::set<std::string> kinds = {"body", "joint"};
  destination._validate_builder_merge(source, kinds);
  // Same epochs and kinds: not checked again, even though the defaults now differ.
  source.custom_attributes.at("test:a")->default_value = i(2);
  EXPECT_NO_THROW(destination._validate_builder_merge(source, kinds));
  // One more kind makes this a different question from the remembered one, so the check runs again
  // and finds default 1 against 2.
  EXPECT_THROW(destination._validate_builder_merge(source, {"body", "joint", "shape"}),
               rz::InvalidValue);
  // A tolerated dangling reference is not remembered.
  ModelBuilder loose;
  loose.add_custom_frequency(CustomFrequency("row", "test"));
  loose.add_custom_attribute(
      attribute("r", std::string("test:row"), Frequency(std::string("foo"))));
  ModelBuilder d2;
  d2._validate_builder_merge(loose, kinds);
  // With a row present the dangling reference now matters. Had the earlier pass been remembered,
  // the call below could have returned without looking at it.
  loose.add_custom_values({{"test:r", i(0)}});
  EXPECT_THROW(d2._validate_builder_merge(loose, kinds), rz::InvalidValue);
}

// ---- actuators ----

using testing::actuator_class;

TEST(Actuators, RegistrationGroupsBySharedValuesAndDelay) {
  WarningLog log;
  // The second argument names the parameters shared by a whole group, and the third gives the
  // defaults. For PD, mode is shared while kp is kept per actuator.
  const auto pd = actuator_class("PD", {"mode"}, {{"kp", V::number(1)}, {"mode", i(0)}});
  const auto clamp = actuator_class("Clamp", {"limit"}, {{"limit", i(5)}, {"soft", i(0)}});
  ModelBuilder b;
  // No position index is given, so it falls back to the actuator's index, 0.
  b.add_actuator(pd, 0, {}, std::nullopt, std::nullopt, {{"kp", V::number(2)}});
  // Joins the first group although mode is passed as 0.0 and the other actuator took the default
  // integer 0: the two compare equal.
  b.add_actuator(pd, 3, {}, std::nullopt, 7, {{"kp", V::number(3)}, {"mode", V::number(0.0)}});
  // A delay of 0 still counts as a delay. Whether one was given decides the group, not its size.
  b.add_actuator(pd, 1, {}, 0, std::nullopt, {});  // delayed: own group
  b.add_actuator(pd, 2, {{clamp, {{"limit", i(6)}}}}, std::nullopt, std::nullopt,
                 {{"gain", i(1)}, {"bias", i(2)}});  // clamped: own group
  ASSERT_EQ(b.actuator_entries.size(), 3u);
  const ActuatorEntry& first = b.actuator_entries.begin()->second;
  EXPECT_EQ(first.indices, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(first.pos_indices, (std::vector<int64_t>{0, 7}));
  EXPECT_EQ(first.drive_args[1], (ActuatorParams{{"kp", V::number(3)}}));
  EXPECT_EQ(first.drive_shared_kwargs, (ActuatorParams{{"mode", i(0)}}));
  EXPECT_EQ((b.actuator_entries.begin() + 1)->second.delay_args,
            (std::vector<ActuatorParams>{{{"delay_steps", i(0)}}}));
  const ActuatorEntry& clamped = (b.actuator_entries.begin() + 2)->second;
  // limit is shared and takes the passed 6 over the default 5, while soft is not shared and
  // appears with its default in the per-actuator arguments.
  EXPECT_EQ(clamped.clamping_shared_kwargs, (std::vector<ActuatorParams>{{{"limit", i(6)}}}));
  EXPECT_EQ(clamped.clamping_args[0], (std::vector<ActuatorParams>{{{"soft", i(0)}}}));
  ASSERT_EQ(log.seen.size(), 1u);
  // Unknown parameters cause one warning for the call, not an error, and are listed as bias, gain
  // although they were passed the other way round.
  EXPECT_EQ(log.seen[0].second, "add_actuator: PD ignoring unrecognized parameter(s): bias, gain");

  const std::string before = testing::builder_fingerprint(b);
  try {
    b.add_actuator(nullptr, 0);
    ADD_FAILURE();
  } catch (const rz::WrongType& e) {
    EXPECT_STREQ(e.what(), "add_actuator() requires 'drive_class'");
  }
  try {
    b.add_actuator(pd, std::nullopt);
    ADD_FAILURE();
  } catch (const rz::WrongType& e) {
    EXPECT_STREQ(e.what(), "add_actuator() missing required argument: 'index'");
  }
  EXPECT_EQ(b.actuator_entries.size(), 3u);
  // The rejected calls must leave no trace, neither a new group nor any other change in the
  // builder.
  EXPECT_EQ(testing::builder_fingerprint(b), before);
}

TEST(Actuators, MergeShiftsIndicesIntoEachCopy) {
  const auto pd = actuator_class("PD", {}, {{"kp", V::number(1)}});
  const auto other = actuator_class("Other", {}, {});
  ModelBuilder source;
  source.joint_type = {0};
  source.joint_parent = {-1};
  source.joint_child = {0};
  source.joint_X_p.emplace_back();
  source.joint_q_start = {0};
  source.joint_qd_start = {0};
  source.body_q.emplace_back();
  source.body_qd.emplace_back();
  // Degrees of freedom and coordinates differ in number, so a mix-up between the two offsets would
  // show in the result.
  source.joint_dof_count = 2;
  source.joint_coord_count = 3;
  source.add_actuator(pd, 1, {}, std::nullopt, 2, {});
  ModelBuilder b;
  b.joint_dof_count = 4;
  b.joint_coord_count = 5;
  // Registered first so that the PD group is the second entry, and the merge has to find it by its
  // class rather than take the first one.
  b.add_actuator(other, 0);
  b.add_actuator(pd, 0);
  b.replicate(source, {.copy_count = 2});
  ASSERT_EQ(b.actuator_entries.size(), 2u);
  const ActuatorEntry& merged = (b.actuator_entries.begin() + 1)->second;
  EXPECT_EQ(merged.drive_class, pd);
  // Index 1 moves by the degrees of freedom, 4 and then 4 + 2 = 6, giving 5 and 7. The position
  // index 2 moves by the coordinates, 5 and then 5 + 3 = 8, giving 7 and 10. The destination's own
  // leading 0 is untouched.
  EXPECT_EQ(merged.indices, (std::vector<int64_t>{0, 5, 7}));
  EXPECT_EQ(merged.pos_indices, (std::vector<int64_t>{0, 7, 10}));
  EXPECT_EQ(b.actuator_entries.begin()->second.indices, std::vector<int64_t>{0});
}

}  // namespace
}  // namespace rirura
