/*
 * Tests joint mimic relations, mimic constraints and tendon routes by calling a ModelBuilder and
 * then reading its parallel lists. mimic_builder() fixes a small layout whose joint indices the
 * mimic cases rely on, while guide() and route() turn plain values into the pointer list that
 * add_tendon() takes. The refusal tests pair a lambda with the exact message it must produce and
 * run the pairs against one shared builder, so a case that altered it would change what the
 * following cases meet. The acceptance tests check defaults, derived values and how one call
 * spreads over several lists.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using V = AttributeValue;

// Joints: 0 revolute, 1 revolute (articulation 0), 2 prismatic, 3 ball (articulation 1), 4 free,
// 5 revolute in world 0, 6 revolute in no articulation.
ModelBuilder mimic_builder() {
  // The order of the calls fixes the indices: body i is the child of joint i, and the cases below
  // name joints by number. A joint inserted before the end would shift which rule each case hits.
  ModelBuilder b;
  for (int i = 0; i < 5; ++i) b.add_link();
  b.add_joint_revolute(-1, 0);
  b.add_joint_revolute(0, 1);
  b.add_joint_prismatic(1, 2);
  b.add_joint_ball(2, 3);
  b.add_joint_free(4);
  // Body 5 and joint 5 are added while a world is open and carry world 0; what comes before and
  // after is global, world -1.
  b.begin_world();
  b.add_link();
  b.add_joint_revolute(-1, 5);
  b.end_world();
  b.add_link();
  b.add_joint_revolute(-1, 6);
  b.add_articulation({0, 1});
  b.add_articulation({2, 3});
  return b;
}

TEST(MimicTest, RefusedRelationsLeaveTheBuilderUnchanged) {
  ModelBuilder b = mimic_builder();
  // Joint 1 follows joint 0 before the refusals start. The last two cases need this relation, and
  // the end of the test checks that no refused call overwrote it.
  b.set_joint_mimic(1, 0, {0.5, 2.0});
  // Some pairs break several rules at once, which pins the order of the checks: free joint 4 also
  // differs from joint 0 in dimensions, yet its type is reported. Joints 5 and 2 are revolute and
  // prismatic but match at q=1, qd=1, so they get as far as the world check.
  testing::expect_refusals<rz::InvalidValue>(
      b,
      {{"follower range", [](ModelBuilder& m) { m.set_joint_mimic(7, 0); },
        "Invalid follower joint index 7; expected 0..6"},
       {"reference range", [](ModelBuilder& m) { m.set_joint_mimic(0, -1); },
        "Invalid reference joint index -1; expected 0..6"},
       {"itself", [](ModelBuilder& m) { m.set_joint_mimic(2, 2); }, "Joint 2 cannot mimic itself"},
       {"type", [](ModelBuilder& m) { m.set_joint_mimic(4, 0); },
        "Mimic followers and references only support PRISMATIC, REVOLUTE, BALL, FIXED, D6 "
        "joints. Follower joint 4 has type FREE; reference joint 0 has type REVOLUTE."},
       {"dimensions", [](ModelBuilder& m) { m.set_joint_mimic(3, 2); },
        "Mimic joints must have matching position and velocity dimensions. Follower joint 3 has "
        "(q=4, qd=3); reference joint 2 has (q=1, qd=1)."},
       {"world", [](ModelBuilder& m) { m.set_joint_mimic(5, 2); },
        "Mimic joints must belong to the same world. follower_world=0, reference_world=-1."},
       {"articulation", [](ModelBuilder& m) { m.set_joint_mimic(2, 0); },
        "Mimic joints must belong to the same articulation. follower_articulation=1, "
        "reference_articulation=0."},
       {"coefficients",
        [](ModelBuilder& m) {
          // Joint 1 already follows joint 0, so naming the pair again passes the relation rules
          // and only the infinite coefficient is refused.
          m.set_joint_mimic(1, 0, {0.0, INFINITY});
        },
        "Mimic coefficients must be finite, got (0.0, inf)"},
       {"reference follows", [](ModelBuilder& m) { m.set_joint_mimic(0, 1); },
        "Reference joint 1 is already a mimic joint"},
       {"follower leads", [](ModelBuilder& m) { m.set_joint_mimic(0, 6); },
        "Follower joint 0 is already referenced by another mimic joint"}});
  // With no joints the upper bound is count - 1 = -1, hence the range 0..-1. The follower index is
  // checked even when the call only clears a relation.
  ModelBuilder empty;
  testing::expect_refusals<rz::InvalidValue>(
      empty, {{"no joints", [](ModelBuilder& m) { m.set_joint_mimic(0, std::nullopt); },
               "Invalid follower joint index 0; expected 0..-1"}});
  EXPECT_EQ(b.joint_mimic_joint[1], 0);
  EXPECT_EQ(b.joint_mimic_coeffs[1], rz::vec2f(0.5f, 2.0f));
}

TEST(MimicTest, RelationsRepointAndClear) {
  ModelBuilder b = mimic_builder();
  b.set_joint_mimic(1, 0);
  b.joint_articulation[2] = -1;  // a joint outside any articulation passes that check
  b.set_joint_mimic(2, 0, {1.0, -1.0});
  b.set_joint_mimic(1, 2 - 2);  // re-pointing a follower is allowed
  EXPECT_EQ(b.joint_mimic_joint, (std::vector<rz::int32>{-1, 0, 0, -1, -1, -1, -1}));
  // Clearing resets the coefficients along with the reference: (1, -1) goes back to (0, 1).
  b.set_joint_mimic(2, std::nullopt);
  EXPECT_EQ(b.joint_mimic_joint[2], -1);
  EXPECT_EQ(b.joint_mimic_coeffs[2], rz::vec2f(0.0f, 1.0f));
}

TEST(MimicTest, ConstraintMimics) {
  ModelBuilder b = mimic_builder();
  testing::WarningLog log;
  // Unlike set_joint_mimic(), this call takes a joint paired with itself, and the next one pairs
  // joints from different articulations. Each returns the index of its new row.
  EXPECT_EQ(b.add_constraint_mimic(0, 0), 0);
  EXPECT_EQ(b.add_constraint_mimic(1, 2, 0.5f, 2.0f, false, "pair"), 1);
  EXPECT_EQ(b.constraint_mimic_label, (std::vector<std::string>{"", "pair"}));
  EXPECT_EQ(b.constraint_mimic_coef1, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(b.constraint_mimic_enabled, (std::vector<bool>{true, false}));
  EXPECT_EQ(b.constraint_mimic_world, (std::vector<rz::int32>{-1, -1}));
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"follower", [](ModelBuilder& m) { m.add_constraint_mimic(9, 0); },
           "Invalid follower joint index 9; expected 0..6"},
          {"leader", [](ModelBuilder& m) { m.add_constraint_mimic(0, -3); },
           "Invalid leader joint index -3; expected 0..6"}});
  const std::string deprecated =
      "ModelBuilder.add_constraint_mimic() is deprecated in Rirura 1.7; use set_joint_mimic() "
      "for joints with matching dimensions instead.";
  // Two accepted and two refused calls give four warnings, so the deprecation is reported before
  // the joint indices are checked.
  EXPECT_EQ(log.texts(), std::vector<std::string>(4, deprecated));
  EXPECT_EQ(log.seen.back().first, WarningCategory::RoroduZirudadivirUduveve);
}

TEST(MimicTest, ConstraintMimicOutsideTheCurrentWorld) {
  ModelBuilder b = mimic_builder();
  // mimic_builder() has already used world 0, so this opens world 1. Joint 0 is global and joint 5
  // lies in world 0, both outside it.
  b.begin_world();
  testing::WarningLog log;
  testing::expect_refusals<rz::InvalidValue>(
      b, {{"world", [](ModelBuilder& m) { m.add_constraint_mimic(0, 5); },
           "Mimic constraint joints must belong to the current world. joint0_world=-1, "
           "joint1_world=0, current_world=1."}});
}

// Builds a guide that is valid as it stands, so a test changes only the field it is about. The
// flag true marks a number as an integer. A roller gets radius 0.1 because zero is refused for
// that type.
TendonGuide guide(int body, TendonGuideType type = TendonGuideType::ATTACHMENT) {
  TendonGuide g;
  g.body = V::number(body, true);
  g.guide_type = V::number(double(type), true);
  g.radius = V::number(type == TendonGuideType::ROLLER ? 0.1 : 0.0);
  return g;
}

// The result points into guides and owns nothing, so it is valid only while that vector lives. A
// braced list passed inside an add_tendon() call lasts until that call returns.
std::vector<const TendonGuide*> route(const std::vector<TendonGuide>& guides) {
  std::vector<const TendonGuide*> out;
  for (const TendonGuide& g : guides) out.push_back(&g);
  return out;
}

TEST(TendonTest, RefusedRoutesLeaveTheBuilderUnchanged) {
  ModelBuilder b;
  b.add_custom_attribute(
      CustomAttribute("stiff", &rz::dtype_of<float>(), AttributeFrequency::TENDON));
  b.add_custom_attribute(
      CustomAttribute("grip", &rz::dtype_of<float>(), AttributeFrequency::TENDON_GUIDE));
  b.add_link(), b.add_link();
  b.begin_world();
  b.add_link();  // body 2, world 0
  b.end_world();
  const auto with = [](TendonGuide g, auto&& change) {
    change(g);
    return g;
  };
  const TendonGuide a = guide(0), c = guide(1);
  const TendonGuide roller = guide(1, TendonGuideType::ROLLER);
  struct Case {
    std::string what;
    std::vector<TendonGuide> guides;
    std::string message;
    ModelBuilder::CustomValues tendon_values = {};
  };
  // The dynamic cases isolate their rules: the attachment sits in the middle so that it has guides
  // on both sides, the last roller has a neighbour on one side only, and the two adjacent rollers
  // each have neighbours on both sides.
  const std::vector<Case> cases = {
      {"one guide", {a}, "A tendon requires at least two route guides"},
      {"segment values on the first guide",
       {with(a,
             [](TendonGuide& g) {
               // No attribute named x is declared, yet the message is about the missing segment,
               // so that rule is applied before the name is looked up.
               g.segment_custom_attributes = {{"x", V::number(1)}};
             }),
        c},
       "The first tendon guide has no incoming segment for custom attributes"},
      {"wrong frequency",
       {a, c},
       "Custom attribute 'grip' has frequency AttributeFrequency.TENDON_GUIDE, expected "
       "AttributeFrequency.TENDON",
       {{"grip", V::number(1.0)}}},
      {"body -2",
       {with(a, [](TendonGuide& g) { g.body = V::number(-2, true); }), c},
       "Tendon guide body index -2 is out of range"},
      {"body past the end",
       {a, with(c, [](TendonGuide& g) { g.body = V::number(3, true); })},
       "Tendon guide body index 3 is out of range"},
      {"float body",
       {with(a, [](TendonGuide& g) { g.body = V::number(1.5); }), c},
       "Tendon guide body index 1.5 is out of range"},
      {"worlds", {a, guide(2)}, "All guides in a tendon must belong to the same world"},
      {"type",
       {with(a, [](TendonGuide& g) { g.guide_type = V::of_text("hook"); }), c},
       "Invalid tendon guide type: hook"},
      {"orientation",
       {a, with(c, [](TendonGuide& g) { g.orientation = V::number(0, true); })},
       "Tendon guide orientation must be -1 or 1"},
      {"negative radius",
       {with(a, [](TendonGuide& g) { g.radius = V::number(-0.1); }), c},
       "Tendon radius must be finite and non-negative"},
      {"infinite friction",
       {with(a, [](TendonGuide& g) { g.mu = V::number(INFINITY); }), c},
       "Tendon friction coefficient must be finite and non-negative"},
      {"text rest length",
       {a, with(c, [](TendonGuide& g) { g.rest_length = V::of_text("long"); })},
       "Tendon rest length must be finite"},
      {"roller without radius",
       {a, with(roller, [](TendonGuide& g) { g.radius = V::number(0.0); })},
       "ROLLER tendon guides require a positive radius"},
      {"first guide material",
       {with(a, [](TendonGuide& g) { g.damping = V::number(0.5); }), c},
       "The first tendon guide has no incoming segment; leave its material parameters at "
       "defaults"},
      {"offset of one number",
       {with(a, [](TendonGuide& g) { g.offset = V::number(1.0); }), c},
       "Tendon guide offset and axis must contain three finite values"},
      {"offset of four",
       {with(a,
             [](TendonGuide& g) {
               g.offset = V::components({1, 2, 3, 4});
             }),
        c},
       "Tendon guide offset and axis must each contain three values"},
      {"NaN axis",
       {a, with(c,
                [](TendonGuide& g) {
                  g.axis = V::components({0, NAN, 1});
                })},
       "Tendon guide offset and axis must be finite"},
      {"zero axis",
       {a, with(c,
                [](TendonGuide& g) {
                  g.axis = V::components({0, 0, 0});
                })},
       "Tendon guide axis must be non-zero and have finite length"},
      {"dynamic attachment",
       {a, with(c, [](TendonGuide& g) { g.dynamic = true; }), a},
       "dynamic routing is only supported for ROLLER tendon guides"},
      {"dynamic last",
       {a, with(roller, [](TendonGuide& g) { g.dynamic = true; })},
       "A dynamic ROLLER tendon guide must have guides on both sides"},
      {"dynamic twice",
       {a, with(roller, [](TendonGuide& g) { g.dynamic = true; }),
        with(roller, [](TendonGuide& g) { g.dynamic = true; }), c},
       "Consecutive dynamic ROLLER tendon guides are not supported"},
  };
  for (const Case& k : cases) {
    testing::expect_refusals<rz::InvalidValue>(
        b, {{k.what,
             [&](ModelBuilder& m) { m.add_tendon(route(k.guides), std::nullopt, k.tendon_values); },
             k.message}});
  }
  testing::expect_refusals<rz::WrongType>(b, {{"not a guide",
                                               [&](ModelBuilder& m) {
                                                 m.add_tendon({&a, nullptr});
                                               },
                                               "Each tendon route entry must be a TendonGuide"}});
  const TendonGuide undeclared = with(c, [](TendonGuide& g) {
    g.custom_attributes = {{"nope", V::number(1.0)}};
  });
  testing::expect_refusals<AttributeMissing>(
      b, {{"undeclared",
           [&](ModelBuilder& m) {
             // The tendon value stiff is valid and comes with the undeclared guide value, so a
             // builder that stored values while still checking would be left changed.
             m.add_tendon({&a, &undeclared}, std::nullopt, {{"stiff", V::number(2.0)}});
           },
           "Custom attribute 'nope' is not defined; declare it with add_custom_attribute()"}});
}

TEST(TendonTest, RecordsGuidesSegmentsAndCustomValues) {
  ModelBuilder b;
  b.add_custom_attribute(
      CustomAttribute("slack", &rz::dtype_of<float>(), AttributeFrequency::TENDON_SEGMENT));
  b.add_link(), b.add_link();
  TendonGuide first = guide(-1);
  TendonGuide middle = guide(0, TendonGuideType::ROLLER);
  middle.dynamic = true;
  middle.compliance = V::number(0.01);
  // A negative rest length is accepted, since the rule is only that it is finite. A guide that
  // leaves it unset gives its segment -1.
  middle.rest_length = V::number(-5.0);
  // The axis is stored at unit length: (0, 0, 2) becomes (0, 0, 1). In the offset, the text "2" is
  // read as the number 2.
  middle.axis = V::components({0, 0, 2});
  middle.offset = V::list({V::number(1), V::of_text("2"), V::number(3.5)});
  middle.orientation = V::number(-1, true);
  middle.segment_custom_attributes = {{"slack", V::number(0.25)}};
  TendonGuide last = guide(1);
  last.damping = V::number(0.5);
  EXPECT_EQ(b.add_tendon(route({first, middle, last}), "cable"), 0);
  EXPECT_EQ(b.add_tendon(route({guide(0), guide(1)})), 1);
  EXPECT_EQ(b.tendon_label, (std::vector<std::string>{"cable", "tendon_1"}));
  // Each entry is the index of a tendon's first guide: the first tendon takes guides 0 to 2, so
  // the second starts at 3.
  EXPECT_EQ(b.tendon_start, (std::vector<rz::int32>{0, 3}));
  EXPECT_EQ(b.tendon_world, (std::vector<rz::int32>{-1, -1}));
  EXPECT_EQ(b.tendon_guide_body, (std::vector<rz::int32>{-1, 0, 1, 0, 1}));
  EXPECT_EQ(b.tendon_guide_type[1], int32_t(TendonGuideType::ROLLER));
  EXPECT_EQ(b.tendon_guide_flags, (std::vector<rz::int32>{0, 1, 0, 0, 0}));
  EXPECT_EQ(b.tendon_guide_orientation[1], -1);
  EXPECT_EQ(b.tendon_guide_axis[1], rz::vec3f(0, 0, 1));
  EXPECT_EQ(b.tendon_guide_offset[1], rz::vec3f(1, 2, 3.5f));
  // A segment takes its values from the guide it leads to, so n guides give n - 1 segments.
  // Segment 0 has the middle guide's 0.01, segment 1 the last guide's damping 0.5, and segment 2
  // belongs to the second tendon: 5 guides in 2 tendons make 3 segments.
  EXPECT_EQ(b.tendon_segment_compliance, (std::vector<float>{0.01f, 0.0f, 0.0f}));
  EXPECT_EQ(b.tendon_segment_damping, (std::vector<float>{0.0f, 0.5f, 0.0f}));
  EXPECT_EQ(b.tendon_segment_rest_length, (std::vector<float>{-5.0f, -1.0f, -1.0f}));
  EXPECT_EQ(b.tendon_guide_count(), 5);
  EXPECT_EQ(b.tendon_segment_count(), 3);
  EXPECT_EQ(b.custom_attributes.at("slack")->values_for(3)[0], V::number(0.25));
}

}  // namespace
}  // namespace rirura
