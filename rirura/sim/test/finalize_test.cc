/*
 * Fills a ModelBuilder's lists, finalizes it and compares the resulting Model arrays, read back
 * through host, with tables worked out by hand. Expected rejections go through refusal, which
 * gives the error text, or an empty string when the call succeeds, so one helper covers both
 * outcomes. Expected warnings are gathered by a WarningLog that is in scope around the call.
 * Several tests finalize one builder repeatedly and change a list or an option in between, so
 * their later steps depend on the state that the earlier ones left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/heightfield.h"
#include "rirura/sim/convex_collision.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/runtime.h"

namespace rirura {
namespace {

using test::add_articulation;
using test::add_body;
using test::add_joint;
using test::add_shape;
using test::at;
using test::diagonal;
using test::refusal;
using Ints = std::vector<int32_t>;

// Collects the warnings issued while it lives.
class WarningLog {
 public:
  // The sink captures this, so the log has to stay at one address while it is installed. A copy
  // would not receive messages, and its destructor would switch the sink off for the original too.
  WarningLog() {
    set_warning_sink(
        [this](WarningCategory, const std::string& text, int) { messages.push_back(text); });
  }
  // Clears the sink instead of putting an earlier one back, so two logs must not overlap in scope.
  ~WarningLog() { set_warning_sink(nullptr); }
  std::vector<std::string> messages;
};

template <class T>
std::vector<T> host(const rz::array<T>& a) {
  return host_values(a);
}

// Calls the start-table pass directly, so each builder needs only the lists that its case reads. A
// table has world_count + 2 entries: the start of each world, the start of the global rows at the
// end, and the total. Global rows (world -1) may also stand at the front, where the first start
// skips them.
TEST(Finalize, WorldStartLists) {
  ModelBuilder b;
  b.world_count = 2;
  b.particle_world = {-1, 0, 0, 1, -1};
  b.particle_q.resize(5);
  b._build_world_starts();
  // Row 0 is global, so world 0 starts at 1 and world 1 at 3; the global tail starts at 4 and the
  // total is 5. The builder has no bodies, yet their table still gets its four entries.
  EXPECT_EQ(b.particle_world_start, (Ints{1, 3, 4, 5}));
  EXPECT_EQ(b.body_world_start, (Ints{0, 0, 0, 0}));

  ModelBuilder three;
  three.world_count = 3;
  // World 1 gets no body, so its start equals that of world 2: the table reads 0, 2, 2, then 3 for
  // both the empty global tail and the total.
  for (int w : {0, 0, 2}) {
    test::grow_lists(three, AttributeFrequency::BODY);
    three.body_world.back() = w;
  }
  three._build_world_starts();
  EXPECT_EQ(three.body_world_start, (Ints{0, 2, 2, 3, 3}));

  // Joint spaces of sizes 6, 1, 2 in worlds -1, 0, 1.
  ModelBuilder joints;
  joints.world_count = 2;
  joints.joint_type = {4, 1, 6};
  joints.joint_world = {-1, 0, 1};
  joints.joint_qd_start = {0, 6, 7};
  joints.joint_q_start = {0, 7, 8};
  joints.joint_cts_start = {0, 0, 0};
  joints.joint_dof_count = 9;
  joints.joint_coord_count = 10;
  joints._build_world_starts();
  // Joint tables count degrees of freedom or coordinates, not joints. The leading global joint
  // takes 6 degrees of freedom but 7 coordinates, so world 0 starts at 6 in one table and at 7 in
  // the other.
  EXPECT_EQ(joints.joint_dof_world_start, (Ints{6, 7, 9, 9}));
  EXPECT_EQ(joints.joint_coord_world_start, (Ints{7, 8, 10, 10}));

  ModelBuilder short_world;
  // Two shapes with one world entry: a list whose length disagrees with its row count is refused
  // rather than padded.
  short_world.shape_type = {7, 7};
  short_world.shape_world = {0};
  EXPECT_EQ(refusal([&] { short_world._build_world_starts(); }),
            "World array for shapes has incorrect length: expected 2, found 1.");
  // Reuses the valid joint builder from above and shortens one start list, so that list is the
  // sole cause of the error.
  joints.joint_q_start = {0, 7};
  EXPECT_EQ(refusal([&] { joints._build_world_starts(); }),
            "Joint start array for joint coordinates has incorrect length: expected 3, found 2.");
}

// With nothing added, finalize still produces tables that can be indexed: start tables keep their
// closing 0, and some lookup tables hold one dummy element instead of being empty.
TEST(Finalize, EmptyBuilderGetsPlaceholderTables) {
  ModelBuilder b;
  const Model m = b.finalize();
  // The count is raised from 0 to 1 in the builder itself, not just in the model.
  EXPECT_EQ(b.world_count, 1);
  EXPECT_EQ(m.world_count, 1);
  EXPECT_EQ(host(m.body_world_start), (Ints{0, 0, 0}));
  EXPECT_EQ(host(m.joint_q_start), (Ints{0}));
  EXPECT_EQ(host(m.articulation_start), (Ints{0}));
  EXPECT_TRUE(host(m.articulation_end).empty());
  EXPECT_EQ(host(m.muscle_start), (Ints{0}));
  EXPECT_EQ(host(m._shape_mesh_boundary_start), (Ints{-1}));
  EXPECT_EQ(host(m._mesh_boundary_flags), (std::vector<uint8_t>{0}));
  EXPECT_EQ(host(m._convex_support_neighbors), (Ints{0}));
  // has_device tells an array that was created with zero elements from one that was never created.
  // Shape types are the first kind, springs the second, and code that reads the model can tell
  // them apart.
  EXPECT_TRUE(m.shape_type.has_device() && m.shape_type.size() == 0);
  EXPECT_FALSE(m.spring_indices.has_device());  // none, not empty
  EXPECT_FALSE(m._fk_articulation_level_start.has_device());
  EXPECT_EQ(host(m.gravity), (std::vector<rz::vec3f>{rz::vec3f(0.0f, 0.0f, -9.81f)}));
  EXPECT_EQ(m.max_joints_per_articulation, 0);
  EXPECT_EQ(m._shape_contact_pair_count, 0);
}

// Each case sets all three tolerances and gives the expected message, empty when the values are
// accepted. Relative tolerance and correction may be zero, but the absolute tolerance must stay
// above zero after conversion to float32.
TEST(Finalize, InertiaToleranceChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double relative, absolute, correction;
    std::string message;
  };
  const std::string finite = " must be finite, non-negative, and representable in float32";
  // The limits are those of float32, not double: 1e-50 rounds to zero there, and 3.5e38 lies above
  // the largest finite value of about 3.4e38. Negative zero counts as zero. When both tolerances
  // are NaN, the relative one is reported.
  const std::vector<Case> cases = {
      {0.0, 1e-10, 0.0, ""},
      {1e-6, 0.0, 1e-8, "inertia_absolute_tolerance must be positive in float32"},
      {1e-6, 1e-50, 1e-8, "inertia_absolute_tolerance must be positive in float32"},
      {1e-6, -0.0, 1e-8, "inertia_absolute_tolerance must be positive in float32"},
      {nan, nan, 1e-8, "inertia_relative_tolerance" + finite},
      {1e-6, inf, 1e-8, "inertia_absolute_tolerance" + finite},
      {1e-6, 1e-10, -0.1, "inertia_correction" + finite},
      {1e-6, 1e-10, 3.5e38, "inertia_correction" + finite},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    b.inertia_relative_tolerance = c.relative;
    b.inertia_absolute_tolerance = c.absolute;
    b.inertia_correction = c.correction;
    EXPECT_EQ(refusal([&] { b.finalize(); }), c.message);
    // The check runs first: a refused builder keeps world_count 0.
    EXPECT_EQ(b.world_count, c.message.empty() ? 1 : 0);
    // The same builder with the same bad values must finalize once inertia validation is skipped,
    // which shows that the tolerance check belongs to that validation.
    FinalizeOptions skip;
    skip.skip_validation_inertia = true;
    EXPECT_EQ(refusal([&] { b.finalize(nullptr, skip); }), "");
  }
}

// A branched tree with every joint type but rods, in two worlds.
ModelBuilder two_robots() {
  // The robots differ only in their world and in the offset passed to add_robot, so every
  // per-robot table of the second is the first one shifted. The plane has to be added after the
  // last end_world to belong to no world and to come after the robots' shapes.
  ModelBuilder b;
  const auto mesh = test::cube_mesh();
  for (int w = 0; w < 2; ++w) {
    b.begin_world();
    test::add_robot(b, mesh, float(w));
    b.end_world();
  }
  // A ground plane shared by both worlds.
  add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  return b;
}

// The parameter is a device alias for rz::get_device, so the same expected tables have to hold on
// each device listed below.
class FinalizeOn : public testing::TestWithParam<const char*> {};

TEST_P(FinalizeOn, RobotTablesAndWorldStarts) {
  ModelBuilder b = two_robots();
  const rz::Device& device = rz::get_device(GetParam());
  const Model m = b.finalize(&device);
  EXPECT_EQ(m.device().alias(), std::string(GetParam()));
  EXPECT_EQ(m.body_q.device().alias(), std::string(GetParam()));
  EXPECT_EQ(m.body_inv_mass.device().alias(), std::string(GetParam()));
  EXPECT_EQ(m.joint_count, 24);
  EXPECT_EQ(m.body_count, 24);
  EXPECT_EQ(m.articulation_count, 2);
  // free 7/6, eight revolute 1/1, ball 4/3, prismatic 1/1, D6 (1 + 2 axes) 3/3.
  EXPECT_EQ(m.joint_coord_count, 2 * 23);
  EXPECT_EQ(m.joint_dof_count, 2 * 21);
  const Ints q_start = host(m.joint_q_start);
  const Ints qd_start = host(m.joint_qd_start);
  // Thirteen entries cover the twelve joints of the first robot and the start of the second. The
  // ball joint, number 9, is where the tables drift further apart: coordinates go from 15 to 19,
  // degrees of freedom from 14 to 17.
  EXPECT_EQ(Ints(q_start.begin(), q_start.begin() + 13),
            (Ints{0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 23}));
  EXPECT_EQ(Ints(qd_start.begin(), qd_start.begin() + 13),
            (Ints{0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 21}));
  EXPECT_EQ(q_start.back(), 46);
  EXPECT_EQ(host(m.articulation_start), (Ints{0, 12, 24}));
  EXPECT_EQ(m.max_joints_per_articulation, 12);
  EXPECT_EQ(m.max_dofs_per_articulation, 21);

  // Joint 0 is the free base; arms 1-4 and 5-8 chain from the torso; 9 neck, 10-11 tail.
  const Ints robot_ancestors = {-1, 0, 1, 2, 3, 0, 5, 6, 7, 0, 0, 10};
  // The second robot's ancestors are the first one's plus 12, except for the root, which keeps -1
  // because it has no parent joint.
  Ints expected = robot_ancestors;
  for (int32_t a : robot_ancestors) expected.push_back(a < 0 ? -1 : a + 12);
  EXPECT_EQ(host(m.joint_ancestor), expected);
  EXPECT_FALSE(m._fk_joint_order.has_device());  // already parent-before-child
  // Each robot has five levels, a level being the joints at equal depth below the root. Level 1
  // holds joints 1, 5, 9 and 10, so the level starts run 0, 1, 5 and so on up to 12.
  EXPECT_EQ(host(m._fk_articulation_level_start), (Ints{0, 5, 10}));
  const Ints level_start = host(m._fk_level_joint_start);
  EXPECT_EQ(Ints(level_start.begin(), level_start.begin() + 6), (Ints{0, 1, 5, 8, 10, 12}));
  const Ints levels = host(m._fk_level_joints);
  EXPECT_EQ(Ints(levels.begin(), levels.begin() + 12),
            (Ints{0, 1, 5, 9, 10, 2, 6, 11, 3, 7, 4, 8}));
  // Gives the parent's position inside the level above, not its joint number. Joints 2, 6 and 11
  // hang from joints 1, 5 and 10, which sit at positions 0, 1 and 3 of level 1.
  const Ints parent_pos = host(m._fk_level_parent_pos);
  EXPECT_EQ(Ints(parent_pos.begin(), parent_pos.begin() + 12),
            (Ints{-1, 0, 0, 0, 0, 0, 1, 3, 0, 1, 0, 1}));
  // The width of the widest level in one robot, level 1, not the sum over both robots.
  EXPECT_EQ(m._fk_level_capacity, 4);

  // The plane is global and comes last: worlds own 24 shapes each... of 12 + 1 rows.
  EXPECT_EQ(host(m.body_world_start), (Ints{0, 12, 24, 24}));
  EXPECT_EQ(host(m.joint_dof_world_start), (Ints{0, 21, 42, 42}));
  EXPECT_EQ(host(m.shape_world_start), (Ints{0, 13, 26, 27}));
  EXPECT_EQ(host(m.gravity).size(), 3u);  // two worlds, then the default
  EXPECT_EQ(b.world_count, 2);
  // host flattens the array, so 24 joints with two integers each come back as 48 values.
  EXPECT_EQ(host(m.joint_dof_dim).size(), 48u);
  EXPECT_EQ(m.joint_dof_dim.ndim(), 2);

  // Inverse masses and inertias come from the kernels on every device.
  const std::vector<float> inv_mass = host(m.body_inv_mass);
  EXPECT_FLOAT_EQ(inv_mass[0], 0.2f);
  EXPECT_FLOAT_EQ(host(m.body_inv_inertia)[0](1, 1), 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Devices, FinalizeOn, testing::Values("cpu", "metal:0"));

// Joints are added from the tip to the base, so each joint's parent joint has a higher number.
// Finalize accepts this and supplies an evaluation order instead of renumbering the joints.
TEST(Finalize, ReversedArticulationGetsAnOrder) {
  ModelBuilder b;
  for (int i = 0; i < 3; ++i) add_body(b, at(0, 0, float(i)), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::REVOLUTE, 1, 2);
  add_joint(b, JointType::REVOLUTE, 0, 1);
  add_joint(b, JointType::REVOLUTE, -1, 0);
  add_articulation(b, 0, "arm");
  {
    WarningLog log;
    EXPECT_TRUE(b.validate_joint_ordering() == false);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0],
              "Joints in articulation 'arm' (id=0) are not in DFS topological order. This may "
              "cause issues with some solvers (e.g., MuJoCo). Current order: [0, 1, 2], "
              "expected: [2, 1, 0].");
  }
  const Model m = b.finalize();
  // Joint 0 starts at body 1, which joint 1 moves, and joint 1 starts at body 0, which joint 2
  // moves; joint 2 hangs from the world. Walking from the root therefore gives 2, 1, 0.
  EXPECT_EQ(host(m.joint_ancestor), (Ints{1, 2, -1}));
  EXPECT_EQ(host(m._fk_joint_order), (Ints{2, 1, 0}));
  EXPECT_EQ(host(m._fk_level_joints), (Ints{2, 1, 0}));
}

// The ordering check is off by default. Joint 1 needs body 1, which joint 2 places, so the
// expected order is 0, 2, 1. The single log spans both calls, so its one message also proves that
// the first call stayed silent.
TEST(Finalize, JointOrderingCheckRunsOnlyWhenAsked) {
  ModelBuilder b;
  for (int i = 0; i < 3; ++i) add_body(b, at(0, 0, float(i)), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::REVOLUTE, -1, 0);
  add_joint(b, JointType::REVOLUTE, 1, 2);
  add_joint(b, JointType::REVOLUTE, 0, 1);
  add_articulation(b, 0);
  WarningLog log;
  b.finalize();
  EXPECT_TRUE(log.messages.empty());
  FinalizeOptions check;
  check.skip_validation_joint_ordering = false;
  b.finalize(nullptr, check);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_NE(log.messages[0].find("'articulation_0' (id=0)"), std::string::npos);
  EXPECT_NE(log.messages[0].find("Current order: [0, 1, 2], expected: [0, 2, 1]."),
            std::string::npos);
}

// Builds shapes that each drop out of pairing for a different reason: a shared body, an explicit
// filter, a collision group, or the lack of the collide flag.
TEST(Finalize, ShapeContactPairsHonourFilters) {
  ModelBuilder b;
  const int a = add_body(b, at(0, 0, 0), 1.0f, diagonal(1, 1, 1));
  const int c = add_body(b, at(1, 0, 0), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::FREE, -1, a);
  add_joint(b, JointType::FREE, -1, c);
  add_articulation(b, 0);
  const int32_t collide = to_int(ShapeFlags::COLLIDE_SHAPES);
  add_shape(b, GeoType::SPHERE, a, rz::vec3f(0.1f, 0, 0));     // 0
  add_shape(b, GeoType::SPHERE, a, rz::vec3f(0.1f, 0, 0));     // 1: same body as 0
  add_shape(b, GeoType::BOX, c, rz::vec3f(0.1f, 0.1f, 0.1f));  // 2
  add_shape(b, GeoType::BOX, c, rz::vec3f(0.1f, 0.1f, 0.1f), nullptr, collide, 2);  // 3
  add_shape(b, GeoType::PLANE, -1, rz::vec3f(0, 0, 0), nullptr, collide, -1);       // 4
  add_shape(b, GeoType::SPHERE, c, rz::vec3f(0.1f, 0, 0), nullptr,
            to_int(ShapeFlags::VISIBLE));  // 5: visual only
  // The pair is given with the larger index first and still removes (0, 2), so the order inside a
  // filter pair does not matter.
  b.set_shape_collision_filter_pairs({{2, 0}});
  const Model m = b.finalize();
  // Candidates: (0,4) (1,2) (1,4) (2,4) (3,4); (0,1) share a body, (0,2) is filtered, group 2
  // meets only group 2 and negative groups.
  const std::vector<rz::vec2i> pairs = host(m._shape_contact_pair_data);
  std::vector<std::pair<int, int>> got;
  // Copied into std::pair, which can be sorted, so the test does not depend on the order in which
  // finalize emits the pairs.
  for (const rz::vec2i& p : pairs) got.emplace_back(p[0], p[1]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 4}, {1, 2}, {1, 4}, {2, 4}, {3, 4}}));
  EXPECT_EQ(m._shape_contact_pair_count, 5);
  EXPECT_FALSE(m.shapes_may_collide(0, 2));
  EXPECT_TRUE(m.shapes_may_collide(1, 2));

  // Six shapes were added, so 5 is the highest valid index. Filter indices are checked when the
  // model is finalized.
  b.set_shape_collision_filter_pairs({{1, 9}});
  EXPECT_EQ(refusal([&] { b.finalize(); }),
            "shape_collision_filter_pairs contains invalid pair (1, 9); shape indices must be in "
            "[0, 6).");
}

// Three of the four bodies are unphysical. The builder is finalized three times, with a summary
// warning, with detailed warnings and without validation; this works because corrections go into
// the model and leave the builder's lists as they were.
TEST(Finalize, MassAndInertiaCorrection) {
  ModelBuilder b;
  add_body(b, at(0, 0, 0), 2.0f, diagonal(1, 1, 1));           // fine
  add_body(b, at(0, 0, 0), -1.0f, diagonal(1, 1, 1));          // negative mass
  add_body(b, at(0, 0, 0), 1.0f, diagonal(-1.0f, 1, 1));       // negative moment
  add_body(b, at(0, 0, 0), 1.0f, diagonal(1.0f, 1.0f, 5.0f));  // triangle inequality
  for (int i = 0; i < 4; ++i) add_joint(b, JointType::FREE, -1, i);
  add_articulation(b, 0);
  b.body_label.resize(3);  // body 3 is named by its index
  {
    WarningLog log;
    const Model m = b.finalize();
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0],
              "Inertia validation corrected 3 bodies. Set validate_inertia_detailed=True for "
              "detailed per-body warnings.");
    const std::vector<float> mass = host(m.body_mass);
    // A negative mass becomes 0, and its inverse is 0 as well rather than infinite.
    EXPECT_EQ(mass, (std::vector<float>{2.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(host(m.body_inv_mass), (std::vector<float>{0.5f, 0.0f, 1.0f, 1.0f}));
    const std::vector<rz::mat33f> inertia = host(m.body_inertia);
    EXPECT_GT(inertia[2](0, 0), 0.0f);
    // No principal moment may exceed the sum of the other two, and body 3 breaks this with 1 + 1 <
    // 5. The factor leaves room for float rounding in the corrected values.
    EXPECT_GE(inertia[3](0, 0) + inertia[3](1, 1), inertia[3](2, 2) * (1.0f - 1e-5f));
    // The builder keeps its own values.
    EXPECT_EQ(b.body_mass[1], -1.0f);
  }
  {
    WarningLog log;
    b.validate_inertia_detailed = true;
    b.finalize();
    ASSERT_EQ(log.messages.size(), 3u);
    // rfind with position 0 matches only at the start of the text, so the wording after the prefix
    // is left open.
    EXPECT_EQ(log.messages[0].rfind("Body 'body_1': mass -1 is negative", 0), 0u)
        << log.messages[0];
    EXPECT_EQ(log.messages[2].rfind("Body 'body_3': principal moments", 0), 0u) << log.messages[2];
  }
  {
    WarningLog log;
    FinalizeOptions skip;
    skip.skip_validation_inertia = true;
    const Model m = b.finalize(nullptr, skip);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(host(m.body_mass)[1], -1.0f);  // unchecked, yet inverses exist
    EXPECT_EQ(host(m.body_inv_mass)[1], 0.0f);
  }
}

// Building an SDF is refused on the CPU unless an environment variable permits it. The calls
// without a device therefore count on a default device that is neither CUDA nor Metal.
TEST(Finalize, TextureSdfDeviceCheck) {
  const std::string refused =
      "Building texture SDFs requires a CUDA or Metal GPU device. The texture SDF build path "
      "uses GPU kernels and rz.Texture3D.";
  ModelBuilder b;
  const int body = add_body(b, at(0, 0, 0), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::FREE, -1, body);
  add_articulation(b, 0);
  const int s = add_shape(b, GeoType::BOX, body, rz::vec3f(0.1f, 0.1f, 0.1f), nullptr,
                          to_int(ShapeFlags::COLLIDE_SHAPES));
  // A scene whose lists ask for a hydroelastic (SDF) box.
  b.shape_flags[size_t(s)] |= to_int(ShapeFlags::HYDROELASTIC);
  // The variable belongs to the whole process, so it is cleared first in case the caller's
  // environment sets it, and cleared again afterwards so that it does not leak into other tests.
  // Only the exact value 1 is accepted; "true" is still refused.
  unsetenv("RIRURA_SDF_ALLOW_CPU");
  EXPECT_EQ(refusal([&] { b.finalize(); }), refused);
  setenv("RIRURA_SDF_ALLOW_CPU", "true", 1);
  EXPECT_EQ(refusal([&] { b.finalize(); }), refused);
  setenv("RIRURA_SDF_ALLOW_CPU", "1", 1);
  EXPECT_EQ(refusal([&] { b.finalize(); }), "");
  unsetenv("RIRURA_SDF_ALLOW_CPU");
  EXPECT_EQ(refusal([&] { b.finalize(&rz::get_device("metal:0")); }), "");
  // A mesh that asks for a resolution, a box that does not collide: only the first is refused.
  b.shape_flags[size_t(s)] = to_int(ShapeFlags::HYDROELASTIC);
  EXPECT_EQ(refusal([&] { b.finalize(); }), "");
  add_shape(b, GeoType::MESH, body, rz::vec3f(1, 1, 1), test::cube_mesh());
  b.shape_sdf_max_resolution.back() = 64;
  EXPECT_EQ(refusal([&] { b.finalize(); }), refused);
}

TEST(Finalize, MeshTablesShareOneFinalisedMesh) {
  ModelBuilder b;
  const int body = add_body(b, at(0, 0, 0), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::FREE, -1, body);
  add_articulation(b, 0);
  const auto closed = test::cube_mesh();
  // An open mesh: the cube without its last two triangles.
  std::vector<int32_t> open_indices = closed->indices();
  // Six indices are two triangles, which leaves 10 of the cube's 12 and a hole in the surface.
  open_indices.resize(open_indices.size() - 6);
  const auto open = std::make_shared<Mesh>(closed->vertices(), open_indices);
  add_shape(b, GeoType::MESH, body, rz::vec3f(1, 1, 1), closed);
  add_shape(b, GeoType::MESH, body, rz::vec3f(-2, 1, 1), open);
  add_shape(b, GeoType::MESH, body, rz::vec3f(1, 1, 1), open);
  add_shape(b, GeoType::CONVEX_MESH, body, rz::vec3f(1, 1, 1), closed);
  add_shape(b, GeoType::CAPSULE, body, rz::vec3f(0.1f, 0.5f, 0));
  const Model m = b.finalize();
  const std::vector<uint64_t> ptr = host(m.shape_source_ptr);
  EXPECT_NE(ptr[0], 0u);
  // Shapes that use the same Mesh object get the same pointer, even when their scale differs or,
  // as for shapes 0 and 3, their geometry type does. The capsule has no mesh and gets 0.
  EXPECT_EQ(ptr[1], ptr[2]);
  EXPECT_EQ(ptr[0], ptr[3]);
  EXPECT_EQ(ptr[4], 0u);
  EXPECT_EQ(m._mesh_keep_alive.size(), 2u);
  // The entry is 1 for the two shapes that use the closed cube. Boundary flags are stored only for
  // the open mesh, one per triangle, and once although two shapes use it, so both start at 0.
  EXPECT_EQ(host(m._shape_mesh_properties), (Ints{1, 0, 0, 1, 0}));
  EXPECT_EQ(host(m._shape_mesh_boundary_start), (Ints{-1, 0, 0, -1, -1}));
  EXPECT_EQ(host(m._mesh_boundary_flags).size(), 10u);
  // The closed cube hull has too few vertices for lookup tables but keeps its edge block: the
  // edge count, then four integers per edge.
  EXPECT_EQ(host(m._shape_support_data)[3], rz::vec4i(-1, -1, 0, _CONVEX_HULL_VALID));
  EXPECT_EQ(host(m._shape_support_data)[0], rz::vec4i(-1, -1, -1, 0));
  const Ints neighbors = host(m._convex_support_neighbors);
  // Twelve triangles with three edges each, every edge shared by two, give 18 edges; with the
  // leading count that makes 73 integers.
  ASSERT_EQ(neighbors.size(), 1u + 4u * 18u);
  EXPECT_EQ(neighbors[0], 18);
  EXPECT_EQ(host(m._convex_support_lut), (Ints{0}));
  // Bounds: the negative scale keeps lower <= upper; capsule (r, r, h + r).
  const std::vector<rz::vec3f> lower = host(m.shape_collision_aabb_lower);
  const std::vector<rz::vec3f> upper = host(m.shape_collision_aabb_upper);
  // The cube reaches 0.5 from its centre, so a scale of -2 turns the lower x end into 1 and the
  // upper into -1, and the two must be swapped.
  EXPECT_EQ(lower[1], rz::vec3f(-1.0f, -0.5f, -0.5f));
  EXPECT_EQ(upper[1], rz::vec3f(1.0f, 0.5f, 0.5f));
  EXPECT_EQ(lower[4], rz::vec3f(-0.1f, -0.1f, -0.6f));
  EXPECT_EQ(upper[4], rz::vec3f(0.1f, 0.1f, 0.6f));
  // The builder's sources are the model's.
  EXPECT_EQ(m.shape_source[1].get(), open.get());
}

// Needs a GPU device because two of the boxes are hydroelastic, which calls for a texture SDF.
TEST(Finalize, HeightfieldsAndPlanarSdfBoxes) {
  ModelBuilder b;
  const int body = add_body(b, at(0, 0, 0), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::FREE, -1, body);
  add_articulation(b, 0);
  const auto field =
      std::make_shared<Heightfield>(std::vector<float>{0, 1, 0, 1}, 2, 2, 5.0f, 5.0f, 0.0f, 2.0f);
  add_shape(b, GeoType::HFIELD, -1, rz::vec3f(1, 1, 1), field);
  add_shape(b, GeoType::HFIELD, -1, rz::vec3f(1, 1, 1), field);
  for (const float size : {0.1f, 1.0f}) {
    const int box = add_shape(b, GeoType::BOX, body, rz::vec3f(size, 0.2f, 0.3f));
    b.shape_flags[size_t(box)] |= to_int(ShapeFlags::HYDROELASTIC);
  }
  add_shape(b, GeoType::BOX, body, rz::vec3f(1, 1, 1));
  const Model m = b.finalize(&rz::get_device("metal:0"));
  // The count is per shape, while the mesh is built once for the field that both shapes share.
  EXPECT_EQ(m.heightfield_count, 2);
  ASSERT_EQ(m.heightfield_meshes.size(), 1u);
  const std::vector<uint64_t> ptr = host(m.shape_source_ptr);
  EXPECT_EQ(ptr[0], m.heightfield_meshes[0]->id());
  EXPECT_EQ(ptr[1], ptr[0]);
  EXPECT_EQ(host(m.shape_collision_aabb_lower)[0], rz::vec3f(-5.0f, -5.0f, 0.0f));
  EXPECT_EQ(host(m.shape_collision_aabb_upper)[0], rz::vec3f(5.0f, 5.0f, 2.0f));
  // Both hydroelastic boxes share one unit box mesh; the plain box and the builder keep none.
  ASSERT_EQ(m._generated_sdf_edge_meshes.size(), 1u);
  EXPECT_NE(ptr[2], 0u);
  EXPECT_EQ(ptr[3], ptr[2]);
  EXPECT_EQ(ptr[4], 0u);
  // The box mesh is generated for the model alone, so finalizing must not write it back into the
  // builder's sources.
  EXPECT_EQ(b.shape_source[2], nullptr);
}

TEST(Finalize, LargeHullsGetSupportTablesOnce) {
  // 300 points on a sphere: a hull with enough vertices for lookup tables.
  std::vector<rz::vec3f> points;
  // z falls evenly from about 0.997 to -0.997 while the angle advances by a fixed step, which
  // spreads the points over the sphere. Neither pole is reached, so r stays above zero and no two
  // points coincide.
  for (int i = 0; i < 300; ++i) {
    const float z = 1.0f - 2.0f * (float(i) + 0.5f) / 300.0f;
    const float r = std::sqrt(1.0f - z * z), phi = 2.399963f * float(i);
    points.emplace_back(r * std::cos(phi), r * std::sin(phi), z);
  }
  const ConvexHull hull = remesh_convex_hull(points);
  // The table checks below rest on this size, so the test stops here if the hull comes out
  // smaller.
  ASSERT_GE(hull.vertices.size(), 256u);
  const auto mesh = std::make_shared<Mesh>(hull.vertices, hull.indices);
  ModelBuilder b;
  const int body = add_body(b, at(0, 0, 0), 1.0f, diagonal(1, 1, 1));
  add_joint(b, JointType::FREE, -1, body);
  add_articulation(b, 0);
  add_shape(b, GeoType::CONVEX_MESH, body, rz::vec3f(1, 1, 1), mesh);
  add_shape(b, GeoType::CONVEX_MESH, body, rz::vec3f(2, 2, 2), mesh);
  const Model m = b.finalize();
  const std::vector<rz::vec4i> rows = host(m._shape_support_data);
  // The two shapes differ only in scale and get equal rows, so the tables are stored once,
  // unscaled. The last component combines the table resolution with the valid bit.
  EXPECT_EQ(rows[0], rz::vec4i(0, 0, 0, _CONVEX_SUPPORT_LUT_RESOLUTION | _CONVEX_HULL_VALID));
  EXPECT_EQ(rows[1], rows[0]);
  EXPECT_EQ(host(m._convex_support_lut).size(),
            size_t(_CONVEX_SUPPORT_LUT_RESOLUTION * _CONVEX_SUPPORT_LUT_RESOLUTION));
  // Vertex offsets point past the hull's edge block.
  const Ints neighbors = host(m._convex_support_neighbors);
  // The edge block takes one integer for the count and four per edge, so the first vertex's
  // neighbours start right after it.
  EXPECT_EQ(host(m._convex_support_vertex_offsets)[0], 1 + 4 * neighbors[0]);
}

}  // namespace
}  // namespace rirura
