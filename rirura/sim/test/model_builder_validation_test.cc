/*
 * Writes lists directly into the fields of a ModelBuilder and checks what its four _validate
 * methods refuse, and with which message. refusal() gives back the text of the error, or an empty
 * string when there was none, so valid and invalid input share one comparison. jointed() holds
 * just enough for the joint checks; complete() adds the per-joint, per-DOF and per-coordinate
 * lists that _validate_structure() also needs. The structure tests build a fresh model for each
 * case and then spoil it, so cases do not affect each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/test/builder_fixture.h"

namespace rirura {
namespace {

using test::refusal;

TEST(Validation, WorldOrdering) {
  struct Case {
    int world_count;
    std::vector<rz::int32> body_world;
    std::string message;  // empty: passes
  };
  // Global entries (-1) may form a run at either end. One between worlds is refused, and the
  // message lists the index of every -1, the permitted ones too. Worlds may be missing at the top
  // but not in between: with world_count 3, {0, 1} passes and {0, 2} lacks world 1. With
  // world_count 0 the valid range shrinks to -1 alone.
  const std::vector<Case> cases = {
      {2, {-1, -1, 0, 0, 1, -1}, ""},
      {2, {-1, -1}, ""},
      {2,
       {0, -1, 1},
       "Invalid world ordering in body_world: global entities (world -1) must only appear at the "
       "beginning or end of the array, not in the middle. Found -1 values at indices: [1]"},
      {2,
       {-1, 0, -1, 1, -1},
       "Invalid world ordering in body_world: global entities (world -1) must only appear at the "
       "beginning or end of the array, not in the middle. Found -1 values at indices: [0, 2, 4]"},
      {3,
       {0, 2, 1, 0},
       "Invalid world ordering in body_world: world indices must be monotonic (non-decreasing). "
       "Found world 1 after world 2."},
      {2,
       {0, 1, 1, 2},
       "Invalid world index in body_world: found value(s) [2] at indices [3]. Valid range is -1 "
       "to 1 (world_count=2)."},
      {0,
       {0},
       "Invalid world index in body_world: found value(s) [0] at indices [0]. Valid range is -1 "
       "to -1 (world_count=0)."},
      {3,
       {0, 2},
       "World indices are not contiguous. Missing world(s): [1]. Found worlds: [0, 2]. Worlds "
       "must form a continuous sequence starting from 0."},
      {3, {0, 1}, ""},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    b.world_count = c.world_count;
    b.body_world = c.body_world;
    EXPECT_EQ(refusal([&] { b._validate_world_ordering(); }), c.message);
  }
  ModelBuilder b;
  b.world_count = 2;
  // Missing worlds are judged over the lists together: particle_world alone lacks world 0, but
  // body_world supplies it.
  b.particle_world = {1};
  b.body_world = {0};
  EXPECT_EQ(refusal([&] { b._validate_world_ordering(); }), "");
}

// Three bodies: articulation 0 moves bodies 0 and 1, articulation 1 body 2.
ModelBuilder jointed() {
  ModelBuilder b;
  b.body_q.resize(3);
  b.body_label = {"base", "arm", "hand"};
  b.joint_type = {1, 1, 1};
  // Joint 1 hangs on body 0, which joint 0 moves, so both lie in articulation 0. Joint 2 starts
  // again from the world (-1) and forms articulation 1.
  b.joint_parent = {-1, 0, -1};
  b.joint_child = {0, 1, 2};
  b.joint_articulation = {0, 0, 1};
  b.joint_mimic_joint = {-1, -1, -1};
  b.joint_label = {"j0", "j1", "j2"};
  b.articulation_label = {"robot", "tool"};
  return b;
}

// Every per-joint, per-DOF and per-coordinate list of the three revolute joints filled.
ModelBuilder complete(ModelBuilder b) {
  b.body_flags = {1, 1, 2};
  b.joint_mimic_coeffs.resize(3);
  // Each joint has one DOF and one coordinate, so the starts step by one. They have one entry per
  // joint and no closing total; the totals go into the two counts below.
  b.joint_q_start = {0, 1, 2};
  b.joint_qd_start = {0, 1, 2};
  b.joint_dof_count = 3;
  b.joint_coord_count = 3;
  // The end is exclusive and may equal the next start: articulation 0 holds joints 0 and 1,
  // articulation 1 holds joint 2.
  b.articulation_start = {0, 2};
  b.articulation_end = {2, 3};
  b.joint_axis.resize(3);
  // A new per-DOF or per-coordinate list whose length is validated has to be filled here too, or
  // the otherwise valid builder is refused.
  for (auto* l :
       {&b.joint_armature, &b.joint_target_ke, &b.joint_target_kd, &b.joint_stiffness,
        &b.joint_damping, &b.joint_limit_lower, &b.joint_limit_upper, &b.joint_limit_ke,
        &b.joint_limit_kd, &b.joint_target_qd, &b.joint_effort_limit, &b.joint_velocity_limit,
        &b.joint_friction, &b.joint_q, &b.joint_target_q, &b.joint_rest_q}) {
    l->resize(3);
  }
  b.joint_target_mode.resize(3);
  return b;
}

TEST(Validation, Joints) {
  ModelBuilder ok = jointed();
  EXPECT_EQ(refusal([&] { ok._validate_joints(); }), "");

  ModelBuilder connected = jointed();
  connected.joint_parent[2] = 1;
  EXPECT_EQ(refusal([&] { connected._validate_joints(); }),
            "Joint 2 ('j2') in articulation 1 ('tool') has parent body 1 ('arm') in articulation "
            "0 ('robot'). Articulations cannot be connected through joints. Add all connected "
            "joints to the same articulation.");

  ModelBuilder mimic = jointed();
  // Writing the list directly skips the checks of set_joint_mimic(), so the validator has to catch
  // the pair itself.
  mimic.joint_mimic_joint[2] = 1;
  EXPECT_EQ(refusal([&] { mimic._validate_joints(); }),
            "Mimic joints must belong to the same articulation. Follower joint 2 belongs to "
            "articulation 1; reference joint 1 belongs to articulation 0.");

  ModelBuilder orphan = jointed();
  // The fourth joint gets its own body and an entry in each list jointed() fills per joint, so the
  // articulation -1 is what gets it refused.
  orphan.body_q.resize(4);
  orphan.joint_type.push_back(1);
  orphan.joint_parent.push_back(2);
  orphan.joint_child.push_back(3);
  orphan.joint_articulation.push_back(-1);
  orphan.joint_mimic_joint.push_back(-1);
  orphan.joint_label.push_back("loose");
  EXPECT_EQ(refusal([&] { orphan._validate_joints(); }),
            "Found 1 joint(s) not belonging to any articulation. Call add_articulation() for all "
            "joints. Orphan joints: ['loose']");
}

TEST(Validation, Shapes) {
  ModelBuilder b;
  const int32_t collide = to_int(ShapeFlags::COLLIDE_SHAPES);
  // Seven shapes make six that collide, one more than the five the warning names before it ends in
  // dots. Shape 0 has no label and is named by its index; shape 6 does not collide and is not
  // counted.
  for (int i = 0; i < 7; ++i) {
    b.shape_type.push_back(to_int(GeoType::BOX));
    b.shape_flags.push_back(i == 6 ? 0 : collide);
    b.shape_label.push_back(i == 0 ? "" : "box" + std::to_string(i));
    b.shape_margin.push_back(0.01f);
    b.shape_gap.push_back(-0.5f);
    b.shape_sdf_padding.push_back(std::nullopt);
    for (auto* m :
         {&b.shape_material_ke, &b.shape_material_kd, &b.shape_material_kf, &b.shape_material_ka,
          &b.shape_material_mu, &b.shape_material_restitution, &b.shape_material_mu_torsional,
          &b.shape_material_mu_rolling, &b.shape_material_kh}) {
      m->push_back(1.0f);
    }
  }
  std::vector<std::string> warnings;
  set_warning_sink([&](WarningCategory, const std::string& m, int) { warnings.push_back(m); });
  EXPECT_FALSE(b._validate_shapes());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Found 6 shape(s) with gap < 0. This can cause missed collisions in broad phase "
            "because effective expansion uses margin + gap. Set gap >= 0 for each shape. Affected "
            "shapes: ['shape_0 (margin=0.01, gap=-0.5)', 'box1 (margin=0.01, gap=-0.5)', 'box2 "
            "(margin=0.01, gap=-0.5)', 'box3 (margin=0.01, gap=-0.5)', 'box4 (margin=0.01, "
            "gap=-0.5)']...");
  set_warning_sink({});

  b.shape_material_mu[6] = NAN;  // not colliding: ignored
  // The material lists are checked one after the other, not shape by shape: ke of shape 5 is
  // reported first although mu of shape 4 is infinite and has the lower index.
  b.shape_material_mu[4] = INFINITY;
  b.shape_material_ke[5] = NAN;
  EXPECT_EQ(refusal([&] { b._validate_shapes(); }),
            "Invalid shape_material_ke for shape 5 ('box5'): expected a finite value, got nan.");
  b.shape_material_ke[5] = 1.0f;
  EXPECT_EQ(refusal([&] { b._validate_shapes(); }),
            "Invalid shape_material_mu for shape 4 ('box4'): expected a finite value, got inf.");
  b.shape_material_mu[4] = 1.0f;
  b.shape_flags[1] |= to_int(ShapeFlags::HYDROELASTIC);
  b.shape_gap[1] = 0.0f;
  // The limit is margin + gap = 0.01 + 0 = 0.01, so 0.009 falls just short. With the earlier gap
  // of -0.5 the limit would be -0.49 and this padding would meet it.
  b.shape_sdf_padding[1] = 0.009f;
  EXPECT_EQ(refusal([&] { b._validate_shapes(); }),
            "Hydroelastic shape 1 requires sdf_padding >= margin + gap (0.01), got 0.009.");
}

TEST(Validation, StructureReferences) {
  struct Case {
    std::function<void(ModelBuilder&)> spoil;
    std::string message;
  };
  // The first case changes nothing and shows that the starting builder is valid. Flag 3 sets both
  // bits, 1 and 2, where exactly one is expected. Body index -1 stands for the world, which may be
  // a parent but not a child, so the valid ranges are [-1, 2] and [0, 2].
  const std::vector<Case> cases = {
      {[](ModelBuilder&) {}, ""},
      {[](ModelBuilder& b) { b.body_flags.pop_back(); },
       "Invalid body_flags length: expected 3 entries, got 2."},
      {[](ModelBuilder& b) { b.body_flags[1] = 3; },
       "Invalid body flag for body 1 ('arm'): got 3, but expected exactly one of "
       "BodyFlags.DYNAMIC or BodyFlags.KINEMATIC."},
      {[](ModelBuilder& b) {
         b.shape_type = {7, 7};
         b.shape_body = {0, 3};
         b.shape_label = {"a", ""};
       },
       "Invalid body reference in shape_body: shape 1 ('shape_1') references body 3, but valid "
       "range is [-1, 2] (body_count=3)."},
      {[](ModelBuilder& b) { b.joint_parent[1] = -2; },
       "Invalid body reference in joint_parent: joint 1 ('j1') references parent body -2, but "
       "valid range is [-1, 2] (body_count=3)."},
      {[](ModelBuilder& b) { b.joint_child[0] = -1; },
       "Invalid body reference in joint_child: joint 0 ('j0') references child body -1, but valid "
       "range is [0, 2] (body_count=3). Child cannot be the world (-1)."},
      {[](ModelBuilder& b) { b.joint_parent[2] = 2; },
       "Self-referential joint: joint 2 ('j2') has parent and child both set to body 2."},
  };
  for (const Case& c : cases) {
    ModelBuilder b = complete(jointed());
    c.spoil(b);
    EXPECT_EQ(refusal([&] { b._validate_structure(); }), c.message);
  }
}

TEST(Validation, StructureRangesLengthsAndTopology) {
  struct Case {
    std::function<void(ModelBuilder&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](ModelBuilder& b) {
         b.joint_qd_start = {0, 2, 1};
       },
       "joint_qd_start is not monotonically increasing: joint_qd_start[1]=2 > "
       "joint_qd_start[2]=1."},
      {[](ModelBuilder& b) { b.articulation_end = {2}; },
       "Invalid articulation_end length: expected 2 entries, got 1."},
      {[](ModelBuilder& b) {
         b.articulation_end = {2, 4};
       },
       "Invalid articulation_end[1]=4 for articulation_start[1]=2 and joint_count=3."},
      {[](ModelBuilder& b) {
         // The first range would run over joint 2, where the second one starts: 3 > 2. Ranges must
         // not overlap.
         b.articulation_end = {3, 3};
       },
       "articulation_end[0]=3 exceeds the next articulation start 2."},
      {[](ModelBuilder& b) { b.particle_mass.pop_back(); },
       "Array length mismatch: particle_mass has length 1, but expected 2 (particle_count)."},
      {[](ModelBuilder& b) {
         b.spring_rest_length = {1.0f};
         b.spring_indices = {0, 1, 1};
       },
       "Invalid spring_indices shape: expected (2,), got (3,)."},
      {[](ModelBuilder& b) {
         b.spring_rest_length = {1.0f};
         b.spring_indices = {0, 2};
       },
       "Invalid particle reference in spring_indices: element 0, slot 1 references particle 2, "
       "but valid range is [0, 1] (particle count=2)."},
      {[](ModelBuilder& b) { b.tri_poses.resize(2); },
       "Invalid tri_indices shape: expected (2, 3), got (0, 3)."},
      {[](ModelBuilder& b) {
         // The first two numbers of an edge are its opposite vertices, where -1 is allowed but -2
         // is not. The last two must name existing particles, so the -1 in the next case is
         // refused.
         b.edge_rest_angle = {0.0f};
         b.edge_indices = {rz::vec4i(-2, 0, 0, 1)};
       },
       "Invalid particle reference in edge_indices: element 0, opposite vertex 0 references "
       "particle -2, but valid values are -1 or [0, 1] (particle count=2)."},
      {[](ModelBuilder& b) {
         b.edge_rest_angle = {0.0f};
         b.edge_indices = {rz::vec4i(0, 1, -1, 1)};
       },
       "Invalid particle reference in edge_indices: element 0, slot 0 references particle -1, "
       "but valid range is [0, 1] (particle count=2)."},
      {[](ModelBuilder& b) { b.joint_friction.pop_back(); },
       "Array length mismatch: joint_friction has length 2, but expected 3 (joint_dof_count)."},
      {[](ModelBuilder& b) { b.joint_rest_q.push_back(0); },
       "Array length mismatch: joint_rest_q has length 4, but expected 3 (joint_coord_count)."},
      {[](ModelBuilder& b) { b.joint_q_start.pop_back(); },
       "Array length mismatch: joint_q_start has length 2, but expected 3 (joint_count)."},
  };
  for (const Case& c : cases) {
    ModelBuilder b = complete(jointed());
    b.particle_q.resize(2);
    b.particle_qd.resize(2);
    b.particle_mass.resize(2);
    b.particle_radius.resize(2);
    b.particle_flags.resize(2);
    b.particle_world.resize(2);
    // The unspoiled builder must pass each time, so the message afterwards can be traced to the
    // change made by the case.
    EXPECT_EQ(refusal([&] { b._validate_structure(); }), "");
    c.spoil(b);
    EXPECT_EQ(refusal([&] { b._validate_structure(); }), c.message);
  }
}

}  // namespace
}  // namespace rirura
