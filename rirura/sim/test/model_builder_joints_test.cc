/*
 * Adds joints to a ModelBuilder and checks what each one leaves in the builder's flat lists. A
 * joint owns a run of coordinates, a run of degrees of freedom and a run of constraints, each
 * found through its own start list; the first two differ in length wherever a quaternion is
 * involved, so the tests work out the offsets by hand. They also cover how options, defaults and
 * deprecated names combine, which layouts are refused and with which message, the filter pairs a
 * joint creates between its bodies, and the warnings for parallel joints. Small helpers build the
 * axis configurations.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using testing::at;
using Dof = JointDofConfig;

// Describes one axis, leaving an absent target or rest value unset instead of writing 0. The
// difference matters because the builder records which rest values were authored.
Dof dof(AxisLike axis, std::optional<float> target_q = std::nullopt,
        std::optional<float> rest_q = std::nullopt) {
  Dof::Options o;
  o.axis = axis;
  o.target_q = target_q;
  o.rest_q = rest_q;
  return Dof(o);
}

// Three plain axes in X, Y, Z order, the only order a rod accepts for its linear and its angular
// axes.
std::vector<Dof> xyz() { return {dof(Axis::X), dof(Axis::Y), dof(Axis::Z)}; }

// Copies count values from start on; the range must lie inside v, as nothing checks it.
std::vector<float> slice(const std::vector<float>& v, size_t start, size_t count) {
  return std::vector<float>(v.begin() + long(start), v.begin() + long(start + count));
}

// A branched tree holding every joint type once, each joint's counts worked out by hand.
TEST(JointsTest, BranchedTreeStartsAndCountsForEveryJointType) {
  ModelBuilder b;
  const rz::quatf q(0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f));
  // add_body also creates the free joint of the body, so this is joint 0 and the joints added
  // below are numbered from 1. The links in the loop get no joint of their own.
  const int root = b.add_body(testing::link(at(0, 0, 1)));  // free joint 0
  std::vector<int> body{root};
  for (int i = 1; i < 8; ++i) body.push_back(b.add_link(testing::link(at(1, 2, 3, q))));
  b.add_joint_revolute(root, body[1]);
  b.add_joint_prismatic(body[1], body[2]);
  ModelBuilder::JointOptions ball;
  // The three scalar targets belong to a joint with four coordinates, so they have to be turned
  // into one quaternion, which is checked further down.
  ball.angular_axes = {dof(Axis::X, 0.3f), dof(Axis::Y, -0.2f), dof(Axis::Z, 0.7f)};
  b.add_joint(JointType::BALL, root, body[3], ball);
  b.add_joint_fixed(body[3], body[4]);
  b.add_joint_distance(root, body[5]);
  ModelBuilder::JointOptions d6;
  d6.linear_axes = {dof(Axis::X, 0.1f), dof(Axis::Y, 0.2f, 0.05f)};
  d6.angular_axes = {dof(Axis::Z, 0.3f)};
  b.add_joint_d6(body[5], body[6], d6);
  ModelBuilder::JointOptions rod;
  rod.linear_axes = xyz();
  rod.angular_axes = xyz();
  b.add_joint(JointType::ROD, root, body[7], rod);

  // Coordinates per joint are 7, 1, 1, 4, 0, 7, 3 and 7, which add up to 30. The fixed joint has
  // none, so joints 4 and 5 share the start 13.
  EXPECT_EQ(b.joint_q_start, (std::vector<rz::int32>{0, 7, 8, 9, 13, 13, 20, 23}));
  // Degrees of freedom per joint are 6, 1, 1, 3, 0, 6, 3 and 6, together 26. A quaternion counts
  // three here against four among the coordinates.
  EXPECT_EQ(b.joint_qd_start, (std::vector<rz::int32>{0, 6, 7, 8, 11, 11, 17, 20}));
  // In this tree each joint has six constraints less its degrees of freedom: none for the free
  // joint, five for the revolute, three for the ball and six for the fixed one, 22 in all.
  EXPECT_EQ(b.joint_cts_start, (std::vector<rz::int32>{0, 0, 5, 10, 13, 19, 19, 22}));
  EXPECT_EQ(b.joint_coord_count, 30);
  EXPECT_EQ(b.joint_dof_count, 26);
  EXPECT_EQ(b.joint_constraint_count, 22);
  // Positions, targets and rest values are sized by coordinates, whereas the lists in the next
  // check hold one entry per degree of freedom. Indexing one kind with the start of the other goes
  // wrong after the first free joint.
  for (const size_t n : {b.joint_q.size(), b.joint_target_q.size(), b.joint_rest_q.size(),
                         b._joint_rest_q_authored.size()}) {
    EXPECT_EQ(n, 30u);
  }
  for (const size_t n :
       {b.joint_qd.size(), b.joint_f.size(), b.joint_act.size(), b.joint_axis.size(),
        b.joint_limit_lower.size(), b.joint_target_mode.size()}) {
    EXPECT_EQ(n, 26u);
  }
  EXPECT_EQ(b.joint_cts.size(), 22u);
  // The pair gives the number of linear axes first and angular axes second.
  EXPECT_EQ(b.joint_dof_dim[6], rz::vec2i(2, 1));
  EXPECT_EQ(b.joint_dof_dim[3], rz::vec2i(0, 3));
  EXPECT_EQ(b.joint_dof_dim[4], rz::vec2i(0, 0));

  // The free root starts at its pose; ball and distance at zero with the identity rotation.
  EXPECT_EQ(slice(b.joint_q, 0, 7), (std::vector<float>{0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(slice(b.joint_q, 9, 4), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(slice(b.joint_q, 13, 7), (std::vector<float>{0, 0, 0, 0, 0, 0, 1}));
  // The rod reproduces the child's pose relative to the root at (0, 0, 1).
  const std::vector<float> rod_q = slice(b.joint_q, 23, 7);
  // The root sits at (0, 0, 1) without rotation, so the child at (1, 2, 3) is at (1, 2, 2)
  // relative to it and keeps its rotation q.
  const std::vector<float> expected_rod{1, 2, 2, q.x, q.y, q.z, q.w};
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(rod_q[i], expected_rod[i], 1e-6f) << i;

  // Ball targets: the rotation by 0.3 about X, then -0.2 about Y, then 0.7 about Z.
  const rz::quatf expected_ball = rz::quat_from_axis_angle(rz::vec3f(1, 0, 0), 0.3f) *
                                  rz::quat_from_axis_angle(rz::vec3f(0, 1, 0), -0.2f) *
                                  rz::quat_from_axis_angle(rz::vec3f(0, 0, 1), 0.7f);
  const std::vector<float> ball_target = slice(b.joint_target_q, 9, 4);
  const float expected_components[] = {expected_ball.x, expected_ball.y, expected_ball.z,
                                       expected_ball.w};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(ball_target[i], expected_components[i], 1e-6f) << i;
  // A target does not alter the rest orientation, which stays the identity.
  EXPECT_EQ(slice(b.joint_rest_q, 9, 4), (std::vector<float>{0, 0, 0, 1}));
  // All four rest components of the ball count as authored although no rest value was passed, in
  // contrast to the D6 joint below, where only the axis with a given value is marked.
  EXPECT_EQ(std::vector<bool>(b._joint_rest_q_authored.begin() + 9,
                              b._joint_rest_q_authored.begin() + 13),
            std::vector<bool>(4, true));
  // D6 targets in axis order, rest values authored only where given.
  EXPECT_EQ(slice(b.joint_target_q, 20, 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(slice(b.joint_rest_q, 20, 3), (std::vector<float>{0.0f, 0.05f, 0.0f}));
  EXPECT_EQ(std::vector<bool>(b._joint_rest_q_authored.begin() + 20,
                              b._joint_rest_q_authored.begin() + 23),
            (std::vector<bool>{false, true, false}));
  // The distance joint's first linear axis carries the range; the rest are unlimited.
  EXPECT_EQ(b.joint_limit_lower[11], -1.0f);
  EXPECT_EQ(b.joint_limit_upper[11], 1.0f);
  // The distance joint's degrees of freedom begin at 11, so 12 is its second linear axis.
  EXPECT_EQ(b.joint_limit_lower[12], -MAXVAL);
  // Default labels count from one, so joint 0 is "joint_1".
  EXPECT_EQ(b.joint_label, (std::vector<std::string>{"joint_1", "joint_2", "joint_3", "joint_4",
                                                     "joint_5", "joint_6", "joint_7", "joint_8"}));
  // Maps from either side; the world collects joints whose parent it is.
  EXPECT_EQ(b.joint_children.at(-1), (std::vector<IntPair>{{root, 0}}));
  // The root is parent to the revolute, ball, distance and rod joints. Each map entry pairs the
  // body on the other side with the joint's index.
  EXPECT_EQ(b.joint_children.at(root).size(), 4u);
  EXPECT_EQ(b.joint_parents.at(body[4]), (std::vector<IntPair>{{body[3], 4}}));
}

TEST(JointsTest, FreeJointCoordinatesFollowTheBodyPose) {
  const rz::quatf q(0.0f, std::sin(0.5f), 0.0f, std::cos(0.5f));
  struct Case {
    std::string what;
    std::optional<rz::transformf> parent_xform;
    bool body_parent;
    std::vector<float> expected;
  };
  // The coordinates are the child's pose seen from the parent frame. Raising that frame by 1 turns
  // z = 3 into 2, and a parent body at x = 1 turns x = 1 into 0.
  const std::vector<Case> cases = {
      {"world, identity frames", std::nullopt, false, {1, 2, 3, q.x, q.y, q.z, q.w}},
      {"world, parent frame up by 1", at(0, 0, 1), false, {1, 2, 2, q.x, q.y, q.z, q.w}},
      {"parent body at (1, 0, 0)", std::nullopt, true, {0, 2, 3, q.x, q.y, q.z, q.w}},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    // The parent link is created in every case, used or not, so the child is body 1 throughout.
    const int parent = b.add_link(testing::link(at(1, 0, 0)));
    const int child = b.add_link(testing::link(at(1, 2, 3, q)));
    ModelBuilder::FreeOptions o;
    o.parent_xform = c.parent_xform;
    if (c.body_parent) o.parent = parent;
    const int j = b.add_joint_free(child, o);
    // The joint is the first in its builder, so its coordinates start at 0.
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(b.joint_q[i], c.expected[i], 1e-6f) << c.what;
    EXPECT_EQ(b.joint_type[size_t(j)], to_int(JointType::FREE));
  }
}

TEST(JointsTest, RefusedJointsLeaveTheBuilderUnchanged) {
  ModelBuilder b;
  b.add_link();
  // Body 0 stays outside any world and body 1 belongs to world 0. With the world closed again, a
  // joint between the two must be refused whichever of them is the parent.
  b.begin_world();
  b.add_link();  // body 1, world 0
  b.end_world();
  Dof rest_rotation = dof(Axis::X, std::nullopt, 0.2f);
  // Only pairs up linear and angular axes, so the ball cases use it as well, with an empty linear
  // list.
  const auto rod = [](std::vector<Dof> linear, std::vector<Dof> angular) {
    ModelBuilder::JointOptions o;
    o.linear_axes = std::move(linear);
    o.angular_axes = std::move(angular);
    return o;
  };
  Dof::Options driven;
  driven.axis = Axis::X;
  driven.actuator_mode = JointTargetMode::POSITION;
  const std::string rod_hint =
      "; use ModelBuilder.add_joint_rod() to construct the canonical layout.";
  // Each case names the message expected, and where a joint breaks two rules it thereby fixes
  // which check runs first. The lambdas hold references to the locals above and run only later, so
  // those locals must outlive the table. Parent -1 is the world, which makes -2 the first index
  // too low; with two bodies, 2 is the first too high.
  std::vector<testing::BadCall> calls = {
      {"ball with scalar rest",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::BALL, -1, 0, rod({}, {rest_rotation, dof(Axis::Y), dof(Axis::Z)}));
       },
       "Quaternion joints require a joint-level rest orientation; scalar rest_q must be zero."},
      {"rod with scalar angular rest (quaternion check first)",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0,
                     rod(xyz(), {rest_rotation, dof(Axis::Y), dof(Axis::Z)}));
       },
       "Quaternion joints require a joint-level rest orientation; scalar rest_q must be zero."},
      {"rod with two linear axes",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0, rod({dof(Axis::X), dof(Axis::Y)}, xyz()));
       },
       "JointType.ROD requires exactly three linear and three angular axes" + rod_hint},
      {"rod with Y first",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0, rod(xyz(), {dof(Axis::Y), dof(Axis::X), dof(Axis::Z)}));
       },
       "JointType.ROD requires canonical XYZ linear and XYZ angular axis ordering" + rod_hint},
      {"rod axis with NaN and a target (axis message wins)",
       [&](ModelBuilder& m) {
         // The first axis is not a number in one component and also carries a target. The message
         // about the axes has to come first.
         m.add_joint(JointType::ROD, -1, 0,
                     rod({dof(rz::vec3f(1, NAN, 0), 0.5f), dof(Axis::Y), dof(Axis::Z)}, xyz()));
       },
       "JointType.ROD requires canonical XYZ linear and XYZ angular axis ordering" + rod_hint},
      {"rod with a target",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0,
                     rod({dof(Axis::X, 0.5f), dof(Axis::Y), dof(Axis::Z)}, xyz()));
       },
       "JointType.ROD requires zero target_q values; use add_joint_rod(rest_rotation=...) or "
       "joint_rest_q for structural rest."},
      {"rod with a drive",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0, rod({Dof(driven), dof(Axis::Y), dof(Axis::Z)}, xyz()));
       },
       "JointType.ROD requires actuator_mode=JointTargetMode.NONE; got JointTargetMode.POSITION."},
      {"rod with linear rest",
       [&](ModelBuilder& m) {
         m.add_joint(JointType::ROD, -1, 0,
                     rod({dof(Axis::X, 0.0f, 0.1f), dof(Axis::Y), dof(Axis::Z)}, xyz()));
       },
       "JointType.ROD requires zero linear rest_q values because its structural-rest anchors "
       "coincide."},
      {"parent -2", [](ModelBuilder& m) { m.add_joint_revolute(-2, 0); },
       "Parent body index -2 is out of range"},
      {"parent past the end", [](ModelBuilder& m) { m.add_joint_revolute(2, 0); },
       "Parent body index 2 is out of range"},
      {"world as child", [](ModelBuilder& m) { m.add_joint_fixed(0, -1); },
       "Child body index -1 is out of range"},
      {"parent of another world", [](ModelBuilder& m) { m.add_joint_revolute(1, 0); },
       "Cannot create joint: parent body 1 belongs to world 0, but current world is -1"},
      {"child of another world", [](ModelBuilder& m) { m.add_joint_revolute(0, 1); },
       "Cannot create joint: child body 1 belongs to world 0, but current world is -1"},
      {"conflicting deprecated target",
       [](ModelBuilder& m) {
         ModelBuilder::AxisJointOptions o;
         // Both names are set to different values, so neither can be preferred without dropping
         // what the caller asked for.
         o.target_q = 0.4f;
         o.target_pos = 0.5f;
         m.add_joint_revolute(-1, 0, o);
       },
       "Conflicting target_q and deprecated target_pos values"},
  };
  testing::WarningLog log;
  // These refusals must be of another error type than those of the second group below.
  testing::expect_refusals<rz::InvalidValue>(b, calls);
  // Layouts whose axes do not fit the type's coordinates are refused whole.
  testing::expect_refusals<IndexOutOfRange>(
      b, {{"ball with two axes",
           [&](ModelBuilder& m) {
             m.add_joint(JointType::BALL, -1, 0, rod({}, {dof(Axis::X), dof(Axis::Y)}));
           },
           "A BALL joint needs 3 axes, got 0 linear and 2 angular"},
          {"revolute with two axes",
           [&](ModelBuilder& m) {
             ModelBuilder::AxisJointOptions o;
             // A revolute joint brings its own angular axis, so this linear one is a second axis
             // and the message counts one of each.
             o.linear_axes = std::vector<Dof>{dof(Axis::X)};
             m.add_joint_revolute(-1, 0, o);
           },
           "A REVOLUTE joint needs 1 axes, got 1 linear and 1 angular"}});
}

TEST(JointsTest, RodLayoutWithinToleranceIsAccepted) {
  ModelBuilder b;
  b.add_link();
  ModelBuilder::JointOptions o;
  // The first axis is off X by 1e-7, which must pass as rounding; the ordering check compares
  // directions within a tolerance, not exactly.
  o.linear_axes = {dof(rz::vec3f(1.0f, 1e-7f, 0.0f)), dof(Axis::Y), dof(Axis::Z)};
  o.angular_axes = xyz();
  Dof::Options driven;
  driven.axis = Axis::Z;
  driven.target_ke = 5.0f;
  o.angular_axes[2] = Dof(driven);
  EXPECT_EQ(b.add_joint(JointType::ROD, -1, 0, o), 0);
  // The stiffness given to the last angular axis would select a position drive on an ordinary
  // joint. On a rod all six axes must stay without a drive.
  EXPECT_EQ(b.joint_target_mode, std::vector<rz::int32>(6, to_int(JointTargetMode::NONE)));
}

TEST(JointsTest, AdderDefaultsAndOverrides) {
  ModelBuilder b;
  b.add_link();
  // These defaults apply wherever a call leaves an option unset, so each check below shows either
  // a default coming through or an explicit value overriding it.
  b.default_joint_cfg.axis = rz::vec3f(0, 1, 0);
  b.default_joint_cfg.damping = 2.0f;
  b.default_joint_cfg.stiffness = 4.0f;
  b.default_joint_cfg.armature = 0.5f;
  b.add_joint_revolute(-1, 0);
  EXPECT_EQ(b.joint_axis[0], rz::vec3f(0, 1, 0));
  EXPECT_EQ(b.joint_damping[0], 2.0f);
  EXPECT_EQ(b.joint_stiffness[0], 4.0f);

  ModelBuilder::AxisJointOptions zero;  // 0 is a set value
  zero.stiffness = 0.0f;
  b.add_joint_revolute(-1, 0, zero);
  EXPECT_EQ(b.joint_stiffness[1], 0.0f);

  ModelBuilder::AxisJointOptions complete;
  Dof::Options own;
  own.axis = Axis::Z;
  own.damping = 7.0f;
  // The axis is passed as a full configuration, not just a direction. Its own damping of 7 then
  // wins, and the 3 set beside it is not used.
  complete.axis = ModelBuilder::AxisSpec(Dof(own));
  complete.damping = 3.0f;
  b.add_joint_revolute(-1, 0, complete);
  EXPECT_EQ(b.joint_damping[2], 7.0f);
  EXPECT_EQ(b.joint_axis[2], rz::vec3f(0, 0, 1));

  b.add_joint_prismatic(-1, 0);  // X whatever the default axis
  EXPECT_EQ(b.joint_axis[3], rz::vec3f(1, 0, 0));
  EXPECT_EQ(b.joint_dof_dim[3], rz::vec2i(1, 0));

  b.add_joint_ball(-1, 0);
  // The four joints before the ball have one degree of freedom each, so the ball's three are 4 to
  // 6. It takes armature and damping from the defaults and has no limits.
  for (size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(b.joint_armature[i], 0.5f);
    EXPECT_EQ(b.joint_damping[i], 2.0f);
    EXPECT_EQ(b.joint_limit_lower[i], -MAXVAL);
    EXPECT_EQ(b.joint_limit_upper[i], MAXVAL);
  }

  // A new link is needed because the joints above all connect the world to body 0. Another one
  // there would be parallel to them and could add its own warning to the log.
  const int fresh = b.add_link();
  testing::WarningLog log;
  ModelBuilder::AxisJointOptions legacy;
  legacy.target_pos = 0.5f;
  b.add_joint_revolute(-1, fresh, legacy);
  EXPECT_EQ(b.joint_target_q.back(), 0.5f);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"target_pos is deprecated; use target_q instead."}));
}

TEST(JointsTest, PerAxisEntriesLimitsAndDriveModes) {
  ModelBuilder b;
  b.add_link();
  ModelBuilder::JointOptions o;
  Dof::Options unlimited;
  unlimited.axis = Axis::X;
  // A lower limit of minus infinity and an upper limit that is not a number both mean no limit,
  // and are stored as -MAXVAL and MAXVAL.
  unlimited.limit_lower = -INFINITY;
  unlimited.limit_upper = NAN;
  Dof::Options damped;
  damped.axis = Axis::Y;
  damped.target_kd = 2.0f;
  Dof::Options stiff;
  stiff.axis = Axis::Z;
  stiff.target_ke = 3.0f;
  Dof::Options forced;
  forced.axis = Axis::Z;
  forced.target_ke = 3.0f;
  // An explicit mode takes precedence over the one derived from the gains. Without it, stiffness
  // selects POSITION, damping alone selects VELOCITY, and an axis with neither gets NONE.
  forced.actuator_mode = JointTargetMode::EFFORT;
  o.linear_axes = {Dof(unlimited), Dof(damped)};
  o.angular_axes = {Dof(stiff), Dof(forced)};
  b.add_joint_d6(-1, 0, o);
  EXPECT_EQ(b.joint_limit_lower[0], -MAXVAL);
  EXPECT_EQ(b.joint_limit_upper[0], MAXVAL);
  EXPECT_EQ(
      b.joint_target_mode,
      (std::vector<rz::int32>{to_int(JointTargetMode::NONE), to_int(JointTargetMode::VELOCITY),
                              to_int(JointTargetMode::POSITION), to_int(JointTargetMode::EFFORT)}));
}

TEST(JointsTest, CollisionFilterDefaultsAndPairs) {
  ModelBuilder b;
  const int a = b.add_link(), c = b.add_link();
  // Shapes by hand: 0 on the world, 1 and 2 on a (2 does not collide), 3 on c.
  const auto shape = [&b](int body, bool collides) {
    b.shape_flags.push_back(collides ? to_int(ShapeFlags::COLLIDE_SHAPES) : 0);
    b.body_shapes[body].push_back(int(b.shape_flags.size()) - 1);
  };
  shape(-1, true), shape(a, true), shape(a, false), shape(c, true);
  b.add_joint_revolute(-1, a);
  b.add_joint_fixed(-1, c);
  // On a world parent a revolute joint leaves filtering off, while a fixed joint turns it on.
  EXPECT_EQ(b.joint_collision_filter_parent, (std::vector<bool>{false, true}));
  // The fixed joint holds c to the world, so world shape 0 is paired with c's shape 3. The
  // revolute joint adds no pair for a.
  EXPECT_EQ(b._shape_collision_filter_pairs.store().explicit_pairs(),
            (std::vector<ShapePair>{{0, 3}}));
  testing::WarningLog log;
  b.add_joint_ball(c, a);
  EXPECT_EQ(b.joint_collision_filter_parent.back(), true);
  // Shape 2 sits on a as well but does not collide, so it gets no pair. The new pair is stored
  // with the lower index first although the parent, c, owns the higher one.
  EXPECT_EQ(b._shape_collision_filter_pairs.store().explicit_pairs(),
            (std::vector<ShapePair>{{0, 3}, {1, 3}}));
}

TEST(JointsTest, ParallelJointsWarn) {
  ModelBuilder b;
  const int a = b.add_link(testing::link(std::nullopt, "arm")),
            c = b.add_link(testing::link(std::nullopt, "hand"));
  // Comes before the log, as the first joint between two bodies is not parallel to anything; the
  // three after it are.
  b.add_joint_revolute(a, c);
  testing::WarningLog log;
  b.add_joint_prismatic(c, a);  // the reverse direction is parallel too
  b.add_joint_ball(a, c);
  ModelBuilder::FreeOptions free;
  free.parent = a;
  b.add_joint_free(c, free);
  const std::string start = "but another joint already connects these bodies.";
  ASSERT_EQ(log.seen.size(), 3u);
  EXPECT_EQ(log.seen[0].second,
            "Adding a PRISMATIC joint between parent 1 and child 0 (label: 'arm'), " + start +
                " Parallel joints between the same pair of bodies have undefined semantics and "
                "may not behave as expected.");
  EXPECT_EQ(log.seen[1].second,
            "Adding a BALL joint between parent 0 and child 1 (label: 'hand'), " + start +
                " Parallel joints between the same pair of bodies have undefined semantics and "
                "may not behave as expected.");
  // A free joint gets different advice, since it usually comes from add_body, which creates one by
  // itself.
  EXPECT_EQ(log.seen[2].second,
            "Adding a FREE joint between parent 0 and child 1 (label: 'hand'), " + start +
                " A FREE joint parallel to another joint is inconsistent. Use add_link() with the "
                "appropriate joint type instead of add_body().");
  EXPECT_EQ(log.seen[2].first, WarningCategory::VadedeDazozer);
  // A parallel joint is warned about but still added, so all four exist.
  EXPECT_EQ(b.joint_count(), 4);
}

TEST(JointsTest, JointCustomAttributesUseTheStartIndices) {
  ModelBuilder b;
  b.add_custom_attribute(
      CustomAttribute("gain", &rz::dtype_of<float>(), AttributeFrequency::JOINT_DOF));
  b.add_link(), b.add_link();
  b.add_joint_revolute(-1, 0);
  ModelBuilder::FixedOptions fixed;
  // The fixed joint has no degrees of freedom, so the ball starts at 1 although it is joint 2.
  // Storing the values by joint index would put them in the wrong place.
  b.add_joint_fixed(0, 1, fixed);
  ModelBuilder::JointOptions o;
  o.angular_axes = xyz();
  ModelBuilder::JointAttributeValue values;
  values.value = AttributeValue::list(
      {AttributeValue::number(1.0), AttributeValue::number(2.0), AttributeValue::number(3.0)});
  o.custom_attributes = {{"gain", values}};
  b.add_joint(JointType::BALL, 0, 1, o);
  const std::vector<AttributeValue> gains = b.custom_attributes.at("gain")->values_for(4);
  // The revolute joint holds entry 0, so the ball's list of three fills entries 1 to 3, one value
  // for each degree of freedom.
  EXPECT_EQ(gains[1], AttributeValue::number(1.0));
  EXPECT_EQ(gains[3], AttributeValue::number(3.0));
}

}  // namespace
}  // namespace rirura
