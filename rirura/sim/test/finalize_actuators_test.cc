// Finalisation turns every builder actuator group into one Actuator: stacked per-DOF arrays,
// the drive, the delay and the clamps built from them, in group order.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder_test_support.h"
#include "rirura/actuators/actuator.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using V = AttributeValue;
V i(int64_t v) { return V::number(double(v), true); }

// What a built object was given: per-DOF arrays by name and the shared values.
struct Received {
  std::map<std::string, rz::array_base> arrays;
  std::map<std::string, V> shared;
};
Received received(const ActuatorArguments& arguments) {
  Received r;
  for (const auto& [k, v] : arguments) {
    if (std::holds_alternative<rz::array_base>(v)) {
      r.arrays[k] = std::get<rz::array_base>(v);
    } else {
      r.shared[k] = std::get<V>(v);
    }
  }
  return r;
}

struct RecordingDrive : DriveBase {
  Received got;
  int finalized_for = -1;
  void finalize(const rz::Device&, int n) override { finalized_for = n; }
};
struct RecordingClamp : ClampingBase {
  Received got;
};

// A class whose objects record what they were built with.
ActuatorClassRef recording_class(const std::string& name, std::set<std::string> shared,
                                 ActuatorParams defaults) {
  auto cls = std::make_shared<ActuatorClass>(
      *testing::actuator_class(name, std::move(shared), std::move(defaults)));
  cls->make_drive = [](const ActuatorArguments& a) {
    auto d = std::make_shared<RecordingDrive>();
    d->got = received(a);
    return d;
  };
  cls->make_clamping = [](const ActuatorArguments& a) {
    auto c = std::make_shared<RecordingClamp>();
    c->got = received(a);
    return c;
  };
  return cls;
}

ModelBuilder chain(int joints) {
  ModelBuilder b;
  int parent = -1;
  std::vector<int> all;
  for (int j = 0; j < joints; ++j) {
    ModelBuilder::LinkOptions o;
    o.mass = 1.0f;
    o.inertia = rz::mat33f::identity();
    const int link = b.add_link(o);
    all.push_back(b.add_joint_revolute(parent, link));
    parent = link;
  }
  b.add_articulation(all);
  return b;
}

template <class T>
std::vector<T> values(const rz::array_base& a) {
  return rz::array<T>(a).numpy();
}

TEST(FinalizeActuators, NoGroupsGiveNoActuators) {
  ModelBuilder b = chain(1);
  EXPECT_TRUE(b.finalize().actuators.empty());
}

TEST(FinalizeActuators, GroupsBecomeActuatorsWithTheirArraysDelaysAndClamps) {
  const auto pd = recording_class("PD", {"mode"}, {{"kp", V::number(1)}, {"mode", i(0)}});
  const auto first = recording_class("First", {"limit"}, {{"limit", i(5)}, {"soft", V::number(0)}});
  const auto second = recording_class("Second", {}, {{"gain", V::number(1)}});
  ModelBuilder b = chain(6);
  // Group 0: plain, positions read where forces go.
  b.add_actuator(pd, 0, {}, std::nullopt, std::nullopt, {{"kp", V::number(2)}});
  b.add_actuator(pd, 1, {}, std::nullopt, std::nullopt, {{"kp", V::number(3)}});
  // Group 1: delayed 2, 5, 3 steps, one position index elsewhere.
  b.add_actuator(pd, 2, {}, 2, std::nullopt, {});
  b.add_actuator(pd, 3, {}, 5, 0, {});
  b.add_actuator(pd, 4, {}, 3, std::nullopt, {});
  // Group 2: two clamps, applied in the order given.
  b.add_actuator(pd, 5,
                 {{first, {{"limit", i(9)}, {"soft", V::number(0.5)}}},
                  {second, {{"gain", V::number(4)}}}},
                 std::nullopt, std::nullopt, {});
  FinalizeOptions options;
  options.requires_grad = true;
  const Model m = b.finalize(nullptr, options);
  ASSERT_EQ(m.actuators.size(), 3u);

  const Actuator& plain = *m.actuators[0];
  EXPECT_EQ(plain.indices().numpy(), (std::vector<rz::uint32>{0, 1}));
  EXPECT_FALSE(plain.pos_indices().has_value());
  EXPECT_EQ(plain.delay(), nullptr);
  EXPECT_FALSE(plain.clamping().has_value());
  EXPECT_TRUE(plain.requires_grad());
  const auto& drive = dynamic_cast<const RecordingDrive&>(*plain.drive());
  EXPECT_EQ(values<float>(drive.got.arrays.at("kp")), (std::vector<float>{2, 3}));
  EXPECT_TRUE(drive.got.arrays.at("kp").requires_grad());
  EXPECT_EQ(drive.got.shared.at("mode").numbers.at(0), 0.0);
  EXPECT_EQ(drive.finalized_for, 2);

  const Actuator& delayed = *m.actuators[1];
  ASSERT_NE(delayed.delay(), nullptr);
  EXPECT_EQ(delayed.delay()->max_delay(), 5);
  EXPECT_EQ(delayed.delay()->delay_steps().numpy(), (std::vector<rz::int32>{2, 5, 3}));
  EXPECT_FALSE(delayed.delay()->delay_steps().requires_grad());
  ASSERT_TRUE(delayed.pos_indices().has_value());
  EXPECT_EQ(delayed.pos_indices()->numpy(), (std::vector<rz::uint32>{2, 0, 4}));

  const Actuator& clamped = *m.actuators[2];
  ASSERT_TRUE(clamped.clamping().has_value());
  ASSERT_EQ(clamped.clamping()->size(), 2u);
  const auto& c0 = dynamic_cast<const RecordingClamp&>(*clamped.clamping()->at(0));
  const auto& c1 = dynamic_cast<const RecordingClamp&>(*clamped.clamping()->at(1));
  EXPECT_EQ(c0.got.shared.at("limit").numbers.at(0), 9.0);
  EXPECT_EQ(values<float>(c0.got.arrays.at("soft")), (std::vector<float>{0.5f}));
  EXPECT_TRUE(c0.got.arrays.at("soft").requires_grad());
  EXPECT_EQ(values<float>(c1.got.arrays.at("gain")), (std::vector<float>{4.0f}));
}

TEST(FinalizeActuators, RefusedGroupsEndFinalisation) {
  const auto pd = recording_class("PD", {"kp"}, {{"kp", V::number(1)}});
  struct Case {
    const char* what;
    std::function<void(ModelBuilder&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a shared value that is also a per-DOF array",
       [](ModelBuilder& b) {
         ActuatorEntry& e = b.actuator_entries.begin()->second;
         e.drive_args[0].emplace_back("kp", V::number(2));
       },
       "PD() got multiple values for keyword argument 'kp'"},
      {"a drive class that cannot be built",
       [](ModelBuilder& b) {
         auto bare = std::make_shared<ActuatorClass>(*b.actuator_entries.begin()->second.drive_class);
         bare->make_drive = nullptr;
         b.actuator_entries.begin()->second.drive_class = bare;
       },
       "PD cannot be built as an actuator drive"},
      {"a delay row without its step count",
       [](ModelBuilder& b) {
         ActuatorEntry& e = b.actuator_entries.begin()->second;
         e.delay_args.push_back({{"steps", i(1)}});
       },
       "'delay_steps'"},
      {"clamping classes without their shared settings",
       [pd](ModelBuilder& b) {
         b.actuator_entries.begin()->second.clamping_classes.push_back(pd);
       },
       "Actuator entry has 1 clamping classes but 0 shared clamping settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b = chain(1);
    b.add_actuator(pd, 0, {}, std::nullopt, std::nullopt, {});
    c.spoil(b);
    try {
      b.finalize();
      ADD_FAILURE() << "no error";
    } catch (const rz::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Actuators, DelayAndActuatorRefuseMismatchedInputs) {
  const auto steps = rz::from_values<rz::int32>({1, 4});
  EXPECT_THROW(Delay(steps, 3), rz::InvalidValue);
  const auto indices = rz::from_values<rz::uint32>({0, 1, 2});
  Actuator::Options o;
  o.indices = indices;
  EXPECT_THROW(Actuator{o}, rz::InvalidValue);  // no drive
  o.drive = std::make_shared<RecordingDrive>();
  o.delay = std::make_shared<Delay>(steps, 4);
  try {
    Actuator{o};
    ADD_FAILURE() << "no error";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Actuator delay has 2 entries, expected 3");
  }
}

TEST(Actuators, MaskedZeroClearsChosenEntries) {
  auto v = rz::from_values<float>({1, 2, 3});
  const auto mask = rz::from_values<bool>({true, false, true});
  rz::array_base values = v;
  _masked_zero_1d(values, &mask);
  EXPECT_EQ(v.numpy(), (std::vector<float>{0, 2, 0}));
  _masked_zero_1d(values);
  EXPECT_EQ(v.numpy(), (std::vector<float>{0, 0, 0}));
  const auto short_mask = rz::from_values<bool>({true});
  EXPECT_THROW(_masked_zero_1d(values, &short_mask), rz::InvalidValue);
}

}  // namespace
}  // namespace rirura
