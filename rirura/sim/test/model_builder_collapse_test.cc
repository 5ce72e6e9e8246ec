/*
 * Exercises collapse_fixed_joints(), which merges bodies held together by fixed joints and
 * renumbers what is left, and remap_object_reference(), which applies such a renumbering to
 * attribute values. A typical test fills a builder through Rows, collapses it, and compares the
 * returned remaps with the arrays left in the builder. The remaps are keyed by the old indices,
 * which follow from the order of the body() and joint() calls, so an insertion in the middle
 * shifts the expected numbers. Tests that read warnings or log lines create a Messages before
 * collapsing, because it records only while it is alive.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rirura/sim/builder_log.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/native/quat.h"

namespace rirura {
namespace {

using rz::mat33f;
using rz::quatf;
using rz::transformf;
using rz::vec3f;

// A builder filled through the body, joint and shape adders.
struct Rows {
  // Open to the tests, which also write arrays such as body_qd, joint_q and the curve rows
  // directly before they collapse.
  ModelBuilder b;

  // The defaults give a body with unit mass and identity inertia at the origin, so a test spells
  // out only what its arithmetic depends on. The index returned is the old number that body_remap
  // is keyed by.
  int body(const std::string& label, float mass = 1.0f, vec3f com = {},
           mat33f inertia = mat33f::identity(), transformf q = {}) {
    ModelBuilder::LinkOptions o;
    o.label = label, o.mass = mass, o.com = com, o.inertia = inertia, o.xform = q;
    return b.add_link(o);
  }

  // A massless sphere, so that only the bodies' own masses merge.
  int shape(int body, transformf xform = {}) {
    ShapeOptions o;
    o.xform = xform;
    o.cfg = ShapeConfig();
    o.cfg->density = 0.0f;
    return b.add_shape_sphere(body, 0.1f, o);
  }

  // `damping` goes to every axis of the joint.
  int joint(JointType type, int parent, int child, const std::string& label, transformf X_p = {},
            transformf X_c = {}, float damping = 0.0f) {
    // Free joints take their parent through the options rather than as an argument. Fixed and free
    // joints do not use `damping`.
    switch (type) {
      case JointType::FIXED: {
        ModelBuilder::FixedOptions o;
        o.label = label, o.parent_xform = X_p, o.child_xform = X_c;
        return b.add_joint_fixed(parent, child, o);
      }
      case JointType::FREE: {
        ModelBuilder::FreeOptions o;
        o.label = label, o.parent_xform = X_p, o.child_xform = X_c, o.parent = parent;
        return b.add_joint_free(child, o);
      }
      case JointType::BALL: {
        ModelBuilder::BallOptions o;
        o.label = label, o.parent_xform = X_p, o.child_xform = X_c, o.damping = damping;
        return b.add_joint_ball(parent, child, o);
      }
      // Any type without a case of its own becomes a revolute joint about the default axis.
      default: {
        ModelBuilder::AxisJointOptions o;
        o.label = label, o.parent_xform = X_p, o.child_xform = X_c, o.damping = damping;
        return b.add_joint_revolute(parent, child, o);
      }
    }
  }

  // Takes the half-open range [start, end) of joint indices, the same form in which
  // articulation_start and articulation_end store it.
  void articulation(int start, int end, const std::string& label) {
    std::vector<int> joints;
    for (int j = start; j < end; ++j) joints.push_back(j);
    b.add_articulation(joints, label);
  }
};

transformf xform(vec3f p, quatf q = quatf(0, 0, 0, 1)) { return transformf(p, q); }

// Turns the x axis onto y and y onto -x. Expected values below use this: (0.5, 0, 0) becomes (0,
// 0.5, 0), and a diagonal inertia has its x and y entries swapped.
const quatf kQuarterTurnZ = rz::quat_from_axis_angle(vec3f(0, 0, 1), float(M_PI / 2));

void expect_near(const vec3f& a, const vec3f& b, float tol = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

void expect_near(const mat33f& a, const mat33f& b, float tol = 1e-5f) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << r << "," << c;
  }
}

void expect_near(const transformf& a, const transformf& b, float tol = 1e-5f) {
  expect_near(a.p, b.p, tol);
  // q and -q are one rotation.
  const float sign = a.q.w * b.q.w + a.q.x * b.q.x + a.q.y * b.q.y + a.q.z * b.q.z < 0 ? -1 : 1;
  // The sign is that of the quaternions' dot product. Flipping b when it is negative keeps an
  // equal rotation stored with opposite signs from failing on every component.
  EXPECT_NEAR(a.q.x, sign * b.q.x, tol);
  EXPECT_NEAR(a.q.y, sign * b.q.y, tol);
  EXPECT_NEAR(a.q.z, sign * b.q.z, tol);
  EXPECT_NEAR(a.q.w, sign * b.q.w, tol);
}

mat33f diag(float x, float y, float z) { return mat33f(x, 0, 0, 0, y, 0, 0, 0, z); }

// Records warnings and builder log lines in order of arrival, through two sinks that the
// constructor installs. Both sinks capture `this`, so the object must stay where it was built, and
// the destructor clears them before the vectors die. It sets empty sinks rather than restoring
// earlier ones, so two of these should not overlap.
struct Messages {
  std::vector<std::pair<WarningCategory, std::string>> warnings;
  std::vector<std::pair<rz::LogLevel, std::string>> lines;
  Messages() {
    set_warning_sink(
        [this](WarningCategory c, const std::string& m, int) { warnings.emplace_back(c, m); });
    set_builder_log_sink(
        [this](rz::LogLevel l, const std::string& m) { lines.emplace_back(l, m); });
  }
  ~Messages() {
    set_warning_sink({});
    set_builder_log_sink({});
  }
};

// world -free- base -fixed- link -fixed- tip -revolute- arm, the link turned a quarter about z.
struct Chain : Rows {
  // Filled in order of adding, so they hold 0, 1, 2 and 3, the old indices used in the expected
  // remaps.
  int base, link, tip, arm;
  Chain() {
    base = body("base", 2.0f, vec3f(0, 0, 0), diag(1, 2, 3));
    link = body("link", 1.0f, vec3f(0.5f, 0, 0), diag(0.1f, 0.2f, 0.3f));
    tip = body("tip", 0.5f, vec3f(0, 0, 0), diag(0.05f, 0.05f, 0.05f));
    arm = body("arm", 1.0f);
    shape(link, xform(vec3f(0, 0, 0.25f)));
    shape(tip);
    shape(arm);
    // Linear part first, angular part second. The spin about z matters: once the centre of mass
    // moves off the origin, the linear velocity has to change as well.
    b.body_qd[size_t(base)] = rz::spatial_vectorf(1, 0, 0, 0, 0, 1);
    joint(JointType::FREE, -1, base, "root");
    joint(JointType::FIXED, base, link, "weld_link", xform(vec3f(1, 0, 0), kQuarterTurnZ));
    joint(JointType::FIXED, link, tip, "weld_tip", xform(vec3f(0, 0, 1)));
    joint(JointType::REVOLUTE, tip, arm, "elbow", xform(vec3f(0, 1, 0)), {}, 3.0f);
    // The revolute joint was added last and has one coordinate, so back() is its angle. A distinct
    // value shows whether the angle still belongs to the elbow after the renumbering.
    b.joint_q.back() = 0.25f;
    articulation(0, 4, "robot");
  }
};

TEST(CollapseFixedJoints, ChainMergesMassInertiaAndShapesIntoTheSurvivor) {
  Chain c;
  const CollapseResult r = c.b.collapse_fixed_joints();
  const ModelBuilder& b = c.b;

  // Only survivors and the world have entries in body_remap. The merged bodies 1 and 2 are absent
  // there and are found in body_merged_parent instead.
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}, {3, 1}}));
  EXPECT_EQ(r.joint_remap, (std::map<int, int>{{0, 0}, {3, 1}}));
  EXPECT_EQ(r.articulation_remap, (std::map<int, int>{{0, 0}}));
  EXPECT_EQ(r.body_merged_parent, (std::map<int, int>{{1, 0}, {2, 0}}));
  EXPECT_EQ(r.merge_order, (std::vector<int>{1, 2}));
  const transformf link_in_base = xform(vec3f(1, 0, 0), kQuarterTurnZ);
  // The second weld's offset (0, 0, 1) lies along the turn axis, so it adds up plainly to (1, 0,
  // 1), and the tip inherits the link's quarter turn.
  const transformf tip_in_base = xform(vec3f(1, 0, 1), kQuarterTurnZ);
  expect_near(r.body_merged_transform.at(1), link_in_base);
  expect_near(r.body_merged_transform.at(2), tip_in_base);
  ASSERT_EQ(r.merged_body_data.size(), 2u);
  EXPECT_EQ(r.merged_body_data[0].first, "link");
  EXPECT_EQ(r.merged_body_data[0].second.parent_body, "base");
  EXPECT_EQ(r.merged_body_data[1].first, "tip");
  // This names the body on the other side of the tip's own weld, even though that body was merged
  // too. body_merged_parent gives the end of the chain, the base.
  EXPECT_EQ(r.merged_body_data[1].second.parent_body, "link");

  ASSERT_EQ(b.body_count(), 2);
  EXPECT_EQ(b.body_label, (std::vector<std::string>{"base", "arm"}));
  EXPECT_FLOAT_EQ(b.body_mass[0], 3.5f);
  // Centres of mass in the base frame: base (0,0,0), link (1,0.5,0), tip (1,0,1).
  const vec3f parts_com[3] = {vec3f(0, 0, 0), vec3f(1, 0.5f, 0), vec3f(1, 0, 1)};
  const float parts_mass[3] = {2.0f, 1.0f, 0.5f};
  // Works out as (1.5, 0.5, 0.5) / 3.5, about (0.429, 0.143, 0.143).
  const vec3f merged_com = (parts_com[0] * 2.0f + parts_com[1] * 1.0f + parts_com[2] * 0.5f) / 3.5f;
  expect_near(b.body_com[0], merged_com);
  // Each part's inertia in base axes (the link's is turned a quarter about z) moved to the merged
  // centre of mass.
  const mat33f parts_inertia[3] = {diag(1, 2, 3), diag(0.2f, 0.1f, 0.3f),
                                   diag(0.05f, 0.05f, 0.05f)};
  // Starts as the zero matrix and gathers the three parts.
  mat33f expected;
  for (int k = 0; k < 3; ++k) {
    // Parallel axis theorem: moving a part by d from its own centre adds m * (|d|^2 * I - d d^T),
    // which is why each part's own centre is needed and not only its frame.
    const vec3f d = parts_com[k] - merged_com;
    expected = expected + parts_inertia[k] +
               (mat33f::identity() * rz::dot(d, d) - rz::outer(d, d)) * parts_mass[k];
  }
  expect_near(b.body_inertia[0], expected);
  EXPECT_FLOAT_EQ(b.body_inv_mass[0], 1.0f / 3.5f);
  // The tolerance is wider because the product gathers the rounding of the sums and of the
  // inversion.
  expect_near(b.body_inv_inertia[0] * b.body_inertia[0], mat33f::identity(), 1e-4f);
  // The arm absorbed nothing: its inverse values are carried over.
  EXPECT_FLOAT_EQ(b.body_inv_mass[1], 1.0f);
  // Velocity carried to the new centre of mass: v + w x (com shift).
  const vec3f v = vec3f(1, 0, 0) + rz::cross(vec3f(0, 0, 1), merged_com);
  // The cross product of z with (0.429, 0.143, 0.143) is (-0.143, 0.429, 0), so v is about (0.857,
  // 0.429, 0). The angular part is the same at any point of a rigid body.
  expect_near(rz::spatial_top(b.body_qd[0]), v);
  expect_near(rz::spatial_bottom(b.body_qd[0]), vec3f(0, 0, 1));

  // Shapes follow the survivor, their frames re-expressed in it.
  EXPECT_EQ(b.shape_body, (std::vector<rz::int32>{0, 0, 1}));
  // The world keeps its entry even with no shapes, and at() would throw if it were missing.
  EXPECT_EQ(b.body_shapes.at(-1), std::vector<int>{});
  EXPECT_EQ(b.body_shapes.at(0), (std::vector<int>{0, 1}));
  EXPECT_EQ(b.body_shapes.at(1), std::vector<int>{2});
  expect_near(b.shape_transform[0], link_in_base * xform(vec3f(0, 0, 0.25f)));
  expect_near(b.shape_transform[1], tip_in_base);

  // Joints: the revolute joint now hangs from the base, its frame carried through the merges.
  EXPECT_EQ(b.joint_label, (std::vector<std::string>{"root", "elbow"}));
  EXPECT_EQ(b.joint_parent, (std::vector<rz::int32>{-1, 0}));
  EXPECT_EQ(b.joint_child, (std::vector<rz::int32>{0, 1}));
  // The quarter turn takes (0, 1, 0) to (-1, 0, 0), so the elbow's frame on the base sits at (1,
  // 0, 1) + (-1, 0, 0) = (0, 0, 1).
  expect_near(b.joint_X_p[1], tip_in_base * xform(vec3f(0, 1, 0)));
  // The free joint has seven coordinates but six degrees of freedom, so the elbow begins at 7 in
  // joint_q and at 6 in joint_qd. Fixed joints have neither, so removing them shifts no values in
  // those arrays.
  EXPECT_EQ(b.joint_q_start, (std::vector<rz::int32>{0, 7}));
  EXPECT_EQ(b.joint_qd_start, (std::vector<rz::int32>{0, 6}));
  EXPECT_EQ(b.joint_q.size(), 8u);
  EXPECT_FLOAT_EQ(b.joint_q[7], 0.25f);
  EXPECT_EQ(b.joint_dof_count, 7);
  EXPECT_EQ(b.joint_coord_count, 8);
  EXPECT_FLOAT_EQ(b.joint_damping[6], 3.0f);
  EXPECT_EQ(b.joint_friction.size(), 7u);
  // The free joint's velocity follows its child's new velocity.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.joint_qd[size_t(k)], v[k], 1e-5f);
  EXPECT_FLOAT_EQ(b.joint_qd[5], 1.0f);
  EXPECT_EQ(b.articulation_start, std::vector<rz::int32>{0});
  EXPECT_EQ(b.articulation_end, std::vector<rz::int32>{2});
  EXPECT_EQ(b.joint_articulation, (std::vector<rz::int32>{0, 0}));
  // joint_parents is keyed by child body and holds (parent body, joint) pairs. joint_children is
  // keyed by parent body and holds (child body, joint).
  EXPECT_EQ(b.joint_parents.at(1), (std::vector<IntPair>{{0, 1}}));
  EXPECT_EQ(b.joint_children.at(-1), (std::vector<IntPair>{{0, 0}}));
}

TEST(CollapseFixedJoints, WithoutFixedJointsEverythingKeepsItsIndex) {
  Rows rows;
  rows.body("a");
  rows.body("b");
  // No joint touches this body. It counts as a root of its own and keeps its index, unlike bodies
  // whose joints form a closed ring.
  rows.body("loose");
  rows.joint(JointType::REVOLUTE, -1, 0, "j0");
  rows.joint(JointType::BALL, 0, 1, "j1");
  const CollapseResult r = rows.b.collapse_fixed_joints();
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(r.joint_remap, (std::map<int, int>{{0, 0}, {1, 1}}));
  EXPECT_TRUE(r.body_merged_parent.empty());
  EXPECT_TRUE(r.merged_body_data.empty());
  EXPECT_EQ(rows.b.body_label, (std::vector<std::string>{"a", "b", "loose"}));
}

TEST(CollapseFixedJoints, FixedChainToTheWorldBecomesStaticShapes) {
  Rows rows;
  rows.body("A");
  rows.body("B");
  rows.shape(0);
  rows.shape(1, xform(vec3f(0, 0, 1)));
  rows.joint(JointType::FIXED, -1, 0, "fa", xform(vec3f(1, 0, 0)));
  rows.joint(JointType::FIXED, 0, 1, "fb", xform(vec3f(0, 2, 0)));
  // Created after the rows are built, so it holds only what the collapse itself reports.
  Messages messages;
  const CollapseResult r = rows.b.collapse_fixed_joints();
  EXPECT_EQ(rows.b.body_count(), 0);
  EXPECT_EQ(rows.b.joint_count(), 0);
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}}));
  // Both bodies end at the world: B does not stop at A, because A is merged as well.
  EXPECT_EQ(r.body_merged_parent, (std::map<int, int>{{0, -1}, {1, -1}}));
  EXPECT_EQ(r.merged_body_data[0].second.parent_body, "world");
  EXPECT_EQ(rows.b.shape_body, (std::vector<rz::int32>{-1, -1}));
  // Comparing the whole map also proves that the entries of the removed bodies are gone.
  EXPECT_EQ(rows.b.body_shapes, (std::map<int, std::vector<int>>{{-1, {0, 1}}}));
  // The two joint offsets and the shape's own add up, (1, 0, 0) + (0, 2, 0) + (0, 0, 1), and the
  // static shape stays where it was.
  expect_near(rows.b.shape_transform[1], xform(vec3f(1, 2, 1)));
  EXPECT_EQ(rows.b.joint_dof_count, 0);
  EXPECT_TRUE(rows.b.joint_velocity_limit.empty());
  EXPECT_TRUE(messages.lines.empty());  // not verbose
}

TEST(CollapseFixedJoints, KeptFixedJointsByLabelAndIndexWithTheirMessages) {
  Rows rows;
  rows.body("A");
  // The zero mass serves two checks: keeping joint fb must warn about its child B, and merging C
  // into B must give B a mass.
  rows.body("B", 0.0f);
  rows.body("C");
  rows.joint(JointType::FIXED, -1, 0, "fa");
  rows.joint(JointType::FIXED, 0, 1, "fb");
  rows.joint(JointType::FIXED, 1, 2, "fc");
  Messages messages;
  CollapseOptions options;
  options.verbose = true;
  // Labels and indices are two ways to fill one keep list: fa is named by label, fb by index 1. A
  // label that matches no joint is ignored without a warning.
  options.joints_to_keep_labels = {"fa", "revolute_not_here"};
  options.joints_to_keep_indices = {1};
  const CollapseResult r = rows.b.collapse_fixed_joints(options);
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}, {1, 1}}));
  EXPECT_EQ(r.joint_remap, (std::map<int, int>{{0, 0}, {1, 1}}));
  EXPECT_EQ(r.body_merged_parent, (std::map<int, int>{{2, 1}}));
  // B had no mass: it took C's mass, centre of mass and inertia.
  EXPECT_FLOAT_EQ(rows.b.body_mass[1], 1.0f);
  EXPECT_FLOAT_EQ(rows.b.body_inv_mass[1], 1.0f);
  ASSERT_EQ(messages.warnings.size(), 1u);
  EXPECT_EQ(messages.warnings[0].first, WarningCategory::VadedeDazozer);
  EXPECT_EQ(messages.warnings[0].second,
            "Skipped joint fb has a child B with zero or negative mass (0.0). This may cause "
            "unexpected behavior.");
  // The mass warning goes to the warning sink, while these verbose lines go to the builder log in
  // joint order.
  const std::vector<std::pair<rz::LogLevel, std::string>> expected = {
      {rz::LogLevel::INFO,
       "Skipping collapse of joint fa between world and A: fa is listed in joints_to_keep and "
       "this fixed joint will be preserved"},
      {rz::LogLevel::INFO,
       "Skipping collapse of joint fb between A and B: fb is listed in joints_to_keep and this "
       "fixed joint will be preserved"},
      {rz::LogLevel::INFO, "Remove fixed joint fc between B and C, merging C into B"}};
  EXPECT_EQ(messages.lines, expected);
}

TEST(CollapseFixedJoints, ZeroMassMergeClearsOnlyTheInverse) {
  Rows rows;
  rows.body("A", 0.0f, vec3f(1, 2, 3));
  rows.body("B", 0.0f);
  rows.joint(JointType::FREE, -1, 0, "free");
  rows.joint(JointType::FIXED, 0, 1, "weld", xform(vec3f(5, 0, 0)));
  rows.b.body_qd[0] = rz::spatial_vectorf(1, 2, 3, 4, 5, 6);
  // Marker values. With zero total mass there is no new centre to carry the velocity to, so the
  // free joint's speeds must come through untouched.
  rows.b.joint_qd = {9, 9, 9, 9, 9, 9};
  rows.b.collapse_fixed_joints();
  EXPECT_FLOAT_EQ(rows.b.body_mass[0], 0.0f);
  // The weighted centre would be 0 / 0, so the survivor keeps its own.
  expect_near(rows.b.body_com[0], vec3f(1, 2, 3));
  EXPECT_FLOAT_EQ(rows.b.body_inv_mass[0], 0.0f);
  // Both bodies were given an identity inertia, yet the inverse is zero: it goes with the zero
  // mass.
  expect_near(rows.b.body_inv_inertia[0], mat33f());
  EXPECT_EQ(rows.b.joint_qd, (std::vector<float>{9, 9, 9, 9, 9, 9}));
}

TEST(CollapseFixedJoints, FreeJointBetweenBodiesGetsTheRelativeVelocity) {
  Rows rows;
  rows.body("parent", 1.0f, {}, mat33f::identity(), xform(vec3f(0, 0, 0), kQuarterTurnZ));
  rows.body("child", 1.0f, {}, mat33f::identity(), xform(vec3f(2, 0, 0)));
  rows.body("extra", 1.0f, {}, mat33f::identity(), xform(vec3f(2, 1, 0)));
  // The parent spins about z at the origin, so a point at (2, 0, 0) moves at (0, 2, 0) with it.
  // That share has to come off the child's velocity.
  rows.b.body_qd[0] = rz::spatial_vectorf(0, 0, 0, 0, 0, 1);
  rows.b.body_qd[1] = rz::spatial_vectorf(0, 3, 0, 0, 0, 1);
  rows.joint(JointType::FREE, 0, 1, "free");
  rows.joint(JointType::FIXED, 1, 2, "weld", xform(vec3f(0, 1, 0)));
  rows.b.collapse_fixed_joints();
  // The child's centre of mass moved half way to the extra body: (2, 0.5, 0) in world.
  const rz::spatial_vectorf qd = rows.b.body_qd[1];
  // The centre moves by (0, 0.5, 0), and a unit spin about z turns that into an extra (-0.5, 0,
  // 0). The child's motion alone decides the result: the extra body's velocity is not averaged in.
  expect_near(rz::spatial_top(qd), vec3f(-0.5f, 3, 0));
  // Relative to the parent: v - (w_p x (c_c - c_p)) = (-0.5,3,0) - (-0.5,2,0) = (0,1,0), w = 0,
  // then turned into the parent's axes (a quarter turn back about z): (1, 0, 0).
  const std::vector<float> expected = {1, 0, 0, 0, 0, 0};
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(rows.b.joint_qd[k], expected[k], 1e-5f) << k;
}

TEST(CollapseFixedJoints, LoopJointsAreKeptOnceAndFixedLoopsDropped) {
  Rows rows;
  rows.body("A");
  rows.body("B");
  rows.body("C");
  rows.joint(JointType::REVOLUTE, -1, 0, "r0");
  // A second joint from the world to A. It closes a loop but is not fixed, so it must survive with
  // its own frame.
  rows.joint(JointType::REVOLUTE, -1, 0, "r1", xform(vec3f(0, 0, 7)));
  rows.joint(JointType::FIXED, 0, 1, "weld", xform(vec3f(1, 0, 0)));
  rows.joint(JointType::REVOLUTE, 0, 2, "r3");
  rows.joint(JointType::BALL, 2, 1, "loop_to_merged", xform(vec3f(0, 3, 0)), xform(vec3f(0, 0, 2)));
  // C is already reached through r3, so this fixed joint closes a loop. It is dropped without
  // merging C: joint 5 has no entry in joint_remap, and C stays on as body 1.
  rows.joint(JointType::FIXED, 2, 0, "fixed_loop");
  const CollapseResult r = rows.b.collapse_fixed_joints();
  EXPECT_EQ(r.joint_remap, (std::map<int, int>{{0, 0}, {1, 1}, {3, 2}, {4, 3}}));
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}, {2, 1}}));
  const ModelBuilder& b = rows.b;
  EXPECT_EQ(b.joint_label, (std::vector<std::string>{"r0", "r1", "r3", "loop_to_merged"}));
  EXPECT_EQ(b.joint_parent, (std::vector<rz::int32>{-1, -1, 0, 1}));
  EXPECT_EQ(b.joint_child, (std::vector<rz::int32>{0, 0, 1, 0}));
  expect_near(b.joint_X_p[1], xform(vec3f(0, 0, 7)));
  // The loop joint's child side moved from B onto A.
  expect_near(b.joint_X_p[3], xform(vec3f(0, 3, 0)));
  // B sits at (1, 0, 0) in A, which is added to the joint's offset (0, 0, 2). The parent side is
  // unchanged because C was not merged.
  expect_near(b.joint_X_c[3], xform(vec3f(1, 0, 2)));
  EXPECT_EQ(b.joint_parents.at(0), (std::vector<IntPair>{{-1, 0}, {-1, 1}, {1, 3}}));
}

TEST(CollapseFixedJoints, BodiesReachedFromNowhereLeaveTheirShapesInTheWorld) {
  Rows rows;
  rows.body("kept");
  rows.body("A", 1.0f, {}, mat33f::identity(), xform(vec3f(0, 0, 3)));
  rows.body("B");
  rows.shape(1, xform(vec3f(1, 0, 0)));
  rows.shape(0);
  rows.joint(JointType::REVOLUTE, 1, 2, "ab");
  // A and B are each other's parent, so neither is a root and a walk from the world or from "kept"
  // does not reach them.
  rows.joint(JointType::REVOLUTE, 2, 1, "ba");
  Messages messages;
  const CollapseResult r = rows.b.collapse_fixed_joints();
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}}));
  // These bodies are dropped, not merged, so neither map lists them.
  EXPECT_TRUE(r.body_merged_parent.empty());
  EXPECT_EQ(rows.b.joint_count(), 0);
  EXPECT_EQ(rows.b.shape_body, (std::vector<rz::int32>{-1, 0}));
  EXPECT_EQ(rows.b.body_shapes.at(-1), std::vector<int>{0});
  // With no joint path to follow, the shape is placed by the body's own pose: (0, 0, 3) with the
  // shape's offset (1, 0, 0).
  expect_near(rows.b.shape_transform[0], xform(vec3f(1, 0, 3)));
  ASSERT_EQ(messages.warnings.size(), 1u);
  EXPECT_EQ(messages.warnings[0].second,
            "collapse_fixed_joints() removed bodies [1, 2]: no joint path leads to them from the "
            "world or from a body without a parent; their shapes stay in place as static shapes.");
}

TEST(CollapseFixedJoints, ConstrainedBodiesKeepTheirFrameOffTheWorld) {
  Rows rows;
  rows.body("A");
  rows.body("B");
  rows.body("C");
  rows.shape(1);
  rows.joint(JointType::FIXED, -1, 0, "fa");
  rows.joint(JointType::FIXED, 0, 1, "fb");
  rows.joint(JointType::FIXED, -1, 2, "fc");
  // The first row refers to A, which therefore has to remain a body with a frame of its own. The
  // -1 in the second row is the world and protects no body.
  rows.b.attachment_particle_body_body = {0, -1};
  rows.b.attachment_particle_body_body_point = {vec3f(0, 0, 0), vec3f(1, 1, 1)};
  Messages messages;
  CollapseOptions options;
  options.verbose = true;
  const CollapseResult r = rows.b.collapse_fixed_joints(options);
  EXPECT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}}));
  // A still absorbs B, giving mass 1 + 1 = 2. C is welded to the world in the same way as A, but
  // nothing refers to it, so it is merged.
  EXPECT_EQ(r.body_merged_parent, (std::map<int, int>{{1, 0}, {2, -1}}));
  EXPECT_FLOAT_EQ(rows.b.body_mass[0], 2.0f);
  EXPECT_EQ(rows.b.attachment_particle_body_body, (std::vector<rz::int32>{0, -1}));
  EXPECT_EQ(messages.lines.front().second,
            "Skipping collapse of fixed joint fa between world and A: A is referenced by a "
            "constraint and cannot be merged into world");
  EXPECT_EQ(messages.lines[2].second,
            "  Shape 0 moved to body A with transform [0.0, 0.0, 0.0, "
            "0.0, 0.0, 0.0, 1.0]");
}

TEST(CollapseFixedJoints, GuidesAndAttachmentsFollowTheirBody) {
  Rows rows;
  rows.body("root");
  rows.body("mid");
  rows.body("end");
  rows.body("floating");
  rows.joint(JointType::REVOLUTE, -1, 0, "r");
  rows.joint(JointType::FIXED, 0, 1, "f1", xform(vec3f(1, 0, 0), kQuarterTurnZ));
  rows.joint(JointType::FIXED, 1, 2, "f2", xform(vec3f(1, 0, 0)));
  rows.joint(JointType::FIXED, -1, 3, "f3", xform(vec3f(0, 0, 4)));
  // One entry per guide across the three arrays: on the merged end, on the world, on a body welded
  // to the world, and on the surviving root.
  rows.b.tendon_guide_body = {2, -1, 3, 0};
  rows.b.tendon_guide_offset = {vec3f(0, 0, 1), vec3f(1, 2, 3), vec3f(1, 0, 0), vec3f(5, 5, 5)};
  rows.b.tendon_guide_axis = {vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 1, 0), vec3f(0, 0, 1)};
  rows.b.attachment_particle_body_body = {2};
  rows.b.attachment_particle_body_body_point = {vec3f(0, 0, 0)};
  rows.b.collapse_fixed_joints();
  const ModelBuilder& b = rows.b;
  // end sits at (1,0,0) then (1,0,0) turned a quarter: (1,1,0) in root, turned a quarter.
  EXPECT_EQ(b.tendon_guide_body, (std::vector<rz::int32>{0, -1, -1, 0}));
  // The guide's offset (0, 0, 1) lies along the turn axis, so it adds to (1, 1, 0) unchanged.
  expect_near(b.tendon_guide_offset[0], vec3f(1, 1, 1));
  // An axis is a direction: it is turned, x onto y, but not shifted.
  expect_near(b.tendon_guide_axis[0], vec3f(0, 1, 0));
  expect_near(b.tendon_guide_offset[1], vec3f(1, 2, 3));
  // The floating body sat at (0, 0, 4), so the guide is now a world point: (0, 0, 4) + (1, 0, 0).
  expect_near(b.tendon_guide_offset[2], vec3f(1, 0, 4));
  expect_near(b.tendon_guide_offset[3], vec3f(5, 5, 5));
  EXPECT_EQ(b.attachment_particle_body_body, std::vector<rz::int32>{0});
  expect_near(b.attachment_particle_body_body_point[0], vec3f(1, 1, 0));
}

TEST(CollapseFixedJoints, CurvesAreRenumberedOrDroppedWithAWarning) {
  Rows rows;
  for (const char* label : {"s0", "s1", "s2", "s3"}) rows.body(label);
  rows.joint(JointType::BALL, -1, 0, "j0");
  rows.joint(JointType::FIXED, 0, 1, "j1");
  rows.joint(JointType::BALL, 1, 2, "j2");
  rows.joint(JointType::FIXED, 2, 3, "j3");
  ModelBuilder& b = rows.b;
  b.curve_label = {"gone", "kept", "no_joints"};
  b.curve_world = {-1, 0, -1};
  // Half-open ranges of body indices per curve. s1 merges into s0 and s3 into s2, so "gone" loses
  // its only body, "kept" spans all four, and "no_joints" holds s2 alone.
  b._curve_body_start = {1, 0, 2};
  b._curve_body_end = {2, 4, 3};
  b._curve_joint_start = {1, 0, 3};
  b._curve_joint_end = {2, 4, 4};
  Messages messages;
  b.collapse_fixed_joints();
  EXPECT_EQ(b.curve_label, (std::vector<std::string>{"kept", "no_joints"}));
  EXPECT_EQ(b.curve_world, (std::vector<rz::int32>{0, -1}));
  // Survivors s0 and s2 become 0 and 1, so "kept" shrinks from [0, 4) to [0, 2) and "no_joints"
  // moves from [2, 3) to [1, 2).
  EXPECT_EQ(b._curve_body_start, (std::vector<rz::int32>{0, 1}));
  EXPECT_EQ(b._curve_body_end, (std::vector<rz::int32>{2, 2}));
  // "no_joints" held only the fixed joint j3 and ends with the empty range [2, 2). That neither
  // drops the curve nor warns; losing all its bodies does.
  EXPECT_EQ(b._curve_joint_start, (std::vector<rz::int32>{0, 2}));
  EXPECT_EQ(b._curve_joint_end, (std::vector<rz::int32>{2, 2}));
  ASSERT_EQ(messages.warnings.size(), 1u);
  EXPECT_EQ(messages.warnings[0].second,
            "Deformable curve 'gone' is unavailable after collapse_fixed_joints because all of "
            "its segment bodies were removed; pass the relevant fixed joint through "
            "joints_to_keep to preserve the complete deformable object.");
}

TEST(CollapseFixedJoints, ArticulationsWithoutJointsAreDroppedAndTheRestRenumbered) {
  Rows rows;
  for (const char* label : {"a", "b", "c", "d"}) rows.body(label);
  rows.joint(JointType::FIXED, -1, 0, "f0");
  rows.joint(JointType::REVOLUTE, -1, 1, "r1");
  rows.joint(JointType::FIXED, 1, 2, "f2");
  rows.joint(JointType::REVOLUTE, -1, 3, "r3");
  rows.articulation(0, 1, "first");
  rows.articulation(1, 3, "second");
  rows.articulation(3, 4, "third");
  rows.b.articulation_label.resize(2);  // the third has no stored label
  const CollapseResult r = rows.b.collapse_fixed_joints();
  // The first articulation held only the weld f0, so it has no entry, and the other two move down
  // by one.
  EXPECT_EQ(r.articulation_remap, (std::map<int, int>{{1, 0}, {2, 1}}));
  // The made-up name uses the old index 2, although the articulation is now number 1.
  EXPECT_EQ(rows.b.articulation_label, (std::vector<std::string>{"second", "articulation_2"}));
  EXPECT_EQ(rows.b.articulation_start, (std::vector<rz::int32>{0, 1}));
  EXPECT_EQ(rows.b.articulation_end, (std::vector<rz::int32>{1, 2}));
  EXPECT_EQ(rows.b.joint_articulation, (std::vector<rz::int32>{0, 1}));
}

TEST(CollapseFixedJoints, JointsToMissingBodiesAreRefusedBeforeAnythingChanges) {
  for (const auto& [parent, child] : {std::pair(-2, 1), {0, 5}, {3, 1}}) {
    Rows rows;
    rows.body("A");
    rows.shape(0);
    // A valid weld placed ahead of the bad joint. If joints were checked one at a time while
    // merging, body A would already be gone when the error is raised.
    rows.joint(JointType::FIXED, -1, 0, "weld");
    rows.body("B");
    rows.joint(JointType::REVOLUTE, 0, 1, "bad");
    // Overwritten after a valid joint has been added, which puts the bad index straight into the
    // rows.
    rows.b.joint_parent[1] = parent;
    rows.b.joint_child[1] = child;
    try {
      rows.b.collapse_fixed_joints();
      ADD_FAILURE() << parent << " -> " << child;
    } catch (const rz::NotFound& e) {
      EXPECT_EQ(e.what(), "Joint 1 joins body " + std::to_string(parent) + " to body " +
                              std::to_string(child) + ", but the builder has 2 bodies");
    }
    // Two bodies, and a shape still on body 0, show that the weld was not collapsed before the
    // throw.
    EXPECT_EQ(rows.b.body_count(), 2);
    EXPECT_EQ(rows.b.shape_body, std::vector<rz::int32>{0});
  }
}

// The flag is true for whole values such as 7. Tests that want a number without it call
// AttributeValue::number(1.0) directly.
AttributeValue num(double v) { return AttributeValue::number(v, std::trunc(v) == v); }

TEST(CollapseFixedJoints, RemapObjectReferenceRules) {
  const std::map<int, int> remap = {{1, 7}, {2, 20}};
  const CustomAttribute::ElementType int32 = &rz::dtype_of<rz::int32>();
  struct Case {
    AttributeValue value;
    CustomAttribute::ElementType dtype;
    AttributeValue expected;
  };
  // Known indices are mapped, unknown ones such as 5 become -1, and negative ones stay. Bool and
  // float types are left alone even where the number is a key. Digits given as text are read as an
  // index, while other text passes through as a name. Lists are walked to any depth shown here,
  // and integer vectors are mapped per component.
  const std::vector<Case> cases = {
      {num(1), int32, num(7)},
      {num(5), int32, num(-1)},
      {num(-1), int32, num(-1)},
      {num(-3), int32, num(-3)},
      {AttributeValue::number(1.0), int32, num(7)},
      {AttributeValue::number(1, true), &rz::dtype_of<bool>(), AttributeValue::number(1, true)},
      {AttributeValue::of_text("2"), nullptr, num(20)},
      {AttributeValue::of_text("arm"), nullptr, AttributeValue::of_text("arm")},
      {AttributeValue::none(), int32, AttributeValue::none()},
      {AttributeValue::list({num(1), AttributeValue::list({num(2), num(3)})}), int32,
       AttributeValue::list({num(7), AttributeValue::list({num(20), num(-1)})})},
      {AttributeValue::components({1, 2}), &rz::dtype_of<rz::vec2i>(),
       AttributeValue::components({7, 20})},
      {AttributeValue::components({1, 2}), &rz::dtype_of<rz::vec2f>(),
       AttributeValue::components({1, 2})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remap_object_reference(c.value, remap, c.dtype), c.expected) << c.value.repr();
  }
}

TEST(CollapseFixedJoints, CustomAttributesMoveWithTheirEntities) {
  Rows rows;
  for (const char* label : {"b0", "b1", "b2", "b3"}) rows.body(label);
  rows.joint(JointType::REVOLUTE, -1, 0, "j0");
  rows.joint(JointType::REVOLUTE, 0, 1, "j1");
  rows.joint(JointType::FIXED, 1, 2, "j2");
  rows.joint(JointType::REVOLUTE, 2, 3, "j3");
  ModelBuilder& b = rows.b;
  // Articulation 0 only holds the fixed joint.
  b.articulation_start = {2, 0};
  // The ranges overlap on purpose: articulation 0 covers joint 2 alone and articulation 1 covers
  // [0, 4). Once the weld is removed, articulation 0 is empty and 1 becomes 0.
  b.articulation_end = {3, 4};
  b.articulation_label = {"fixed_only", "all"};
  b.articulation_world = {-1, -1};
  b.joint_articulation = {1, 1, 0, 1};
  // Returns a reference into the builder's own attribute. The test reads it again after the
  // collapse, so the collapse has to edit these objects in place rather than replace them.
  const auto declare = [&](const std::string& name, CustomAttribute::ElementType dtype,
                           Frequency frequency, std::optional<Frequency> references,
                           AttributeValue default_value) -> CustomAttribute& {
    b.add_custom_attribute(CustomAttribute(name, dtype, frequency, AttributeAssignment::MODEL,
                                           std::nullopt, references, default_value));
    return *b.custom_attributes.at(name);
  };
  const auto i32 = &rz::dtype_of<rz::int32>();
  CustomAttribute& per_body =
      declare("per_body", &rz::dtype_of<float>(), AttributeFrequency::BODY, {}, num(0));
  per_body.sparse_values = {{0, num(10)}, {2, num(12)}, {3, num(13)}};
  CustomAttribute& sparse_art = declare("sparse_art", i32, AttributeFrequency::JOINT,
                                        Frequency(AttributeFrequency::ARTICULATION), num(-1));
  sparse_art.sparse_values = {{3, num(1)}, {2, num(1)}};
  CustomAttribute& dense_art = declare("dense_art", i32, AttributeFrequency::JOINT,
                                       Frequency(std::string("articulation")), num(1));
  dense_art.sparse_values = {{0, num(0)}};
  CustomAttribute& body_ref = declare("body_ref", i32, AttributeFrequency::JOINT,
                                      Frequency(AttributeFrequency::BODY), num(-1));
  body_ref.sparse_values = {{0, num(2)}, {1, num(-1)}, {3, num(9)}};
  CustomAttribute& joint_ref = declare("joint_ref", i32, AttributeFrequency::BODY,
                                       Frequency(AttributeFrequency::JOINT), num(-1));
  joint_ref.sparse_values = {
      {0, num(2)}, {1, num(-5)}, {3, AttributeValue::of_text("arm")}, {2, num(3)}};
  // The rows of this custom frequency are not bodies or joints, so their number stays at 3 and
  // only the joint numbers stored in them change.
  b.add_custom_frequency(CustomFrequency("route"));
  b._custom_frequency_counts["route"] = 3;
  CustomAttribute& dense_joint = declare("route_joint", i32, std::string("route"),
                                         Frequency(AttributeFrequency::JOINT), num(-1));
  dense_joint.dense_values = {num(3), AttributeValue::none(), AttributeValue::number(1.0)};

  const CollapseResult r = b.collapse_fixed_joints();
  // Asserted rather than expected, since every value checked below follows from these three maps.
  ASSERT_EQ(r.body_remap, (std::map<int, int>{{-1, -1}, {0, 0}, {1, 1}, {3, 2}}));
  ASSERT_EQ(r.joint_remap, (std::map<int, int>{{0, 0}, {1, 1}, {3, 2}}));
  ASSERT_EQ(r.articulation_remap, (std::map<int, int>{{1, 0}}));
  using Sparse = std::map<int64_t, AttributeValue>;
  // Body 3 is now 2 and brings its 13 along. The 12 of merged body 2 is dropped, not passed to the
  // survivor.
  EXPECT_EQ(per_body.sparse_values, (Sparse{{0, num(10)}, {2, num(13)}}));
  // Articulation 1 became 0; the removed joint's entry is gone.
  EXPECT_EQ(sparse_art.sparse_values, (Sparse{{2, num(0)}}));
  EXPECT_EQ(sparse_art.default_value, num(-1));
  // The default named articulation 1: every joint that used it now names 0 explicitly.
  EXPECT_EQ(dense_art.sparse_values, (Sparse{{0, num(-1)}, {1, num(0)}, {2, num(0)}}));
  // The default itself stays at 1, which is why joints 1 and 2 above need explicit entries. Joint
  // 0 named the dropped articulation and reads -1.
  EXPECT_EQ(dense_art.default_value, num(1));
  // Body 2 went into body 1; 9 was never a body.
  EXPECT_EQ(body_ref.sparse_values, (Sparse{{0, num(1)}, {1, num(-1)}, {2, num(9)}}));
  // Joint 2 was removed, so body 0 now reads -1, and the -5 comes out as -1 too. Text is kept, and
  // the entry of merged body 2 goes with it.
  EXPECT_EQ(joint_ref.sparse_values,
            (Sparse{{0, num(-1)}, {1, num(-1)}, {2, AttributeValue::of_text("arm")}}));
  // 3 becomes 2, the unset value stays unset, and 1.0 comes back as the whole number 1.
  EXPECT_EQ(dense_joint.dense_values,
            (std::vector<AttributeValue>{num(2), AttributeValue::none(), num(1)}));
}

// The builder declares the equality-constraint rows itself, so no solver registration is needed.
TEST(CollapseFixedJoints, EqualityAndMimicConstraintsFollowTheCollapse) {
  Rows rows;
  rows.body("A");
  rows.body("B");
  rows.body("C");
  rows.joint(JointType::REVOLUTE, -1, 0, "r0");
  rows.joint(JointType::FIXED, 0, 1, "weld", xform(vec3f(1, 0, 0)));
  rows.joint(JointType::REVOLUTE, 0, 2, "r2");
  ModelBuilder& b = rows.b;
  // Writes one column of the constraint rows. Columns may be shorter than the row count, as
  // "anchor" is, and at() throws if the builder has not declared the column.
  const auto set = [&](const char* name, std::vector<AttributeValue> values) {
    b.custom_attributes.at(std::string("mujoco:equality_constraint_") + name)->dense_values =
        std::move(values);
  };
  // 0: CONNECT with B first; 1: WELD with B second; 2: names the removed joint; 3: targets.
  b._custom_frequency_counts["mujoco:equality_constraint"] = 4;
  set("type", {num(0), num(1), num(2), num(2)});
  set("body1", {num(1), num(0), num(-1), num(-1)});
  set("body2", {num(-1), num(1), num(-1), num(-1)});
  set("anchor", {AttributeValue::components({0, 1, 0}), AttributeValue::components({0, 0, 2})});
  set("joint1", {AttributeValue::none(), AttributeValue::none(), num(1), num(2)});
  set("target", {num(2), num(1), num(1), AttributeValue::of_text("r2")});
  set("target_kind", {num(1), num(1), num(2), num(1)});
  // Mimic row 0 uses the weld, joint 1, which is about to be removed. Row 1 uses two joints that
  // survive.
  b.constraint_mimic_joint0 = {1, 2};
  b.constraint_mimic_joint1 = {2, 0};
  b.constraint_mimic_enabled = {true, true};
  Messages messages;
  CollapseOptions options;
  options.verbose = true;
  b.collapse_fixed_joints(options);

  const auto get = [&](const char* name) {
    return b.custom_attributes.at(std::string("mujoco:equality_constraint_") + name)->dense_values;
  };
  const AttributeValue none = AttributeValue::none();
  // B sat at (1, 0, 0) in A, so anchors given in B's frame gain that offset: (0, 1, 0) becomes (1,
  // 1, 0) and (0, 0, 2) becomes (1, 0, 2).
  EXPECT_EQ(get("anchor"), (std::vector<AttributeValue>{AttributeValue::components({1, 1, 0}),
                                                        AttributeValue::components({1, 0, 2})}));
  // Row 1 had B as its second body. A now stands in for it, and seen from B it lies at (-1, 0, 0),
  // the inverse of the weld. Row 0 gets no pose.
  EXPECT_EQ(get("relpose"), (std::vector<AttributeValue>{
                                none, AttributeValue::components({-1, 0, 0, 0, 0, 0, 1})}));
  // Only row 2, which names the removed joint, is written. Rows 0 and 1 stay unset.
  EXPECT_EQ(get("enabled"), (std::vector<AttributeValue>{none, none, num(0)}));
  // Body and joint references then read the new numbering.
  EXPECT_EQ(get("body1"), (std::vector<AttributeValue>{num(0), num(0), num(-1), num(-1)}));
  EXPECT_EQ(get("body2"), (std::vector<AttributeValue>{num(-1), num(0), num(-1), num(-1)}));
  EXPECT_EQ(get("joint1"), (std::vector<AttributeValue>{none, none, num(-1), num(1)}));
  // Under kind 1 a number follows the joint renumbering: 2 becomes 1, and the removed joint 1
  // becomes -1 with its kind reset to 0. Row 2, of kind 2, keeps its number, and the text target
  // is left as a name.
  EXPECT_EQ(get("target"),
            (std::vector<AttributeValue>{num(1), num(-1), num(1), AttributeValue::of_text("r2")}));
  EXPECT_EQ(get("target_kind"), (std::vector<AttributeValue>{num(1), num(0), num(2), num(1)}));
  // The disabled row 0 still reads 1 for its removed joint, which is now also the number of r2, so
  // the enabled flag has to be read along with it.
  EXPECT_EQ(b.constraint_mimic_joint0, (std::vector<rz::int32>{1, 1}));
  EXPECT_EQ(b.constraint_mimic_joint1, (std::vector<rz::int32>{1, 0}));
  EXPECT_EQ(b.constraint_mimic_enabled, (std::vector<bool>{false, true}));
  std::vector<std::string> warnings;
  // Verbose mode logs INFO lines as well, so they are filtered out. These warnings arrive through
  // the builder log and not through the warning sink.
  for (const auto& [level, line] : messages.lines) {
    if (level == rz::LogLevel::WARNING) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Equality constraint references removed joint 1, disabling constraint",
                          "Mimic constraint references removed joint 1, disabling constraint"}));
}

}  // namespace
}  // namespace rirura
