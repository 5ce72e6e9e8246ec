// Body variants: the checks before anything changes, the shape rows and their flags, custom
// attributes of variant shapes, copies, collapse and the model's variant tables.
#include <gtest/gtest.h>

#include "builder_test_support.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using testing::BadCall;
using testing::expect_refusals;
using V = AttributeValue;

// Kept as a plain int32, because the flag lists below are integers and are masked with it
// directly.
constexpr int32_t kCollide = int32_t(ShapeFlags::COLLIDE_SHAPES);

// A variant: one body labelled `label` with the given shapes (box, then spheres).
std::shared_ptr<ModelBuilder> variant(const std::string& label, int spheres, bool box_collides) {
  // Shape order decides which row each shape lands in later: the box is shape 0 and the spheres
  // follow, so variant("a", 1, true) has two shapes and variant("b", 0, true) has one.
  auto v = std::make_shared<ModelBuilder>();
  ModelBuilder::LinkOptions o;
  o.label = label;
  const int body = v->add_link(o);
  ModelBuilder::ShapeOptions box;
  // The builder's default config goes in first, so the next line changes the collision flag alone
  // and leaves the other settings at their defaults.
  box.cfg = v->default_shape_cfg;
  box.cfg->has_shape_collision = box_collides;
  box.label = label + "_box";
  v->add_shape_box(body, 0.1f, 0.1f, 0.1f, box);
  for (int i = 0; i < spheres; ++i) v->add_shape_sphere(body, 0.05f);
  return v;
}

// The returned pointers own nothing, so the builders in vs must outlive the use of the result.
std::vector<const ModelBuilder*> raw(const std::vector<std::shared_ptr<ModelBuilder>>& vs) {
  std::vector<const ModelBuilder*> out;
  for (const auto& v : vs) out.push_back(v.get());
  return out;
}

// Three bodies: 0 on a revolute joint under 1, which holds a colliding box.
ModelBuilder arm() {
  // Joint 0 ties body 1 to the world and joint 1 hangs body 0 under it, so the articulation lists
  // the parent's joint first. The box on body 1 is shape 0; body 0 has no shape of its own.
  ModelBuilder b;
  const int b0 = b.add_link();
  const int b1 = b.add_link();
  b.add_link();
  b.add_shape_box(b1);
  const int j1 = b.add_joint_revolute(-1, b1);
  const int j0 = b.add_joint_revolute(b1, b0);
  b.add_articulation({j1, j0});
  return b;
}

// The refused calls come while body 0 has no variants; the valid call after them shows that the
// body still accepts a set.
TEST(BodyVariants, RefusedCallsChangeNothing) {
  ModelBuilder b = arm();
  const auto two = std::vector<std::shared_ptr<ModelBuilder>>{variant("a", 1, true),
                                                              variant("b", 0, true)};
  auto jointed = variant("j", 0, true);
  jointed->add_link();
  jointed->add_joint_revolute(0, 1);
  auto tinted = [](float tint_default) {
    auto v = variant("t", 0, true);
    v->add_custom_attribute(
        CustomAttribute("tint", &rz::dtype_of<float>(), AttributeFrequency::SHAPE,
                        AttributeAssignment::MODEL, "test", std::nullopt, V::number(tint_default)));
    v->custom_attribute("test:tint").sparse_values[0] = V::number(1);
    return v;
  };
  auto tint_float = tinted(0.0f);
  // Same key and frequency as tint_float but int32 instead of float, so the two declarations clash
  // once both builders are variants of one body.
  auto tint_int = variant("t", 0, true);
  tint_int->add_custom_attribute(CustomAttribute("tint", &rz::dtype_of<rz::int32>(),
                                                 AttributeFrequency::SHAPE,
                                                 AttributeAssignment::MODEL, "test"));
  tint_int->custom_attribute("test:tint").sparse_values[0] = V::number(2, true);
  // The arm has three bodies, so index 3 is the first past the end, just as initial variant 2 is
  // the first past a set of two.
  expect_refusals<rz::Error>(
      b, {BadCall{"body past the last", [&](ModelBuilder& m) { m.add_body_variants(3, raw(two)); },
                  "Body index 3 out of range [0, 3)."},
          BadCall{"no variants", [](ModelBuilder& m) { m.add_body_variants(0, {}); },
                  "add_body_variants() requires at least one variant."},
          BadCall{"labels of another count",
                  [&](ModelBuilder& m) {
                    m.add_body_variants(0, raw(two), 0,
                                        std::vector<std::string>{"x", "y", "z"});
                  },
                  "Expected 2 labels, got 3."},
          BadCall{"initial past the last",
                  [&](ModelBuilder& m) { m.add_body_variants(0, raw(two), 2); },
                  "Initial variant 2 out of range [0, 2)."},
          BadCall{"a variant of two bodies",
                  [&](ModelBuilder& m) { m.add_body_variants(0, {jointed.get()}); },
                  "A variant builder holds the shapes of one body; got 2 bodies."},
          BadCall{"one attribute declared two ways",
                  [&](ModelBuilder& m) {
                    m.add_body_variants(0, {tint_float.get(), tint_int.get()});
                  },
                  "Variant shape custom attribute 'test:tint' is declared differently than in "
                  "this builder or another variant."}});
  b.add_body_variants(0, raw(two));
  // An empty list also breaks the rule of at least one variant, yet the message expected is about
  // the existing set: that check has to run first.
  expect_refusals<rz::Error>(
      b, {BadCall{"a second set", [](ModelBuilder& m) { m.add_body_variants(0, {}); },
                  "Body 0 already has variants."}});
}

// Variant rows are appended to the shape list but belong to the world of their body. Once shapes
// of a later world, or trailing global shapes, are in the list, rows for world 0 would land behind
// them and break the grouping by world.
TEST(BodyVariants, WorldOrderAllowsOnlyShapesUpToTheBodysWorld) {
  const auto one = variant("a", 0, true);
  struct Case {
    const char* what;
    std::function<void(ModelBuilder&)> later_shapes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a shape of a later world", [](ModelBuilder& b) {
         b.begin_world();
         b.add_shape_sphere(b.add_link());
         b.end_world();
       }, true},
      {"a trailing global shape after world shapes", [](ModelBuilder& b) {
         b.add_shape_sphere(-1);
       }, true},
      {"nothing after the body's world", [](ModelBuilder&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a new builder per case the body is index 0 in world 0, which the fixed numbers in the
    // message rely on.
    ModelBuilder b;
    b.begin_world();
    const int body = b.add_link();
    b.add_shape_box(body);
    b.end_world();
    c.later_shapes(b);
    if (c.refused) {
      expect_refusals<rz::InvalidValue>(
          b, {BadCall{c.what, [&](ModelBuilder& m) { m.add_body_variants(body, {one.get()}); },
                      "Variants of body 0 in world 0 must be declared before shapes of later "
                      "worlds or trailing global shapes are added."}});
    } else {
      EXPECT_NO_THROW(b.add_body_variants(body, {one.get()}));
    }
  }
  ModelBuilder global;  // a global body passes whatever the shapes are
  // Added before begin_world(), so the body belongs to no world and the later shape of world 0
  // does not block it.
  const int body = global.add_link();
  global.begin_world();
  global.add_shape_sphere(global.add_link());
  global.end_world();
  EXPECT_NO_THROW(global.add_body_variants(body, {one.get()}));
}

TEST(BodyVariants, RowsTakeTheInitialVariantAndCollideAsAnyVariantDoes) {
  // The variants hold two shapes and one, so body 0 gets two rows, the larger count. The arm
  // already has one shape, which makes row_start 1 and the rows shapes 1 and 2.
  ModelBuilder b = arm();
  const auto gripper = variant("gripper", 1, false);  // box (not colliding), sphere
  auto bare = std::make_shared<ModelBuilder>();      // no body: empty label
  ModelBuilder::ShapeOptions colliding;
  bare->add_shape_capsule(-1, 0.1f, 0.2f, colliding);
  const int row_start = b.shape_count();
  b.add_body_variants(0, {gripper.get(), bare.get()}, 1);

  EXPECT_EQ(b.body_shapes.at(0), (std::vector<int>{row_start, row_start + 1}));
  EXPECT_EQ(b.shape_type[size_t(row_start)], int32_t(GeoType::CAPSULE));  // from the initial
  // The initial variant has nothing for the second row, so the gripper's sphere fills it.
  EXPECT_EQ(b.shape_type[size_t(row_start) + 1], int32_t(GeoType::SPHERE));
  EXPECT_EQ(b.shape_body[size_t(row_start)], 0);
  // The sphere is shape 1 in the gripper's builder but shape 2 here: its label is carried over,
  // not made afresh from the new index.
  EXPECT_EQ(b.shape_label[size_t(row_start) + 1], "shape_1");  // the seed's own label
  // Row 0 holds the gripper's non-colliding box and the capsule: it collides, and is kept
  // apart from the colliding box of the jointed body 1.
  EXPECT_TRUE(b.shape_flags[size_t(row_start)] & kCollide);
  const auto& pairs = b.shape_collision_filter_pairs()->pairs;
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), ShapePair{0, row_start}), pairs.end());
  const BodyVariants& record = b._body_variants.at(0);
  EXPECT_EQ(record.variants().labels, (std::vector<std::string>{"gripper", ""}));
  // The row as a whole collides, but the record keeps flags per variant, and the gripper's box
  // still lacks the collision bit.
  EXPECT_EQ(record.row_flags(0, 0) & kCollide, 0);
  EXPECT_EQ(record.row_flags(1, 1), 0);  // the bare variant has no second shape

  const Model m = b.finalize();
  // These tables have one entry per body with variants, so the body, its first row, its variant
  // count and its selected variant are read at the same index.
  EXPECT_EQ(m.body_variant_body.numpy(), (std::vector<rz::int32>{0}));
  EXPECT_EQ(m.body_variant_shape_start.numpy(), (std::vector<rz::int32>{row_start}));
  EXPECT_EQ(m.body_variant_count.numpy(), (std::vector<rz::int32>{2}));
  EXPECT_EQ(m.body_variant_selected.numpy(), (std::vector<rz::int32>{1}));
  EXPECT_EQ(m.body_variant_label, (std::vector<std::string>{"gripper", ""}));
  const std::vector<rz::int32> flags = m.body_variant_shape_flags.numpy();
  ASSERT_EQ(flags.size(), 4u);  // two variants by two rows
  // Variant 1 in row 1 sits at 1 * 2 + 1 = 3; a slot the variant has no shape for holds zero
  // flags.
  EXPECT_EQ(flags[3], 0);
  // The model's rows carry the selected variant's flags: nothing in row 1.
  EXPECT_EQ(m.shape_flags.numpy()[size_t(row_start) + 1], 0);
}

TEST(BodyVariants, CustomValuesCopiesAndCollapse) {
  auto tinted = variant("t", 0, true);
  tinted->add_custom_attribute(CustomAttribute("tint", &rz::dtype_of<float>(),
                                               AttributeFrequency::SHAPE,
                                               AttributeAssignment::MODEL, "test"));
  tinted->custom_attribute("test:tint").sparse_values[0] = V::number(0.5);
  ModelBuilder one;
  one.add_link();
  // This builder does not declare test:tint itself; the declaration arrives with the variants. The
  // same builder may stand twice in the list.
  one.add_body_variants(0, {tinted.get(), tinted.get()});
  EXPECT_EQ(one.custom_attribute("test:tint").sparse_values.at(0).numbers.at(0), 0.5);

  // The global sphere takes shape 0 and each copy brings one row, so the copied records must shift
  // their row start from 0 to 1 and 2.
  ModelBuilder scene;
  scene.add_shape_sphere(-1);
  scene.add_builder(one);
  scene.add_builder(one);
  ASSERT_EQ(scene._body_variants.size(), 2u);
  EXPECT_EQ(scene._body_variants.at(1).row_start(), 2);
  EXPECT_EQ(scene._body_variants.at(0).row_start(), 1);

  try {
    scene.collapse_fixed_joints();
    ADD_FAILURE() << "no error";
  } catch (const rz::NotSupported& e) {
    EXPECT_STREQ(e.what(), "collapse_fixed_joints() does not support bodies with variants.");
  }
}

}  // namespace
}  // namespace rirura
