/*
 * Checks how ModelBuilder records links, free bodies, shape mass and muscles, by calling its
 * adders and reading back the parallel arrays they fill. Later calls name earlier records by
 * index, so the order of the add calls fixes the numbers and default labels expected. Where a call
 * must change nothing, a fingerprint string of the builder is compared before and after. Refused
 * input goes through expect_refusals, which lists each call with the exact message it must raise.
 */
#include <gtest/gtest.h>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using testing::at;

// Inverted and rotated tensors carry rounding error, so entries are compared within 1e-5 and a
// failure names the row and column.
void expect_mat_near(const rz::mat33f& a, const rz::mat33f& b, const std::string& what) {
  for (unsigned r = 0; r < 3; ++r) {
    for (unsigned c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), 1e-5f) << what << " " << r << c;
  }
}

TEST(BodiesTest, LinkRecordDefaultsAndValues) {
  ModelBuilder b;
  EXPECT_EQ(b.add_link(), 0);
  EXPECT_EQ(b.body_mass, std::vector<float>{0.0f});
  EXPECT_EQ(b.body_inv_mass, std::vector<float>{0.0f});
  expect_mat_near(b.body_inertia[0], rz::mat33f(), "zero inertia");
  // A zero inertia gets a zero inverse, as a zero mass does, so no infinity enters the arrays.
  expect_mat_near(b.body_inv_inertia[0], rz::mat33f(), "inverse of zero");
  EXPECT_EQ(b.body_com[0], rz::vec3f());
  EXPECT_EQ(b.body_flags[0], to_int(BodyFlags::DYNAMIC));
  EXPECT_EQ(b.body_label[0], "body_0");
  // No world has been begun yet, hence -1. The second link is added after begin_world() and lands
  // in world 0.
  EXPECT_EQ(b.body_world[0], -1);
  EXPECT_EQ(b.body_lock_inertia[0], false);
  EXPECT_EQ(b.body_shapes.at(0), std::vector<int>{});

  ModelBuilder::LinkOptions o;
  o.mass = -2.0f;
  // An empty label counts as none given, so the link still gets its default name from its index,
  // body_1.
  o.label = "";
  o.is_kinematic = true;
  o.inertia = rz::mat33f(2, 0, 0, 0, 4, 0, 0, 0, 8);
  o.com = rz::vec3f(0.1f, 0.2f, 0.3f);
  b.begin_world();
  EXPECT_EQ(b.add_link(o), 1);
  EXPECT_EQ(b.body_mass[1], -2.0f);
  // The negative mass is stored as given, but its inverse is 0. The inertia is inverted
  // regardless: 2, 4 and 8 give 0.5, 0.25 and 0.125.
  EXPECT_EQ(b.body_inv_mass[1], 0.0f);
  EXPECT_EQ(b.body_label[1], "body_1");
  EXPECT_EQ(b.body_flags[1], to_int(BodyFlags::KINEMATIC));
  EXPECT_EQ(b.body_world[1], 0);
  expect_mat_near(b.body_inv_inertia[1], rz::mat33f(0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f),
                  "inverse");
}

TEST(BodiesTest, BodyIsAFreeArticulatedLink) {
  ModelBuilder b;
  const rz::quatf q(0.0f, 0.0f, 0.6f, 0.8f);
  EXPECT_EQ(b.add_body(testing::link(at(1, 2, 3, q), "box")), 0);
  EXPECT_EQ(b.add_body(), 1);
  // Default joint names count from one here and articulation names from zero: the second joint,
  // index 1, is joint_2, while the second articulation is articulation_1.
  EXPECT_EQ(b.joint_label, (std::vector<std::string>{"box_free_joint", "joint_2"}));
  EXPECT_EQ(b.joint_parent, (std::vector<rz::int32>{-1, -1}));
  EXPECT_EQ(b.articulation_label, (std::vector<std::string>{"box_articulation", "articulation_1"}));
  EXPECT_EQ(b.articulation_start, (std::vector<rz::int32>{0, 1}));
  // Start and end form half-open ranges, so each body's single free joint gives [0, 1) and [1, 2).
  EXPECT_EQ(b.articulation_end, (std::vector<rz::int32>{1, 2}));
  // A free joint owns seven coordinates, position first and then the quaternion as x, y, z, w, and
  // they start out as the body's pose.
  const std::vector<float> first(b.joint_q.begin(), b.joint_q.begin() + 7);
  EXPECT_EQ(first, (std::vector<float>{1, 2, 3, 0, 0, 0.6f, 0.8f}));
}

TEST(BodiesTest, ShapeMassFoldsIntoTheBody) {
  ModelBuilder b;
  ModelBuilder::LinkOptions o;
  o.mass = 1.0f;
  o.inertia = rz::mat33f(1, 0, 0, 0, 1, 0, 0, 0, 1);
  b.add_link(o);
  const std::string before = testing::builder_fingerprint(b);
  b._update_body_mass(-1, 5.0f, rz::mat33f::identity(), rz::vec3f(1, 0, 0), rz::quatf::identity());
  EXPECT_EQ(testing::builder_fingerprint(b), before) << "a world shape carries no mass";

  // A unit mass at (1, 0, 0) with its own inertia rotated 90 degrees about z.
  const float h = std::sqrt(0.5f);
  b._update_body_mass(0, 1.0f, rz::mat33f(2, 0, 0, 0, 3, 0, 0, 0, 4), rz::vec3f(1, 0, 0),
                      rz::quatf(0, 0, h, h));
  EXPECT_EQ(b.body_mass[0], 2.0f);
  EXPECT_EQ(b.body_inv_mass[0], 0.5f);
  // Mass-weighted centre: (1 * 0 + 1 * 1) / 2 = 0.5 along x. The quarter turn also swaps the added
  // inertia's x and y entries, so diag(2, 3, 4) enters the sum below as 3, 2, 4.
  EXPECT_EQ(b.body_com[0], rz::vec3f(0.5f, 0, 0));
  // Parallel axis: each mass 0.5 from the new centre adds 0.25 about y and z.
  const rz::mat33f expected(1 + 3, 0, 0, 0, 1 + 2 + 0.5f, 0, 0, 0, 1 + 4 + 0.5f);
  expect_mat_near(b.body_inertia[0], expected, "combined");
  expect_mat_near(b.body_inv_inertia[0], rz::inverse(expected), "combined inverse");

  // A negative mass that takes the total below zero is stored, with no inverse.
  b._update_body_mass(0, -3.0f, rz::mat33f(), rz::vec3f(), rz::quatf::identity());
  // 2 + (-3) = -1.
  EXPECT_EQ(b.body_mass[0], -1.0f);
  EXPECT_EQ(b.body_inv_mass[0], 0.0f);

  ModelBuilder empty;
  empty.add_link();
  const std::string massless = testing::builder_fingerprint(empty);
  // With no mass on either side the weighted centre would be 0 / 0, so the call must leave the
  // record alone and ignore the inertia and centre passed in.
  empty._update_body_mass(0, 0.0f, rz::mat33f::identity(), rz::vec3f(1, 1, 1),
                          rz::quatf::identity());
  EXPECT_EQ(testing::builder_fingerprint(empty), massless);
  EXPECT_EQ(empty.body_com[0], rz::vec3f());
}

TEST(BodiesTest, ParentBodyAndKinematicChecks) {
  ModelBuilder b;
  b.add_link(testing::link(std::nullopt, "base", 1.0f));
  b.add_link(testing::link(std::nullopt, "light"));
  ModelBuilder::LinkOptions kinematic = testing::link(std::nullopt, "pusher");
  kinematic.is_kinematic = true;
  b.add_link(kinematic);
  // Joining a kinematic child to a body is accepted at this point. The refusal comes when
  // add_articulation() takes in joint 0, which the last case below relies on.
  b.add_joint_revolute(0, 2);
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"below -1", [](ModelBuilder& m) { m._validate_parent_body(-2, 0); },
           "Invalid parent_body index: -2. Must be >= -1 (use -1 for world)."},
          {"past the end", [](ModelBuilder& m) { m._validate_parent_body(3, 0); },
           "Invalid parent_body index: 3. Body index out of bounds (model has 3 bodies)."},
          {"itself", [](ModelBuilder& m) { m._validate_parent_body(1, 1); },
           "Cannot attach body 1 to itself (parent_body == child)."},
          {"kinematic child of a body",
           [](ModelBuilder& m) { m._validate_kinematic_joint_attachment(2, 0); },
           "Body 2 ('pusher') is kinematic but is attached to parent body 0 ('base'). Only root "
           "bodies (whose joint parent is the world) can be kinematic."},
          {"articulation over a kinematic child", [](ModelBuilder& m) { m.add_articulation({0}); },
           "Body 2 ('pusher') is kinematic but is attached to parent body 0 ('base'). Only root "
           "bodies (whose joint parent is the world) can be kinematic."}});
  // These calls have nothing to compare: they pass by not throwing. A kinematic body may hang from
  // the world, and an empty joint list is accepted.
  ModelBuilder c;
  c.add_link(kinematic);
  c.add_link();
  c._validate_kinematic_joint_attachment(0, -1);
  c._validate_kinematic_joint_attachment(1, 0);  // a kinematic parent is fine
  c._validate_kinematic_articulation_joints({});
  testing::WarningLog log;
  // The world as parent draws no warning, so the one text logged comes from body 1, which was
  // added without a mass.
  b._validate_parent_body(-1, 0);
  b._validate_parent_body(1, 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "parent_body 1 has zero or negative mass (0.0). This may cause "
                             "unexpected behavior."}));
}

TEST(BodiesTest, MuscleRecords) {
  ModelBuilder b;
  EXPECT_EQ(b.add_muscle({0, 1, 2}, {rz::vec3f(1, 0, 0), rz::vec3f(0, 1, 0), rz::vec3f(0, 0, 1)}, 1,
                         2, 3, 4, 5),
            0);
  EXPECT_EQ(b.add_muscle({}, {}, 6, 7, 8, 9, 10), 1);
  // A surplus position is dropped: one body keeps only (2, 2, 2). Too few positions are refused,
  // as the last case shows.
  EXPECT_EQ(b.add_muscle({4}, {rz::vec3f(2, 2, 2), rz::vec3f(9, 9, 9)}, 0, 0, 0, 0, 0), 2);
  // Each entry is an offset into muscle_bodies and muscle_points. The empty second muscle still
  // takes an index, so it and the third both start at 3.
  EXPECT_EQ(b.muscle_start, (std::vector<rz::int32>{0, 3, 3}));
  EXPECT_EQ(b.muscle_bodies, (std::vector<rz::int32>{0, 1, 2, 4}));
  EXPECT_EQ(b.muscle_points.back(), rz::vec3f(2, 2, 2));
  EXPECT_EQ(b.muscle_params[1], (MuscleParams{6, 7, 8, 9, 10}));
  EXPECT_EQ(b.muscle_activations, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(b.muscle_count(), 3);
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"fewer positions",
           [](ModelBuilder& m) {
             m.add_muscle({0, 1}, {rz::vec3f()}, 1, 1, 1, 1, 1);
           },
           "add_muscle() needs one position per body: got 2 bodies and 1 positions"}});
}

}  // namespace
}  // namespace rirura
