/*
 * Passes user structs to a kernel, both as array elements and as a plain argument, on the CPU and
 * on Metal. The record_type specializations give the structs their registered names, registration
 * takes size and alignment from the C++ layout, and one parameterized test then runs the same
 * launch per device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ruzu/test/test_support.h"

namespace {

struct Particle {
  rz::vec3f x;
  float mass;
  int32_t alive;
};

struct Gravity {
  rz::vec3f g;
  float dt;
};

}  // namespace

// The unnamed namespace is closed around these because a specialization must be declared in a
// scope enclosing the primary template. They also have to precede the kernel registration, which
// needs the names.
template <>
struct rz::record_type<Particle> {
  static constexpr const char* name = "ruzu.records.Particle";
};
template <>
struct rz::record_type<Gravity> {
  static constexpr const char* name = "ruzu.records.Gravity";
};

namespace {

void fall(rz::Tid t, rz::kernel_array<Particle> particles, Gravity gravity) {
  // A reference, so the update lands in the array; a copy would be lost.
  Particle& p = particles[t.i()];
  if (p.alive == 0) return;
  p.x += gravity.g * (gravity.dt * p.mass);
}

const rz::Kernel& kFall = rz::register_kernel<fall>(
    "ruzu.records", "fall", {"particles", "gravity"},
    {.access = {{"particles", rz::ArgAccess::READ_WRITE}}});

class OnEachDevice : public testing::TestWithParam<const char*> {};

TEST(RecordTypes, AreRegisteredWithTheStructLayout) {
  const rz::DType& d = rz::dtype_of<Particle>();
  EXPECT_EQ(d.name, "ruzu.records.Particle");
  EXPECT_EQ(d.size, int32_t(sizeof(Particle)));
  EXPECT_EQ(d.alignment, int32_t(alignof(Particle)));
  EXPECT_TRUE(d.record);
  EXPECT_EQ(rz::find_dtype("ruzu.records.Particle"), &d);
  ASSERT_EQ(kFall.args.size(), 2u);
  EXPECT_EQ(kFall.args[0].type_text(), "array(ndim=1, dtype=ruzu.records.Particle)");
  EXPECT_EQ(kFall.args[1].type_text(), "ruzu.records.Gravity");
  EXPECT_EQ(kFall.args[1].size, sizeof(Gravity));
}

TEST_P(OnEachDevice, StructArraysAndStructValuesReachTheKernel) {
  const rz::Device& device = rz::get_device(GetParam());
  // With g.z = -10 and dt = 0.1, the first particle falls from 1 by 10 * 0.1 * 1 to 0, and the
  // third from 0 by 10 * 0.1 * 0.5 to -0.5. The second has alive = 0 and keeps 3.
  std::vector<Particle> start = {{rz::vec3f(0, 0, 1), 1.0f, 1}, {rz::vec3f(1, 2, 3), 2.0f, 0},
                                 {rz::vec3f(0, 5, 0), 0.5f, 1}};
  auto particles = rz::from_values<Particle>(start, &device);
  const Gravity gravity{rz::vec3f(0, 0, -10), 0.1f};
  rz::launch(kFall, particles.size(), {particles, gravity}, {.device = &device});
  const std::vector<Particle> out = particles.numpy();
  EXPECT_FLOAT_EQ(out[0].x[2], 0.0f);
  EXPECT_FLOAT_EQ(out[1].x[2], 3.0f);  // not alive
  EXPECT_FLOAT_EQ(out[2].x[2], -0.5f);
  EXPECT_FLOAT_EQ(out[2].x[1], 5.0f);
}

INSTANTIATE_TEST_SUITE_P(Devices, OnEachDevice, testing::Values("cpu", "metal:0"));

}  // namespace
