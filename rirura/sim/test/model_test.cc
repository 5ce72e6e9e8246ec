/*
 * Checks how a model hands out its arrays and guards its settings, using a small hand-filled model
 * instead of a built one. States and controls start as copies of the model's arrays, and pointer
 * comparisons tell a copy from a shared array. Gravity, custom attributes and collision filters
 * are then changed on the model, with bad input expected to leave the old values in place. Contact
 * buffers and enum conversions are checked on their own, without a model.
 */
#include "rirura/sim/model.h"

#include <gtest/gtest.h>

#include "rirura/sim/contacts.h"
#include "rirura/sim/control.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/state.h"

namespace rirura {
namespace {

// A model of two bodies on a revolute and a free joint, as finalisation would leave it.
Model two_body_model() {
  // The revolute joint has 1 coordinate and 1 degree of freedom, the free joint 7 and 6, giving 8
  // and 7. In joint_q the 0.5 is the revolute angle, followed by the position (0, 0, 1) and the
  // identity quaternion with w last. The forces are 2 so that copying and clearing can be told
  // apart.
  Model m;
  m.body_count = 2;
  m.joint_count = 2;
  m.joint_coord_count = 8;
  m.joint_dof_count = 7;
  m.world_count = 2;
  m.body_q = rz::full<rz::transformf>({2}, rz::transformf::identity());
  m.body_qd = rz::zeros<rz::spatial_vectorf>({2});
  m.joint_q = rz::from_values<float>({0.5f, 0, 0, 1, 0, 0, 0, 1});
  m.joint_qd = rz::zeros<float>({7});
  m.joint_f = rz::full<float>({7}, 2.0f);
  m.joint_target_q = rz::zeros<float>({7});
  m.joint_target_qd = rz::zeros<float>({7});
  return m;
}

TEST(Model, StateCopiesInitialValuesAndZeroesForces) {
  Model m = two_body_model();
  State s = m.state();
  EXPECT_EQ(s.joint_q.numpy(), m.joint_q.numpy());
  EXPECT_NE(s.joint_q.ptr(), m.joint_q.ptr());
  EXPECT_EQ(s.body_count(), 2);
  // The model has no particles, so the array is left unallocated; body_qdd is unallocated too
  // until its name is requested below.
  EXPECT_FALSE(s.particle_q.has_device());
  EXPECT_FALSE(s.body_qdd.has_device());

  s.body_f.fill_(rz::spatial_vectorf(1, 2, 3, 4, 5, 6));
  s.clear_forces();
  for (const auto& f : s.body_f.numpy()) EXPECT_EQ(f[0], 0.0f);

  m._requested_state_attributes.insert("body_qdd");
  EXPECT_EQ(m.state().body_qdd.size(), 2);
}

TEST(Model, StateAssignChecksLayoutsAndCopiesSelectedCoordinates) {
  Model m = two_body_model();
  State a = m.state(), b = m.state();
  b.joint_q.fill_(9.0f);
  b.joint_qd.fill_(3.0f);
  // Both arrays of b differ from a's, so the untouched joint_qd shows that the flag limits the
  // copy.
  a.assign(b, StateFlags::JOINT_Q);
  EXPECT_EQ(a.joint_q.numpy()[0], 9.0f);
  EXPECT_EQ(a.joint_qd.numpy()[0], 0.0f);

  State other;
  // Three coordinates against the eight of a: a layout mismatch is refused, not truncated.
  other.joint_q = rz::zeros<float>({3});
  EXPECT_THROW(a.assign(other), rz::InvalidValue);
  State c = b.clone();
  EXPECT_EQ(c.joint_qd.numpy(), b.joint_qd.numpy());
  EXPECT_NE(c.joint_qd.ptr(), b.joint_qd.ptr());
}

TEST(Model, ControlClonesOrSharesTheModelArrays) {
  Model m = two_body_model();
  Control copied = m.control();
  EXPECT_NE(copied.joint_f.ptr(), m.joint_f.ptr());
  EXPECT_EQ(copied.joint_f.numpy()[6], 2.0f);
  Control shared = m.control(std::nullopt, /*clone_variables=*/false);
  EXPECT_EQ(shared.joint_f.ptr(), m.joint_f.ptr());
  // Cleared on the copy, since clearing the shared control would write into the model's own array.
  copied.clear();
  EXPECT_EQ(copied.joint_f.numpy()[0], 0.0f);
}

TEST(Model, GravityPerWorld) {
  Model m = two_body_model();
  // Without an index the vector goes to both worlds; the next call then overrides world 1 alone.
  m.set_gravity(rz::vec3f(0, 0, -9.81f));
  m.set_gravity(rz::vec3f(0, 0, -1.62f), 1);
  const auto g = m.get_gravity();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_FLOAT_EQ(g[0][2], -9.81f);
  EXPECT_FLOAT_EQ(g[1][2], -1.62f);
  // Replacing the values must write into the same array, so that holders of the old pointer see
  // the new gravity.
  const void* before = m.gravity.ptr();
  m.set_gravity(std::vector<rz::vec3f>{rz::vec3f(1, 0, 0), rz::vec3f(0, 1, 0)});
  EXPECT_EQ(m.gravity.ptr(), before);

  struct Bad {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {[&] { m.set_gravity(rz::vec3f(), 2); }, "world index 2 out of range [0, 2)"},
      {[&] { m.set_gravity(rz::vec3f(), -1); }, "world index -1 out of range [0, 2)"},
      {[&] { m.set_gravity(std::vector<rz::vec3f>(3)); }, "gravity must have 2 entries, got 3"},
  };
  for (const Bad& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << "no error for " << b.message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_EQ(e.what(), b.message);
    }
    EXPECT_FLOAT_EQ(m.get_gravity()[1][1], 1.0f);  // unchanged
  }
}

TEST(Model, CustomAttributesByKeyAndFrequency) {
  Model m = two_body_model();
  // The part before the colon names the namespace and the rest the attribute; a key without a
  // colon, as below, belongs to no namespace. An empty namespace, as in ":x", is refused.
  m.set_custom_attribute("mujoco:condim", rz::full<rz::int32>({2}, 3), AttributeFrequency::SHAPE);
  m.set_custom_attribute("stiffness", rz::zeros<float>({2}), AttributeFrequency::JOINT,
                         AttributeAssignment::CONTROL);
  EXPECT_EQ(m.namespaces().at("mujoco").get("condim").size(), 2);
  EXPECT_TRUE(m.has_attribute("stiffness"));
  EXPECT_TRUE(m.has_attribute("joint_q"));
  EXPECT_FALSE(m.has_attribute("mujoco:missing"));
  EXPECT_EQ(std::get<AttributeFrequency>(m.get_attribute_frequency("joint_qd")),
            AttributeFrequency::JOINT_DOF);
  EXPECT_EQ(std::get<AttributeFrequency>(m.get_attribute_frequency("mujoco:condim")),
            AttributeFrequency::SHAPE);
  EXPECT_EQ(m.control().custom.count("stiffness"), 1u);
  try {
    (void)m.attribute("mujoco:missing");
    ADD_FAILURE();
  } catch (const AttributeMissing& e) {
    EXPECT_STREQ(e.what(), "'mujoco' namespace has no attribute 'missing'");
  }
  EXPECT_THROW(m.set_custom_attribute(":x", rz::zeros<float>({1}), AttributeFrequency::ONCE),
               rz::InvalidValue);
}

TEST(Model, CollisionFilterRules) {
  Model m;
  m.shape_count = 4;
  const int32_t collide = to_int(ShapeFlags::COLLIDE_SHAPES);
  // Each pair below isolates one rule: 0 and 1 differ in world, 0 and 3 share world and group but
  // 3 lacks the flag, and 2 is global.
  m.shape_flags = rz::from_values<rz::int32>({collide, collide, collide, 0});
  m.shape_world = rz::from_values<rz::int32>({0, 1, -1, 0});
  m.shape_collision_group = rz::from_values<rz::int32>({1, 1, -1, 1});
  m.shape_body = rz::from_values<rz::int32>({0, 1, -1, 2});
  EXPECT_FALSE(m.shapes_may_collide(0, 1));  // different worlds
  EXPECT_TRUE(m.shapes_may_collide(0, 2));   // global shape, negative group
  EXPECT_FALSE(m.shapes_may_collide(0, 3));  // no COLLIDE_SHAPES
  // Given as (2, 0) but found as {0, 2}: pairs are stored with the smaller index first.
  m.add_shape_collision_filter_pair(2, 0);
  EXPECT_FALSE(m.shapes_may_collide(0, 2));
  EXPECT_EQ(m.shape_collision_filter_pairs().count({0, 2}), 1u);
  // The first pair is valid, but one bad pair rejects the whole replacement.
  EXPECT_THROW(m.set_shape_collision_filter_pairs({{1, 2}, {-1, 0}}), rz::InvalidValue);
  EXPECT_EQ(m.shape_collision_filter_pairs().size(), 1u);  // unchanged after the refusal
}

TEST(Contacts, CapacitiesAndRequestedAttributes) {
  Contacts c(8, 4, false, nullptr, {"force"});
  EXPECT_EQ(c.rigid_contact_shape0.size(), 8);
  // Shape index -1 marks a contact slot that holds no shape yet.
  EXPECT_EQ(c.rigid_contact_shape0.numpy()[0], -1);
  EXPECT_EQ(c.rigid_contact_force.size(), 8);
  EXPECT_EQ(c.soft_contact_particle.size(), 4);
  c.rigid_contact_count.fill_(5);
  c.clear();
  EXPECT_EQ(c.rigid_contact_count.numpy()[0], 0);
  EXPECT_THROW(Contacts(-1, 0), rz::InvalidValue);
  try {
    Contacts(1, 1, false, nullptr, {"bogus"});
    ADD_FAILURE();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown contact attribute 'bogus'");
  }
}

TEST(Enums, JointCoordinateCountsAndAxes) {
  EXPECT_EQ(joint_coord_count(JointType::FREE), 7);
  EXPECT_EQ(joint_dof_count(JointType::BALL), 3);
  // A D6 joint takes its count from its axes: 2 + 1 = 3.
  EXPECT_EQ(joint_coord_count(JointType::D6, 2, 1), 3);
  EXPECT_EQ(joint_dof_count(JointType::ROD), 6);
  EXPECT_EQ(axis_from_string("y"), Axis::Y);
  EXPECT_THROW(axis_from_string("W"), rz::InvalidValue);
  EXPECT_EQ(to_int(GeoType::CONVEX_MESH), 10);
  EXPECT_EQ(to_int(BodyFlags::KINEMATIC), 2);
  EXPECT_FALSE(joint_type_from_int(8).has_value());
}

}  // namespace
}  // namespace rirura
