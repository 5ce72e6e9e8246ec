/*
 * Covers how joints are grouped into articulations and how imported roots are attached to them. An
 * articulation is a contiguous run of joints stored as a start and a one-past-the-end index, and
 * many of the refusals tested here protect that layout. Bodies and joints are created first and
 * grouped afterwards, so the indices in the expected messages follow from the order of the add
 * calls. Most refusals are tables of a name, a call and the exact message, run against one
 * prepared builder. The import tests then extend the latest articulation and look up the one a
 * body belongs to.
 */
#include <gtest/gtest.h>

#include "builder_test_support.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using testing::at;

// A chain of `n` links on revolute joints, the first to the world.
ModelBuilder chain(int n) {
  // Joint i moves body i from body i - 1, and i = 0 gives parent -1, the world. Callers rely on
  // joint and body indices being equal. The joints are left outside any articulation.
  ModelBuilder b;
  for (int i = 0; i < n; ++i) {
    b.add_link(testing::link(std::nullopt, std::nullopt, 1.0f));
    b.add_joint_revolute(i - 1, i);
  }
  return b;
}

TEST(ArticulationsTest, RefusedGroupsLeaveTheBuilderUnchanged) {
  // Joints 0 to 4 come from the chain, and the fixed joint added below becomes joint 5, so 6 is
  // the first index out of range.
  ModelBuilder b = chain(5);
  b.add_articulation({0, 1});
  // Joint 2 gets a second parent for body 2.
  b.add_joint_fixed(0, 2);
  const std::string gap_tail =
      ". Create all joints for an articulation before creating joints for another articulation.";
  testing::expect_refusals<rz::InvalidValue>(
      b,
      {{"empty", [](ModelBuilder& m) { m.add_articulation({}); },
        "Cannot create an articulation with no joints"},
       {"descending",
        [](ModelBuilder& m) {
          // The order is checked before contiguity: this list would also fail as a gap, but is
          // reported as unsorted.
          m.add_articulation({3, 2});
        },
        "Joints must be provided in monotonically increasing order. Got [3, 2], expected [2, 3]"},
       {"gap",
        [](ModelBuilder& m) {
          // Joint 3 is missing between the two.
          m.add_articulation({2, 4});
        },
        "Joints must be contiguous. Got indices [2, 4], but there is a gap between 2 and 4" +
            gap_tail},
       {"repeated",
        [](ModelBuilder& m) {
          // A repeated index passes the order check, as it does not descend, but fails contiguity,
          // where each index must be the previous one plus 1.
          m.add_articulation({4, 4});
        },
        "Joints must be contiguous. Got indices [4, 4], but there is a gap between 4 and 4" +
            gap_tail},
       {"past the end", [](ModelBuilder& m) { m.add_articulation({6}); },
        "Joint index 6 is out of range. Valid range is 0 to 5"},
       {"owned",
        [](ModelBuilder& m) {
          // Joint 1 is owned by articulation 0 from the setup. Default labels count from one, so
          // its label is 'joint_2'.
          m.add_articulation({1, 2});
        },
        "Joint 1 ('joint_2') already belongs to articulation 0 ('articulation_0'). Each joint can "
        "only belong to one articulation."},
       {"two parents",
        [](ModelBuilder& m) {
          // Joint 2 moves body 2 from body 1 and joint 5 moves it from body 0, hence the parents 1
          // and 0. The indices themselves are contiguous and free, so only the tree check can
          // refuse them.
          m.add_articulation({2, 3, 4, 5});
        },
        "Body 2 has multiple parents in this articulation: 1 and 0. This creates an invalid tree "
        "structure. Loop-closing joints must not be part of an articulation."}});
  // The joints were made outside any world and carry world -1. Opening world 0 is enough to make
  // joint 2 unusable until end_world.
  b.begin_world();
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"other world", [](ModelBuilder& m) { m.add_articulation({2}); },
           "Joint 2 belongs to world -1, but current world is 0. All joints in an articulation "
           "must belong to the same world."}});
  b.end_world();
  // The upper bound in the message is the joint count minus one, which reads -1 for an empty
  // builder.
  ModelBuilder empty;
  testing::expect_refusals<rz::InvalidValue>(
      empty, {{"no joints at all", [](ModelBuilder& m) { m.add_articulation({0}); },
               "Joint index 0 is out of range. Valid range is 0 to -1"}});
}

TEST(ArticulationsTest, RecordsAndLabels) {
  ModelBuilder b = chain(8);
  b.add_articulation({0, 1}, "arm");
  // An empty label counts as no label and yields the default name, numbered by the articulation's
  // index.
  b.add_articulation({2}, "");
  b.add_articulation({3, 4});
  // Joints 5 and 6 are skipped. A gap between two articulations is allowed, unlike one inside a
  // single list, and the skipped joints keep -1.
  b.add_articulation({7});
  EXPECT_EQ(b.articulation_label, (std::vector<std::string>{"arm", "articulation_1",
                                                            "articulation_2", "articulation_3"}));
  EXPECT_EQ(b.articulation_start, (std::vector<rz::int32>{0, 2, 3, 7}));
  // Ends are exclusive: {3, 4} is stored as start 3 and end 5.
  EXPECT_EQ(b.articulation_end, (std::vector<rz::int32>{2, 3, 5, 8}));
  EXPECT_EQ(b.joint_articulation, (std::vector<rz::int32>{0, 0, 1, 2, 2, -1, -1, 3}));
  EXPECT_EQ(b.articulation_world, (std::vector<rz::int32>{-1, -1, -1, -1}));
}

TEST(ArticulationsTest, BaseJointChoices) {
  // An unset floating is a third state: it gives a FREE joint at the world but a FIXED one on a
  // parent body. An explicit false gives FIXED in both places.
  struct Case {
    std::string what;
    std::optional<bool> floating;
    bool to_body;
    JointType expected;
    int expected_parent;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, false, JointType::FREE, -1},
      {"floating", true, false, JointType::FREE, -1},
      {"unset on a body", std::nullopt, true, JointType::FIXED, 0},
      {"not floating to the world", false, false, JointType::FIXED, -1},
      {"not floating on a body", false, true, JointType::FIXED, 0},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    // add_body also creates a joint and an articulation for body 0, so that body may serve as a
    // parent; add_link makes a bare body.
    b.add_body(testing::link(std::nullopt, "base", 1.0f));
    const int root = b.add_link(testing::link(at(1, 2, 3)));
    // The last argument is the parent body, with -1 for the world.
    const int j = b._add_base_joint(root, c.floating, std::nullopt, "mount", std::nullopt,
                                    std::nullopt, c.to_body ? 0 : -1);
    EXPECT_EQ(b.joint_type[size_t(j)], to_int(c.expected)) << c.what;
    EXPECT_EQ(b.joint_parent[size_t(j)], c.expected_parent) << c.what;
    EXPECT_EQ(b.joint_label[size_t(j)], "mount") << c.what;
    // A fixed joint to the world keeps the root where it is; to a body it starts at identity.
    if (c.expected == JointType::FIXED) {
      EXPECT_EQ(b.joint_X_p[size_t(j)].p, c.to_body ? rz::vec3f() : rz::vec3f(1, 2, 3)) << c.what;
    }
  }
  ModelBuilder b;
  b.add_body(testing::link(std::nullopt, "base", 1.0f));
  b.add_link();
  ModelBuilder::BaseJoint d6;
  d6.joint_type = JointType::D6;
  // keys lists the fields the spec sets explicitly. As "label" is among them, the spec's own label
  // wins over the one passed to the call.
  d6.keys = {"joint_type", "label"};
  d6.options.label = "own";
  const int j = b._add_base_joint(1, std::nullopt, d6, "given", std::nullopt, std::nullopt, 0);
  EXPECT_EQ(b.joint_label[size_t(j)], "own");
  EXPECT_EQ(b.joint_type[size_t(j)], to_int(JointType::D6));
}

TEST(ArticulationsTest, BaseJointRefusals) {
  ModelBuilder b;
  // Body 0 belongs to an articulation, while body 1 ('loose') and body 2 ('root') have no joint.
  // The refusals below depend on these three roles.
  b.add_body(testing::link(std::nullopt, "base", 1.0f));
  b.add_link(testing::link(std::nullopt, "loose", 1.0f));
  b.add_link(testing::link(std::nullopt, "root"));
  ModelBuilder::BaseJoint spec;
  spec.joint_type = JointType::D6;
  // Here joint_type is permitted and the other two are reserved. The message names only the
  // reserved ones, in alphabetical order.
  spec.keys = {"joint_type", "parent", "child_xform"};
  const std::string keys = "{'child_xform', 'parent'}";
  // In the first row floating is false, not true: any explicit value conflicts with a base_joint,
  // and only an unset one may be combined with it.
  testing::expect_refusals<rz::InvalidValue>(
      b,
      {{"floating and base joint",
        [](ModelBuilder& m) { m._add_base_joint(2, false, ModelBuilder::BaseJoint{}); },
        "Cannot specify both 'floating' and 'base_joint' parameters. These are mutually "
        "exclusive ways to control root attachment:\n  - Use 'floating' for simple FREE/FIXED "
        "joints\n  - Use 'base_joint' dict for custom joint parameters\nCurrent values: "
        "floating=False, base_joint={dict}"},
       {"floating on a body",
        [](ModelBuilder& m) {
          // Body 3 does not exist among the three bodies, yet the complaint is about the FREE
          // joint: floating is checked before the parent index.
          m._add_base_joint(2, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);
        },
        "Cannot create FREE joint when parent_body=3 (not world). FREE joints must connect to "
        "world frame (parent_body=-1).\nDid you mean:\n  - Use floating=False to create FIXED "
        "joint to parent\n  - Use base_joint dict with D6 joint parameters for 6-DOF mobility "
        "attached to parent"},
       {"reserved keys",
        [&](ModelBuilder& m) {
          m._add_base_joint(2, std::nullopt, spec, std::nullopt, std::nullopt, std::nullopt, 0);
        },
        "base_joint dict cannot specify " + keys +
            ". These parameters are automatically set based on parent_body and attachment:\n  - "
            "'parent' is set from parent_body parameter (currently 0)\n  - 'child' is set to the "
            "imported root body\n  - 'parent_xform' and 'child_xform' are set from xform "
            "parameter\nPlease remove " +
            keys + " from the base_joint dict and use the parent_body argument instead."},
       {"parent outside articulations",
        [](ModelBuilder& m) {
          // Body 1 is a valid index but no joint refers to it, so it has no articulation to
          // extend.
          m._add_base_joint(2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            1);
        },
        "Cannot attach to parent_body 'loose': body is not part of any articulation. Only bodies "
        "within articulations can be used as parent_body. To create an independent "
        "articulation, use parent_body=-1 (default)."},
       {"parent index",
        [](ModelBuilder& m) {
          m._add_base_joint(2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            5);
        },
        "Invalid parent_body index: 5. Body index out of bounds (model has 3 bodies)."}});
}

TEST(ArticulationsTest, ImportedJointsJoinTheParentArticulation) {
  ModelBuilder b = chain(5);  // joints 0..4
  // Articulation 0 covers joints 0 to 4. The links and joints added next continue the chain from
  // body 4 to body 8 without belonging to it, as joints fresh from an importer would.
  b.add_articulation({0, 1, 2, 3, 4});
  for (int i = 0; i < 4; ++i) b.add_link();  // bodies 5..8
  b.add_joint_revolute(4, 5);                // joint 5 (loop-closing: no articulation)
  b.add_joint_revolute(5, 6);                // 6
  b.add_joint_revolute(6, 7);                // 7
  b.add_joint_revolute(7, 8);                // 8
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"a loop joint in between",
           [](ModelBuilder& m) {
             // Taking 7 and 8 would leave joints 5 and 6 unowned inside the range of articulation
             // 0. The first of them, index 5 with label 'joint_6', is the one reported.
             m._finalize_imported_articulation({7, 8}, 4);
           },
           "Cannot attach imported joints to articulation #0: loop-closing joint 'joint_6' at "
           "index 5 lies between the existing regular joints and the imported joints."},
          {"index past the joints",
           [](ModelBuilder& m) {
             m._finalize_imported_articulation({5, 6, 7, 8, 9}, 4);
           },
           "Joint index 9 is out of range. Valid range is 0 to 8"},
          {"parent outside articulations",
           [](ModelBuilder& m) {
             // Joint 8 moves body 8 but is itself unowned, so body 8 cannot lead to an
             // articulation.
             m._finalize_imported_articulation({7, 8}, 8);
           },
           "Cannot attach to parent_body 'body_8': body is not part of any articulation. Only "
           "bodies within articulations can be used as parent_body. To create an independent "
           "articulation, use parent_body=-1 (default)."}});
  // An empty import must change nothing, which comparing fingerprints from before and after the
  // call shows.
  const std::string before = testing::builder_fingerprint(b);
  b._finalize_imported_articulation({}, 4);
  EXPECT_EQ(testing::builder_fingerprint(b), before);
  // The imported joints extend the existing articulation instead of forming a new one: its end
  // moves from 5 to 9, and the label given here is not used.
  b._finalize_imported_articulation({5, 6, 7, 8}, 4, "ignored");
  EXPECT_EQ(b.articulation_end, std::vector<rz::int32>{9});
  EXPECT_EQ(b.articulation_label, std::vector<std::string>{"articulation_0"});
  EXPECT_EQ(b.joint_articulation, std::vector<rz::int32>(9, 0));

  // Only the most recent articulation takes imported joints.
  b.add_body();  // articulation 1, body 9, joint 9
  // Body 2 lies in articulation 0, but joint 9 already belongs to articulation 1. With a single
  // start and end per articulation, only the last one can grow without overlapping its successor.
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"older articulation", [](ModelBuilder& m) { m._finalize_imported_articulation({9}, 2); },
           "Cannot attach to parent_body body_2 in articulation #0 (most recent is #1). Attach "
           "to the most recently added articulation or build in order."}});
  // The world as parent needs no existing articulation, so there is none to return. Body 9 sits in
  // the newest one, whose index comes back.
  EXPECT_EQ(b._check_sequential_composition(-1), std::nullopt);
  EXPECT_EQ(b._check_sequential_composition(9), 1);
}

TEST(ArticulationsTest, FindArticulationForBody) {
  ModelBuilder b;
  // Body 0 gets no joint of its own and is only a parent, once in each of the two articulations;
  // this makes its lookup ambiguous.
  for (int i = 0; i < 4; ++i) b.add_link();
  b.add_joint_revolute(0, 1);  // joint 0
  b.add_joint_revolute(0, 2);  // joint 1
  b.add_joint_fixed(-1, 3);    // joint 2, no articulation
  b.add_articulation({0});
  b.add_articulation({1});
  // Body 2 is found through joint 1, which moves it. Body 3 has a joint too, but that one is in no
  // articulation, so the lookup returns nothing.
  EXPECT_EQ(b._find_articulation_for_body(2), 1);
  EXPECT_EQ(b._find_articulation_for_body(3), std::nullopt);
  // Created just before the ambiguous lookup, so that the expected single warning can be tied to
  // that call.
  testing::WarningLog log;
  // With no joint moving body 0, the joints it is a parent of decide: the candidates are 0 and 1,
  // and the first is taken with a warning.
  EXPECT_EQ(b._find_articulation_for_body(0), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Body 0 is a parent in multiple articulations [0, 1]. Using "
                             "articulation 0. This may indicate an unusual model structure."}));
}

}  // namespace
}  // namespace rirura
