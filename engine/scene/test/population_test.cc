// Per-solver settings, primitives, conveyors and the playground on small builders.
#include <gtest/gtest.h>

#include <cmath>

#include "rirura/solvers/mujoco/custom_attributes.h"
#include "scene/errors.h"
#include "scene/joint_inertia.h"
#include "scene/scene_content.h"
#include "scene/solver_settings.h"

namespace yarvel::engine::scene {
namespace {

using rirura::ModelBuilder;

// A body of `mass` kg (a box of the given half size) on a free joint.
int heavy_body(ModelBuilder& b, double mass, double half = 0.05) {
  // add_body brings its own free joint, so a builder holding this body already has a joint and its
  // dofs.
  const int body = b.add_body();
  rirura::ShapeOptions o;
  rirura::ShapeConfig cfg;
  // A box of half size h has volume 8h³, so 2 kg at h = 0.05 needs 2 / 0.001 = 2000 kg/m³.
  cfg.density = mass / (8 * half * half * half);
  o.cfg = cfg;
  b.add_shape_box(body, float(half), float(half), float(half), o);
  return body;
}

// A 1 kg link on a hinge about Y to the world, its centre of mass `lever` m out along X.
int hinged_link(ModelBuilder& b, double lever, float lower = -1.0f, float upper = 1.0f) {
  // add_link adds no joint of its own, which leaves the revolute joint below as the only one. Mass
  // and inertia are set by hand because the link carries no shape to derive them from.
  rirura::ModelBuilder::LinkOptions link;
  link.mass = 1.0f;
  link.com = rz::vec3f(float(lever), 0, 0);
  link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  const int body = b.add_link(link);
  rirura::ModelBuilder::AxisJointOptions j;
  j.axis = rirura::ModelBuilder::AxisSpec(rirura::AxisLike(rirura::Axis::Y));
  j.limit_lower = lower;
  j.limit_upper = upper;
  return b.add_joint_revolute(-1, body, j);
}

// Contact stiffness is 20000 per kg up to a ceiling, and damping keeps the fixed ratio of 60 per
// 20000 of stiffness.
TEST(ObjectDynamics, GainsFollowTheMassBehindEachShape) {
  struct Case {
    double mass;
    double ke;
  };
  // 2 kg gives 2 * 20000 = 40000 with damping 120. 250 kg would give 5000000 but stops at 2000000,
  // the value for 100 kg, and its damping stops with it at 6000.
  for (const Case& c : {Case{2.0, 40000.0}, Case{250.0, 2000000.0}}) {
    ModelBuilder b;
    heavy_body(b, c.mass);
    _featherstone_object_dynamics(b, 0, 0, c.mass);
    EXPECT_NEAR(b.shape_material_ke[0], c.ke, c.ke * 1e-5);
    EXPECT_NEAR(b.shape_material_kd[0], c.ke / 20000 * 60, 1e-2);
  }
  // A world shape scales with the whole object; a 1 kg link with itself.
  ModelBuilder b;
  // Shape 0 sits on the 1 kg body and shape 1 on the world. The object's total of 10 kg is passed
  // in separately, so shape 0 gets 1 * 20000 and shape 1 gets 10 * 20000.
  heavy_body(b, 1.0);
  b.add_shape_box(-1, 0.1f, 0.1f, 0.1f);
  _featherstone_object_dynamics(b, 0, 0, 10.0);
  EXPECT_NEAR(b.shape_material_ke[0], 20000.0, 1.0);
  EXPECT_NEAR(b.shape_material_ke[1], 200000.0, 1.0);
}

TEST(ObjectDynamics, LightBodiesAreRaisedAndLimitsSized) {
  // The first body lies below the 0.05 kg floor and the second exactly on it. Only the first is
  // raised, so the second keeps its tiny inertia of 1e-6.
  ModelBuilder b;
  rirura::ModelBuilder::LinkOptions light;
  light.mass = 0.01f;
  light.inertia = rz::mat33f(1e-6f, 0, 0, 0, 1e-6f, 0, 0, 0, 1e-6f);
  b.add_body(light);
  rirura::ModelBuilder::LinkOptions exact;
  exact.mass = 0.05f;
  exact.inertia = rz::mat33f(1e-6f, 0, 0, 0, 1e-6f, 0, 0, 0, 1e-6f);
  b.add_body(exact);
  // Infinite limits do not exempt a hinge: its limit gains are still sized from its inertia.
  const int hinge = hinged_link(b, 0.0, -INFINITY, INFINITY);
  _featherstone_object_dynamics(b, 0, 0, 1.0);
  EXPECT_FLOAT_EQ(b.body_mass[0], 0.05f);
  // The inverse mass must follow the raised mass, 1 / 0.05 = 20, or the two stored values would
  // disagree.
  EXPECT_FLOAT_EQ(b.body_inv_mass[0], 20.0f);
  EXPECT_NEAR(b.body_inertia[0].data[0][0], 0.000045, 1e-9);
  EXPECT_FLOAT_EQ(b.body_inertia[1].data[0][0], 1e-6f);
  const int d = b.joint_qd_start[hinge];
  const double inertia = _dof_inertia(b, hinge, d);
  EXPECT_NEAR(inertia, 0.01, 1e-6);
  // With an inertia of 0.01 these are 144 and 2.4. Per unit inertia 240 is 2 * sqrt(14400), which
  // is critical damping for that stiffness.
  EXPECT_NEAR(b.joint_limit_ke[d], 14400 * inertia, 1e-3);
  EXPECT_NEAR(b.joint_limit_kd[d], 240 * inertia, 1e-4);
}

TEST(JointLimits, LimitedDofsAndFeatherstoneDampingRoom) {
  ModelBuilder b;
  // Only this hinge, limited to -1..1, counts as limited. A lower limit of -1000, a NaN limit and
  // the dofs of a free joint are all left out.
  const int limited = hinged_link(b, 0.0);
  hinged_link(b, 0.0, -1000.0f, 1.0f);
  hinged_link(b, 0.0, NAN, 1.0f);
  b.add_body();
  const auto dofs = _limited_dofs(b);
  ASSERT_EQ(dofs.size(), 1u);
  EXPECT_EQ(dofs[0].first, limited);
  const int d = dofs[0].second;
  // Limit damping shares a budget of 400 per unit inertia with the drive damping already on the
  // dof. A finger has the stiffer limit, whose critical damping of 1920 is cut to 400. Drive
  // damping of 300 leaves a finger 100, and 500 leaves nothing, so the result is 0 and not
  // negative.
  struct Case {
    bool finger;
    double drive;
    double ke, kd;  // per unit inertia
  };
  const double i = _dof_inertia(b, limited, d);
  for (const Case& c : {Case{false, 0.0, 14400, 240}, Case{true, 0.0, 921600, 400},
                        Case{false, 500 * i, 14400, 0}, Case{true, 300 * i, 921600, 100}}) {
    // The same builder is used for all four cases, so each call has to overwrite the gains of the
    // one before.
    _featherstone_joint_limits(b, c.finger ? std::set<int>{d} : std::set<int>{}, {{d, c.drive}});
    EXPECT_NEAR(b.joint_limit_ke[d], c.ke * i, c.ke * i * 1e-5);
    EXPECT_NEAR(b.joint_limit_kd[d], c.kd * i, 1e-5);
  }
}

TEST(JointLimits, MujocoAttributes) {
  ModelBuilder b;
  rirura::mujoco::register_custom_attributes(b);
  const int hinge = hinged_link(b, 0.0);
  // This hinge has the same limits as the first, so what sets it apart is its mode and its absence
  // from the dof set passed below.
  const int raw = hinged_link(b, 0.0);
  const int d = b.joint_qd_start[hinge], draw = b.joint_qd_start[raw];
  // The raw mode has to be written before the pass runs. The expected count of 1 and the unset
  // solreflimit show that this dof is left alone.
  _set_attr(b, "mujoco:solreflimit_mode", draw, rirura::AttributeValue::number(LIMIT_SOLREF_RAW, true));
  EXPECT_EQ(_mujoco_joint_limits(b, GRASP_MJ_DT, {d}), 1);
  // In MuJoCo a positive solref pair is a time constant and a damping ratio, so this is a 5 ms,
  // critically damped limit.
  EXPECT_EQ(attr_value(b, "mujoco:solreflimit", d)->flatten(), (std::vector<double>{0.005, 1.0}));
  EXPECT_NEAR(attr_value(b, "mujoco:limit_margin", d)->flatten()[0], POLICY_LIMIT_MARGIN, 1e-12);
  EXPECT_FALSE(attr_value(b, "mujoco:solreflimit", draw));
  // Without the registered MuJoCo attributes there is nowhere to write the values, so the pass
  // reports 0 although this hinge is limited.
  ModelBuilder plain;
  hinged_link(plain, 0.0);
  EXPECT_EQ(_mujoco_joint_limits(plain, MJ_DT), 0);
}

TEST(JointFriction, LeverMassAndRows) {
  ModelBuilder b;
  const int at_hinge = hinged_link(b, 0.0);
  const int door = hinged_link(b, 0.4);
  // Joint ranges are half open. Joint 1 lies in the first two ranges, and the belt record names
  // both hinges again, yet two rows are expected, one for each hinge. The record without joints
  // adds none.
  const Json objects = Json::parse(R"([{"joints": [0, 2]}, {"joints": [1, 2]}, {"belt": true, "joints": [0, 2]}, {}])");
  const auto rows = _object_joint_friction(b, objects, "featherstone");
  ASSERT_EQ(rows.size(), 2u);
  // Friction is 0.05 * weight * lever for a 1 kg link. A centre of mass on the axis would give
  // zero, so the lever has a floor of 0.03 m, for about 0.0147 N m. The door's 0.4 m is above the
  // floor and gives about 0.196.
  EXPECT_NEAR(std::get<4>(rows[0]), 0.05 * 9.81 * 0.03, 1e-6);
  EXPECT_NEAR(std::get<4>(rows[1]), 0.05 * 9.81 * 0.4, 1e-6);
  EXPECT_NEAR(std::get<3>(rows[1]), 400 * _dof_inertia(b, door, b.joint_qd_start[door]), 1e-3);
  // On MuJoCo no rows come back, and a joint that already has more friction than the computed
  // 0.0147 keeps its own value.
  b.joint_friction[b.joint_qd_start[at_hinge]] = 1.0f;
  EXPECT_TRUE(_object_joint_friction(b, objects, "mujoco").empty());
  EXPECT_FLOAT_EQ(b.joint_friction[b.joint_qd_start[at_hinge]], 1.0f);
}

// The builder's default armature applies to joints added later, so the change has to last only
// while an object is being added.
TEST(JointDefaults, MujocoScopeZeroesArmatureAndRestores) {
  ModelBuilder b;
  rirura::JointDofConfig::Options o;
  o.armature = 0.3f;
  b.default_joint_cfg = rirura::JointDofConfig(o);
  {
    // The inner block ends the scope's lifetime, and its destructor puts 0.3 back before the next
    // check.
    ObjectJointDefaultsScope scope(b, "mujoco");
    EXPECT_EQ(b.default_joint_cfg.armature, 0.0f);
  }
  EXPECT_EQ(b.default_joint_cfg.armature, 0.3f);
  // The same change can be driven by hand with enter and exit. For Featherstone the default
  // armature stays as it was.
  ObjectJointDefaults fs(b, "featherstone");
  fs.enter();
  EXPECT_EQ(b.default_joint_cfg.armature, 0.3f);
  fs.exit();
}

// A uniformly loaded disc of radius r resists twisting with 2/3 * mu * r per unit of normal force,
// and the prop's footprint supplies r.
TEST(PropContacts, TorsionFromFootprint) {
  ModelBuilder b;
  rirura::mujoco::register_custom_attributes(b);
  const int body = b.add_body();
  rirura::ShapeOptions o;
  rirura::ShapeConfig cfg;
  cfg.mu = 0.6;
  o.cfg = cfg;
  // The radius used is 0.1, the smallest half extent of this box, so the result is 2/3 * 0.6 * 0.1
  // = 0.04.
  const int box = b.add_shape_box(body, 0.15f, 0.25f, 0.1f, o);
  const int ball = b.add_shape_sphere(body, 0.05f, o);
  // By the same formula this world box of half size 1 would give 0.4, so the expected 0.04 also
  // shows that it does not set the result.
  const int world = b.add_shape_box(-1, 1, 1, 1, o);
  EXPECT_NEAR(_mujoco_prop_contacts(b, {box, ball, world}), 2.0 / 3.0 * 0.6 * 0.1, 1e-7);
  // In MuJoCo contact dimension 4 adds torsional friction to the two sliding directions. The ball
  // gets neither the dimension nor a new torsional coefficient.
  EXPECT_EQ(attr_value(b, "mujoco:condim", box)->flatten()[0], 4.0);
  EXPECT_FALSE(attr_value(b, "mujoco:condim", ball));
  EXPECT_NEAR(b.shape_material_mu_torsional[ball], cfg.mu_torsional, 1e-9);
}

// Gains are capped per dof at 160000 (stiffness) and 200 (damping) times the dof's inertia. With
// 0.01 that is 1600 and 2.
TEST(RobotDrives, BoundedByInertiaInRobotOrder) {
  ModelBuilder b;
  const int j = hinged_link(b, 0.0);
  const int j2 = hinged_link(b, 0.0);
  const int d = b.joint_qd_start[j], d2 = b.joint_qd_start[j2];
  // A position drive is set on the first dof beforehand, to show below that the pass switches it
  // off.
  b.joint_target_mode[d] = int32_t(rirura::JointTargetMode::POSITION);
  b.joint_target_ke[d] = 50.0f;
  Json robots = Json::parse(R"([
    {"qd_index": [0], "kp": [1000.0], "ranges": {"articulated": true, "joints": [0, 1],
      "grips": [{"dof": 0}]}, "entry": {}},
    {"qd_index": [1], "kp": [1000.0], "ranges": {"joints": [1, 2]}, "entry": {"robot": {}}}])");
  // The flat gain vectors hold the robots' dofs in robot order, here one dof each, and are changed
  // in place.
  std::vector<double> kp = {10000.0, 100000.0}, kd = {10.0, 1.0};
  const auto damping = _featherstone_robot_drives(b, robots, kp, kd);
  const double i = _dof_inertia(b, j, d);
  EXPECT_NEAR(kp[0], 160000 * i, 1e-3);
  EXPECT_NEAR(kd[0], 200 * i, 1e-6);
  // A plain robot is bounded too; its damping is under the bound.
  EXPECT_NEAR(kp[1], 160000 * _dof_inertia(b, j2, d2), 1e-3);
  // The record started with 1000, which is under the cap of 1600. Finding the capped value there
  // shows that it is copied from the flat vector and not bounded by itself.
  EXPECT_NEAR(robots[1]["kp"][0].get<double>(), kp[1], 1e-9);
  EXPECT_NEAR(robots[0]["kp"][0].get<double>(), kp[0], 1e-9);
  EXPECT_NEAR(robots[0]["ranges"]["grips"][0]["ke"].get<double>(), kp[0], 1e-9);
  // The builder's own drive is turned off: the mode becomes EFFORT and the stiffness zero, while
  // the bounded gains live on in the vectors and records.
  EXPECT_EQ(b.joint_target_mode[d], int32_t(rirura::JointTargetMode::EFFORT));
  EXPECT_EQ(b.joint_target_ke[d], 0.0f);
  EXPECT_EQ(damping.at(d2), 1.0);
}

TEST(Primitives, Table) {
  // The engine's builders carry the MuJoCo attributes; a plain builder takes no condim.
  struct Case {
    const char* prim;
    double density, z;
  };
  // The expected height is the distance from centre to bottom plus 2 mm of clearance, for example
  // 0.05 + 0.002 for the box. A cylinder's size is radius then half height, so its 0.1 gives
  // 0.102.
  const std::vector<Case> cases = {
      {R"({"shape": "box", "size": 0.05, "mass": 0.2})", 200.0, 0.052},
      {R"({"shape": "sphere", "size": 0.1, "mass": 1, "name": "red ball"})", 238.732, 0.102},
      {R"({"shape": "cylinder", "size": [0.05, 0.1], "mass": 0.5})", 318.31, 0.102},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    const Json rec = _add_primitive(b, Json::parse(c.prim), 1.0, 2.0, 0.0);
    EXPECT_NEAR(b.body_q[0].p[2], c.z, 1e-6) << c.prim;
    // Bodies and shapes are lists of indices, while joints is a half-open range: [0, 1] means
    // joint 0 alone.
    EXPECT_EQ(rec["bodies"], Json({0}));
    EXPECT_EQ(rec["shapes"], Json({0}));
    EXPECT_EQ(rec["joints"], Json({0, 1}));
    const double mass = Json::parse(c.prim)["mass"].get<double>();
    EXPECT_NEAR(b.body_mass[0], std::max(mass, OBJ_BODY_MASS_MIN), 1e-5) << c.prim;
    (void)c.density;
  }
  ModelBuilder b;
  const Json ball = _add_primitive(b, Json::parse(R"({"shape": "sphere", "size": 0.1, "mass": 1, "name": "red ball"})"),
                                   0, 0, 0, 0, "mujoco");
  // The name is used in three forms: as given after "playground:", with spaces turned to
  // underscores in the body label, and unchanged as the shape label.
  EXPECT_EQ(ball["usd"], "playground:red ball");
  EXPECT_EQ(b.body_label[0], "playground_red_ball");
  EXPECT_EQ(b.shape_label[0], "red ball");
  EXPECT_NEAR(b.shape_material_mu_rolling[0], PG_BALL_MU_ROLLING, 1e-9);
  // Both calls below must fail before anything is added, so the body count is compared with this
  // one at the end.
  const int before = b.body_count();
  try {
    _add_primitive(b, Json::parse(R"({"shape": "cone", "size": 1, "mass": 1})"), 0, 0, 0);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "primitive shape must be box, sphere or cylinder, not 'cone'");
  }
  EXPECT_THROW(_add_primitive(b, Json::parse(R"({"shape": "box", "size": 1})"), 0, 0, 0), MissingKey);
  EXPECT_EQ(b.body_count(), before);
}

TEST(Conveyors, FreeAndBoundRecords) {
  ModelBuilder b;
  const Json recs = _add_conveyors(
      b, Json::parse(R"([{"object": 3, "turn_deg": null}, {}, {"height": 1.0, "on": 0, "title": "Line"}])"), 0.05);
  // A record bound to an object adds no shape of its own, so three records yield two shapes.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["title"], "Conveyor belt");
  EXPECT_EQ(recs[0]["turn_deg"], 0.0);
  EXPECT_TRUE(recs[0]["dir_deg"].is_null());
  // The number in a default title is the record's position counted from 1, and the first record
  // goes without one.
  EXPECT_EQ(recs[1]["title"], "Conveyor belt 2");
  EXPECT_EQ(recs[2]["title"], "Line");
  EXPECT_EQ(recs[2]["on"], false);
  // The belt's top is its height plus the 0.05 passed in. The shape's centre at 0.55 then lies
  // half a metre below that top.
  EXPECT_NEAR(recs[2]["top"].get<double>(), 1.05, 1e-12);
  ASSERT_EQ(b.shape_count(), 2);
  // Labels use the record's index and not the shape's: shape 0 belongs to record 1.
  EXPECT_EQ(b.shape_label[0], "conveyor_1");
  EXPECT_EQ(b.shape_label[1], "conveyor_2");
  EXPECT_NEAR(b.shape_transform[1].p[2], 0.55, 1e-6);
  EXPECT_NEAR(b.shape_scale[0][0], 1.0, 1e-6);
  EXPECT_FALSE(b.shape_flags[0] & rirura::to_int(rirura::ShapeFlags::VISIBLE));
  EXPECT_NEAR(b.shape_material_mu[0], 0.02, 1e-7);
}

// The layout is small enough to check by hand: a tetrahedron as platform, three pieces of which
// two collide, and two props.
PlaygroundLayout tiny_layout() {
  PlaygroundLayout pg;
  pg.platform = Json::parse(R"({"radius": 1.5, "height": 0.04, "bevel": 0.22, "segments": 48})");
  pg.platform_mesh = [] {
    Points v(4, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.04;
    Triangles f(4, 3);
    f << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    return std::make_pair(v, f);
  };
  pg.layout = [] {
    return std::make_pair(
        Json::parse(R"([{"kind": "box", "p": [0, 0, 0.1], "size": [1.0, 0.5, 0.2], "collide": true},
                        {"kind": "box", "p": [0, 0, 0], "size": [1, 1, 1]},
                        {"kind": "cylinder", "p": [1, 0, 0], "r": 0.1, "h": 0.3, "collide": true}])"),
        Json::parse(R"([{"name": "cube", "p": [0.5, 0, 0.04], "shape": "box", "size": 0.05, "mass": 0.2},
                        {"name": "ball", "p": [-0.5, 0, 0.04], "shape": "sphere", "size": 0.05, "mass": 0.1}])"));
  };
  // None of the pieces above is a wedge, so an empty mesh is enough here.
  pg.wedge_mesh = [](double, double, double) { return std::make_pair(Points(), Triangles()); };
  return pg;
}

TEST(Playground, ArenaPropsAndMembership) {
  const PlaygroundLayout pg = tiny_layout();
  ModelBuilder b;
  // Props come back in the order asked for, ball first although the layout lists the cube first.
  // An unknown name is skipped without an error.
  const auto [pieces, placed] = _add_playground(b, pg, "featherstone", std::vector<std::string>{"ball", "cube", "nothing"});
  EXPECT_EQ(pieces.size(), 3u);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0]["prop"], "ball");
  EXPECT_EQ(placed[0]["entry"]["primitive"]["shape"], "sphere");
  EXPECT_EQ(b.shape_label[0], "playground_platform");
  EXPECT_EQ(b.shape_label[1], "playground_0");
  // Piece 1 is not marked as colliding and gets no shape, but the labels keep the layout's
  // numbering, so playground_2 follows playground_0.
  EXPECT_EQ(b.shape_label[2], "playground_2");
  // The cylinder's full height of 0.3 is stored as a half height.
  EXPECT_NEAR(b.shape_scale[2][1], 0.15, 1e-6);
  ModelBuilder none;
  EXPECT_TRUE(_add_playground(none, pg, "featherstone", std::vector<std::string>{}).second.empty());
  struct Case {
    double x, y;
    bool on;
  };
  // The edge lies at radius plus bevel, 1.5 + 0.22 = 1.72, and a point at 1.72 is already off. On
  // the diagonal 1.2 is 1.697 from the centre and 1.22 is 1.725, so the test is round and not a
  // square.
  for (const Case& c : {Case{0, 0, true}, Case{1.7, 0, true}, Case{1.72, 0, false}, Case{0, 1.8, false},
                        Case{1.2, 1.2, true}, Case{1.22, 1.22, false}})
    EXPECT_EQ(_on_playground(pg, c.x, c.y), c.on) << c.x << "," << c.y;
}

}  // namespace
}  // namespace yarvel::engine::scene
