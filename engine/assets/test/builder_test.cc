// Builder-side steps of asset preparation: the standing builder settings, the back-end request,
// actuated axes and their names, masses, contact caps, colliders, kinematic trees.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>

#include "assets/builder_setup.h"
#include "robots/articulated.h"
#include "assets/errors.h"
#include "assets/robot_colliders.h"
#include "assets/robot_import.h"
#include "assets/robot_metadata.h"
#include "rirura/sim/enums.h"
#include "test_support.h"

namespace {

using namespace yarvel::engine::assets;
using assets_test::box_mesh;
using assets_test::ScratchDir;
using rirura::GeoType;
using rirura::JointType;
using rirura::ShapeFlags;

// Without a label the option stays empty and naming is left to the builder.
rirura::ModelBuilder::LinkOptions link(float mass, std::optional<std::string> label = std::nullopt) {
  rirura::ModelBuilder::LinkOptions o;
  o.mass = mass;
  o.label = std::move(label);
  return o;
}

// Two builders are made so that adding a body to one can show that they share no state.
TEST(Builder, CarriesTheStandingSettings) {
  auto b = yarvel::engine::robots::engine_builder();
  auto other = yarvel::engine::robots::engine_builder();
  EXPECT_EQ(b->up_axis, rirura::Axis::Z);
  EXPECT_EQ(b->default_shape_cfg.ke, 50000.0);
  EXPECT_EQ(b->default_shape_cfg.kd, 500.0);
  EXPECT_EQ(b->default_shape_cfg.mu, 0.75);
  EXPECT_EQ(b->rigid_gap, 0.0);
  EXPECT_FLOAT_EQ(b->default_joint_cfg.armature, 0.1f);
  EXPECT_TRUE(b->has_custom_attribute("mujoco:condim"));
  b->add_body();
  EXPECT_EQ(other->body_count(), 0);  // independent builders
}

// The spec's value has priority, then the environment variable, then "auto". The chosen text is
// trimmed and lowercased.
TEST(Builder, BackEndRequest) {
  struct Case {
    nlohmann::json spec;
    const char* env;  // null: unset
    const char* expected;
  };
  // Null, "", false and 0 count as unset and fall through to the environment. Three spaces are not
  // empty, so they beat "CPU" and are then trimmed to "". The number 2 is turned into text. The
  // empty spec is written as json::object() because bare braces would make a JSON null.
  const Case cases[] = {
      {{{"physics_backend", " Metal "}}, "cpu", "metal"},
      {nlohmann::json::object(), "CPU", "cpu"},
      {{{"physics_backend", nullptr}}, "CPU", "cpu"},
      {{{"physics_backend", ""}}, "CPU", "cpu"},
      {nlohmann::json::object(), nullptr, "auto"},
      {nlohmann::json::object(), "", "auto"},
      {{{"physics_backend", "   "}}, "CPU", ""},
      {{{"physics_backend", 2}}, nullptr, "2"},
      {{{"physics_backend", false}}, "Vizoz", "vizoz"},
      {{{"physics_backend", 0}}, nullptr, "auto"},
  };
  for (const Case& c : cases) {
    // Each row sets or clears the variable itself, so no value carries over from the row before.
    if (c.env) setenv("YARVEL_PHYSICS_BACKEND", c.env, 1);
    else unsetenv("YARVEL_PHYSICS_BACKEND");
    EXPECT_EQ(physics_backend_requested(c.spec), c.expected) << c.spec.dump();
  }
  // The environment belongs to the whole process, so it is cleared for tests that run later.
  unsetenv("YARVEL_PHYSICS_BACKEND");
}

// A free base followed by revolute joints, a D6 of two linear and one angular axis, a fixed joint.
std::unique_ptr<rirura::ModelBuilder> jointed() {
  // Joint indices are 0 free, 1 and 2 revolute, 3 D6 and 4 fixed. The metadata test below depends
  // on this order.
  auto b = yarvel::engine::robots::engine_builder();
  const int base = b->add_body(link(1.0f, "base"));
  // add_body also creates the free joint, so the last joint label at this point is that joint's.
  b->joint_label.back() = "/World/robot/joints/root";
  int parent = base;
  // One label is a path and the other a plain name, which covers both forms that dof_names has to
  // shorten.
  for (const char* name : {"/World/robot/joints/hip_joint", "knee"}) {
    const int child = b->add_link(link(1.0f));
    rirura::ModelBuilder::AxisJointOptions o;
    o.label = name;
    b->add_joint_revolute(parent, child, o);
    parent = child;
  }
  const int tip = b->add_link(link(1.0f));
  rirura::ModelBuilder::JointOptions d6;
  d6.linear_axes = {rirura::JointDofConfig(), rirura::JointDofConfig()};
  d6.linear_axes[1].axis = rz::vec3f(0, 1, 0);
  d6.angular_axes = {rirura::JointDofConfig()};
  d6.label = "/r/wrist";
  b->add_joint_d6(parent, tip, d6);
  const int end = b->add_link(link(1.0f));
  b->add_joint_fixed(tip, end);
  return b;
}

TEST(Metadata, ActuatedAxesAndTheirNames) {
  auto b = jointed();
  // The D6 joint's repeated index is what makes dof_names number its axes.
  const auto a = yarvel::engine::robots::actuated(*b, 0);
  // The free joint 0 and the fixed joint 4 are left out, while the D6 joint appears once for each
  // of its three axes.
  EXPECT_EQ(a.js, (std::vector<int>{1, 2, 3, 3, 3}));
  // The free joint takes 7 position coordinates but 6 velocity coordinates, so the first hinge
  // starts at 7 here and at 6 in qd_idx. The offset of one then persists through the last axis, 11
  // against 10.
  EXPECT_EQ(a.q_idx, (std::vector<int>{7, 8, 9, 10, 11}));
  EXPECT_EQ(a.qd_idx, (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(yarvel::engine::robots::dof_names(*b, a.js), (std::vector<std::string>{"hip_joint", "knee", "wrist:0", "wrist:1", "wrist:2"}));
  // The second argument is the first joint to consider; starting at the joint count gives an empty
  // result, not an error.
  EXPECT_TRUE(yarvel::engine::robots::actuated(*b, b->joint_count()).js.empty());
  // Repeats anywhere count from the first occurrence; indices past the labels give "".
  EXPECT_EQ(yarvel::engine::robots::dof_names(*b, {1, 2, 9, 0, 4, 2}),
            (std::vector<std::string>{"hip_joint", "knee:0", "", "root", b->joint_label[4], "knee:4"}));
}

// The model file is searched before scene.xml in the same directory. Without a name the first key
// is taken, and a name found in neither file gives nullopt.
TEST(Metadata, MjcfKeyframesFromTheFileOrTheSceneBesideIt) {
  ScratchDir dir("keyframes");
  const std::string model = dir.file("robot.xml",
                                     "<mujoco><keyframe><key name='a' qpos='1 2'/><key name='home' qpos='0.5  0.25 3'/>"
                                     "<key name='both' qpos='7'/></keyframe></mujoco>");
  dir.file("scene.xml", "<mujoco><keyframe><key name='stand' qpos='9 8'/><key name='both' qpos='1'/></keyframe></mujoco>");
  // The doubled space in this qpos must not produce an extra value.
  EXPECT_EQ(mjcf_keyframe(model, "home"), (std::vector<double>{0.5, 0.25, 3}));
  EXPECT_EQ(mjcf_keyframe(model, std::nullopt), (std::vector<double>{1, 2}));
  EXPECT_EQ(mjcf_keyframe(model, "stand"), (std::vector<double>{9, 8}));
  // Both files define this name; 7 comes from the model file, where the scene has 1.
  EXPECT_EQ(mjcf_keyframe(model, "both"), (std::vector<double>{7}));
  EXPECT_EQ(mjcf_keyframe(model, "none such"), std::nullopt);
  // This model has its own subdirectory, so the scene.xml written above is not beside it.
  const std::string bad = dir.file("bad/robot.xml", "<mujoco><key qpos='1 x'/></mujoco>");
  EXPECT_THROW(mjcf_keyframe(bad, std::nullopt), InvalidAsset);
}

// Expects a mass floor of 0.001 and an inertia floor of 1e-7, each applied to values strictly
// below it and independently of the other.
TEST(Masses, LowMassesAndInertiasAreRaised) {
  auto b = yarvel::engine::robots::engine_builder();
  // The arrays are overwritten after add_link so that the bodies hold exactly these values. A mass
  // of zero or less gets inverse 0, which fill_massless has to replace when it raises the mass.
  auto add = [&](float mass, rz::mat33f inertia) {
    b->add_link(link(mass));
    b->body_mass.back() = mass;
    b->body_inv_mass.back() = mass > 0 ? 1.0f / mass : 0.0f;
    b->body_inertia.back() = inertia;
  };
  auto diag = [](float a, float c, float d) {
    rz::mat33f m;
    m(0, 0) = a;
    m(1, 1) = c;
    m(2, 2) = d;
    return m;
  };
  add(5.0f, diag(1, 1, 1));           // untouched, below b0
  add(0.0f, diag(1, 1, 1));           // mass only
  add(-2.0f, diag(1, 1, 1));
  add(0.001f, diag(1, 1, 1));         // exactly the floor
  add(1.0f, diag(0, 0, 0));           // inertia only
  add(1.0f, diag(1e-3f, 1e-3f, 5e-8f));
  add(1.0f, diag(1e-7f, 1.0f, 1.0f)); // exactly the floor
  b->body_inv_mass[3] = 123.0f;       // the inverse of an untouched mass stays as it is
  // The second argument is the first body to treat, so body 0 stays as added.
  fill_massless(*b, 1);
  EXPECT_EQ(b->body_mass[0], 5.0f);
  EXPECT_FLOAT_EQ(b->body_mass[1], 0.001f);
  // The inverse follows the raised mass: 1 / 0.001 = 1000.
  EXPECT_FLOAT_EQ(b->body_inv_mass[1], 1000.0f);
  EXPECT_FLOAT_EQ(b->body_mass[2], 0.001f);
  EXPECT_EQ(b->body_inv_mass[3], 123.0f);
  EXPECT_FLOAT_EQ(b->body_inertia[4](0, 0), 1e-7f);
  EXPECT_FLOAT_EQ(b->body_inv_inertia[4](2, 2), 1e7f);
  // The floor is added to the whole diagonal, not used as a clamp. The smallest entry, 5e-8, is
  // below 1e-7, so 1e-3 becomes 0.0010001 and 5e-8 becomes 1.5e-7.
  EXPECT_FLOAT_EQ(b->body_inertia[5](0, 0), 0.0010001f);
  EXPECT_FLOAT_EQ(b->body_inertia[5](2, 2), 1.5e-7f);
  // Had a value equal to the floor been treated as too low, this entry would have become 2e-7.
  EXPECT_FLOAT_EQ(b->body_inertia[6](0, 0), 1e-7f);
  EXPECT_EQ(b->body_inertia[1](0, 0), 1.0f);  // a mass change alone leaves the inertia
}

TEST(Contacts, LightRobotsAreSoftenedStaticShapesStopColliding) {
  auto b = yarvel::engine::robots::engine_builder();
  // Added before s0 is taken, so this box stands for scenery that the robot's steps must not
  // touch.
  const int world_before = b->add_shape_box(-1, 0.1f, 0.1f, 0.1f);
  const int base = b->add_link(link(0.8f));
  const int arm = b->add_link(link(0.2f));
  const int s0 = b->shape_count();
  const int on_arm = b->add_shape_box(arm, 0.1f, 0.1f, 0.1f);
  const int on_world = b->add_shape_box(-1, 0.1f, 0.1f, 0.1f);
  // Adding a shape with density also adds mass to its body. Resetting the two masses makes the
  // total exactly 0.8 + 0.2 = 1 kg, on which the caps below depend.
  b->body_mass[size_t(base)] = 0.8f;  // the boxes' own mass aside
  b->body_mass[size_t(arm)] = 0.2f;
  b->shape_material_ke[size_t(on_arm)] = 1e6f;
  b->shape_material_kd[size_t(on_arm)] = 1e3f;
  b->shape_material_kf[size_t(on_arm)] = 1e3f;
  drop_static_robot_shapes(*b, s0);
  // The static robot shape loses both collision flags but is still drawn.
  const int32_t flags = b->shape_flags[size_t(on_world)];
  EXPECT_FALSE(rirura::has_flag(flags, ShapeFlags::COLLIDE_SHAPES));
  EXPECT_FALSE(rirura::has_flag(flags, ShapeFlags::COLLIDE_PARTICLES));
  EXPECT_TRUE(rirura::has_flag(flags, ShapeFlags::VISIBLE));
  EXPECT_TRUE(rirura::has_flag(b->shape_flags[size_t(world_before)], ShapeFlags::COLLIDE_SHAPES));

  light_robot_contacts(*b, base, {on_arm, on_world});
  EXPECT_FLOAT_EQ(b->shape_material_ke[size_t(on_arm)], 10000.0f);  // min(1e6, 10000, 12800)
  // The arm's own 0.2 kg gives a limit of 80, lower than the 100 that the world-attached shape
  // receives.
  EXPECT_FLOAT_EQ(b->shape_material_kd[size_t(on_arm)], 80.0f);
  EXPECT_FLOAT_EQ(b->shape_material_kf[size_t(on_arm)], 80.0f);
  EXPECT_FLOAT_EQ(b->shape_material_kd[size_t(on_world)], 100.0f);  // m = total mass 1 kg

  // 5 kg and more keeps every parameter.
  b->body_mass[size_t(base)] = 4.8f;
  // The first call lowered this to 10000, so it is raised again; otherwise an unchanged value
  // would prove nothing. The total is now 4.8 + 0.2 = 5 kg, right on the limit.
  b->shape_material_ke[size_t(on_arm)] = 1e6f;
  light_robot_contacts(*b, base, {on_arm});
  EXPECT_FLOAT_EQ(b->shape_material_ke[size_t(on_arm)], 1e6f);

  b->shape_material_kf[size_t(on_arm)] = 1000.0f;
  b->shape_material_kf[size_t(on_world)] = 50.0f;
  // Friction stiffness is capped at 300 and never raised: 1000 comes down to 300, while 50 stays.
  featherstone_robot_friction(*b, {on_arm, on_world});
  EXPECT_FLOAT_EQ(b->shape_material_kf[size_t(on_arm)], 300.0f);
  EXPECT_FLOAT_EQ(b->shape_material_kf[size_t(on_world)], 50.0f);
}

// A one-body robot whose visual is `mesh`; returns (builder, first robot shape).
std::pair<std::unique_ptr<rirura::ModelBuilder>, int> visual_robot(std::shared_ptr<rirura::Mesh> mesh,
                                                                   bool visible = true, bool collide = false,
                                                                   rz::vec3f scale = {1, 1, 1}) {
  auto b = yarvel::engine::robots::engine_builder();
  const int body = b->add_body(link(1.0f));
  const int s0 = b->shape_count();
  rirura::ShapeOptions o;
  rirura::ShapeConfig cfg = b->default_shape_cfg;
  cfg.is_visible = visible;
  cfg.has_shape_collision = collide;
  cfg.has_particle_collision = collide;
  // An arbitrary group, so that a collider made from the visual can be seen to inherit it.
  cfg.collision_group = 7;
  // Zero density keeps the body at the 1 kg given above, whatever the mesh's volume.
  cfg.density = 0.0;
  o.cfg = cfg;
  o.label = "link/visual";
  b->add_shape_mesh(body, mesh, scale, o);
  return {std::move(b), s0};
}

TEST(HullColliders, NearlyConvexVisualGetsOneHiddenMasslessCollider) {
  auto [b, s0] = visual_robot(box_mesh(0.1f, 0.1f, 0.1f));
  hull_robot_colliders(*b, s0);
  // The visual keeps its slot at s0 and the new collider is appended right after it.
  ASSERT_EQ(b->shape_count(), s0 + 2);
  const size_t c = size_t(s0 + 1);
  EXPECT_EQ(b->shape_label[c], "link/visual_yarvel_collision");
  EXPECT_EQ(b->shape_transform[c][2], b->shape_transform[size_t(s0)][2]);
  EXPECT_EQ(b->shape_collision_group[c], 7);
  EXPECT_FALSE(rirura::has_flag(b->shape_flags[c], ShapeFlags::VISIBLE));
  EXPECT_TRUE(rirura::has_flag(b->shape_flags[c], ShapeFlags::COLLIDE_SHAPES));
  EXPECT_EQ(b->body_mass[0], 1.0f);  // density 0: the collider adds no mass
  // The builder's hull approximation ran on it (hidden collider mesh) in pass 3.
  EXPECT_EQ(b->shape_type[c], rirura::to_int(GeoType::CONVEX_MESH));
}

TEST(HullColliders, RobotWithAnyColliderGetsNoVisualColliders) {
  auto [b, s0] = visual_robot(box_mesh(0.1f, 0.1f, 0.1f));
  // This box collides by default, and one collider on the robot is enough to stop colliders being
  // made from its visuals.
  b->add_shape_box(0, 0.05f, 0.05f, 0.05f);
  const int before = b->shape_count();
  hull_robot_colliders(*b, s0);
  EXPECT_EQ(b->shape_count(), before);
  // s0 at the end: nothing to do.
  hull_robot_colliders(*b, b->shape_count());
  EXPECT_EQ(b->shape_count(), before);
}

// The smallest extent of the points along their principal axes.
double thinnest_extent(const std::vector<rz::vec3d>& p) {
  Eigen::MatrixXd c(Eigen::Index(p.size()), 3);
  for (size_t i = 0; i < p.size(); ++i)
    for (unsigned k = 0; k < 3; ++k) c(Eigen::Index(i), k) = p[i][k];
  // After centring, the right singular vectors are the principal axes, so projecting onto them
  // measures the plate in its own frame. A plate 0.2 wide tilted by 30 degrees spans about 0.1
  // along Z, which would hide its 0.001 thickness from an axis-aligned measure.
  c.rowwise() -= c.colwise().mean();
  const Eigen::MatrixXd proj = c * Eigen::JacobiSVD<Eigen::MatrixXd>(c, Eigen::ComputeThinV).matrixV();
  return (proj.colwise().maxCoeff() - proj.colwise().minCoeff()).minCoeff();
}

TEST(HullColliders, ThinPlatesAreThickenedVisibleMeshesKept) {
  struct Case {
    float thickness;
    rz::vec3f scale;
    float turn;  // radians about X, in the mesh's own frame
    bool thickened;
  };
  // The rows cover a tilted thin plate, one exactly at the 0.004 limit, which is left alone, a
  // scaled one and one with a zero scale factor.
  const Case cases[] = {{0.001f, {1, 1, 1}, 0.5236f, true},
                        {0.004f, {1, 1, 1}, 0.0f, false},
                        {0.001f, {2, 1, 1}, 0.5236f, true},
                        {0.001f, {1, 1, 0}, 0.0f, true}};
  for (const Case& c : cases) {
    // A colliding, visible plate 0.4 x 0.2 x thickness.
    auto plate = box_mesh(0.2f, 0.1f, c.thickness / 2);
    std::vector<rz::vec3f> v = plate->vertices();
    const float cs = std::cos(c.turn), sn = std::sin(c.turn);
    // Turning the vertices themselves, not the shape's transform, forces the thickness to be found
    // along an axis that is not a coordinate axis.
    for (auto& p : v) p = rz::vec3f(p[0], cs * p[1] - sn * p[2], sn * p[1] + cs * p[2]);
    plate->set_vertices(v);
    auto [b, s0] = visual_robot(plate, true, true, c.scale);
    hull_robot_colliders(*b, s0);
    // The plate already collides, so its mesh is replaced in place and no shape is added.
    ASSERT_EQ(b->shape_count(), s0 + 1);
    const auto* m = dynamic_cast<const rirura::Mesh*>(b->shape_source[size_t(s0)].get());
    ASSERT_NE(m, nullptr);
    // A visible mesh that is thick enough keeps its original type; thickening also turns the shape
    // into a convex mesh.
    EXPECT_EQ(b->shape_type[size_t(s0)] == rirura::to_int(GeoType::CONVEX_MESH), c.thickened) << c.thickness;
    if (!c.thickened) continue;
    // A zero scale factor is not divided out (1.0 stands for it).
    auto factor = [&](unsigned k) { return c.scale[k] == 0.0f ? 1.0 : double(c.scale[k]); };
    std::vector<rz::vec3d> scaled;
    // Stored vertices are in unscaled units, so the scale is applied before measuring. The check
    // allows 1e-5 for float rounding.
    for (const auto& p : m->vertices()) scaled.emplace_back(p[0] * factor(0), p[1] * factor(1), p[2] * factor(2));
    EXPECT_GE(thinnest_extent(scaled), 0.004 - 1e-5);
    EXPECT_EQ(b->shape_scale[size_t(s0)][0], c.scale[0]);  // the scale stays; vertices are divided
  }
}

// A mesh is split if it is both large and in more than one piece; the second and third cases each
// lack one of these.
TEST(HullColliders, LargeTwoPieceMeshesBecomePieceHulls) {
  // Hidden colliding meshes: 0.6 m across in two pieces (handled), one piece (hulled by the
  // builder), 0.3 m (hulled).
  struct Case {
    std::shared_ptr<rirura::Mesh> mesh;
    int shapes_after;
  };
  // Two boxes of half size 0.05 centred 0.25 either side span 2 * (0.25 + 0.05) = 0.6, while an
  // offset of 0.1 gives 0.3.
  const Case cases[] = {{assets_test::two_boxes(0.05f, 0.25f), 2}, {box_mesh(0.3f, 0.05f, 0.05f), 1},
                        {assets_test::two_boxes(0.05f, 0.1f), 1}};
  for (const Case& c : cases) {
    auto [b, s0] = visual_robot(c.mesh, false, true);
    hull_robot_colliders(*b, s0);
    // The first piece's hull takes over the original slot, so two pieces add one shape.
    EXPECT_EQ(b->shape_count() - s0, c.shapes_after);
    EXPECT_EQ(b->shape_type[size_t(s0)], rirura::to_int(GeoType::CONVEX_MESH));
  }
}

TEST(Catalogue, LaterEntriesOfAnIdWin) {
  ScratchDir dir("catalogue");
  // robots() takes no path, so this has to come before the first call. The file does not exist
  // yet, which makes that call throw.
  set_robots_json_path(dir.str() + "/robots.json");
  EXPECT_THROW(robots(), FileSystemError);
  // Written after the failed call, so the next one also shows that a failure is not remembered.
  dir.file("robots.json", R"({"robots": [{"id": "arm", "v": 1}, {"id": "dog"}, {"id": "arm", "v": 2}]})");
  const nlohmann::json r = robots();
  // Three entries share two ids, so the result, keyed by id, has two members.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["arm"]["v"], 2);
  // Replacing the file after a successful read shows that the new content is picked up; an entry
  // without an id fails the whole call.
  dir.file("robots.json", R"({"robots": [{"name": "no id"}]})");
  EXPECT_THROW(robots(), MissingKey);
}

}  // namespace
