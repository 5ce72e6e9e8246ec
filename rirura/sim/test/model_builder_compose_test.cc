/*
 * Builds the same small robot scene in two ways and demands equal results: once through the
 * builder's own composition calls, once written straight into the lists by hand. add_robot is the
 * reference: given a placement and a prefix, it writes what a placed copy should contain, so the
 * tests run replicate, add_world or add_builder on one builder, add_robot on another, and hand
 * both to expect_same_builder. The remaining tests look at what such a comparison cannot show,
 * namely how filter pairs are stored, refused calls and their messages, deprecation warnings,
 * merge metadata and the grid of world offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "builder_test_support.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/sim/world_offsets.h"

namespace rirura {
namespace {

using testing::expect_refusal;
using testing::WarningLog;

using F = AttributeFrequency;
using Xform = std::optional<rz::transformf>;

// Builds a transform whose rotation turns by angle, in radians, about a single coordinate axis,
// with axis 0, 1 or 2 picking the quaternion component that receives the sine of the half angle.
// An angle of 0 leaves the identity; 0.3 about the default axis gives z = sin(0.15) and w =
// cos(0.15).
rz::transformf pose(float x, float y, float z, float angle = 0.0f, int axis = 2) {
  rz::quatf q(0.0f, 0.0f, 0.0f, 1.0f);
  q[axis] = std::sin(angle / 2.0f);
  q[3] = std::cos(angle / 2.0f);
  return rz::transformf(rz::vec3f(x, y, z), q);
}

// An empty label stays empty even under a prefix, so an unlabelled entity does not turn into
// "left/". An empty prefix adds no slash: ("left", "base") gives "left/base", while ("", "base")
// gives "base".
std::string prefixed(const std::string& prefix, const std::string& label) {
  return prefix.empty() || label.empty() ? label : prefix + "/" + label;
}

// Grows every per-entity list to its kind's count with default entries, so the fixture only
// writes the entries that matter.
void pad(ModelBuilder& b) {
  // The -1 for ONCE and WORLD is below every list size, so the macro leaves those lists alone.
  const auto target = [&b](F f) -> int64_t {
    switch (f) {
      case F::ONCE:
      case F::WORLD:
        return -1;
      default:
        return b.frequency_count(f);
    }
  };
// The size is cast to a signed type before the comparison. Compared as unsigned, the -1 from
// target would become a huge number and the resize would run for the lists that must be skipped.
#define RIRURA_PAD(T, name, frequency) \
  if (const int64_t n = target(F::frequency); n > int64_t(b.name.size())) b.name.resize(size_t(n));
  RIRURA_BUILDER_LISTS(RIRURA_PAD)
#undef RIRURA_PAD
}

// Adds one link and returns its index. A placement is applied on the left of the pose, and k makes
// the bodies of one robot differ: k = 1 gives mass 2 and a first velocity component of 0.2, so a
// merge that mixed up two bodies would show.
int add_body(ModelBuilder& b, const Xform& x, const rz::transformf& p, const std::string& label,
             const std::string& prefix, int k) {
  ModelBuilder::LinkOptions o;
  o.xform = x ? *x * p : p;
  o.mass = float(k + 1);
  o.label = prefixed(prefix, label);
  const int i = b.add_link(o);
  if (label.empty()) b.body_label[size_t(i)] = "";  // an unlabelled body stays so in copies
  rz::spatial_vectorf v(0.1f * float(k + 1), 0.2f, 0.3f, 1.0f, -2.0f, 0.5f);
  // Velocities are directions, so a placement turns both triples by its rotation and leaves its
  // translation out.
  if (x) {
    const rz::vec3f top = rz::quat_rotate(x->q, rz::vec3f(v[0], v[1], v[2]));
    const rz::vec3f bottom = rz::quat_rotate(x->q, rz::vec3f(v[3], v[4], v[5]));
    v = rz::spatial_vectorf(top[0], top[1], top[2], bottom[0], bottom[1], bottom[2]);
  }
  b.body_qd[size_t(i)] = v;
  return i;
}

// A free root (coordinates from the child's pose) or a revolute joint about z.
int add_joint(ModelBuilder& b, const Xform& x, JointType type, int parent, int child,
              const rz::transformf& frame, float q, const std::vector<float>& qd,
              const std::string& label, const std::string& prefix) {
  int j = 0;
  if (type == JointType::FREE) {
    ModelBuilder::FreeOptions o;
    // The frame of a free joint is passed on without the placement. The child body has already
    // been placed, so the move ends up in the joint coordinates; placing the frame as well would
    // count it twice.
    o.parent_xform = frame;
    o.label = prefixed(prefix, label);
    j = b.add_joint_free(child, o);
  } else {
    ModelBuilder::AxisJointOptions o;
    // A joint on the world has no parent body that moves with the copy, so its parent frame must
    // take the placement itself. With a body as parent the frame is local and stays as it is.
    o.parent_xform = x && parent == -1 ? *x * frame : frame;
    o.axis = ModelBuilder::AxisSpec(AxisLike(Axis::Z));
    o.label = prefixed(prefix, label);
    j = b.add_joint_revolute(parent, child, o);
    b.joint_q[size_t(b.joint_q_start[size_t(j)])] = q;
  }
  if (label.empty()) b.joint_label[size_t(j)] = "";
  std::vector<float> vel = qd;
  // The velocity of a free root is expressed in the joint's parent frame, so the placement's
  // rotation has to be brought into that frame first, as inverse(frame) * x * frame. When both
  // turn about z this equals the rotation of x, but the copy turned about y by 0.7 with a frame
  // turned about z by 0.4 tells the two apart.
  if (x && parent == -1 && type == JointType::FREE) {
    const rz::quatf r = (rz::transform_inverse(frame) * *x * frame).q;
    const rz::vec3f a = rz::quat_rotate(r, rz::vec3f(qd[0], qd[1], qd[2]));
    const rz::vec3f c = rz::quat_rotate(r, rz::vec3f(qd[3], qd[4], qd[5]));
    vel = {a[0], a[1], a[2], c[0], c[1], c[2]};
  }
  // The new joint is the last one, so its velocities run from its start to the end of the list.
  // The caller must pass exactly as many values as the joint has degrees of freedom, six for a
  // free root and one for a revolute joint, or the loop writes past the end.
  const size_t ds = size_t(b.joint_qd_start[size_t(j)]);
  for (size_t k = 0; k < vel.size(); ++k) b.joint_qd[ds + k] = vel[k];
  return j;
}

// Adds a box and returns its index. The placement reaches the transform of a shape on the world
// (body -1) but not that of a shape on a body, which moves along with its body.
int add_shape(ModelBuilder& b, const Xform& x, int body, const rz::transformf& t,
              const std::string& label, const std::string& prefix) {
  ShapeOptions o;
  o.xform = x && body == -1 ? *x * t : t;
  // The blue component comes from the label without its prefix, so "hull" gives 0.4 in the source
  // and in a prefixed copy alike.
  o.color = rz::vec3f(0.2f, 0.4f, float(label.size()) / 10.0f);  // not the index's palette entry
  o.label = prefixed(prefix, label);
  const int s = b.add_shape(body, GeoType::BOX, o, rz::vec3f(0.1f, 0.2f, 0.3f));
  pad(b);
  return s;
}

// A small scene written list by list: a floating robot of three links and an arm on a world
// revolute joint, a static shape, cloth particles, a tendon with a world guide, a muscle, a
// mimic constraint, filter pairs and colour groups. With a placement and a prefix it writes
// what a placed, prefixed copy must hold.
void add_robot(ModelBuilder& b, const Xform& x = std::nullopt, const std::string& prefix = "") {
  // The bodies come first because the joints, shapes, guides and colour groups below refer to them
  // by the returned index. Those indices are not fixed numbers, so the function can run repeatedly
  // on one builder.
  const int base = add_body(b, x, pose(0.0f, 0.0f, 1.0f), "base", prefix, 0);
  const int link = add_body(b, x, pose(0.5f, 0.0f, 1.0f, 0.3f), "link", prefix, 1);
  const int arm = add_body(b, x, pose(2.0f, 1.0f, 0.5f), "", prefix, 2);
  const int j0 = add_joint(b, x, JointType::FREE, -1, base, pose(0.1f, 0.0f, 0.0f, 0.4f), 0.0f,
                           {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, "root", prefix);
  const int j1 = add_joint(b, x, JointType::REVOLUTE, base, link, pose(0.5f, 0.0f, 0.0f), 0.2f,
                           {0.1f}, "elbow", prefix);
  b.add_articulation({j0, j1}, prefixed(prefix, "robot"));
  const int j2 = add_joint(b, x, JointType::REVOLUTE, -1, arm, pose(2.0f, 1.0f, 0.5f, 0.2f), 0.0f,
                           {0.0f}, "", prefix);
  b.add_articulation({j2}, prefixed(prefix, "arm"));
  // This entry holds a joint index, so a merge has to shift it along with the joints: in a second
  // copy it must name that copy's elbow, not the first one's.
  b.joint_mimic_joint[size_t(j2)] = j1;
  add_shape(b, x, base, pose(0.0f, 0.0f, 0.1f), "hull", prefix);
  add_shape(b, x, link, pose(0.1f, 0.0f, 0.0f), "link_box", prefix);
  const int ground = add_shape(b, x, -1, pose(0.0f, 0.0f, -0.5f, 0.1f), "ground", prefix);
  add_shape(b, x, arm, pose(0.0f, 0.0f, 0.0f), "arm_box", prefix);
  // Relies on the four add_shape calls just above being the latest shapes; another shape added
  // between them would make this index wrong.
  const int first_shape = b.shape_count() - 4;
  // The elbow already yields this same pair, so it is held twice. The plain list in the filter
  // test expects both entries.
  b.add_shape_collision_filter_pair(first_shape, first_shape + 1);
  b.add_shape_collision_filter_pair(first_shape, ground);
  // Particles and a triangle with a boundary edge.
  const int p0 = b.particle_count();
  for (int i = 0; i < 3; ++i) {
    const rz::vec3f at(float(i), 0.5f, 2.0f);
    // Particles take the translation of a placement but not its rotation, unlike bodies. Under the
    // copy placed at (0, 2, 0.5) and turned about y, the particle at (1, 0.5, 2) is expected at
    // (1, 2.5, 2.5).
    b.particle_q.push_back(x ? at + x->p : at);
    b.particle_mass.push_back(0.1f);
    b.particle_world.push_back(b.current_world());
  }
  b.particle_max_velocity = 42.0;
  b.tri_indices.push_back(rz::vec3i(p0, p0 + 1, p0 + 2));
  b.tri_poses.emplace_back();
  // The -1 stands for the vertex a boundary edge does not have. It has to remain -1 in every copy,
  // while the three real particle indices are shifted.
  b.edge_indices.push_back(rz::vec4i(p0, p0 + 1, p0 + 2, -1));
  b.edge_rest_angle.push_back(0.0f);
  // Springs keep their two ends in one flat list, so the two pushes describe a single spring with
  // a single rest length.
  b.spring_indices.push_back(p0);
  b.spring_indices.push_back(p0 + 2);
  b.spring_rest_length.push_back(1.0f);
  pad(b);
  // A tendon from a world guide to the link.
  b.tendon_start.push_back(b.tendon_guide_count());
  b.tendon_label.push_back(prefixed(prefix, "cable"));
  b.tendon_world.push_back(b.current_world());
  rz::vec3f offset(1.0f, 0.0f, 0.0f), axis(0.0f, 1.0f, 0.0f);
  // The world guide has no body to carry it, so the placement is applied here: the offset is a
  // point and is rotated and moved, the axis is a direction and is only rotated. The guide on the
  // link keeps its local values.
  if (x) offset = rz::quat_rotate(x->q, offset) + x->p, axis = rz::quat_rotate(x->q, axis);
  for (const auto& [body, at, dir] : std::vector<std::tuple<int, rz::vec3f, rz::vec3f>>{
           {-1, offset, axis}, {link, rz::vec3f(0.0f, 0.1f, 0.0f), rz::vec3f(1.0f, 0.0f, 0.0f)}}) {
    b.tendon_guide_body.push_back(body);
    b.tendon_guide_offset.push_back(at);
    b.tendon_guide_axis.push_back(dir);
    b.tendon_guide_radius.push_back(0.02f);
  }
  b.tendon_segment_rest_length.push_back(-1.0f);
  // A muscle over two points, a mimic constraint, colour groups.
  b.add_muscle({base, link}, {rz::vec3f(0.0f, 0.0f, 0.0f), rz::vec3f(0.1f, 0.0f, 0.0f)}, 3.0f, 0.0f,
               0.0f, 0.0f, 0.0f);
  // Both entries are joint indices and must be shifted in a merge, unlike the coefficient below,
  // which has to be copied as it is.
  b.constraint_mimic_joint0.push_back(j1);
  b.constraint_mimic_joint1.push_back(j2);
  b.constraint_mimic_coef1.push_back(2.0f);
  b.constraint_mimic_label.push_back(prefixed(prefix, "mimic"));
  b.constraint_mimic_world.push_back(b.current_world());
  // The entities pushed by hand filled only some of their lists; this brings the others up to the
  // same counts before the next copy is appended.
  pad(b);
  // Resizing to 2 keeps the groups a builder already has, so a second robot appends its bodies to
  // the same two colours instead of replacing them.
  b.body_color_groups.resize(2);
  b.body_color_groups[0].push_back(base);
  b.body_color_groups[0].push_back(arm);
  b.body_color_groups[1].push_back(link);
}

// Compares float-based types component by component with an absolute tolerance of 1e-5, because
// placed values reach the two builders through different orders of multiplication. Other types,
// such as indices and labels, must be equal. Quaternions compare by component too, so q and -q
// count as different although they are the same rotation.
template <class T>
bool close(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, rz::vec3f> ||
                std::is_same_v<T, rz::transformf> || std::is_same_v<T, rz::spatial_vectorf> ||
                std::is_same_v<T, rz::vec2f> || std::is_same_v<T, rz::mat33f> ||
                std::is_same_v<T, rz::mat22f> || std::is_same_v<T, TriangleMaterial>) {
    // Reading the value as an array of floats holds only for types that consist of floats and
    // nothing else. A type with an integer member or padding must not be added to the list above.
    const auto* x = reinterpret_cast<const float*>(&a);
    const auto* y = reinterpret_cast<const float*>(&b);
    for (size_t i = 0; i < sizeof(T) / sizeof(float); ++i) {
      if (std::fabs(x[i] - y[i]) > 1e-5f) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

// Every list, map and counter of two builders, with the first difference named.
void expect_same_builder(const ModelBuilder& a, const ModelBuilder& b) {
// The size check is an ASSERT so that a mismatch leaves this function before the loop could index
// past the end of the shorter list.
#define RIRURA_COMPARE(T, name, frequency)                                   \
  ASSERT_EQ(a.name.size(), b.name.size()) << #name;                          \
  for (size_t i = 0; i < a.name.size(); ++i) {                               \
    EXPECT_TRUE(close<T>(a.name[i], b.name[i])) << #name << "[" << i << "]"; \
  }
  RIRURA_BUILDER_LISTS(RIRURA_COMPARE)
#undef RIRURA_COMPARE
  EXPECT_EQ(a.body_shapes, b.body_shapes);
  EXPECT_EQ(a.joint_parents, b.joint_parents);
  EXPECT_EQ(a.joint_children, b.joint_children);
  // Pairs are compared in materialized form, so the result does not depend on whether a builder
  // holds them as one block per copy or as single pairs.
  EXPECT_EQ(*a._materialized_filter_template(), *b._materialized_filter_template());
  EXPECT_EQ(a.body_color_groups, b.body_color_groups);
  EXPECT_EQ(a.world_count, b.world_count);
  EXPECT_EQ(a.current_world(), b.current_world());
  EXPECT_EQ(a.joint_dof_count, b.joint_dof_count);
  EXPECT_EQ(a.joint_coord_count, b.joint_coord_count);
  EXPECT_EQ(a.joint_constraint_count, b.joint_constraint_count);
  EXPECT_EQ(a.particle_max_velocity, b.particle_max_velocity);
}

// Colour groups of hand-built copies: group g of each copy joins colour g.
void expect_groups_of_copies(const ModelBuilder& built, int copies, int bodies_before) {
  // Each copy has three bodies, with base and arm in colour 0 and link in colour 1. For three
  // copies starting at body 0 the groups are {0, 2, 3, 5, 6, 8} and {1, 4, 7}.
  ASSERT_EQ(built.body_color_groups.size(), 2u);
  std::vector<int> expected0, expected1;
  for (int c = 0; c < copies; ++c) {
    const int s = bodies_before + 3 * c;
    expected0.push_back(s), expected0.push_back(s + 2), expected1.push_back(s + 1);
  }
  EXPECT_EQ(built.body_color_groups[0], expected0);
  EXPECT_EQ(built.body_color_groups[1], expected1);
}

// Returns a fresh builder holding one robot outside any world, so a test can alter its own copy
// freely.
ModelBuilder robot() {
  ModelBuilder b;
  add_robot(b);
  return b;
}

TEST(Replicate, CopiesEqualTheRobotAddedByHandInNewWorlds) {
  const ModelBuilder source = robot();
  ModelBuilder replicated;
  replicated.replicate(source, {.copy_count = 3});

  ModelBuilder by_hand;
  for (int c = 0; c < 3; ++c) {
    by_hand.begin_world();
    add_robot(by_hand);
    by_hand.end_world();
  }
  // Checks the groups against computed numbers, whereas the comparison below would also pass if
  // both builders were wrong in the same way.
  expect_groups_of_copies(replicated, 3, 0);
  expect_same_builder(replicated, by_hand);
  EXPECT_EQ(replicated.world_gravity.size(), 3u);
}

TEST(Replicate, PlacementsAndPrefixesEqualPlacedCopiesByHand) {
  const ModelBuilder source = robot();
  // The four copies cover no placement, a pure translation, a rotation about y that does not
  // commute with the fixture's z rotations, and an explicit identity.
  const std::vector<Xform> xforms = {std::nullopt, pose(1.0f, 0.0f, 0.0f),
                                     pose(0.0f, 2.0f, 0.5f, 0.7f, 1), pose(0, 0, 0)};
  const std::vector<std::optional<std::string>> prefixes = {"a", std::nullopt, "c", ""};
  ModelBuilder replicated;
  add_robot(replicated);  // global content first: every start is past it
  replicated.replicate(source, {.copy_count = 4, .xforms = xforms, .label_prefixes = prefixes});

  ModelBuilder by_hand;
  add_robot(by_hand);
  for (size_t c = 0; c < xforms.size(); ++c) {
    by_hand.begin_world();
    // The last copy is written by hand with no placement, since an identity placement must give
    // the same result as none. In the same way a missing prefix and an empty one must both leave
    // the labels as they were.
    add_robot(by_hand, c == 3 ? Xform() : xforms[c], prefixes[c].value_or(""));
    by_hand.end_world();
  }
  expect_same_builder(replicated, by_hand);
}

TEST(Replicate, FreeRootOfARotatedCopyKeepsItsFrameAndMovesItsChild) {
  const ModelBuilder source = robot();
  const rz::transformf x = pose(3.0f, -1.0f, 0.0f, 1.1f);
  ModelBuilder b;
  b.replicate(source, {.copy_count = 1, .xforms = std::vector<Xform>{x}});
  EXPECT_TRUE(close(b.joint_X_p[0], source.joint_X_p[0]));
  rz::transformf before, after;
  // The root is joint 0, so its seven coordinates start at index 0 and read directly as position
  // and quaternion.
  for (unsigned k = 0; k < 7; ++k) before[k] = source.joint_q[k], after[k] = b.joint_q[k];
  // The joint frame did not move, so the new coordinates must absorb the whole placement: frame *
  // after has to equal x * frame * before.
  EXPECT_TRUE(close(b.joint_X_p[0] * after, x * (source.joint_X_p[0] * before)));
}

TEST(Replicate, FilterPairsAreOneBlockPerCopyOverOneTemplate) {
  const ModelBuilder source = robot();
  ModelBuilder b;
  b.replicate(source, {.copy_count = 3});
  const auto blocks = b._shape_collision_filter_pairs.store().blocks();
  ASSERT_EQ(blocks.size(), 3u);
  // The two copies must hold the same pointer, not merely equal pairs, so that the pairs exist
  // once however many copies are made.
  EXPECT_EQ(blocks[0].local_pairs.get(), blocks[2].local_pairs.get());
  // With four shapes to a robot, the second copy's local pair (0, 2) stands for shapes (4, 6).
  EXPECT_EQ(blocks[1].shape_start, 4);
  EXPECT_EQ(blocks[1].shape_count, 4);
  EXPECT_EQ(blocks[2].world, std::optional<int>(2));
  // A plain list receives the shifted pairs themselves (the elbow's own pair first); global
  // copies have no world.
  ModelBuilder plain;
  // Setting the pairs explicitly, even to none, switches this builder from the block store to a
  // plain list, which is what the check below reads.
  plain.set_shape_collision_filter_pairs({});
  plain.add_builder(source);
  plain.add_builder(source);
  EXPECT_EQ(plain._shape_collision_filter_pairs.list().pairs,
            (std::vector<ShapePair>{{0, 1}, {0, 1}, {0, 2}, {4, 5}, {4, 5}, {4, 6}}));
  ModelBuilder global;
  global.add_builder(source);
  EXPECT_EQ(global._shape_collision_filter_pairs.store().blocks()[0].world, std::nullopt);
}

TEST(Replicate, SharedWorldGridOffsetsAndCounts) {
  const ModelBuilder source = robot();
  ModelBuilder b;
  b.begin_world();
  b.replicate(source, {.copy_count = 2, .spacing = {2.0f, 0.0f, 0.0f}, .separate_worlds = false});
  EXPECT_EQ(b.world_count, 1);
  EXPECT_EQ(b.current_world(), 0);
  for (const rz::int32 w : b.body_world) EXPECT_EQ(w, 0);
  // Two copies on a line along x, centred: -1 and +1.
  EXPECT_FLOAT_EQ(b.body_q[0].p[0], source.body_q[0].p[0] - 1.0f);
  // Body 3 is the base of the second copy, since each copy has three bodies.
  EXPECT_FLOAT_EQ(b.body_q[3].p[0], source.body_q[0].p[0] + 1.0f);
  EXPECT_EQ(b.joint_dof_count, 2 * source.joint_dof_count);
  EXPECT_EQ(b.joint_coord_count, 2 * source.joint_coord_count);
}

TEST(Replicate, WorldsNumberFromTheExistingCount) {
  const ModelBuilder source = robot();
  ModelBuilder b;
  // The count and the gravity list are set together because there is one gravity entry per world.
  // The four new worlds must then be numbered 2 to 5.
  b.world_count = 2;
  b.world_gravity = {rz::vec3f(0, 0, -1), rz::vec3f(0, 0, -2)};
  b.replicate(source, {.copy_count = 4});
  EXPECT_EQ(b.world_count, 6);
  EXPECT_EQ(b.world_gravity.size(), 6u);
  EXPECT_EQ(b.body_world.front(), 2);
  EXPECT_EQ(b.body_world.back(), 5);
}

TEST(Replicate, DeprecatedWorldCountWarnsOnce) {
  WarningLog log;
  ModelBuilder b;
  // The robot is built while the log is already listening, so the single entry expected below also
  // means that building it warns of nothing.
  b.replicate(robot(), {.world_count = 3});
  EXPECT_EQ(b.world_count, 3);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].first, WarningCategory::RoroduZirudadivirUduveve);
  EXPECT_EQ(log.seen[0].second,
            "ModelBuilder.replicate(world_count=...) is deprecated in Rirura 1.8; use "
            "copy_count=... instead.");
}

TEST(Replicate, RefusedCallsLeaveTheBuilderUnchanged) {
  const ModelBuilder source = robot();
  ModelBuilder b;
  add_robot(b);
  using O = ModelBuilder::ReplicateOptions;
  expect_refusal<rz::WrongType>(
      b, [&] { b.replicate(source, O{.copy_count = 2, .world_count = 2}); },
      "Specify only one of `copy_count` and `world_count`");
  expect_refusal<rz::WrongType>(
      b, [&] { b.replicate(source, O{}); },
      "ModelBuilder.replicate() missing required argument: 'copy_count'");
  // The list lengths are checked even when no copies are asked for, so one placement for zero
  // copies is refused instead of being ignored.
  expect_refusal<rz::InvalidValue>(
      b, [&] { b.replicate(source, O{.copy_count = 0, .xforms = std::vector<Xform>(1)}); },
      "xforms must contain 0 entries, got 1");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b.replicate(source, O{.copy_count = 2,
                              .label_prefixes = std::vector<std::optional<std::string>>(3)});
      },
      "label_prefixes must contain 2 entries, got 3");
  // Opens a world for the next case alone. It has to be closed again before the later cases, which
  // are meant to fail for other reasons.
  b.begin_world();
  expect_refusal<rz::RuntimeFailure>(
      b, [&] { b.replicate(source, O{.copy_count = 1}); },
      "Cannot begin a new world: already in world context (current_world=0). Call end_world() "
      "first, or pass separate_worlds=False to add the copies to the current world.");
  b.end_world();
  ModelBuilder y_up(Axis::Y);
  expect_refusal<rz::InvalidValue>(
      b, [&] { b.replicate(y_up, O{.copy_count = 1}); },
      "Cannot add a builder with a different up axis.");
  expect_refusal<rz::InvalidValue>(
      b,
      [&] {
        b._merge_builder_copies(source, {0, 1}, {std::nullopt}, {std::nullopt, ""});
      },
      "worlds, xforms, and label_prefixes must have the same length");
  // Dropping one entry leaves two joint frames for three joints, a builder whose lists disagree.
  // The merge has to notice this before it appends anything.
  ModelBuilder broken = robot();
  broken.joint_X_p.pop_back();
  expect_refusal<rz::InvalidValue>(
      b, [&] { b.add_builder(broken); },
      "Cannot merge a builder whose joint_X_p has 2 entries for 3 "
      "joints");
  // Negative and zero counts change nothing.
  const std::string before = testing::builder_fingerprint(b);
  // The fingerprint is taken this late because the world opened and closed above has already
  // changed the builder.
  b.replicate(source, O{.copy_count = -1});
  b.replicate(source, O{.copy_count = 0});
  EXPECT_EQ(testing::builder_fingerprint(b), before);
}

TEST(Worlds, AddWorldEqualsBeginAddEndByHand) {
  const ModelBuilder source = robot();
  ModelBuilder composed;
  composed.add_world(source, pose(0.0f, 1.0f, 0.0f, 0.5f), "left");
  composed.add_world(source);
  ModelBuilder by_hand;
  by_hand.begin_world();
  add_robot(by_hand, pose(0.0f, 1.0f, 0.0f, 0.5f), "left");
  by_hand.end_world();
  by_hand.begin_world();
  add_robot(by_hand);
  by_hand.end_world();
  expect_same_builder(composed, by_hand);
  EXPECT_EQ(composed.world_gravity.size(), 2u);
}

TEST(Worlds, OpenCloseAndRollback) {
  ModelBuilder b(Axis::Z, std::vector<float>{0.0f, 0.0f, -3.0f});
  expect_refusal<rz::RuntimeFailure>(
      b, [&] { b.end_world(); },
      "Cannot end world: not currently in a world context (current_world is already -1).");
  // A gravity passed for the world takes precedence over the builder's own -3 along z.
  b.begin_world(std::nullopt, {}, rz::vec3f(0.0f, 0.0f, -1.62f));
  EXPECT_FLOAT_EQ(b.world_gravity[0][2], -1.62f);
  expect_refusal<rz::RuntimeFailure>(
      b, [&] { b.add_world(robot()); },
      "Cannot begin a new world: already in world context (current_world=0). Call end_world() "
      "first to close the current world context.");
  b.end_world();
  // A refused merge uncounts the world it opened.
  ModelBuilder y_up(Axis::Y);
  expect_refusal<rz::InvalidValue>(
      b, [&] { b.add_world(y_up); }, "Cannot add a builder with a different up axis.");
  // One entry remains, that of the first world, because the entry of the refused one was taken
  // back.
  EXPECT_EQ(b.world_gravity.size(), 1u);
  EXPECT_EQ(b.current_world(), -1);
}

TEST(Worlds, AddBuilderAdoptsGravity) {
  ModelBuilder light(Axis::Z, std::vector<float>{0.0f, 0.0f, -1.0f});
  ModelBuilder plain;
  ModelBuilder b(Axis::Z, std::vector<float>{1.0f, 0.0f, 0.0f});
  // Outside a world the merge replaces the receiver's gravity even if the source never set one, so
  // the vector given along x gives way to the default of -9.81 along z.
  b.add_builder(plain);  // global: takes the (absent) gravity setting
  EXPECT_FLOAT_EQ(b.gravity()[2], -9.81f);
  b.begin_world();
  // Inside a world the source's gravity goes to that world's entry.
  b.add_builder(light);
  EXPECT_FLOAT_EQ(b.world_gravity[0][2], -1.0f);
  b.end_world();
}

TEST(Composition, AddingABuilderToItselfCopiesItOnce) {
  ModelBuilder b = robot();
  // Source and target are the same object, so the merge must work from the state before the call.
  // If it read lists that were already growing, it would copy its own copies; three bodies must
  // become six.
  b.add_builder(b, pose(1.0f, 0.0f, 0.0f), "again");
  ModelBuilder by_hand = robot();
  add_robot(by_hand, pose(1.0f, 0.0f, 0.0f), "again");
  expect_same_builder(b, by_hand);
}

// ---- merge metadata ----

TEST(MergeMetadata, SpecsAndCounts) {
  const auto specs = ModelBuilder::_builder_merge_attribute_specs();
  // The ASSERT inside this lambda ends only the lambda, which is enough to keep at() from being
  // called with a missing name.
  const auto expect_spec = [&](const std::string& name, Frequency f, std::optional<Frequency> r,
                               std::optional<std::string> policy) {
    ASSERT_TRUE(specs.count(name)) << name;
    EXPECT_EQ(specs.at(name).frequency, f) << name;
    EXPECT_EQ(specs.at(name).references, r) << name;
    EXPECT_EQ(specs.at(name).compaction_policy, policy) << name;
  };
  expect_spec("_curve_body_start", "curve", Frequency(F::BODY), "range_start");
  expect_spec("_surface_edge_end", "surface", Frequency(F::EDGE), "end");
  expect_spec("curve_world", F::CURVE, Frequency(F::WORLD), std::nullopt);
  expect_spec("joint_cts_start", F::JOINT, Frequency(F::JOINT_CONSTRAINT), "start");
  expect_spec("muscle_bodies", "muscle_point", Frequency(F::BODY), std::nullopt);
  expect_spec("world_gravity", F::WORLD, std::nullopt, "passthrough");
  expect_spec("shape_material_mu", F::SHAPE, std::nullopt, std::nullopt);
  // Counts the builder's lists through the same macro that declares them, so a list added there
  // without a merge spec makes this test fail.
  size_t lists = 0;
#define RIRURA_COUNT(T, name, frequency) ++lists;
  RIRURA_BUILDER_LISTS(RIRURA_COUNT)
#undef RIRURA_COUNT
  EXPECT_EQ(specs.size(), lists);

  EXPECT_EQ(ModelBuilder::_builder_frequency_key(F::JOINT_CONSTRAINT), "joint_constraint");
  EXPECT_EQ(ModelBuilder::_builder_frequency_key(std::string("site")), "site");
  ModelBuilder b = robot();
  // Only the labels are set, yet the curve count below must be 2, so this list is enough to
  // determine it.
  b.curve_label = {"a", "b"};
  const auto counts = ModelBuilder::_builder_merge_counts(b);
  EXPECT_FALSE(counts.count("world"));
  EXPECT_EQ(counts.at("body"), 3);
  // Six degrees of freedom from the free root and one from each of the two revolute joints.
  EXPECT_EQ(counts.at("joint_dof"), 8);
  EXPECT_EQ(counts.at("tendon_guide"), 2);
  EXPECT_EQ(counts.at("curve"), 2);
  EXPECT_EQ(counts.at("constraint_mimic"), 1);
}

TEST(MergeMetadata, DefaultsMatchLikeArrays) {
  const auto n = [](double v) { return AttributeValue::number(v); };
  const auto c = [](std::vector<double> v) { return AttributeValue::components(std::move(v)); };
  // A single number matches a list whose components all equal it, as 2 does {2, 2, 2}, but two
  // lists of different length do not match, and text does not match a number.
  const struct {
    AttributeValue a, b;
    bool match;
  } cases[] = {
      {n(1.0), n(1.0), true},
      {n(1.0), n(2.0), false},
      {c({1, 2}), c({1, 2}), true},
      {c({1, 2}), c({1, 2, 3}), false},
      {c({}), c({}), true},
      {n(2.0), c({2, 2, 2}), true},
      {AttributeValue::of_text("a"), AttributeValue::of_text("a"), true},
      {AttributeValue::of_text("a"), n(0), false},
      {AttributeValue::none(), AttributeValue::none(), true},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(ModelBuilder::_custom_attribute_defaults_match(t.a, t.b), t.match)
        << t.a.repr() << " vs " << t.b.repr();
  }
}

TEST(WorldOffsets, Grids) {
  const auto rows = [](int64_t n, std::array<float, 3> s, std::optional<Axis> up) {
    std::vector<std::array<float, 3>> out;
    for (const rz::vec3f& v : compute_world_offsets(n, s, up)) out.push_back({v[0], v[1], v[2]});
    return out;
  };
  using R = std::vector<std::array<float, 3>>;
  EXPECT_EQ(rows(0, {1, 1, 1}, std::nullopt), R{});
  EXPECT_EQ(rows(1, {3, 0, 0}, Axis::Z), (R{{0, 0, 0}}));
  // With no up axis the line is centred on the origin: three places 5 apart run from -5 to 5. The
  // next case names z as up, so the same line starts at 0 and nothing lies below the ground.
  EXPECT_EQ(rows(3, {0, 0, 5}, std::nullopt), (R{{0, 0, -5}, {0, 0, 0}, {0, 0, 5}}));
  EXPECT_EQ(rows(3, {0, 0, 5}, Axis::Z), (R{{0, 0, 0}, {0, 0, 5}, {0, 0, 10}}));
  // Five places over two spaced axes make a grid three wide along x and two deep along z, with x
  // advancing first and the last row left partly empty. Centring subtracts 2 * (3 - 1) / 2 = 2
  // along x and 3 * (2 - 1) / 2 = 1.5 along z.
  EXPECT_EQ(rows(5, {2, 0, 3}, std::nullopt),
            (R{{-2, 0, -1.5}, {0, 0, -1.5}, {2, 0, -1.5}, {-2, 0, 1.5}, {0, 0, 1.5}}));
  EXPECT_EQ(rows(5, {2, 0, 3}, Axis::Z),
            (R{{-2, 0, 0}, {0, 0, 0}, {2, 0, 0}, {-2, 0, 3}, {0, 0, 3}}));
  // 64 places over three axes fill a 4 by 4 by 4 cube, so the last one is at index (3, 3, 3), less
  // 1.5 for the centring.
  EXPECT_EQ(rows(64, {1, 1, 1}, std::nullopt).back(), (std::array<float, 3>{1.5f, 1.5f, 1.5f}));
}

}  // namespace
}  // namespace rirura
